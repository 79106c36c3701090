// kestrune-probe set-host URL [DLL]: the command line; the stamping itself
// is probe/stamp/set_host.cpp.
#include <cstdio>
#include <string>

#include "probe/commands/commands.h"
#include "probe/common/arguments.h"
#include "probe/common/exit_status.h"
#include "probe/common/options.h"
#include "probe/stamp/set_host.h"

namespace kestrune::probe {

// set-host [--date] URL [DLL]. Both are taken from the UTF-16 command line:
// the path, so that a folder of any name works; the URL, so that a character
// the console's code page lacks is still refused as non-ASCII.
int run_set_host(int argc, char** argv) {
  static constexpr OptionSpec OPTIONS[] = {{"--date", false}};
  static constexpr char USAGE[] = "set-host [--date] URL [DLL]";
  ReadOptions read;
  if (!read_options("set-host", USAGE, argc, argv, 2, OPTIONS, 1, read)) return EXIT_USAGE;
  if (read.operands < 1 || read.operands > 2) {
    std::fprintf(stderr, "kestrune-probe: set-host takes 1 or 2 arguments, got %d\n",
                 read.operands);
    print_usage(USAGE);
    return EXIT_USAGE;
  }
  const int url_at = read.operand[0];
  const int dll_at = read.operands == 2 ? read.operand[1] : 0;
  std::wstring wide_url, dll;
  if (!wide_argument(argc, url_at, wide_url) || (dll_at && !wide_argument(argc, dll_at, dll))) {
    std::fprintf(stderr, "kestrune-probe: set-host: cannot read the command line\n");
    return EXIT_USAGE;
  }
  // Any character above ASCII becomes one byte above it, which the check
  // refuses by name.
  std::string url;
  for (const wchar_t c : wide_url) url += c < 0x80 ? static_cast<char>(c) : '\x80';
  return set_host(url, argv[url_at], dll_at ? dll.c_str() : nullptr,
                  read.given[0] ? UrlKind::DATE : UrlKind::BODY);
}

}  // namespace kestrune::probe
