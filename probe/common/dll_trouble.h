// Why Kestrune.dll beside the probe cannot be used, in words a script author
// can act on. Every command that loads the DLL (the exports, selftest,
// --version, doctor) names a failure with these, so they agree on it. No
// Windows here: the doctor's verdict tests build it too.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::probe {

enum class DllProblem {
  NONE,             // loaded, with the exports asked for
  MISSING,          // no file of that name beside the probe
  OTHER_MACHINE,    // a DLL for the other x86 machine (32-bit beside a 64-bit probe, ...)
  FOREIGN_MACHINE,  // a DLL for a machine no Windows terminal runs on
  TRUNCATED,        // shorter than its own headers say: a copy cut short
  NOT_A_DLL,        // no Windows program header at all: a text file, a web page
  NO_EXPORT,        // it loads, but lacks an export: not Kestrune's DLL
  NOT_LOADED,       // the file looks whole, yet Windows would not load it
};

struct DllTrouble {
  DllProblem problem = DllProblem::NONE;
  std::string path;                      // where the DLL was looked for
  uint16_t file_machine = 0;             // IMAGE_FILE_MACHINE_* of the file; 0: none
  uint16_t probe_machine = 0;            // ... of this probe
  uint64_t file_size = 0;
  std::string error;                     // Windows' error for the failed load, as text
  const char* missing_export = nullptr;  // NO_EXPORT: the name looked for
  bool named = false;                    // named on the command line, not the one beside
};

// What is wrong, in one sentence.
std::string dll_trouble_text(const DllTrouble& t);

// What to do about it.
std::string dll_trouble_fix(const DllTrouble& t);

// The probe's exit status for it: EXIT_NO_EXPORT for a missing export,
// EXIT_NO_DLL for a DLL that did not load; 0 for none.
int dll_trouble_exit_status(DllProblem problem);

}  // namespace kestrune::probe
