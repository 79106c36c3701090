// kestrune-probe doctor. The DLL is silent by design, so a script that always
// gets 4 cannot learn why; the doctor runs the very same request and says.
//
// What the doctor sees is what the DLL sees: GetGmtOffset, http_post and the
// production WinHTTP table are the library's own, linked in from the same
// sources and build configuration. The doctor only installs a table whose
// entries call the production ones, timing each and taking GetLastError()
// right after a failing one. Everything else it shows (the HTTP status, the
// body, the proxy settings, the name lookup) is asked after or beside the
// DLL's exchange, never instead of it.
#include "probe/doctor.h"

// winsock2.h before windows.h, which would otherwise pull in the old winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "gmt/gmt_offset.h"
#include "gmt/http_fetch.h"
#include "gmt/platform.h"
#include "module/kestrune.h"

namespace kestrune::probe {
namespace {

// ---------------------------------------------------------------------------
// Windows error numbers a user can meet on this path, each with a sentence.
// The numbers come from the SDK headers; the names are their macros' names.

struct ErrorInfo {
  DWORD code;
  const char* name;
  const char* meaning;
};

#define ERROR_ROW(code, meaning) {code, #code, meaning}

// The same rows as the table in windows_errors.cpp, except WSAECONNRESET and WSAECONNABORTED: for
// those two, error_text here falls back to Windows' own text.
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
    ERROR_ROW(WSAHOST_NOT_FOUND,
              "the name is not known: no DNS entry and no hosts-file line for it."),
    ERROR_ROW(WSATRY_AGAIN, "no DNS server answered: no network, or the DNS server is down."),
    ERROR_ROW(WSANO_RECOVERY, "the DNS server failed."),
    ERROR_ROW(WSANO_DATA, "the name exists but has no address."),
};

#undef ERROR_ROW

// "error 12007 ERROR_WINHTTP_NAME_NOT_RESOLVED: the host ...", or Windows'
// own text for a number the table does not hold.
std::string error_text(DWORD code) {
  char line[512];
  // Zero gets a fixed sentence: timed() clears the last error before each call, so a failing call
  // that sets none reports 0.
  if (code == 0) return "no error number was given";
  for (const ErrorInfo& e : ERRORS)
    if (e.code == code) {
      std::snprintf(line, sizeof line, "error %lu %s: %s", static_cast<unsigned long>(code),
                    e.name, e.meaning);
      return line;
    }
  char message[256] = "";
  const DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // Found only if WinHTTP is already loaded in this process, which it is once the exchange has
  // run; its message table holds the text for WinHTTP's own numbers.
  HMODULE winhttp = GetModuleHandleA("winhttp.dll");
  if (!(winhttp && FormatMessageA(flags | FORMAT_MESSAGE_FROM_HMODULE, winhttp, code, 0,
                                  message, sizeof message, nullptr)) &&
      !FormatMessageA(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, message,
                      sizeof message, nullptr))
    std::strcpy(message, "(Windows has no text for it)");
  // Trailing spaces, CR and LF are cut so the line printed under a failed step ends cleanly.
  for (size_t n = std::strlen(message); n > 0 && (message[n - 1] == ' ' || message[n - 1] == '\r' ||
                                                  message[n - 1] == '\n');)
    message[--n] = '\0';
  std::snprintf(line, sizeof line, "error %lu: %s", static_cast<unsigned long>(code), message);
  return line;
}

// ---------------------------------------------------------------------------
// Text helpers.

std::string narrow(const wchar_t* text) {
  // A null pointer and an empty wide string both give an empty string.
  if (!text) return {};
  // With a null buffer, the call returns the size needed; length -1 makes the terminator part of
  // the input, so 1 is the terminator alone and 0 is a failed conversion.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  // Drops the terminator the second call wrote inside the string.
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

// The first `most` bytes as a quoted C string: printable ASCII as it is,
// the usual escapes, every other byte as \xHH.
std::string escaped(std::string_view bytes, size_t most) {
  std::string out = "\"";
  // Stops at `most` bytes or at the body's end, whichever comes first.
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    char hex[8];
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          // hex holds "\xFF" and its terminator with room to spare.
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        }
    }
  }
  out += '"';
  // The "..." sits outside the quotes and marks bytes left out: escaped("12345\r\n", 3) gives
  // "123" in quotes, then "...".
  if (bytes.size() > most) out += "...";
  return out;
}

// Seconds since 1970 as YYYY-MM-DDTHH:MM:SSZ, by Windows' own calendar;
// without the Z for a wall clock's reading, which is counted as if UTC.
std::string utc_text(int64_t seconds, bool utc = true) {
  // FILETIME counts 100-ns ticks from 1601, hence the shift of 11644473600 seconds and ten million
  // ticks a second; seconds 0 becomes 116444736000000000 ticks, shown as 1970-01-01T00:00:00Z.
  const int64_t ticks = (seconds + 11644473600LL) * 10000000LL;  // since 1601
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  // A negative tick count, a second before 1601, would split into a DWORD pair Windows reads as a
  // huge time, so it is refused before conversion.
  if (ticks < 0 || !FileTimeToSystemTime(&ft, &st)) return "(not a time Windows can show)";
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%s", st.wYear, st.wMonth,
                st.wDay, st.wHour, st.wMinute, st.wSecond, utc ? "Z" : "");
  return text;
}

