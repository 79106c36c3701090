/*
 * Turns a Windows error number into one line of text. It looks first in a fixed table of numbers
 * met on the WinHTTP path, each with its macro's name and a sentence of advice. Then it asks
 * Windows' own message tables, WinHTTP's module first and the system's second. ERRORS is only
 * read, by error_text, which builds each line in a local 512-byte buffer and returns it as a
 * std::string, so calls share no state.
 */
#include "probe/common/windows_errors.h"

#include <winhttp.h>

#include <cstdio>
#include <cstring>

namespace kestrune::probe {
namespace {

// The numbers come from the SDK headers; the names are their macros' names.

struct ErrorInfo {
  DWORD code;
  const char* name;
  const char* meaning;
};

// The # operator spells the argument as written, before expansion, so a row gets its number from
// the expanded macro and its name from the macro's own spelling, such as "ERROR_WINHTTP_TIMEOUT".
#define ERROR_ROW(code, meaning) {code, #code, meaning}

// Searched front to back, so for a number listed twice the first row wins; ERROR_NOT_ENOUGH_MEMORY
// and ERROR_OUTOFMEMORY are different numbers that share one sentence.
constexpr ErrorInfo ERRORS[] = {
    ERROR_ROW(ERROR_WINHTTP_OUT_OF_HANDLES, "WinHTTP has no handles left in this process."),
    ERROR_ROW(ERROR_WINHTTP_TIMEOUT,
              "the server or the proxy did not answer in time: often a firewall that"
              " drops the packets silently, or a service that hangs."),
    ERROR_ROW(ERROR_WINHTTP_INTERNAL_ERROR, "WinHTTP failed inside itself."),
    ERROR_ROW(ERROR_WINHTTP_INVALID_URL,
              "the service's address is not a valid URL: the host name built into the"
              " DLL is malformed."),
    ERROR_ROW(ERROR_WINHTTP_UNRECOGNIZED_SCHEME,
              "a redirect led to an address that is neither http nor https."),
    ERROR_ROW(ERROR_WINHTTP_NAME_NOT_RESOLVED,
              "the host name could not be turned into an address: no DNS entry and no"
              " hosts-file line for it."),
    ERROR_ROW(ERROR_WINHTTP_SHUTDOWN, "WinHTTP is shutting down."),
    ERROR_ROW(ERROR_WINHTTP_LOGIN_FAILURE, "the server or the proxy refused the login."),
    ERROR_ROW(ERROR_WINHTTP_OPERATION_CANCELLED,
              "the operation was cancelled, usually because its handle was closed."),
    ERROR_ROW(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, "a handle of the wrong kind was passed."),
    ERROR_ROW(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "the handle is in the wrong state."),
    ERROR_ROW(ERROR_WINHTTP_CANNOT_CONNECT,
              "no connection could be made: nothing listens on that port, or a"
              " firewall refuses the connection."),
    ERROR_ROW(ERROR_WINHTTP_CONNECTION_ERROR,
              "the connection was reset or closed before the answer was complete."),
    ERROR_ROW(ERROR_WINHTTP_RESEND_REQUEST, "the request had to be sent again."),
    ERROR_ROW(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED,
              "the server asks for a client certificate."),
    ERROR_ROW(ERROR_WINHTTP_HEADER_NOT_FOUND, "the answer carries no such header."),
    ERROR_ROW(ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
              "the answer is not valid HTTP: something other than a web server answered"
              " on that port."),
    ERROR_ROW(ERROR_WINHTTP_INVALID_HEADER, "a header of the answer is malformed."),
    ERROR_ROW(ERROR_WINHTTP_REDIRECT_FAILED,
              "a redirect could not be followed (too many, or to another scheme)."),
    ERROR_ROW(ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "a TLS connection could not be set up."),
    ERROR_ROW(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,
              "the proxy auto-configuration script has an error."),
    ERROR_ROW(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT,
              "the proxy auto-configuration script could not be downloaded."),
    ERROR_ROW(ERROR_WINHTTP_SECURE_FAILURE,
              "a server certificate failed its checks (after a redirect to https)."),
    ERROR_ROW(ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR,
              "the WinHTTP auto-proxy service failed."),
    ERROR_ROW(ERROR_WINHTTP_AUTODETECTION_FAILED,
              "automatic proxy detection found no proxy script."),
    ERROR_ROW(ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "the answer has too many headers."),
    ERROR_ROW(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "the answer's headers are too large."),
    ERROR_ROW(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW,
              "the body of a redirect was too large to skip."),
    ERROR_ROW(ERROR_ACCESS_DENIED, "access was denied."),
    ERROR_ROW(ERROR_INVALID_HANDLE, "the handle is not valid."),
    ERROR_ROW(ERROR_NOT_ENOUGH_MEMORY, "not enough memory for the operation."),
    ERROR_ROW(ERROR_OUTOFMEMORY, "not enough memory for the operation."),
    ERROR_ROW(ERROR_INVALID_PARAMETER, "an argument was not valid."),
    ERROR_ROW(ERROR_INSUFFICIENT_BUFFER, "a buffer was too small for what came."),
    ERROR_ROW(WSAECONNRESET,
              "the connection was reset: the server, or something between, broke it off"
              " abruptly."),
    ERROR_ROW(WSAECONNABORTED, "the connection was broken off on this machine's side."),
    ERROR_ROW(WSAHOST_NOT_FOUND,
              "the name is not known: no DNS entry and no hosts-file line for it."),
    ERROR_ROW(WSATRY_AGAIN, "no DNS server answered: no network, or the DNS server is down."),
    ERROR_ROW(WSANO_RECOVERY, "the DNS server failed."),
    ERROR_ROW(WSANO_DATA, "the name exists but has no address."),
};

#undef ERROR_ROW

}  // namespace

std::string error_text(DWORD code) {
  char line[512];
  // Zero is not looked up: it gets a fixed sentence instead of "error 0: ...".
  if (code == 0) return "no error number was given";
  for (const ErrorInfo& e : ERRORS)
    if (e.code == code) {
      // snprintf cuts the line at 511 bytes, which leaves room for any row's name and sentence.
      std::snprintf(line, sizeof line, "error %lu %s: %s", static_cast<unsigned long>(code),
                    e.name, e.meaning);
      return line;
    }
  char message[256] = "";
  // IGNORE_INSERTS leaves placeholders such as %1 in the text as written, since no arguments are
  // passed; MAX_WIDTH_MASK has Windows drop the message's ordinary line breaks.
  const DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // GetModuleHandleA finds winhttp.dll only if the process has already loaded it; it does not load
  // it. In a process that never used WinHTTP, only the system table is asked.
  HMODULE winhttp = GetModuleHandleA("winhttp.dll");
  // WinHTTP's own numbers have their text in winhttp.dll's message table, the others in the
  // system's. A failure of the first FormatMessageA falls through to the second, and the
  // placeholder text stands only when both fail. Language 0 lets Windows choose the language.
  if (!(winhttp && FormatMessageA(flags | FORMAT_MESSAGE_FROM_HMODULE, winhttp, code, 0,
                                  message, sizeof message, nullptr)) &&
      !FormatMessageA(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, message,
                      sizeof message, nullptr))
    std::strcpy(message, "(Windows has no text for it)");
  // Strips the trailing spaces, CR and LF that a message can still end with, so the printed line
  // ends with its last word; an empty message stops at n == 0.
  for (size_t n = std::strlen(message); n > 0 && (message[n - 1] == ' ' || message[n - 1] == '\r' ||
                                                  message[n - 1] == '\n');)
    message[--n] = '\0';
  // A number outside the table carries no macro name: "error N: text".
  std::snprintf(line, sizeof line, "error %lu: %s", static_cast<unsigned long>(code), message);
  return line;
}

}  // namespace kestrune::probe
