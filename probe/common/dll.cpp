// See dll.h.
#include "probe/common/dll.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include "probe/common/windows_errors.h"
#include "probe/stamp/host_stamp.h"
#include "probe/stamp/service_url.h"
#include "probe/stamp/set_host.h"

namespace kestrune::probe {
namespace {

#ifdef _WIN64
constexpr WORD PROBE_MACHINE = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr WORD PROBE_MACHINE = IMAGE_FILE_MACHINE_I386;
#endif

// The machine of a loaded module: its headers are mapped at its base, in
// the first page at least.
WORD loaded_machine(HMODULE dll) {
  return pe_machine({reinterpret_cast<const char*>(dll), 4096});
}

// "32-bit" or "64-bit" for the machines a terminal runs on, else null.
const char* machine_bits(WORD machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "32-bit";
    case IMAGE_FILE_MACHINE_AMD64: return "64-bit";
    default: return nullptr;
  }
}

// Kestrune.dll is some 15 to 20 KiB; of a far larger file the first bytes
// tell enough.
constexpr DWORD MOST_READ = 16u << 20;

// Why Windows refused the file at `path` (its error `load_error`), from the
// file's own bytes: Windows gives one error, 193, for a DLL of the other
// machine, a cut-short one and a text file alike.
void explain_refusal(const std::wstring& path, DWORD load_error, DllTrouble& t) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD open_error = GetLastError();
    const bool missing = open_error == ERROR_FILE_NOT_FOUND || open_error == ERROR_PATH_NOT_FOUND;
    t.problem = missing ? DllProblem::MISSING : DllProblem::NOT_LOADED;
    t.error = error_text(load_error);
    return;
  }
  LARGE_INTEGER size{};
  std::string bytes;
  if (GetFileSizeEx(f, &size)) {
    t.file_size = static_cast<uint64_t>(size.QuadPart);
    bytes.assign(t.file_size < MOST_READ ? static_cast<size_t>(t.file_size) : MOST_READ, '\0');
    DWORD got = 0;
    if (!ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) got = 0;
    bytes.resize(got);
  }
  CloseHandle(f);
  t.file_machine = pe_machine(bytes);
  t.error = error_text(load_error);
  if (t.file_machine == 0)
    t.problem = DllProblem::NOT_A_DLL;
  else if (t.file_machine != t.probe_machine)
    t.problem = machine_bits(t.file_machine) ? DllProblem::OTHER_MACHINE
                                             : DllProblem::FOREIGN_MACHINE;
  else if (bytes.size() == t.file_size &&
           inspect_image(bytes).status == ImageStatus::TRUNCATED)
    t.problem = DllProblem::TRUNCATED;
  else
    t.problem = DllProblem::NOT_LOADED;
}

}  // namespace

std::wstring dll_file(const wchar_t* path) {
  if (!path) return dll_beside_probe();
  // LoadLibrary reads a relative path its own way (the search order); the
  // user means the current folder, as set-host does.
  const DWORD n = GetFullPathNameW(path, 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  if (n == 0 || GetFullPathNameW(path, n, full.data(), nullptr) != n - 1) return path;
  full.resize(n - 1);
  return full;
}

LoadedDll open_dll(const wchar_t* path_given) {
  LoadedDll dll;
  const std::wstring path = dll_file(path_given);
  dll.trouble.path = narrow_path(path);
  dll.trouble.named = path_given != nullptr;
  dll.trouble.probe_machine = PROBE_MACHINE;
  dll.module = LoadLibraryW(path.c_str());
  if (!dll.module) explain_refusal(path, GetLastError(), dll.trouble);
  return dll;
}

void unload_dll(const std::wstring& path) {
  // Bounded: a DLL that will not go leaves the file locked, which set-host
  // then names.
  HMODULE module = nullptr;
  for (int i = 0; i < 256 && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                path.c_str(), &module);
       ++i)
    if (!FreeLibrary(module)) break;
}

FARPROC find_export(LoadedDll& dll, const char* name) {
  FARPROC fn = dll.module ? GetProcAddress(dll.module, name) : nullptr;
  if (dll.module && !fn) {
    dll.trouble.problem = DllProblem::NO_EXPORT;
    dll.trouble.missing_export = name;
  }
  return fn;
}

void print_trouble(const DllTrouble& trouble) {
  std::fprintf(stderr, "kestrune-probe: %s; %s\n", dll_trouble_text(trouble).c_str(),
               dll_trouble_fix(trouble).c_str());
}

HMODULE load_dll(int& status) {
  const LoadedDll dll = open_dll();
  if (!dll.module) {
    print_trouble(dll.trouble);
    status = dll_trouble_exit_status(dll.trouble.problem);
  }
  return dll.module;
}

void print_machine(const char* lead, HMODULE dll) {
  const WORD machine = loaded_machine(dll);
  const char* bits = machine_bits(machine);
  if (bits)
    std::printf("%s%s DLL (%s), for a %s terminal\n", lead, bits,
                machine == IMAGE_FILE_MACHINE_AMD64 ? "x64" : "x86", bits);
  else
    std::printf("%sDLL for machine 0x%04x\n", lead, machine);
}

void print_dll_url(const char* lead, HMODULE dll) {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(dll, path.data(), static_cast<DWORD>(path.size())));
  StampedSources sources;
  std::string why;
  if (read_dll_sources(path, sources, why))
    print_sources(lead, sources);
  else
    std::printf("%sno time service URL found: %s\n", lead, why.c_str());
}

FARPROC resolve(const char* name, int& status) {
  LoadedDll dll = open_dll();
  FARPROC fn = find_export(dll, name);
  if (!fn) {
    print_trouble(dll.trouble);
    status = dll_trouble_exit_status(dll.trouble.problem);
  }
  return fn;
}

const char* gmt_result_name(int32_t r) {
  switch (r) {
    case 1: return "GMT_FROM_SERVER";
    case 4: return "GMT_FROM_CLOCK";
    default: return "unknown result";
  }
}

}  // namespace kestrune::probe