bool ends_with_no_case(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  // Compares only the last tail.size() bytes of text with tail, case ignored, in the invariant
  // locale; explicit lengths mean neither view needs a terminator.
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.data() + text.size() - tail.size(),
                        static_cast<int>(tail.size()), tail.data(),
                        static_cast<int>(tail.size())) == CSTR_EQUAL;
}

bool same_no_case(const std::string& a, const std::string& b) {
  // With equal lengths, "ends with" is "equals"; proxy_fix uses it so that "Proxy:8080" and
  // "proxy:8080" count as one setting.
  return a.size() == b.size() && ends_with_no_case(a, b);
}

// ---------------------------------------------------------------------------
// The recording table: each entry calls the production entry and reports it.

struct Exchange {
  // The first failing call, and GetLastError() right after it.
  const char* failed_step = nullptr;
  DWORD error = 0;
  // The response, as far as it came.
  bool response = false;
  DWORD status = 0;
  std::string status_text, content_type;
  bool has_length = false;
  uint64_t content_length = 0;
  bool clean_end = false;  // a query answered 0 bytes: the body's end, as WinHTTP saw it
  std::string body;        // every byte the reads delivered
  int body_steps = 0;      // availability queries and reads made
  int hidden_steps = 0;    // ... of which not printed
};

// The recording table's entries take no context, so they reach the record through this global;
// doctor() resets it before each run.
Exchange g_exchange;

// The first queries and reads of a body are shown one a line; after these a
// long or dripped body is summed up. A failing step is always shown.
constexpr int SHOWN_BODY_STEPS = 10;

double now_ms() {
  // The counter's frequency is read once, on the first call; the result has no fixed origin and is
  // used only as differences.
  static const double TICKS_PER_MS = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / TICKS_PER_MS;
}

// Calls `call`, timing it; `error` is GetLastError() right after it.
template <class Call>
auto timed(double& ms, DWORD& error, Call call) {
  const double start = now_ms();
  // Clearing the last error first means a failing call that sets none reports 0, not a number left
  // over from an earlier call.
  SetLastError(ERROR_SUCCESS);
  const auto result = call();
  // Taken before anything else runs, so the timing calls cannot change what is reported.
  error = GetLastError();
  ms = now_ms() - start;
  return result;
}

void report(const char* step, const char* call, bool ok, DWORD error, double ms,
            const std::string& note = {}) {
  Exchange& x = g_exchange;
  // Only the first failure is kept: later failing steps are printed, but the step and the error
  // that the verdict names stay those of the first.
  if (!ok && !x.failed_step) {
    x.failed_step = step;
    x.error = error;
  }
  // Fixed column widths keep the steps aligned: status, step name, call, then the milliseconds
  // with one decimal and an optional note.
  std::printf("  %-4s  %-17s %-46s %9.1f ms%s%s\n", ok ? "ok" : "FAIL", step, call, ms,
              note.empty() ? "" : "  ", note.c_str());
  if (!ok) std::printf("        %s\n", error_text(error).c_str());
  // Flushed at once because a step can wait long; without it the console could show nothing until
  // the exchange ends.
  std::fflush(stdout);  // a step may take half a minute: show each as it ends
}

// Every doctor_ entry forwards to this production table, so recording changes the timing and
// printing, not the calls the library makes.
const PlatformOps& real() { return production_platform(); }

std::string header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  // The first query, without a buffer, only asks for the size in bytes; it is expected to fail
  // with ERROR_INSUFFICIENT_BUFFER, and anything else, such as a missing header, gives an empty
  // string.
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  // The size is in bytes; one extra wchar_t makes sure narrow finds a terminator.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  return narrow(text.c_str());
}

// What the DLL does not ask: the status and the headers that say what the
// body should be.
void note_response(HINTERNET request) {
  Exchange& x = g_exchange;
  x.response = true;
  DWORD status = 0, size = sizeof status;
  // WINHTTP_QUERY_FLAG_NUMBER has WinHTTP return the status as a DWORD, not text; on failure
  // x.status stays 0.
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                          WINHTTP_NO_HEADER_INDEX))
    x.status = status;
  x.status_text = header(request, WINHTTP_QUERY_STATUS_TEXT);
  x.content_type = header(request, WINHTTP_QUERY_CONTENT_TYPE);
  const std::string length = header(request, WINHTTP_QUERY_CONTENT_LENGTH);
  // Only all-digit values under 20 digits are parsed, so stoull neither throws on junk nor
  // overflows: 19 digits stay below 2^64. An empty header is left out as well.
  if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
      length.size() < 20) {
    x.has_length = true;
    x.content_length = std::stoull(length);
  }
}

