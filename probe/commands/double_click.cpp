// kestrune-probe started with no arguments from Explorer, a double-click:
// Windows gives it a console window of its own, which closes the moment it
// ends, so a usage line would flash by unread. Alone on its console, it runs
// the self-test and the doctor and waits for Enter. From a console (cmd,
// PowerShell, a terminal's shell, a script), where other processes share
// the console, it behaves as ever.
#include <windows.h>

#include <cstdio>

#include "probe/commands/commands.h"
#include "probe/common/exit_status.h"

namespace kestrune::probe {

bool started_by_double_click(int argc, unsigned long console_processes) {
  // 0: no console at all (output redirected by a parent without one, or
  // Wine run from a Unix shell); 2 and more: a shell shares it.
  return argc < 2 && console_processes == 1;
}

unsigned long console_process_count() {
  DWORD ids[4];
  return GetConsoleProcessList(ids, 4);
}

int run_double_clicked(char* program) {
  std::printf("kestrune-probe, started on its own: the self-test of Kestrune.dll, then the"
              " doctor.\n(From a command prompt, kestrune-probe --help lists every command.)\n\n");
  char selftest_verb[] = "selftest", doctor_verb[] = "doctor";
  char* selftest_args[] = {program, selftest_verb, nullptr};
  char* doctor_args[] = {program, doctor_verb, nullptr};
  const int tested = run_selftest(2, selftest_args);
  std::printf("\n");
  std::fflush(stdout);
  const int doctored = run_doctor(2, doctor_args);
  std::printf("\nPress Enter to close this window.");
  std::fflush(stdout);
  // Enter, or the input's end: a console with no input behind it never
  // holds the window for ever.
  for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
  }
  // A self-test that failed says the most; otherwise the doctor's verdict.
  return tested != 0 ? tested : doctored;
}

}  // namespace kestrune::probe
