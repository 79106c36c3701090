// The DLL's entry point, called by the loader directly: there is no C runtime
// start-up code in front of it. The library needs no set-up and no
// tear-down, so every reason succeeds.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
