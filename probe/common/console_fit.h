// The probe's output fitted to the console window it is shown in: every
// line the probe prints, on stdout or stderr, goes through fit_lines at the
// window's width when that stream is a console. Output to a file or a pipe
// is left alone, byte for byte.
#pragma once

namespace kestrune::probe {

// When stdout is a console: sends stdout (and stderr, when it is the same
// console) through a pipe to a thread that writes each line fitted to the
// window's width at that moment. Otherwise does nothing. Call once, first.
void start_console_fitting();

// Writes what is still on its way and puts the console back; safe to call
// when fitting never started, and more than once. Runs at exit by itself;
// call it before ending the process any other way (TerminateProcess).
void finish_console_fitting();

}  // namespace kestrune::probe
