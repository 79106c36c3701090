// Kestrune.dll as a terminal meets it: loaded from the probe's own folder,
// each export found by its plain name and called through a pointer of its
// real type (stdcall on 32-bit Windows, the one convention on x64).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "probe/common/dll_trouble.h"

namespace kestrune::probe {

using EntryRule = int32_t(__stdcall*)(double, double, int32_t, int32_t, double,
                                      double, int32_t, double, int32_t);
using TradeTime = int32_t(__stdcall*)(uint32_t);
using GmtOffsetFn = int32_t(__stdcall*)(uint32_t, int32_t, double*);

// The Kestrune.dll beside the probe, loaded by its full path (never one
// found elsewhere on the search path), or why it cannot be: `trouble` reads
// the file's own bytes when Windows refuses it, so that a missing, cut-short,
// foreign or other-bitness file is named as such. Prints nothing.
// `path` names another DLL to load instead (the doctor's DLL argument);
// null for the one beside the probe.
struct LoadedDll {
  HMODULE module = nullptr;
  DllTrouble trouble;
};
LoadedDll open_dll(const wchar_t* path = nullptr);

// The full path of the DLL `path` names (relative to the current folder),
// or of the Kestrune.dll beside the probe when it is null.
std::wstring dll_file(const wchar_t* path);

// Lets go of the DLL at `path` as often as this process loaded it (each
// load_dll and resolve loads it once more), so that the file can be
// replaced: Windows keeps a loaded DLL locked.
void unload_dll(const std::wstring& path);

// The export `name` of a loaded DLL; null, with the trouble noted, when it
// has none.
FARPROC find_export(LoadedDll& dll, const char* name);

// "kestrune-probe: <what is wrong>; <what to do>", one line on stderr.
void print_trouble(const DllTrouble& trouble);

// Kestrune.dll, or null with `status` set and the trouble's line on stderr.
HMODULE load_dll(int& status);

// The export `name` of Kestrune.dll, or null with `status` set and the
// reason on stderr.
FARPROC resolve(const char* name, int& status);

// GetProcAddress hands back a generic pointer; the export's real type is
// known from its name.
template <class Fn>
Fn resolve_as(const char* name, int& status) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(resolve(name, status)));
}

// "64-bit DLL (x64), for a 64-bit terminal", from the loaded image itself.
void print_machine(const char* lead, HMODULE dll);

// The time service the loaded DLL asks: the URL stamped in its file.
void print_dll_url(const char* lead, HMODULE dll);

// GetGmtOffset's answer by name: GMT_FROM_SERVER, GMT_FROM_CLOCK.
const char* gmt_result_name(int32_t r);

}  // namespace kestrune::probe
