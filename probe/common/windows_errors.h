// The Windows error numbers a user can meet on the doctor's path (and
// set-host's, on a file), each with its macro's name and a sentence a script
// author can act on.
#pragma once

#include <windows.h>

#include <string>

namespace kestrune::probe {

// "error 12007 ERROR_WINHTTP_NAME_NOT_RESOLVED: the host ...", or Windows'
// own text for a number the table does not hold.
std::string error_text(DWORD code);

}  // namespace kestrune::probe