HttpHandle doctor_open(const char16_t* agent) {
  double ms;
  DWORD error;
  // Each doctor_ entry runs the production entry inside timed, reports it, and hands the library
  // back the very handle or result, so the library's code goes on unchanged.
  HttpHandle h = timed(ms, error, [&] { return real().http_open(agent); });
  report("open", "WinHttpOpen (the static proxy setting)", h != nullptr, error, ms);
  return h;
}

HttpHandle doctor_connect(HttpHandle session, const char16_t* host) {
  double ms;
  DWORD error;
  HttpHandle h = timed(ms, error, [&] { return real().http_connect(session, host); });
  const std::string call = std::string("WinHttpConnect ") +
                           narrow(reinterpret_cast<const wchar_t*>(host)) + ", port 80";
  report("connect", call.c_str(), h != nullptr, error, ms);
  return h;
}

HttpHandle doctor_open_request(HttpHandle connection, const char16_t* verb,
                               const char16_t* path) {
  double ms;
  DWORD error;
  HttpHandle h =
      timed(ms, error, [&] { return real().http_open_request(connection, verb, path); });
  const std::string call = std::string("WinHttpOpenRequest ") +
                           narrow(reinterpret_cast<const wchar_t*>(verb)) + " " +
                           narrow(reinterpret_cast<const wchar_t*>(path));
  report("open request", call.c_str(), h != nullptr, error, ms);
  return h;
}

bool doctor_send_request(HttpHandle request) {
  double ms;
  DWORD error;
  const bool ok = timed(ms, error, [&] { return real().http_send_request(request); });
  report("send", "WinHttpSendRequest (resolve, connect, send)", ok, error, ms);
  return ok;
}

bool doctor_receive_response(HttpHandle request) {
  double ms;
  DWORD error;
  const bool ok = timed(ms, error, [&] { return real().http_receive_response(request); });
  // Status and headers are read only after a successful receive, when they exist, and after timed
  // has taken its time and error, so the extra queries change neither.
  if (ok) note_response(static_cast<HINTERNET>(request));
  std::string note;
  if (ok) note = "HTTP " + std::to_string(g_exchange.status) + " " + g_exchange.status_text;
  report("receive", "WinHttpReceiveResponse", ok, error, ms, note);
  return ok;
}

// Queries and reads past the first few are counted, not shown, unless they
// fail or end the body.
void report_body_step(const char* step, const char* call, bool ok, DWORD error, double ms,
                      const std::string& note, bool last = false) {
  Exchange& x = g_exchange;
  // With SHOWN_BODY_STEPS at 10, steps 0 to 9 print, and later ones add to hidden_steps unless
  // they fail or are the final zero-byte query; body_steps counts every step, shown or not.
  if (!ok || last || x.body_steps < SHOWN_BODY_STEPS)
    report(step, call, ok, error, ms, note);
  else
    ++x.hidden_steps;
  ++x.body_steps;
}

bool doctor_query_data_available(HttpHandle request, uint32_t* available) {
  double ms;
  DWORD error;
  const bool ok =
      timed(ms, error, [&] { return real().http_query_data_available(request, available); });
  // A successful query that finds 0 bytes is WinHTTP's end of the body: it sets clean_end and is
  // always shown.
  const bool end = ok && *available == 0;
  if (end) g_exchange.clean_end = true;
  std::string note;
  if (ok) note = end ? "0 bytes: the body's end" : std::to_string(*available) + " bytes";
  report_body_step("query available", "WinHttpQueryDataAvailable", ok, error, ms, note, end);
  return ok;
}

bool doctor_read_data(HttpHandle request, void* buffer, uint32_t size, uint32_t* read) {
  double ms;
  DWORD error;
  const bool ok =
      timed(ms, error, [&] { return real().http_read_data(request, buffer, size, read); });
  // The count is capped at size, so append never reads beyond the buffer the library passed.
  if (ok) g_exchange.body.append(static_cast<const char*>(buffer), *read <= size ? *read : size);
  report_body_step("read", "WinHttpReadData", ok, error, ms,
                   ok ? std::to_string(*read) + " bytes" : std::string());
  return ok;
}

// Closing, the head query and the clock readings are forwarded without timing or printing; only
// the steps above appear in the list.
bool doctor_close_handle(HttpHandle handle) { return real().http_close_handle(handle); }

bool doctor_query_head(HttpHandle request, ResponseHead* head) {
  return real().http_query_head(request, head);
}

int64_t doctor_clock_now() { return real().clock_now(); }

uint64_t doctor_ticks_ms() { return real().ticks_ms(); }

// For the second call: the production table, counting the requests made.
int g_requests = 0;

// Counts the sessions a later GetGmtOffset opens; doctor() reads a count of 0 after an answer from
// the server as an answer from the DLL's cache.
HttpHandle counting_open(const char16_t* agent) {
  ++g_requests;
  return real().http_open(agent);
}

