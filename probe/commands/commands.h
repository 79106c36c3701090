// The probe's commands, one file each in probe/commands/; probe/main.cpp
// picks one by the first argument. Each takes the whole command line
// (argv[1] is the command's own name) and returns the exit status.
#pragma once

#include <cstdio>

namespace kestrune::probe {

// open_buy, open_sell, trade_time, GetGmtOffset: argv[1] names the export
// (exports.cpp); an unknown name is refused there.
int run_export(int argc, char** argv);
// The exports' synopses and help, for the usage text.
void print_exports_help(FILE* to);

int run_selftest(int argc, char** argv);  // selftest.cpp
// The self-test itself; `failures_only`: one summary line, and a line for
// each case only when it failed (after a double-click).
int selftest(bool failures_only);
int run_version(int argc, char** argv);   // version.cpp: --version
int run_help(int argc, char** argv);      // help.cpp: --help, -h, help
int run_doctor(int argc, char** argv);    // doctor.cpp
int run_set_host(int argc, char** argv);  // set_host.cpp: set-host

// double_click.cpp: no arguments, and alone on a console of its own (as
// Explorer starts it): the self-test, an offer to stamp a Date source while
// the DLL carries the shipped default, the doctor, then a wait for Enter.
bool started_by_double_click(int argc, unsigned long console_processes);
unsigned long console_process_count();  // GetConsoleProcessList
int run_double_clicked(char* program);

}  // namespace kestrune::probe
