// kestrune-probe doctor [TIME|now] [DLL]: the command line; the doctor
// itself is probe/doctor/.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "probe/commands/commands.h"
#include "probe/common/arguments.h"
#include "probe/common/exit_status.h"
#include "probe/common/options.h"
#include "probe/doctor/doctor.h"

namespace kestrune::probe {
namespace {

constexpr char USAGE[] = "doctor [TIME|now] [DLL]";

bool ends_with_dll(std::string_view s) {
  if (s.size() < 4) return false;
  s.remove_prefix(s.size() - 4);
  for (size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != ".dll"[i]) return false;
  return true;
}

bool names_a_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Which argument is which, as a user means them: a word ending in .dll or
// with a \ or / in it names a DLL; then whatever reads as a time is the
// time; then a word naming a file (a DLL renamed) is a DLL. In any order.
int run_doctor(int argc, char** argv) {
  ReadOptions read;
  if (!read_options("doctor", USAGE, argc, argv, 2, nullptr, 0, read)) return EXIT_USAGE;
  if (read.operands > 2) {
    std::fprintf(stderr, "kestrune-probe: doctor takes 0 to 2 arguments, got %d: %s\n",
                 read.operands, USAGE);
    return EXIT_USAGE;
  }
  const char* wall = nullptr;
  uint32_t wall_time = 0;
  std::wstring dll;
  bool dll_given = false;
  for (int i = 0; i < read.operands; ++i) {
    const int at = read.operand[i];
    const std::string_view text = argv[at];
    std::wstring wide;
    if (!wide_argument(argc, at, wide)) {
      std::fprintf(stderr, "kestrune-probe: doctor: cannot read the command line\n");
      return EXIT_USAGE;
    }
    uint32_t time = 0;
    const bool path_like = ends_with_dll(text) || text.find_first_of("\\/") != text.npos;
    const bool is_time = !path_like && parse_wall_time(argv[at], time);
    if (!path_like && !is_time && !names_a_file(wide)) {
      std::fprintf(stderr,
                   "kestrune-probe: doctor: argument %d (\"%s\") is not %s, nor a DLL (a path"
                   " ending .dll, or a file that is there): %s\n",
                   i + 1, argv[at], WALL_TIME_KIND, USAGE);
      return EXIT_USAGE;
    }
    if (is_time ? wall != nullptr : dll_given) {
      std::fprintf(stderr, "kestrune-probe: doctor takes one %s at most, got two: %s\n",
                   is_time ? "TIME" : "DLL", USAGE);
      return EXIT_USAGE;
    }
    if (is_time) {
      wall = argv[at];
      wall_time = time;
    } else {
      dll = wide;
      dll_given = true;
    }
  }
  if (!wall && !parse_wall_time("now", wall_time)) return EXIT_USAGE;
  return doctor(wall_time, wall ? wall : "now", dll_given ? dll.c_str() : nullptr);
}

}  // namespace kestrune::probe
