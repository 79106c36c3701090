/*
 * Turns a DllProblem diagnosis into the probe's stderr line and its exit status. The ROWS table
 * pairs each problem with its exit status and its advice, and row() looks a problem up there.
 * dll_trouble_text builds the first half of the line from the DllTrouble fields: path, whether the
 * user named it, file size, both machines and the missing export. dll_trouble_fix takes the advice
 * from the table, except for a named missing file and for the other-bitness case, whose advice
 * names both ZIPs' bitness.
 */
#include "probe/common/dll_trouble.h"

#include "probe/common/exit_status.h"

namespace kestrune::probe {
namespace {

// The PE header's machine codes for x86 and x64, kept here so that this file needs no Windows
// header.
constexpr uint16_t MACHINE_I386 = 0x014c;
constexpr uint16_t MACHINE_AMD64 = 0x8664;

// "32" or "64" for the machines a terminal runs on, else null.
const char* bits(uint16_t machine) {
  switch (machine) {
    case MACHINE_I386: return "32";
    case MACHINE_AMD64: return "64";
    default: return nullptr;
  }
}

std::string hex4(uint16_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = "0x";
  // Takes the four nibbles from the highest down, so the result always has four digits: 0x1c0
  // gives "0x01c0".
  for (int shift = 12; shift >= 0; shift -= 4) out += DIGITS[(value >> shift) & 0xf];
  return out;
}

// A copy from the ZIP mends every problem but two: a missing file and a DLL
// of the other bitness, which is whole but belongs to the other ZIP.
constexpr char COPY_AGAIN[] = "copy Kestrune.dll from the ZIP again";

struct Row {
  DllProblem problem;
  int exit_status;
  const char* fix;  // null: made by other_machine_fix
};

// Each problem appears once here. The NONE row's empty advice and exit status 0 also answer any
// problem the table lacks.
constexpr Row ROWS[] = {
    {DllProblem::NONE, 0, ""},
    {DllProblem::MISSING, EXIT_NO_DLL,
     "copy Kestrune.dll from the ZIP into this folder, beside kestrune-probe.exe"},
    {DllProblem::OTHER_MACHINE, EXIT_NO_DLL, nullptr},
    {DllProblem::FOREIGN_MACHINE, EXIT_NO_DLL, COPY_AGAIN},
    {DllProblem::TRUNCATED, EXIT_NO_DLL, COPY_AGAIN},
    {DllProblem::NOT_A_DLL, EXIT_NO_DLL, COPY_AGAIN},
    {DllProblem::NO_EXPORT, EXIT_NO_EXPORT, COPY_AGAIN},
    {DllProblem::NOT_LOADED, EXIT_NO_DLL,
     "copy Kestrune.dll from the ZIP again; if it still does not load, the error says what"
     " Windows refused"},
};

const Row& row(DllProblem problem) {
  for (const Row& r : ROWS)
    if (r.problem == problem) return r;
  // An unlisted problem falls back to the NONE row.
  return ROWS[0];
}

// Each ZIP's probe and DLL are built for one machine and belong together.
std::string other_machine_fix(const DllTrouble& t) {
  const char* dll_bits = bits(t.file_machine);
  const char* probe_bits = bits(t.probe_machine);
  // A machine that is neither x86 nor x64 gets the generic copy advice rather than a sentence
  // holding a null.
  if (!dll_bits || !probe_bits) return COPY_AGAIN;
  return std::string("keep each ZIP's files together: use this DLL with the probe from the win") +
         dll_bits + " ZIP, or put the win" + probe_bits +
         " ZIP's Kestrune.dll beside this probe. Your terminal needs the DLL of its own"
         " bitness: the other one fails there with the same error 193";
}

}  // namespace

std::string dll_trouble_text(const DllTrouble& t) {
  // Built for every problem, though only the TRUNCATED and NOT_A_DLL texts use it.
  const std::string size = std::to_string(t.file_size) + " bytes";
  switch (t.problem) {
    case DllProblem::NONE: return "Kestrune.dll loaded";
    case DllProblem::MISSING:
      // named tells a path the user gave apart from the default file beside the probe, so the text
      // does not claim a folder the user never meant.
      return t.named ? "cannot load the DLL named: there is no file " + t.path
                     : "cannot load Kestrune.dll: there is none beside this probe (" + t.path + ")";
    case DllProblem::OTHER_MACHINE: {
      const char* dll_bits = bits(t.file_machine);
      const char* probe_bits = bits(t.probe_machine);
      // For a 64-bit DLL met by a 32-bit probe this reads "a 64-bit DLL; ... this kestrune-probe
      // is 32-bit". The probe's bits fall back to "?".
      return std::string("Kestrune.dll here is a ") + dll_bits + "-bit DLL; this probe and your" +
             " terminal must be " + dll_bits + "-bit too (this kestrune-probe is " +
             (probe_bits ? probe_bits : "?") + "-bit; Windows error 193)";
    }
    case DllProblem::FOREIGN_MACHINE:
      return "Kestrune.dll here is built for machine " + hex4(t.file_machine) +
             ", which no Windows terminal runs on: it is not Kestrune's DLL";
    case DllProblem::TRUNCATED:
      return "Kestrune.dll here is cut short: its " + size +
             " end before the sections its own header lists (a copy or a download that"
             " stopped early)";
    case DllProblem::NOT_A_DLL:
      return "Kestrune.dll here is not a DLL: its " + size +
             " hold no Windows program header (a text file or a web page saved under that"
             " name?)";
    case DllProblem::NO_EXPORT:
      return std::string("Kestrune.dll here has no export named ") +
             (t.missing_export ? t.missing_export : "?") +
             ": it is not Kestrune's DLL, or an old or damaged copy";
    case DllProblem::NOT_LOADED:
      return "cannot load Kestrune.dll (" + t.error + ")";
  }
  // Reached only by a value outside the enumerators handled above.
  return "Kestrune.dll cannot be used";
}

std::string dll_trouble_fix(const DllTrouble& t) {
  const Row& r = row(t.problem);
  // Checked before the table, because the table's MISSING advice speaks of the folder beside the
  // probe, not of a path the user named.
  if (t.named && t.problem == DllProblem::MISSING)
    return "name the Kestrune.dll your terminal loads, in the folder it loads script libraries"
           " from, with its whole path";
  return r.fix ? r.fix : other_machine_fix(t);
}

// The exit status comes from the same row as the advice, so the two never disagree for a problem.
int dll_trouble_exit_status(DllProblem problem) { return row(problem).exit_status; }

}  // namespace kestrune::probe
