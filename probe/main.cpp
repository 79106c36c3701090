// kestrune-probe: calls the exports of Kestrune.dll the way a trading terminal
// does (LoadLibrary by name, GetProcAddress by plain name, a stdcall pointer on
// 32-bit Windows, the one convention on x64) and prints the answers.
// `selftest` checks every export against known cases before a user attaches
// the DLL to a terminal. Built once for each machine: a 32-bit probe loads
// only a 32-bit DLL, a 64-bit probe only a 64-bit one, as with terminals.
//
// `doctor` asks the time service step by step, as the DLL does, and says why
// GetGmtOffset answers 4 (probe/doctor/). It asks the host stamped in the
// Kestrune.dll beside the probe (or the DLL named), as a terminal's DLL
// does, then calls that DLL once: its answer is the verdict's.
//
// `set-host` stamps the time service's URL into a Kestrune.dll file
// (probe/stamp/).
//
// Started from Explorer with no arguments, alone on its console, it runs
// the self-test, offers to stamp a Date source, runs the doctor and waits
// for Enter (commands/double_click.cpp). On a console, its lines are fitted
// to the window's width (common/console_fit).
//
// Exit status: 0 answered (or every self-test passed, or the DLL beside the
// doctor answered from the service, or the URL was stamped), 1 bad command
// line, 2 the DLL did not load (set-host: the URL was refused), 3 an export
// is missing, 4 a self-test failed, 5 the DLL beside the doctor answered from
// the clock, 6 set-host: no such file, or not a Kestrune DLL, 7 set-host: the
// file cannot be replaced (read-only, or loaded), 8 the DLL beside the doctor
// answered neither 1 nor 4. Every command that loads the DLL, the doctor too,
// gives 2 and 3 alike (probe/common/dll_trouble).
//
// This file only picks the command; each lives in its own file under
// probe/commands/, on the shared pieces in probe/common/.
#include <cstdio>
#include <string_view>

#include "probe/commands/commands.h"
#include "probe/common/console_fit.h"
#include "probe/common/exit_status.h"

namespace {

struct Verb {
  const char* name;
  int (*run)(int argc, char** argv);
};

constexpr Verb VERBS[] = {
    {"--help", kestrune::probe::run_help},
    {"-h", kestrune::probe::run_help},
    {"help", kestrune::probe::run_help},
    {"--version", kestrune::probe::run_version},
    {"selftest", kestrune::probe::run_selftest},
    {"doctor", kestrune::probe::run_doctor},
    {"set-host", kestrune::probe::run_set_host},
};

}  // namespace

int main(int argc, char** argv) {
  kestrune::probe::start_console_fitting();
  if (kestrune::probe::started_by_double_click(argc, kestrune::probe::console_process_count()))
    return kestrune::probe::run_double_clicked(argv[0]);
  if (argc < 2) {
    std::fprintf(stderr, "kestrune-probe: name an export, selftest, doctor, set-host or --version;"
                         " try --help\n");
    return kestrune::probe::EXIT_USAGE;
  }
  const std::string_view verb = argv[1];
  for (const Verb& v : VERBS)
    if (verb == v.name) return v.run(argc, argv);
  // Any other name is an export's (or refused as none).
  return kestrune::probe::run_export(argc, argv);
}
