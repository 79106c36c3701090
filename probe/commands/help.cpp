// kestrune-probe --help (-h, help): every command, what TIME takes, and the
// exit statuses.
#include <cstdio>

#include "probe/commands/commands.h"

namespace kestrune::probe {

int run_help(int /*argc*/, char** /*argv*/) {
  FILE* to = stdout;
  std::fprintf(to,
               "usage: kestrune-probe EXPORT ARGS...   call one export of Kestrune.dll\n"
               "       kestrune-probe selftest         check every export against known answers\n"
               "       kestrune-probe --version        the version of the Kestrune.dll loaded\n"
               "       kestrune-probe doctor [TIME|now]\n"
               "                                       ask the time service step by step, as the\n"
               "                                       DLL does, call the DLL once, and say why\n"
               "                                       its GetGmtOffset gives 4\n"
               "       kestrune-probe set-host HOST [DLL]\n"
               "                                       make Kestrune.dll (or the DLL named) ask the\n"
               "                                       time service at HOST: a DNS name or an IPv4\n"
               "                                       address, always port 80\n"
               "       kestrune-probe --help\n\n"
               "Kestrune.dll is loaded from the probe's own folder. TIME is seconds since\n"
               "1970 (0..4294967295), or a date and time read as UTC with or without the\n"
               "trailing Z: YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DDTHH:MM:SS.\n\n");
  print_exports_help(to);
  std::fprintf(to,
               "\nexit status: 0 answered, 1 bad command line, 2 Kestrune.dll did not load,\n"
               "3 an export is missing, 4 a self-test failed, 5 (doctor) the DLL beside it\n"
               "answered from the clock (4), not from the service, 6 (set-host) not a\n"
               "Kestrune DLL, 7 (set-host) the DLL cannot be replaced, 8 (doctor) the DLL\n"
               "answered neither 1 nor 4; set-host gives 2 for a refused name, and the\n"
               "doctor 2 or 3, as every command does, for a DLL it cannot use\n");
  return 0;
}

}  // namespace kestrune::probe
