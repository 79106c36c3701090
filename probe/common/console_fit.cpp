// See console_fit.h. The probe prints with printf from many places; a pipe
// in place of the console catches them all in one place. The CRT still
// writes its text mode's "\r\n" into the pipe, so a line that fits reaches
// the console as the same bytes it would have.
#include "probe/common/console_fit.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "probe/common/fit_lines.h"

namespace kestrune::probe {
namespace {

HANDLE console = nullptr;      // where the lines go
HANDLE pipe_out = nullptr;     // what the thread reads
HANDLE pump_thread = nullptr;
int saved_stdout = -1, saved_stderr = -1;

// A prompt ends with no newline and waits for input: text that stays
// unfinished this long is shown as it is.
constexpr DWORD PROMPT_WAIT_MS = 150;

void write_console(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD wrote = 0;
    if (!WriteFile(console, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) ||
        wrote == 0)
      return;
    bytes.remove_prefix(wrote);
  }
}

// The window's width less one: a character in the last column moves the
// cursor on by itself, and the line's end would leave a blank line.
std::size_t fit_width() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
}

void write_fitted(std::string_view line) {
  const bool cr = !line.empty() && line.back() == '\r';
  if (cr) line.remove_suffix(1);
  std::string out;
  for (const std::string& fitted : fit_lines(line, fit_width())) {
    if (!out.empty()) out += cr ? "\r\n" : "\n";
    out += fitted;
  }
  write_console(out + (cr ? "\r\n" : "\n"));
}

bool more_within(DWORD ms) {
  for (DWORD waited = 0;; waited += 10) {
    DWORD ready = 0;
    if (!PeekNamedPipe(pipe_out, nullptr, 0, nullptr, &ready, nullptr)) return true;  // ended
    if (ready > 0) return true;
    if (waited >= ms) return false;
    Sleep(10);
  }
}

// Windows starts a 32-bit thread with ESP only 4-byte aligned.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
DWORD WINAPI pump(void*) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    // An unfinished line the writer has stopped at: a prompt. Show it; the
    // user's Enter ends the line on screen.
    if (!pending.empty() && !more_within(PROMPT_WAIT_MS)) {
      write_console(pending);
      pending.clear();
    }
    DWORD got = 0;
    if (!ReadFile(pipe_out, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    pending.append(chunk, got);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      write_fitted(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
  }
  write_console(pending);
  return 0;
}

void finish_at_exit() { finish_console_fitting(); }

// The Windows handle behind a CRT file descriptor, which the CRT hands back
// as an integer.
HANDLE fd_handle(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
}

// Points the std handle `which` at `fd`'s, as the CRT's own writes go.
void follow_fd(DWORD which, int fd) { SetStdHandle(which, fd_handle(fd)); }

}  // namespace

void start_console_fitting() {
  if (pump_thread) return;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return;
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_TEXT);
  if (fd < 0) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The console's own handle, kept: _dup2 closes the one fd 1 held.
  saved_stdout = _dup(1);
  if (saved_stdout < 0) {
    _close(fd);
    CloseHandle(read_end);
    return;
  }
  console = fd_handle(saved_stdout);
  pipe_out = read_end;
  pump_thread = CreateThread(nullptr, 0, pump, nullptr, 0, nullptr);
  if (!pump_thread) {
    _close(fd);
    _close(saved_stdout);
    saved_stdout = -1;
    CloseHandle(read_end);
    return;
  }
  _dup2(fd, 1);
  follow_fd(STD_OUTPUT_HANDLE, 1);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD err_mode = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &err_mode)) {
    std::fflush(stderr);
    saved_stderr = _dup(2);
    _dup2(fd, 2);
    follow_fd(STD_ERROR_HANDLE, 2);
  }
  _close(fd);
  // Unbuffered, as on the console: stdout and stderr keep their order, and
  // each line reaches the thread when printed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::atexit(finish_at_exit);
}

void finish_console_fitting() {
  if (!pump_thread) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // Both ends the CRT writes to go back to the console; with the pipe's
  // last writer closed, the thread reads its end, writes the rest and ends.
  _dup2(saved_stdout, 1);
  follow_fd(STD_OUTPUT_HANDLE, 1);
  if (saved_stderr >= 0) {
    _dup2(saved_stderr, 2);
    _close(saved_stderr);
    follow_fd(STD_ERROR_HANDLE, 2);
  }
  WaitForSingleObject(pump_thread, INFINITE);
  CloseHandle(pump_thread);
  CloseHandle(pipe_out);
  _close(saved_stdout);  // the thread's console handle, kept till it ended
  saved_stdout = saved_stderr = -1;
  pump_thread = nullptr;
}

}  // namespace kestrune::probe
