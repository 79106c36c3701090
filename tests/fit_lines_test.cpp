// The probe's lines fitted to a console's width, the width passed in: where
// a long line breaks, what its continuation starts with, and what is left
// byte for byte.
#include "probe/common/fit_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrune::probe {
namespace {

using Lines = std::vector<std::string>;

struct FitCase {
  const char* name;
  const char* text;
  std::size_t width;
  Lines want;
};

const FitCase FIT_CASES[] = {
    {"a line that fits is kept", "verdict: OK: fine", 17, {"verdict: OK: fine"}},
    {"a width of 0 keeps every line", "a b c d e", 0, {"a b c d e"}},
    {"no text, no lines", "", 10, {}},
    {"each line on its own, blank ones kept", "one\n\ntwo\n", 10, {"one", "", "two"}},
    // The fault a console window shows: `cl` / `ock)` across its edge.
    {"breaks between words, the continuation indented",
     "(1 s behind this machine's clock)", 30,
     {"(1 s behind this machine's", "  clock)"}},
    {"several breaks", "aa bb cc dd ee ff", 8, {"aa bb cc", "  dd ee", "  ff"}},
    {"the line's own indent, plus two",
     "  Kestrune.dll: GetGmtOffset(1, 1) = 1 (GMT_FROM_SERVER)", 30,
     {"  Kestrune.dll:", "    GetGmtOffset(1, 1) = 1", "    (GMT_FROM_SERVER)"}},
    {"spaces inside a line kept, those at a break dropped", "pass  one    two", 11,
     {"pass  one", "  two"}},
    {"a word wider than the room stays whole on its own line",
     "see https://time.example.com/a/long/path now", 12,
     {"see", "  https://time.example.com/a/long/path", "  now"}},
    {"a first word wider than the width is not broken", "abcdefghij k", 5,
     {"abcdefghij", "  k"}},
    {"an indent past half the width is dropped", "      aaaa bbbb", 12,
     {"      aaaa", "bbbb"}},
    {"a UTF-8 character is one column", "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9", 7,
     {"\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9"}},
    {"trailing spaces that would spill are dropped", "abc def   ", 8, {"abc def"}},
    {"spaces alone are kept", "          ", 4, {"          "}},
    {"exactly the width fits", "abcd efgh", 9, {"abcd efgh"}},
};

TEST(FitLines, Table) {
  for (const FitCase& c : FIT_CASES)
    EXPECT_EQ(fit_lines(c.text, c.width), c.want) << c.name;
}

// However narrow, no word is cut and no word is lost: the words read back
// in order from the fitted lines, and each line holds whole ones.
TEST(FitLines, NoWordCutAtAnyWidth) {
  const std::string text =
      "verdict: OK: Kestrune.dll answers from the site's clock (1) here; the Date"
      " header of https://www.example.com/ says 2026-12-14T00:10:00Z (1 s behind"
      " this machine's clock)";
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(' ', end);
    if (at == std::string::npos) break;
  }
  for (std::size_t width = 1; width <= text.size() + 1; ++width) {
    std::vector<std::string> got;
    for (const std::string& line : fit_lines(text, width)) {
      std::size_t at = line.find_first_not_of(' ');
      while (at != std::string::npos) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        got.push_back(line.substr(at, end - at));
        at = line.find_first_not_of(' ', end);
      }
      const bool one_word = line.find(' ', line.find_first_not_of(' ')) == std::string::npos;
      EXPECT_TRUE(line.size() <= width || one_word) << "width " << width << ": " << line;
    }
    EXPECT_EQ(got, words) << "width " << width;
  }
}

}  // namespace
}  // namespace kestrune::probe
