// new_console PROGRAM [ARGS...]: starts PROGRAM alone on a new console of
// its own, as Explorer starts a double-clicked program (its console process
// list holds it alone), but with this program's standard input, output and
// error handed to it, so that a test can type into it and read it. Exits
// with PROGRAM's exit status; 255 when it could not be started.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 255;
  // The command line after this program's own name, as it was given.
  std::wstring line = GetCommandLineW();
  const std::wstring self = argv[0];
  const size_t at = line.find(self);
  size_t rest = at == std::wstring::npos ? 0 : at + self.size();
  if (rest < line.size() && line[rest] == L'"') ++rest;
  line = line.substr(rest);
  const size_t first = line.find_first_not_of(L' ');
  line = first == std::wstring::npos ? L"" : line.substr(first);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* into[] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
  for (int i = 0; i < 3; ++i)
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(which[i]), GetCurrentProcess(), into[i], 0,
                    TRUE, DUPLICATE_SAME_ACCESS);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                      nullptr, &si, &pi))
    return 255;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 255;
  GetExitCodeProcess(pi.hProcess, &status);
  return static_cast<int>(status);
}
