// The options of the probe's commands, read in one place. An option is a
// word that starts with "--" (--date, --calls 3): every command reads its
// command line through read_options, so an option it does not know is
// refused as an option, with its usage line, and never taken as an operand:
// not as a host name that starts with a hyphen, nor as an export's
// argument. A single hyphen starts no option: -0.2 and -1 are numbers an
// export takes, and set-host names "-time.example.com" as the bad host it
// is. A lone "--" ends the options; every word after it is an operand.
#pragma once

#include <cstddef>

namespace kestrune::probe {

struct OptionSpec {
  const char* name;   // with its "--"
  bool takes_value;   // --calls N: the next word is its value
};

inline constexpr std::size_t MAX_OPTIONS = 4;
inline constexpr std::size_t MAX_OPERANDS = 16;

struct ReadOptions {
  // Per OptionSpec, in its order: whether it was given, and its value.
  bool given[MAX_OPTIONS] = {};
  const char* value[MAX_OPTIONS] = {};
  // The operands' indices in argv, in order.
  int operand[MAX_OPERANDS] = {};
  int operands = 0;
};

// Reads argv[first..argc) of `command` (as the usage line names it). On a
// refusal (an unknown option, one given twice, one without its value, more
// operands than MAX_OPERANDS) it prints why and `usage` to stderr and
// returns false: the caller exits with EXIT_USAGE.
bool read_options(const char* command, const char* usage, int argc, char** argv, int first,
                  const OptionSpec* specs, std::size_t spec_count, ReadOptions& out);

// Prints "usage: kestrune-probe USAGE" to stderr, after a refusal.
void print_usage(const char* usage);

}  // namespace kestrune::probe
