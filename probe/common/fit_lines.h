// Lines fitted to a console's width. A console window breaks a long line at
// its edge, mid-word (`(1 s behind this machine's cl` / `ock)`); the probe
// breaks it between words instead and indents the continuation, so that a
// double-clicked probe reads as its output reads in a file. No Windows
// here: fit_lines_test builds it natively.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::probe {

// `text` (lines ending in '\n', the last one may not) as lines of at most
// `width` columns, without their '\n': a longer line breaks at the spaces
// between words, the spaces at the break dropped, and each continuation is
// indented two columns past the line's own indent. A word wider than the
// room left stays whole on a line of its own: the console breaks it, but
// nothing here cuts one. A line that fits, and any line at a width of 0, is
// kept byte for byte. Columns count characters: a UTF-8 sequence is one.
std::vector<std::string> fit_lines(std::string_view text, std::size_t width);

}  // namespace kestrune::probe
