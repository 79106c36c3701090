// See options.h.
#include "probe/common/options.h"

#include <cstdio>
#include <cstring>

namespace kestrune::probe {

// Prints to stderr, not stdout, so a refusal never mixes with a command's normal output; the
// caller passes its usage text without the program name.
void print_usage(const char* usage) {
  std::fprintf(stderr, "usage: kestrune-probe %s\n", usage);
}

// Walks argv once from `first`; each word is the "--" that ends the options, an operand whose argv
// index is recorded, or an option found by exact name in specs, whose index k also indexes
// out.given and out.value.
bool read_options(const char* command, const char* usage, int argc, char** argv, int first,
                  const OptionSpec* specs, std::size_t spec_count, ReadOptions& out) {
  // Resets out, so nothing from an earlier read survives, even when a refusal follows.
  out = ReadOptions{};
  bool options_end = false;
  for (int i = first; i < argc; ++i) {
    const char* word = argv[i];
    // Only the first lone "--" ends the options; a later one is kept as an operand.
    if (!options_end && std::strcmp(word, "--") == 0) {
      options_end = true;
      continue;
    }
    if (options_end || std::strncmp(word, "--", 2) != 0) {
      if (out.operands == static_cast<int>(MAX_OPERANDS)) {
        std::fprintf(stderr, "kestrune-probe: %s: too many arguments\n", command);
        print_usage(usage);
        return false;
      }
      out.operand[out.operands++] = i;
      continue;
    }
    std::size_t k = 0;
    while (k < spec_count && std::strcmp(word, specs[k].name) != 0) ++k;
    if (k == spec_count) {
      std::fprintf(stderr, "kestrune-probe: %s: unknown option \"%s\"\n", command, word);
      print_usage(usage);
      return false;
    }
    if (out.given[k]) {
      std::fprintf(stderr, "kestrune-probe: %s: %s given twice\n", command, word);
      print_usage(usage);
      return false;
    }
    out.given[k] = true;
    if (specs[k].takes_value) {
      if (i + 1 == argc) {
        std::fprintf(stderr, "kestrune-probe: %s: %s takes a value\n", command, word);
        print_usage(usage);
        return false;
      }
      // The next word becomes the value whatever it is, so "--calls --date" gives --calls the
      // value "--date".
      out.value[k] = argv[++i];
    }
  }
  return true;
}

}  // namespace kestrune::probe
