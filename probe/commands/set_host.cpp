// kestrune-probe set-host URL [DLL]: the command line; the stamping itself
// is probe/stamp/set_host.cpp.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "probe/commands/commands.h"
#include "probe/common/exit_status.h"
#include "probe/stamp/set_host.h"

namespace kestrune::probe {

// set-host URL [DLL]. Both are taken from the UTF-16 command line: the
// path, so that a folder of any name works; the URL, so that a character
// the console's code page lacks is still refused as non-ASCII.
int run_set_host(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "kestrune-probe: set-host takes 1 or 2 arguments, got %d:"
                         " set-host URL [DLL]\n", argc - 2);
    return EXIT_USAGE;
  }
  int wide_count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
  if (!wide || wide_count != argc) {
    if (wide) LocalFree(wide);
    std::fprintf(stderr, "kestrune-probe: set-host: cannot read the command line\n");
    return EXIT_USAGE;
  }
  // Any character above ASCII becomes one byte above it, which the check
  // refuses by name.
  std::string url;
  for (const wchar_t* c = wide[2]; *c; ++c) url += *c < 0x80 ? static_cast<char>(*c) : '\x80';
  const std::wstring dll = argc == 4 ? std::wstring(wide[3]) : std::wstring();
  LocalFree(wide);
  return set_host(url, argv[2], argc == 4 ? dll.c_str() : nullptr);
}

}  // namespace kestrune::probe
