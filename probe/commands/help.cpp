// kestrune-probe --help (-h, help): every command, what TIME takes, and the
// exit statuses.
#include <cstdio>

#include "probe/commands/commands.h"
#include "probe/common/exit_status.h"
#include "probe/common/options.h"

namespace kestrune::probe {

// Prints the usage text to stdout and returns 0, or EXIT_USAGE when an option follows the word.
// The output comes in three parts that share one stream: a fixed text covering the non-export
// commands, how their arguments are told apart and what TIME and URL take; then each export's
// synopsis and help from print_exports_help; then the exit statuses. Nothing is loaded or resolved
// from the DLL, so help works even where Kestrune.dll is missing.
int run_help(int argc, char** argv) {
  // Words after it are not read, but an option is still refused as one.
  ReadOptions read;
  // argv[1] is passed as the command's name, so whichever of --help, -h or help was typed is the
  // one named in a refusal. Reading starts at index 2 with no options allowed, so any word
  // starting with -- other than a lone -- fails here, before a line is printed.
  if (!read_options(argv[1], "--help", argc, argv, 2, nullptr, 0, read)) return EXIT_USAGE;
  // Help that was asked for is an answer, so it goes to stdout. The same FILE* is handed to
  // print_exports_help, which keeps all three parts in one stream and in order.
  FILE* to = stdout;
  // The argument rule described here for doctor is the one run_doctor applies: an argument ending
  // in .dll or holding a slash is the DLL, then anything read as a time is TIME, then a word
  // naming an existing file is the DLL. This text has to change whenever that parsing does.
  std::fprintf(to,
               "usage: kestrune-probe EXPORT ARGS...   call one export of Kestrune.dll\n"
               "       kestrune-probe selftest         check every export against known answers\n"
               "       kestrune-probe --version        the version of the Kestrune.dll loaded\n"
               "       kestrune-probe doctor [TIME|now] [DLL]\n"
               "                                       ask the time service step by step, as the\n"
               "                                       DLL does, call the DLL once, and say why\n"
               "                                       its GetGmtOffset gives 4\n"
               "       kestrune-probe set-host URL [DLL]\n"
               "                                       make Kestrune.dll (or the DLL named) ask the\n"
               "                                       time service at URL (see below)\n"
               "       kestrune-probe set-host --date URL [URL [URL]] [DLL]\n"
               "                                       make it read the time from the Date header\n"
               "                                       of one to three HTTPS sites you trust (no\n"
               "                                       server of your own needed), e.g. your\n"
               "                                       broker's and one or two others\n"
               "       kestrune-probe --help\n\n"
               "Kestrune.dll is loaded from the probe's own folder. doctor's DLL checks\n"
               "another one instead, such as the copy your terminal loads: the URL stamped\n"
               "in it is asked, and its answer is the verdict. An argument ending in .dll,\n"
               "or with a \\ or / in it, is the DLL; digits, a date or now are TIME; any\n"
               "other word naming a file is the DLL. Either, both, in any order, e.g.\n"
               "doctor C:\\Terminal\\Libraries\\Kestrune.dll. TIME is seconds since\n"
               "1970 (0..4294967295), or a date and time read as UTC with or without the\n"
               "trailing Z: YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DDTHH:MM:SS.\n\n"
               "set-host's URL: [http:// or https://]HOST[:PORT][/PATH], http without a\n"
               "scheme. HOST is a DNS name, an IPv4 address or an IPv6 address in brackets\n"
               "([::1]). The port is the scheme's own unless given (80 for http, 443 for\n"
               "https), the path /access/gmt.php unless given; a lone / asks the path /.\n"
               "No user name, password, query or #fragment. The case of the scheme and the\n"
               "host does not count. e.g. time.example.com, 192.0.2.10:8080,\n"
               "https://time.example.com/t.php, http://[2001:db8::10]:8080/\n\n"
               "set-host --date: the DLL asks the URL with HEAD and takes the response's Date\n"
               "header, plus its Age when a cache answered, as GMT; the site's certificate\n"
               "is always checked. https:// only, written out; the path is / unless given.\n"
               "With two or three sites (each a different one), the DLL asks them in the\n"
               "order given and stops as soon as two agree within 5 s, so no single wrong\n"
               "clock moves the answer and one site down costs nothing. After the first\n"
               "URL, a word written with its scheme (https://...) is another URL; a word\n"
               "that ends in .dll, holds a \\ or a /, or names a file that exists is the\n"
               "DLL to stamp, which comes last. Any URL refused: nothing is written.\n"
               "e.g. set-host --date https://www.example.com\n"
               "     set-host --date https://www.your-broker.example https://www.example.com\n\n"
               "Options start with --; an unknown one is refused. A lone -- ends them.\n\n");
  // The exports' synopses and help come from the rows of COMMANDS in exports.cpp, so each export's
  // text is kept in one place. It is printed between the fixed rules and the exit statuses.
  print_exports_help(to);
  // Lists, as numbers, the statuses the other commands return. For example, doctor gives 5 when
  // the DLL it checked answered 4, from the clock.
  std::fprintf(to,
               "\nexit status: 0 answered, 1 bad command line, 2 Kestrune.dll did not load,\n"
               "3 an export is missing, 4 a self-test failed, 5 (doctor) the DLL checked\n"
               "answered from the clock (4), not from the service, 6 (set-host) no such\n"
               "file, or not a Kestrune DLL, 7 (set-host) the DLL cannot be replaced\n"
               "(read-only, or loaded), 8 (doctor) the DLL answered neither 1 nor 4,\n"
               "9 (doctor) it answered 1 with an offset the doctor cannot vouch for;\n"
               "set-host gives 2 for a refused URL, and the doctor 2 or 3, as every\n"
               "command does, for a DLL it cannot use\n");
  // The result of each fprintf call is not checked, so help returns 0 whenever the options were
  // read.
  return 0;
}

}  // namespace kestrune::probe