// Aggregate initialisation fills PlatformOps' fields in declaration order, so these entries must
// stay in that order.
constexpr PlatformOps RECORDING_OPS = {
    doctor_open,         doctor_connect,
    doctor_open_request, doctor_send_request,
    doctor_receive_response, doctor_query_head,
    doctor_query_data_available,
    doctor_read_data,    doctor_close_handle,
    doctor_clock_now,    doctor_ticks_ms,
};

// ---------------------------------------------------------------------------
// The proxy picture.

struct Proxies {
  bool wine = false;
  std::string wine_version;
  // WinHTTP's static setting: what WinHttpOpen with the default proxy uses.
  bool static_read = false;
  DWORD static_error = 0;  // why it could not be read
  std::string static_proxy, static_bypass;  // empty proxy: direct
  // This user's Internet Options: what browsers use.
  bool ie_read = false;
  bool ie_auto_detect = false;
  std::string ie_auto_url, ie_proxy, ie_bypass;
  // Under Wine: the variable its WinHTTP follows.
  bool http_proxy_set = false;
  std::string http_proxy;
};

Proxies read_proxies() {
  Proxies p;
  using WineVersion = const char*(__cdecl*)();
  // Only Wine's ntdll exports wine_get_version, so finding it is the test for running under Wine;
  // the version it returns is copied into a std::string.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto version = reinterpret_cast<WineVersion>(
      reinterpret_cast<void*>(ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr));
  if (version) {
    p.wine = true;
    p.wine_version = version();
  }

  WINHTTP_PROXY_INFO info{};
  // A proxy and a bypass are kept only for a named proxy, so with direct access static_proxy stays
  // empty, which proxy_in_use reads as going direct. WinHTTP hands out both strings for the caller
  // to free with GlobalFree.
  if (WinHttpGetDefaultProxyConfiguration(&info)) {
    p.static_read = true;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
      p.static_proxy = narrow(info.lpszProxy);
      p.static_bypass = narrow(info.lpszProxyBypass);
    }
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  } else {
    // Kept for show_proxies, which prints why the setting could not be read.
    p.static_error = GetLastError();
  }

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  // On failure ie_read stays false, show_proxies prints "none set", and proxy_fix gives no advice.
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    p.ie_read = true;
    p.ie_auto_detect = ie.fAutoDetect != FALSE;
    p.ie_auto_url = narrow(ie.lpszAutoConfigUrl);
    p.ie_proxy = narrow(ie.lpszProxy);
    p.ie_bypass = narrow(ie.lpszProxyBypass);
    // Each of the three strings is a separate allocation the caller frees with GlobalFree; a null
    // one is skipped.
    for (LPWSTR s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
      if (s) GlobalFree(s);
  }

  char value[1024];
  const DWORD length = GetEnvironmentVariableA("http_proxy", value, sizeof value);
  // The call returns the length without the terminator when the value fits, or the size needed
  // when it does not; a value of 1024 characters or more is therefore treated as unset, as is 0
  // for unset or empty.
  if (length > 0 && length < sizeof value) {
    p.http_proxy_set = true;
    p.http_proxy = value;
  }
  return p;
}

// The proxy the DLL's requests go through; empty when they go direct.
const std::string& proxy_in_use(const Proxies& p) { return p.static_proxy; }

void show_proxies(const Proxies& p) {
  std::printf("\nThe proxy\n");
  if (!p.static_read)
    std::printf("  WinHTTP's static proxy (what the DLL uses): cannot be read (%s)\n",
                error_text(p.static_error).c_str());
  else if (p.static_proxy.empty())
    std::printf("  WinHTTP's static proxy (what the DLL uses): none, direct connections\n");
  else
    std::printf("  WinHTTP's static proxy (what the DLL uses): %s%s%s\n", p.static_proxy.c_str(),
                p.static_bypass.empty() ? "" : ", bypass ", p.static_bypass.c_str());
  if (!p.ie_read) {
    std::printf("  Internet Options of this user (what browsers use): none set\n");
  } else {
    std::printf("  Internet Options of this user (what browsers use): %s%s%s\n",
                p.ie_proxy.empty() ? "no proxy" : ("proxy " + p.ie_proxy).c_str(),
                p.ie_bypass.empty() ? "" : ", bypass ", p.ie_bypass.c_str());
    // Auto-detection and a script URL can both be set; the comma appears only when both are, so
    // auto-detection alone prints "detect settings".
    if (p.ie_auto_detect || !p.ie_auto_url.empty())
      std::printf("    and automatic configuration: %s%s%s (the DLL never uses it)\n",
                  p.ie_auto_detect ? "detect settings" : "",
                  p.ie_auto_detect && !p.ie_auto_url.empty() ? ", script " : "",
                  p.ie_auto_url.empty() ? "" : p.ie_auto_url.c_str());
  }
  if (p.wine)
    std::printf("  Wine %s: its WinHTTP follows http_proxy, here %s\n", p.wine_version.c_str(),
                p.http_proxy_set ? ("\"" + p.http_proxy + "\"").c_str() : "not set");
}

