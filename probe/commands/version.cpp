// kestrune-probe --version: the version resource of the DLL that was loaded,
// the machine it is built for and the URL it asks.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "probe/commands/commands.h"
#include "probe/common/dll.h"
#include "probe/common/exit_status.h"
#include "probe/common/options.h"

namespace kestrune::probe {

int run_version(int argc, char** argv) {
  ReadOptions read;
  if (!read_options(argv[1], "--version", argc, argv, 2, nullptr, 0, read)) return EXIT_USAGE;
  if (read.operands > 0) {
    std::fprintf(stderr, "kestrune-probe: %s takes no arguments\n", argv[1]);
    return EXIT_USAGE;
  }
  int status = 0;
  HMODULE dll = load_dll(status);
  if (!dll) return status;
  // Another DLL under the name is named as such, as every command names it.
  if (!resolve("GetGmtOffset", status)) return status;
  char path[MAX_PATH] = "Kestrune.dll";
  GetModuleFileNameA(dll, path, sizeof path);
  HRSRC info = FindResourceA(dll, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16));  // RT_VERSION
  HGLOBAL block = info ? LoadResource(dll, info) : nullptr;
  const auto* bytes = static_cast<const unsigned char*>(block ? LockResource(block) : nullptr);
  const DWORD size = info ? SizeofResource(dll, info) : 0;
  // VS_FIXEDFILEINFO starts with its signature on a 4-byte boundary.
  for (DWORD at = 0; bytes && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, bytes + at, sizeof fixed);
    if (fixed.dwSignature != 0xFEEF04BD) continue;
    std::printf("Kestrune %lu.%lu.%lu (%s)\n",
                static_cast<unsigned long>(HIWORD(fixed.dwFileVersionMS)),
                static_cast<unsigned long>(LOWORD(fixed.dwFileVersionMS)),
                static_cast<unsigned long>(HIWORD(fixed.dwFileVersionLS)), path);
    print_machine("", dll);
    print_dll_url("", dll);
    return 0;
  }
  std::fprintf(stderr, "kestrune-probe: %s carries no version resource\n", path);
  return EXIT_NO_EXPORT;
}

}  // namespace kestrune::probe
