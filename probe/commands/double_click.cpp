// kestrune-probe started with no arguments from Explorer, a double-click:
// Windows gives it a console window of its own, which closes the moment it
// ends, so a usage line would flash by unread. Alone on its console, it runs
// the self-test (one summary line, so that the doctor's steps stay in view),
// offers to stamp a Date source while the DLL still carries the shipped
// default (a user with no command prompt has no other way), runs the doctor
// and waits for Enter. From a console (cmd, PowerShell, a terminal's shell,
// a script), where other processes share the console, it behaves as ever.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "probe/commands/commands.h"
#include "probe/common/dll.h"
#include "probe/common/exit_status.h"
#include "probe/doctor/service_host.h"
#include "probe/stamp/set_host.h"

namespace kestrune::probe {
namespace {

// A line typed at the console, without its end and the spaces around it;
// false at the input's end with nothing typed.
bool read_line(std::string& line) {
  line.clear();
  int c = std::getchar();
  if (c == EOF) return false;
  for (; c != '\n' && c != EOF; c = std::getchar()) line += static_cast<char>(c);
  const size_t first = line.find_first_not_of(" \t\r");
  line = first == std::string::npos
             ? ""
             : line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
  return true;
}

bool carries_shipped_default() {
  StampedUrl url;
  std::string why;
  return read_dll_url(dll_beside_probe(), url, why) &&
         url == default_service_url(BUILT_IN_SERVICE_HOST);
}

// Asks for an HTTPS site until one is stamped, or Enter or the input's end
// skips. The stamp is set-host --date's own, refusals in its words. 0, or
// set-host's status when the file could not be written.
int offer_date_source() {
  std::printf("Kestrune.dll here still asks %s, the shipped default, a name no DNS knows:\n"
              "GetGmtOffset answers 4, from this machine's clock. It can read the time from\n"
              "the Date header of any HTTPS site you trust instead, such as your broker's.\n"
              "Type the site, e.g. https://www.your-broker.example, and Enter. Two or three\n"
              "different sites, separated by spaces, are checked against each other: they\n"
              "outvote one wrong clock or one stale cache, which one site alone cannot; one\n"
              "that does not answer costs a call at most %d s. Enter alone skips and writes\n"
              "nothing.\n",
              BUILT_IN_SERVICE_HOST, DATE_SOURCE_WAIT_S);
  for (;;) {
    std::printf("HTTPS site: ");
    std::fflush(stdout);
    std::string site;
    if (!read_line(site)) {
      std::printf("\n(no input: skipped, Kestrune.dll left as it was)\n\n");
      return 0;
    }
    if (site.empty()) {
      std::printf("skipped: Kestrune.dll left as it was\n\n");
      return 0;
    }
    // The self-test loaded the DLL; a loaded DLL cannot be replaced.
    unload_dll(dll_beside_probe());
    // One to three sites, as set-host --date takes them.
    std::vector<std::string> words;
    for (size_t at = 0; at < site.size();) {
      const size_t end = std::min(site.find_first_of(" \t", at), site.size());
      if (end > at) words.push_back(site.substr(at, end - at));
      at = end + 1;
    }
    std::vector<TypedUrl> typed;
    typed.reserve(words.size());
    for (const std::string& word : words) typed.push_back({word, word.c_str()});
    const int status = set_host(typed, nullptr, UrlKind::DATE);
    std::fflush(stderr);
    if (status != EXIT_BAD_HOST) {
      std::printf("\n");
      return status;
    }
  }
}

}  // namespace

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
  const int tested = selftest(true);
  std::printf("\n");
  const int stamped = tested == 0 && carries_shipped_default() ? offer_date_source() : 0;
  std::fflush(stdout);
  char doctor_verb[] = "doctor";
  char* doctor_args[] = {program, doctor_verb, nullptr};
  const int doctored = run_doctor(2, doctor_args);
  if (tested == 0 && stamped == 0 && doctored == 0)
    std::printf("\nKestrune.dll in this folder is checked. The terminal loads the copy in its"
                " own folder: copy this Kestrune.dll to the folder your terminal loads script"
                " libraries from, with the terminal closed.\n");
  std::printf("\nPress Enter to close this window.");
  std::fflush(stdout);
  // Enter, or the input's end: a console with no input behind it never
  // holds the window for ever.
  for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
  }
  // A self-test that failed says the most, then a stamp that could not be
  // written; otherwise the doctor's verdict.
  return tested != 0 ? tested : stamped != 0 ? stamped : doctored;
}

}  // namespace kestrune::probe