// For a failure on the way to the service: the fix when the browsers' proxy
// setting differs from the DLL's in a way that explains it. Empty when not.
std::string proxy_fix(const Proxies& p) {
  // Under Wine only http_proxy matters to its WinHTTP, so the Internet Options are not compared.
  if (p.wine)
    return p.http_proxy_set ? "Wine's WinHTTP takes that proxy from http_proxy: correct or"
                              " unset it where the terminal is started"
                            : "";
  if (!p.ie_read) return "";
  const bool ie_manual = !p.ie_proxy.empty();
  const bool ie_auto = p.ie_auto_detect || !p.ie_auto_url.empty();
  // First case: a manual browser proxy that differs from WinHTTP's static one, case ignored,
  // including a static setting of direct; the netsh import copies the browsers' setting.
  if (ie_manual && !same_no_case(p.ie_proxy, p.static_proxy))
    return "browsers use the proxy " + p.ie_proxy + ", the DLL " +
           (p.static_proxy.empty() ? std::string("connects directly")
                                   : "uses " + p.static_proxy) +
           ": run as administrator  netsh winhttp import proxy source=ie";
  // Second case: browsers use only automatic configuration while WinHTTP goes direct; an import
  // cannot copy a script, so the advice is to name the proxy by hand.
  if (!ie_manual && ie_auto && p.static_proxy.empty())
    return "browsers find their proxy by automatic configuration, which the DLL does not"
           " use: run as administrator  netsh winhttp set proxy proxy-server=\"HOST:PORT\""
           " bypass-list=\"<local>\"  with the proxy your browser uses";
  // Third case: WinHTTP names a proxy that browsers do not use. Any other mix, such as both direct
  // or the same proxy, gives no advice.
  if (!ie_manual && !ie_auto && !p.static_proxy.empty())
    return "the DLL goes through the proxy " + p.static_proxy +
           " but browsers connect directly: run as administrator  netsh winhttp import"
           " proxy source=ie";
  return "";
}

// ---------------------------------------------------------------------------
// The name.

struct Lookup {
  bool resolved = false;
  int error = 0;
  std::string addresses;
  double ms = 0;
};

Lookup look_up(const char* host) {
  Lookup l;
  WSADATA wsa;
  // Winsock must be started before getaddrinfo. A failed start leaves its own code in error with
  // resolved false, and returns before WSACleanup, since nothing was started.
  if (const int e = WSAStartup(MAKEWORD(2, 2), &wsa)) {
    l.error = e;
    return l;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const double start = now_ms();
  // Port "80" and SOCK_STREAM ask for the TCP addresses a connection would use; AF_UNSPEC returns
  // IPv4 and IPv6 alike.
  const int e = getaddrinfo(host, "80", &hints, &found);
  l.ms = now_ms() - start;
  if (e != 0) {
    l.error = e;
  } else {
    l.resolved = true;
    int shown = 0;
    // At most four addresses are listed; an address whose text is already in the list, or that
    // getnameinfo cannot turn into text, is skipped without counting.
    for (addrinfo* a = found; a && shown < 4; a = a->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text,
                      nullptr, 0, NI_NUMERICHOST) != 0 ||
          l.addresses.find(text) != std::string::npos)
        continue;
      l.addresses += (shown++ ? ", " : "") + std::string(text);
    }
    freeaddrinfo(found);
  }
  WSACleanup();
  return l;
}

// Names under .invalid are in no DNS and resolve only where a hosts file maps
// them. The default host is one, so that a DLL nobody configured never talks
// to a stranger's server.
bool never_resolves(const char* host) { return ends_with_no_case(host, ".invalid"); }

std::string hosts_file(const Proxies& p) {
  if (p.wine) return "/etc/hosts of the system Wine runs on (Wine resolves names through it)";
  char system[MAX_PATH] = "C:\\Windows\\System32";
  GetSystemDirectoryA(system, sizeof system);
  return std::string(system) + "\\drivers\\etc\\hosts (edit it as administrator)";
}

