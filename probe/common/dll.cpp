// See dll.h.
#include "probe/common/dll.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include "probe/common/exit_status.h"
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

// ---------------------------------------------------------------------------
// The machine a DLL is built for, from its PE header.

// The machine of a loaded module: its headers are mapped at its base, in
// the first page at least.
WORD loaded_machine(HMODULE dll) {
  return pe_machine({reinterpret_cast<const char*>(dll), 4096});
}

// The machine of the DLL file at `path`, or 0 when it cannot be read as one.
WORD file_machine(const char* path) {
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 0;
  char head[4096];
  DWORD got = 0;
  const BOOL read = ReadFile(f, head, sizeof head, &got, nullptr);
  CloseHandle(f);
  return read ? pe_machine({head, got}) : 0;
}

// "32-bit" or "64-bit" for the machines a terminal runs on, else null.
const char* machine_bits(WORD machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "32-bit";
    case IMAGE_FILE_MACHINE_AMD64: return "64-bit";
    default: return nullptr;
  }
}

// One line on a DLL of the wrong machine (Windows error 193), for a probe
// built for `probe` and a DLL file built for `dll` (0: not a PE image).
void explain_bad_format(WORD dll, WORD probe, char* out, size_t size) {
  const char* dll_bits = machine_bits(dll);
  if (dll == probe || dll == 0)
    std::snprintf(out, size,
                  "Kestrune.dll here is not a DLL Windows can load: a damaged or wrong"
                  " file (Windows error 193)");
  else if (dll_bits)
    std::snprintf(out, size,
                  "Kestrune.dll here is a %s DLL; this probe and your terminal must be %s"
                  " too (this kestrune-probe is %s; Windows error 193)",
                  dll_bits, dll_bits, machine_bits(probe));
  else
    std::snprintf(out, size,
                  "Kestrune.dll here is built for machine 0x%04x, not for %s Windows"
                  " (Windows error 193)",
                  dll, machine_bits(probe));
}

}  // namespace

HMODULE load_dll(int& status) {
  HMODULE dll = LoadLibraryA("Kestrune.dll");
  if (!dll) {
    const DWORD error = GetLastError();
    status = EXIT_NO_DLL;
    char path[MAX_PATH];
    if (error == ERROR_BAD_EXE_FORMAT &&
        SearchPathA(nullptr, "Kestrune.dll", nullptr, sizeof path, path, nullptr)) {
      char why[256];
      explain_bad_format(file_machine(path), PROBE_MACHINE, why, sizeof why);
      std::fprintf(stderr, "kestrune-probe: %s\n", why);
      return nullptr;
    }
    std::fprintf(stderr,
                 "kestrune-probe: cannot load Kestrune.dll (Windows error %lu);"
                 " put it beside kestrune-probe.exe\n",
                 static_cast<unsigned long>(error));
  }
  return dll;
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
  ServiceUrl url;
  std::string why;
  if (read_dll_url(path, url, why))
    std::printf("%sasks the time service at %s\n", lead, url_text(url).c_str());
  else
    std::printf("%sno time service URL found: %s\n", lead, why.c_str());
}

FARPROC resolve(const char* name, int& status) {
  HMODULE dll = load_dll(status);
  if (!dll) return nullptr;
  FARPROC fn = GetProcAddress(dll, name);
  if (!fn) {
    std::fprintf(stderr, "kestrune-probe: Kestrune.dll has no export named %s\n",
                 name);
    status = EXIT_NO_EXPORT;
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
