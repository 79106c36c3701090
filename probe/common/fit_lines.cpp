// See fit_lines.h.
#include "probe/common/fit_lines.h"

#include <algorithm>

namespace kestrune::probe {
namespace {

// A UTF-8 continuation byte shares the column of the byte before it.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void fit_line(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  if (width == 0 || columns(line) <= width) {
    out.emplace_back(line);
    return;
  }
  const std::size_t lead = line.find_first_not_of(' ');
  if (lead == std::string_view::npos) {  // spaces alone: nothing to break
    out.emplace_back(line);
    return;
  }
  // Past half the width an indent leaves too little room to help.
  const std::size_t indent = (lead + 2) * 2 <= width ? lead + 2 : 0;
  std::string current(line.substr(0, lead));
  std::size_t used = lead;  // columns in `current`
  bool has_word = false;
  for (std::size_t at = lead; at < line.size();) {
    const std::size_t word_end = std::min(line.find(' ', at), line.size());
    const std::size_t next = std::min(line.find_first_not_of(' ', word_end), line.size());
    const std::string_view word = line.substr(at, word_end - at);
    const std::size_t word_columns = columns(word);
    if (has_word && used + word_columns > width) {
      // Break here: the spaces before the word go with the break.
      current.erase(current.find_last_not_of(' ') + 1);
      out.push_back(std::move(current));
      current.assign(indent, ' ');
      used = indent;
    }
    current += word;
    used += word_columns;
    has_word = true;
    // The spaces after it, kept as written while the line goes on.
    const std::string_view gap = line.substr(word_end, next - word_end);
    current += gap;
    used += gap.size();
    at = next;
  }
  // Spaces that end the line are kept as written unless they would spill.
  if (used > width) current.erase(current.find_last_not_of(' ') + 1);
  out.push_back(std::move(current));
}

}  // namespace

std::vector<std::string> fit_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    fit_line(text.substr(0, end), width, out);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace kestrune::probe