// How to point the DLL at a service is shown only when it answers from the
// clock: a working setup needs no advice.
void show_name(const Lookup& l, const Proxies& p, bool advise) {
  std::printf("\nThe name\n");
  // service_host is built in from the same sources as the DLL, so it is the host the DLL asks.
  std::printf("  service host (built in): %s\n", service_host);
  if (l.resolved)
    std::printf("  resolves here to %s (%.1f ms)\n", l.addresses.c_str(), l.ms);
  else
    std::printf("  does not resolve here (%.1f ms): %s\n", l.ms,
                error_text(static_cast<DWORD>(l.error)).c_str());
  // With a proxy, WinHTTP hands the name to the proxy, so the lookup on this machine does not say
  // whether the DLL's request can reach the service.
  if (!proxy_in_use(p).empty())
    std::printf("  with the proxy %s in the way, it is the proxy that resolves it, not this"
                " machine\n",
                proxy_in_use(p).c_str());
  // advise is true only when GetGmtOffset did not answer from the server; only a default .invalid
  // host gets the hosts-file advice.
  if (advise && never_resolves(service_host)) {
    std::printf("  %s is the default host: names under .invalid are in no DNS, so it\n"
                "  resolves only where you map it to your time service. Either add the line\n"
                "      192.0.2.10  %s\n"
                "  (your server's address in place of 192.0.2.10) to\n"
                "  %s,\n"
                "  or build Kestrune.dll with cmake -DKESTRUNE_SERVICE_HOST=your.service.host\n"
                "  (README: The time service).\n",
                service_host, service_host, hosts_file(p).c_str());
    if (!proxy_in_use(p).empty())
      std::printf("  With the proxy in the way, the hosts file alone does not do: put the host\n"
                  "  on the proxy's bypass list too, or map the name on the proxy.\n");
  }
}

// ---------------------------------------------------------------------------
// Kestrune.dll beside the probe: the doctor does not load it, but warns when
// it was built for another host, since then the doctor asks another service.

void show_dll_beside() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // GetModuleFileNameA returns 0 on failure and the buffer's size when the path was cut, so only a
  // complete path is used; the DLL is looked for in the probe's own directory.
  char* slash = n && n < sizeof path ? std::strrchr(path, '\\') : nullptr;
  // Needs room after the backslash for "Kestrune.dll" and its terminator; without it the check is
  // skipped and nothing is printed.
  if (!slash || static_cast<size_t>(slash - path) + 14 >= sizeof path) return;
  std::strcpy(slash + 1, "Kestrune.dll");
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    std::printf("Kestrune.dll: none beside this probe (the doctor does not need it)\n");
    return;
  }
  // One ReadFile of up to 1 MiB; a larger file is searched in its first MiB only, and a failed
  // read leaves image empty, which reports another service host.
  std::string image(1 << 20, '\0');  // the DLL is some 12 KiB
  DWORD got = 0;
  const BOOL read = ReadFile(f, image.data(), static_cast<DWORD>(image.size()), &got, nullptr);
  CloseHandle(f);
  image.resize(read ? got : 0);
  // The host is matched as a whole C string: a terminator after it and a NUL, or the file's start,
  // before it. "a.time.example" or "time.example.org" therefore does not count for "time.example".
  const std::string wanted = std::string(service_host) + '\0';
  bool found = false;
  // Stops at the first match with a proper start; each further search begins one byte past the
  // last match.
  for (size_t at = image.find(wanted); at != std::string::npos && !found;
       at = image.find(wanted, at + 1))
    found = at == 0 || image[at - 1] == '\0';
  if (found)
    std::printf("Kestrune.dll beside this probe: built for the same service host\n");
  else
    std::printf("Kestrune.dll beside this probe: built for ANOTHER service host; the doctor\n"
                "  asks %s. Take the DLL and the probe from one build or one ZIP.\n",
                service_host);
}

// ---------------------------------------------------------------------------
// The answer and the verdict.

struct Verdict {
  bool from_service = false;
  std::string text;
};

// Whether the body ended before the length its headers announced, while
// WinHTTP reported a clean end (Wine does so for a connection cut short).
bool cut_short(const Exchange& x) {
  // A body that stops at GMT_BODY_LIMIT bytes is not called cut short, since the DLL reads no
  // further than that anyway.
  return x.clean_end && x.has_length && x.body.size() < x.content_length &&
         x.body.size() < GMT_BODY_LIMIT;
}

