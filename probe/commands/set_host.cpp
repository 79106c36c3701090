// kestrune-probe set-host URL [DLL] and set-host --date URL [URL [URL]]
// [DLL]: the command line; the stamping itself is probe/stamp/set_host.cpp.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "probe/commands/commands.h"
#include "probe/common/arguments.h"
#include "probe/common/exit_status.h"
#include "probe/common/options.h"
#include "probe/stamp/set_host.h"

namespace kestrune::probe {
namespace {

bool ends_with_dll(const wchar_t* word) {
  const std::size_t n = std::wcslen(word);
  return n >= 4 && _wcsicmp(word + n - 4, L".dll") == 0;
}

// Whether a word after set-host --date's first URL names the DLL rather
// than another site, as --help says: a URL is written with its scheme
// (https://...); a path ends in .dll, holds a \ or a /, or names a file or
// folder that exists. A word that is neither (www.example.com) is taken as a
// URL, and refused as one for want of https://.
bool names_a_file(const wchar_t* word) {
  if (std::wcsstr(word, L"://")) return false;
  return ends_with_dll(word) || std::wcspbrk(word, L"\\/") ||
         GetFileAttributesW(word) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// set-host [--date] URL... [DLL]. They are taken from the UTF-16 command
// line: the path, so that a folder of any name works; the URLs, so that a
// character the console's code page lacks is still refused as non-ASCII.
int run_set_host(int argc, char** argv) {
  static constexpr OptionSpec OPTIONS[] = {{"--date", false}};
  static constexpr char USAGE[] = "set-host URL [DLL], or set-host --date URL [URL [URL]] [DLL]";
  ReadOptions read;
  if (!read_options("set-host", USAGE, argc, argv, 2, OPTIONS, 1, read)) return EXIT_USAGE;
  const bool date = read.given[0];
  const int most = date ? static_cast<int>(SERVICE_SOURCE_COUNT) + 1 : 2;
  if (read.operands < 1 || read.operands > most) {
    std::fprintf(stderr,
                 date ? "kestrune-probe: set-host --date takes 1 to 3 URLs and perhaps a DLL,"
                        " got %d arguments\n"
                      : "kestrune-probe: set-host takes 1 or 2 arguments, got %d\n",
                 read.operands);
    print_usage(USAGE);
    return EXIT_USAGE;
  }
  std::vector<std::wstring> wide(static_cast<std::size_t>(read.operands));
  for (int i = 0; i < read.operands; ++i)
    if (!wide_argument(argc, read.operand[i], wide[static_cast<std::size_t>(i)])) {
      std::fprintf(stderr, "kestrune-probe: set-host: cannot read the command line\n");
      return EXIT_USAGE;
    }
  // Without --date: URL [DLL]. With it, the URLs, then perhaps the DLL.
  int urls = read.operands;
  if (!date && read.operands == 2) {
    urls = 1;
    if (wide[1].find(L"://") != std::wstring::npos) {
      std::fprintf(stderr,
                   "kestrune-probe: set-host stamps one time service; several sites are Date"
                   " sources: set-host --date https://SITE1 https://SITE2\n");
      print_usage(USAGE);
      return EXIT_USAGE;
    }
  } else if (date) {
    for (int i = 1; i < read.operands; ++i) {
      if (!names_a_file(wide[static_cast<std::size_t>(i)].c_str())) continue;
      if (i + 1 < read.operands) {
        std::fprintf(stderr, "kestrune-probe: set-host: \"%s\" reads as the DLL's path, which"
                             " comes after the URLs\n", argv[read.operand[i]]);
        print_usage(USAGE);
        return EXIT_USAGE;
      }
      urls = i;
    }
    if (urls > static_cast<int>(SERVICE_SOURCE_COUNT)) {
      std::fprintf(stderr, "kestrune-probe: set-host --date takes 3 URLs at most, got %d\n",
                   urls);
      print_usage(USAGE);
      return EXIT_USAGE;
    }
  }
  std::vector<TypedUrl> typed;
  for (int i = 0; i < urls; ++i) {
    // Any character above ASCII becomes one byte above it, which the check
    // refuses by name.
    std::string url;
    for (const wchar_t c : wide[static_cast<std::size_t>(i)])
      url += c < 0x80 ? static_cast<char>(c) : '\x80';
    typed.push_back({url, argv[read.operand[i]]});
  }
  const bool has_dll = urls < read.operands;
  return set_host(typed, has_dll ? wide[static_cast<std::size_t>(urls)].c_str() : nullptr,
                  date ? UrlKind::DATE : UrlKind::BODY);
}

}  // namespace kestrune::probe