// The checks run in order: a failed send or receive, any other failed step, a body cut short, a
// body with no number, an answer from the clock, and only then success. The first that applies
// gives the text.
Verdict judge(const Exchange& x, int32_t result, int32_t scanned, uint32_t wall_time,
              const Proxies& p) {
  const std::string& proxy = proxy_in_use(p);
  const std::string via = proxy.empty() ? "" : " through the proxy " + proxy;
  const std::string fix = proxy_fix(p);
  const std::string status = x.response ? " (HTTP " + std::to_string(x.status) + ")" : "";
  const std::string step = x.failed_step ? x.failed_step : "";
  // Send and receive are where names are resolved, connections made and answers awaited, so only
  // their errors get a network explanation; other failed steps get the generic line below.
  if (x.failed_step && (step == "send" || step == "receive")) {
    std::string why;
    switch (x.error) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        // With a proxy in use, WinHTTP resolves only the proxy's name, so the unresolved name is
        // the proxy's.
        if (!proxy.empty())
          why = "the proxy's name " + proxy + " does not resolve: correct the proxy setting";
        else if (never_resolves(service_host))
          why = std::string(service_host) +
                " is the default host, which resolves only where it is mapped: add a"
                " hosts-file line for it or build with KESTRUNE_SERVICE_HOST (see The name"
                " above)";
        else
          why = std::string(service_host) +
                " does not resolve here: check the name and this machine's DNS";
        break;
      case ERROR_WINHTTP_CANNOT_CONNECT:
        why = proxy.empty()
                  ? std::string("nothing accepted a connection to ") + service_host +
                        " on port 80: start the service there, or let a firewall pass it"
                  : "the proxy " + proxy +
                        " refused the connection: start the proxy or correct the setting";
        break;
      case ERROR_WINHTTP_TIMEOUT:
        why = std::string("no answer in time") + (proxy.empty() ? " from " + std::string(service_host)
                                                                 : " from the proxy " + proxy) +
              ": a firewall dropping the packets, or a service that hangs";
        break;
      default:
        why = "the " + step + " step failed" + via + ": " + error_text(x.error);
    }
    // proxy_fix's advice, when there is any, follows every network explanation, including the
    // default case.
    if (!fix.empty()) why += "; " + fix;
    return {false, why};
  }
  // A failed step after the response arrived, such as a read, means the answer broke off mid-body;
  // status gives the HTTP code it carried.
  if (x.failed_step)
    return {false, "the " + step + " step failed: " + error_text(x.error) +
                       (x.response ? " The answer" + status +
                                         " broke off: check the service and any proxy between"
                                   : "")};
  if (cut_short(x))
    return {false, "the answer was cut short (" + std::to_string(x.body.size()) + " of " +
                       std::to_string(x.content_length) +
                       " bytes): the connection broke; check the service and any proxy"
                       " between"};
  // Any result below 1 means no number: 0 for text before any digit, a lower value for a body that
  // ends before one, as show_answer tells them apart.
  if (scanned < 1) {
    // Any status but 200 is called an error page; a 200 body without a number is told what its
    // body must begin with.
    const bool error_page = x.status != 200;
    return {false, std::string("the service answered") + status + " with no number" +
                       (error_page ? ": this is an error page, not the time service; check the"
                                     " server serves POST /access/gmt.php (nginx-time-service.conf)"
                                   : ": its body must begin with the time in seconds since 1970")};
  }
  // Reached with a number in the body: a clock answer is blamed on a wall time of 0 when that was
  // passed, and otherwise reported as it is.
  if (result != GMT_FROM_SERVER)
    return {false, wall_time == 0 ? "the service answered, but a wall time of 0 makes any"
                                    " answer unusable: pass the script's clock reading"
                                  : "the DLL answered from the clock"};
  return {true, std::string("the service answered") + status + via +
                    "; Kestrune.dll answers from the service (1) here"};
}

void show_exchange_rest(const Exchange& x) {
  // Printed right under the last shown step line, before the next heading.
  if (x.hidden_steps > 0)
    std::printf("  (%d more availability queries and reads not shown, all ok)\n",
                x.hidden_steps);
  std::printf("\nWhat the DLL does not ask\n");
  if (!x.response) {
    std::printf("  no response: the exchange ended at the %s step\n",
                x.failed_step ? x.failed_step : "?");
    return;
  }
  std::printf("  HTTP status: %lu %s\n", static_cast<unsigned long>(x.status),
              x.status_text.c_str());
  if (!x.content_type.empty()) std::printf("  Content-Type: %s\n", x.content_type.c_str());
  if (x.has_length)
    std::printf("  Content-Length: %llu\n", static_cast<unsigned long long>(x.content_length));
  else
    std::printf("  Content-Length: none (chunked, or until the connection closes)\n");
  // At most 80 bytes are shown, escaped; "..." follows when the body was longer.
  std::printf("  body, %zu bytes received: %s\n", x.body.size(), escaped(x.body, 80).c_str());
  if (x.body.size() >= GMT_BODY_LIMIT)
    std::printf("  (the DLL reads no more than the first %zu bytes of a body)\n",
                GMT_BODY_LIMIT);
}

void show_answer(const Exchange& x, int32_t scanned, int32_t value, int32_t result,
                 double offset, uint32_t wall_time, const char* wall_text, bool cached,
                 const Proxies& p) {
  std::printf("\nThe answer\n");
  // Bytes that came before a failure are only counted; the number is read only when no step
  // failed.
  if (x.failed_step && x.response && !x.body.empty())
    std::printf("  the DLL drops the %zu bytes that came before the failure\n", x.body.size());
  if (!x.failed_step) {
    if (scanned == 1) {
      const int64_t now = platform().clock_now();
      // A positive difference means the service is behind: a clock reading of 1000 and a value of
      // 990 print "10 s behind this machine's clock".
      const int64_t behind = now - value;
      std::printf("  \"%%d\" reading of the body: %ld, the service's time %s (%lld s %s this"
                  " machine's clock)\n",
                  static_cast<long>(value), utc_text(value).c_str(),
                  static_cast<long long>(behind < 0 ? -behind : behind),
                  behind < 0 ? "ahead of" : "behind");
    } else if (scanned == 0) {
      const std::string_view body(x.body);
      // Leading whitespace is skipped, as %d skips it, so the 12 bytes shown begin where the
      // number was looked for.
      const size_t at = body.find_first_not_of(" \t\n\v\f\r");
      std::printf("  \"%%d\" reading of the body: no number; it begins with %s\n",
                  escaped(body.substr(at == std::string_view::npos ? 0 : at), 12).c_str());
    } else {
      std::printf("  \"%%d\" reading of the body: no number; the body ends before any digit\n");
    }
    if (cut_short(x)) {
      std::printf("  the body ended after %zu of the %llu bytes its Content-Length announced:\n"
                  "  the answer was cut short; it is not the service's answer.\n",
                  x.body.size(), static_cast<unsigned long long>(x.content_length));
      // p.wine picks which of the two explanations of a cut-short body is printed.
      std::printf(p.wine ? "  (Wine reports such a cut as the body's end, so the DLL reads what"
                           " came;\n  Windows fails the read with 12030 and the DLL answers 4.)\n"
                         : "  (The read did not fail, as it does when a connection breaks.)\n");
    }
  }
  // A wall text of "now" adds "now, this machine's local clock, " before the reading, which is
  // shown without a Z because a local reading is counted as if UTC.
  std::printf("  GetGmtOffset(%lu, 1) = %ld (%s), offset_hours = %.2f   [wall time %s%s]\n",
              static_cast<unsigned long>(wall_time), static_cast<long>(result),
              result == GMT_FROM_SERVER ? "GMT_FROM_SERVER" : "GMT_FROM_CLOCK", offset,
              std::strcmp(wall_text, "now") == 0 ? "now, this machine's local clock, "
                                                 : "",
              utc_text(wall_time, false).c_str());
  if (result == GMT_FROM_SERVER)
    std::printf("  cache: %s%s\n",
                cached ? "a second call just now made no request: the DLL keeps this answer"
                         " for an hour while it stays loaded"
                       : "a second call asked the service again",
                cut_short(x) ? " (here a wrong one)" : "");
  else
    std::printf("  cache: left empty; the DLL's next call with use_server asks the service"
                " again\n");
}

}  // namespace

// Runs GetGmtOffset through the recording table, runs it a second time through a counting table
// when the first answer came from the server, then reads the proxies, the name and the body, and
// prints a verdict.
int doctor(uint32_t wall_time, const char* wall_text) {
  std::printf("kestrune-probe doctor: asks the time service as Kestrune.dll does\n");
  std::printf("  (a %s probe; the library's own code is built into it, the DLL is not loaded)\n",
              sizeof(void*) == 8 ? "64-bit" : "32-bit");
  std::printf("service: POST http://%s%s\n", service_host, SERVICE_PATH);
  show_dll_beside();

  std::printf("\nThe exchange, step by step, as the DLL makes it\n");
  std::fflush(stdout);
  // Clears the record of any earlier run before the table that writes it is installed.
  g_exchange = Exchange{};
  set_platform(&RECORDING_OPS);
  double offset = 0.0;
  // use_server is 1, as the printed line shows, so the library asks the service unless its cache
  // answers.
  const int32_t result = GetGmtOffset(wall_time, 1, &offset);
  // The DLL's cache is one per process: a second call shows whether it holds
  // the answer, without a request when it does.
  bool cached = false;
  if (result == GMT_FROM_SERVER) {
    // A copy of the production table with only http_open replaced behaves as production while
    // counting sessions; being static, it outlives this block while set_platform still holds its
    // address.
    static PlatformOps counting = production_platform();
    counting.http_open = counting_open;
    set_platform(&counting);
    double again = 0.0;
    // cached is true only when the second call also answers from the server and opens no session.
    cached = GetGmtOffset(wall_time, 1, &again) == GMT_FROM_SERVER && g_requests == 0;
  }
  set_platform(nullptr);
  const Exchange& x = g_exchange;
  show_exchange_rest(x);

  // The proxies and the name are read only after the exchange has ended.
  const Proxies proxies = read_proxies();
  show_proxies(proxies);
  show_name(look_up(service_host), proxies, result != GMT_FROM_SERVER);

  int32_t value = 0;
  // The body is scanned with the library's own scan_gmt_body, so the reading shown is the one the
  // DLL made.
  const int32_t scanned = scan_gmt_body(x.body, value);
  show_answer(x, scanned, value, result, offset, wall_time, wall_text, cached, proxies);

  Verdict v = judge(x, result, scanned, wall_time, proxies);
  std::printf("\nverdict: %s: %s\n", v.from_service ? "OK" : "FAILED", v.text.c_str());
  // 0 only when the verdict says the service answered; every failure, whatever its cause, exits
  // with EXIT_FROM_CLOCK.
  return v.from_service ? 0 : EXIT_FROM_CLOCK;
}

}  // namespace kestrune::probe
