#include "probe/doctor/recording.h"

#include <winhttp.h>

#include <cstdio>

#include "gmt/http_fetch.h"
#include "probe/common/windows_errors.h"
#include "probe/doctor/reply_as_sent.h"
#include "probe/doctor/stopwatch.h"
#include "probe/doctor/text.h"

namespace kestrune::probe {
namespace {

Exchange g_exchange;
uint16_t g_default_port = 80;
// GetLastError() right after the latest call timed: the recording's own
// work may change the thread's own.
DWORD g_last_error = 0;

// The first queries and reads of a body are shown one a line; after these a
// long or dripped body is summed up. A failing step is always shown.
constexpr int SHOWN_BODY_STEPS = 10;

// Calls `call`, timing it; `error` is GetLastError() right after it.
template <class Call>
auto timed(double& ms, DWORD& error, Call call) {
  const double start = now_ms();
  SetLastError(ERROR_SUCCESS);
  const auto result = call();
  g_last_error = error = GetLastError();
  ms = now_ms() - start;
  return result;
}

void report(const char* step, const char* call, bool ok, DWORD error, double ms,
            const std::string& note = {}) {
  Exchange& x = g_exchange;
  if (!ok && !x.failed_step) {
    x.failed_step = step;
    x.error = error;
  }
  x.steps.push_back({step, call, ok, false, error, ms, note});
}

// A setting the DLL goes on without: kept, its refusal too, and never the
// exchange's failure.
void report_step_quietly(const char* step, const char* call, bool ok, DWORD error, double ms) {
  g_exchange.steps.push_back({step, call, ok, true, error, ms, {}});
}

const PlatformOps& real() { return production_platform(); }

// WinHTTP calls this on the caller's thread, inside the step under way, as
// it resolves, connects, sends and waits: the only view into a step that
// takes long.
void CALLBACK on_notice(HINTERNET, DWORD_PTR, DWORD status, LPVOID info, DWORD length) {
  if (notice_text(status)) g_exchange.notices.push_back({status, now_ms()});
  if (status == WINHTTP_CALLBACK_STATUS_REDIRECT && info)
    g_exchange.redirects.push_back(narrow(static_cast<const wchar_t*>(info)));
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info && length >= sizeof(DWORD))
    g_exchange.secure_failure_flags |= *static_cast<const DWORD*>(info);
}

constexpr DWORD NOTICES_WANTED =
    WINHTTP_CALLBACK_FLAG_RESOLVE_NAME | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
    WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE |
    WINHTTP_CALLBACK_FLAG_REDIRECT | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;

// What the DLL does not ask: the status text and the headers that say who
// answered and what the body is. The status for the receive step's line; the
// status and the length the DLL judges by come from its own head query.
void note_response(HINTERNET request) {
  Exchange& x = g_exchange;
  x.response = true;
  DWORD status = 0, size = sizeof status;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                          WINHTTP_NO_HEADER_INDEX))
    x.status = status;
  x.status_text = header(request, WINHTTP_QUERY_STATUS_TEXT);
  x.content_type = header(request, WINHTTP_QUERY_CONTENT_TYPE);
  x.server = header(request, WINHTTP_QUERY_SERVER);
  x.via = header(request, WINHTTP_QUERY_VIA);
  x.proxy_status = header(request, WINHTTP_QUERY_CUSTOM, L"Proxy-Status");
  x.squid_error = header(request, WINHTTP_QUERY_CUSTOM, L"X-Squid-Error");
}

HttpHandle doctor_open(const char16_t* agent) {
  double ms;
  DWORD error;
  HttpHandle h = timed(ms, error, [&] { return real().http_open(agent); });
  report("open", "WinHttpOpen (the static proxy setting)", h != nullptr, error, ms);
  // The connection and the request take the callback from the session. The
  // DLL sets none; watching changes nothing of what WinHTTP does.
  if (h)
    WinHttpSetStatusCallback(static_cast<HINTERNET>(h), on_notice, NOTICES_WANTED, 0);
  return h;
}

// Passed on unshown: a refusal does not stop the DLL's exchange.
bool doctor_set_secure_protocols(HttpHandle session, uint32_t flags) {
  return real().http_set_secure_protocols(session, flags);
}
bool doctor_set_timeouts(HttpHandle session, int32_t resolve_ms, int32_t connect_ms,
                         int32_t send_ms, int32_t receive_ms) {
  g_exchange.receive_timeout_ms = receive_ms;
  return real().http_set_timeouts(session, resolve_ms, connect_ms, send_ms, receive_ms);
}
bool doctor_set_head_timeout(HttpHandle request, uint32_t ms) {
  return real().http_set_head_timeout(request, ms);
}

HttpHandle doctor_connect(HttpHandle session, const char16_t* host, uint16_t port) {
  double ms;
  DWORD error;
  HttpHandle h = timed(ms, error, [&] { return real().http_connect(session, host, port); });
  // 0 is WinHTTP's default port: the scheme's own.
  const std::string call = std::string("WinHttpConnect ") +
                           narrow(reinterpret_cast<const wchar_t*>(host)) + ", port " +
                           std::to_string(port ? port : g_default_port);
  report("connect", call.c_str(), h != nullptr, error, ms);
  return h;
}

HttpHandle doctor_open_request(HttpHandle connection, const char16_t* verb,
                               const char16_t* path, bool secure) {
  double ms;
  DWORD error;
  HttpHandle h = timed(
      ms, error, [&] { return real().http_open_request(connection, verb, path, secure); });
  g_exchange.request_path = narrow(reinterpret_cast<const wchar_t*>(path));
  const std::string call = std::string("WinHttpOpenRequest ") +
                           narrow(reinterpret_cast<const wchar_t*>(verb)) + " " +
                           g_exchange.request_path + (secure ? " (HTTPS)" : "");
  report("open request", call.c_str(), h != nullptr, error, ms);
  return h;
}

bool doctor_send_request(HttpHandle request) {
  double ms;
  DWORD error;
  g_exchange.send_began_ms = now_ms();
  const bool ok = timed(ms, error, [&] { return real().http_send_request(request); });
  g_exchange.send_ended_ms = now_ms();
  report("send", "WinHttpSendRequest (resolve, connect, send)", ok, error, ms);
  return ok;
}

bool doctor_send_request_headers(HttpHandle request, const char16_t* headers) {
  double ms;
  DWORD error;
  g_exchange.send_began_ms = now_ms();
  const bool ok =
      timed(ms, error, [&] { return real().http_send_request_headers(request, headers); });
  g_exchange.send_ended_ms = now_ms();
  // The headers as sent, one after another.
  std::string sent = narrow(reinterpret_cast<const wchar_t*>(headers));
  for (size_t at; (at = sent.find("\r\n")) != std::string::npos;)
    sent.replace(at, 2, at + 2 < sent.size() ? "; " : "");
  report("send", ("WinHttpSendRequest (" + sent + ")").c_str(), ok, error, ms);
  return ok;
}

// Every field of a header, raw, joined by ", "; `count` is how many.
std::string every_field(HINTERNET request, DWORD query, int* count = nullptr) {
  std::string all;
  if (count) *count = 0;
  for (DWORD index = 0; index < 8;) {
    wchar_t text[256];
    DWORD size = sizeof text;
    const DWORD asked = index;
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text, &size, &index))
      break;
    if (!all.empty()) all += ", ";
    all += narrow(std::wstring(text, size / sizeof(wchar_t)).c_str());
    if (count) ++*count;
    if (index <= asked) break;
  }
  return all;
}

DateQuery doctor_query_date(HttpHandle request, CivilTime* date) {
  double ms;
  DWORD error;
  const DateQuery q = timed(ms, error, [&] { return real().http_query_date(request, date); });
  Exchange& x = g_exchange;
  x.date_asked = true;
  x.date.date = q;
  if (q == DateQuery::READ) x.date.civil = *date;
  x.date_raw = every_field(static_cast<HINTERNET>(request), WINHTTP_QUERY_DATE, &x.date_fields);
  // No Date is the DLL's verdict to give, not a failed call.
  const std::string note = q == DateQuery::READ     ? "Date: " + x.date_raw
                           : q == DateQuery::ABSENT ? "no Date header"
                                                    : "Date unreadable: " + x.date_raw;
  report("query Date", "WinHttpQueryHeaders (Date, as SYSTEMTIME)", true, error, ms, note);
  return q;
}

void doctor_query_age(HttpHandle request, HeaderText* age) {
  double ms;
  DWORD error;
  timed(ms, error, [&] {
    real().http_query_age(request, age);
    return true;
  });
  Exchange& x = g_exchange;
  x.date.age = *age;
  x.age_raw = every_field(static_cast<HINTERNET>(request), WINHTTP_QUERY_AGE);
  report("query Age", "WinHttpQueryHeaders (Age, raw)", true, error, ms,
         age->fields == 0 ? "no Age header" : "Age: " + x.age_raw);
}

bool doctor_receive_response(HttpHandle request) {
  double ms;
  DWORD error;
  const bool ok = timed(ms, error, [&] { return real().http_receive_response(request); });
  if (ok) {
    g_exchange.head_ms = now_ms();
    note_response(static_cast<HINTERNET>(request));
  }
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
  const bool end = ok && *available == 0;
  if (end) g_exchange.clean_end = true;
  if (!ok || end) g_exchange.body_ended_ms = now_ms();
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
  if (ok) g_exchange.body.append(static_cast<const char*>(buffer), *read <= size ? *read : size);
  else g_exchange.body_ended_ms = now_ms();
  report_body_step("read", "WinHttpReadData", ok, error, ms,
                   ok ? std::to_string(*read) + " bytes" : std::string());
  return ok;
}

bool doctor_close_handle(HttpHandle handle) { return real().http_close_handle(handle); }

// The status and the length as the DLL reads them: what it judges the
// body by, so the doctor's count of a cut agrees with the DLL's.
bool doctor_query_head(HttpHandle request, ResponseHead* head) {
  double ms;
  DWORD error;
  const bool ok = timed(ms, error, [&] { return real().http_query_head(request, head); });
  std::string note;
  if (ok) {
    Exchange& x = g_exchange;
    x.status = head->status;
    x.has_length = head->has_length;
    x.content_length = head->content_length;
    note = "HTTP " + std::to_string(head->status) +
           (head->has_length ? ", " + std::to_string(head->content_length) + " bytes announced"
                             : ", no length");
  }
  report("query head", "WinHttpQueryHeaders (status, length)", ok, error, ms, note);
  return ok;
}

// Shown: it comes before every send, and a second one says Windows asked
// for a client certificate after all. The failure that asked is then
// forgotten, since the DLL sends again.
bool doctor_set_no_client_cert(HttpHandle request) {
  Exchange& x = g_exchange;
  if (x.failed_step && x.error == CLIENT_CERT_NEEDED) {
    x.client_cert_asked = true;
    x.failed_step = nullptr;
    x.error = 0;
  }
  double ms;
  DWORD error;
  const bool ok = timed(ms, error, [&] { return real().http_set_no_client_cert(request); });
  report_step_quietly("no client cert",
                      "WinHttpSetOption WINHTTP_NO_CLIENT_CERT_CONTEXT", ok, error, ms);
  return ok;
}

uint32_t doctor_last_error() { return g_last_error; }

void doctor_query_final_url(HttpHandle request, FinalUrl* url) {
  real().http_query_final_url(request, url);
  g_exchange.date.final_url = *url;
}

int64_t doctor_clock_now() { return real().clock_now(); }

uint64_t doctor_ticks_ms() { return real().ticks_ms(); }

// For the second call: the production table, counting the requests made.
int g_requests = 0;

HttpHandle counting_open(const char16_t*) {
  ++g_requests;
  return nullptr;
}

constexpr PlatformOps RECORDING_OPS = {
    doctor_open,         doctor_set_secure_protocols,
    doctor_set_timeouts, doctor_connect,
    doctor_open_request, doctor_set_head_timeout,
    doctor_send_request,
    doctor_receive_response, doctor_query_head,
    doctor_send_request_headers, doctor_query_date, doctor_query_age,
    doctor_query_data_available,
    doctor_read_data,    doctor_close_handle,
    doctor_clock_now,    doctor_ticks_ms,
    doctor_set_no_client_cert, doctor_last_error,
    doctor_query_final_url,
};

}  // namespace

const char* notice_text(DWORD status) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME: return "resolving the name";
    case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED: return "name resolved";
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER: return "connecting";
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: return "connected";
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: return "sending the request";
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: return "request sent";
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE: return "receiving";
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED: return "received";
    case WINHTTP_CALLBACK_STATUS_REDIRECT: return "redirected";
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: return "TLS failure";
    default: return nullptr;
  }
}

ReplyWait reply_wait(const Exchange& x) {
  ReplyWait w;
  if (x.head_ms < 0 || x.send_began_ms < 0) return w;
  double from = x.send_began_ms;
  for (const Notice& n : x.notices)
    if (n.status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT && n.at_ms <= x.head_ms) {
      from = n.at_ms;
      w.from_request_sent = true;
    }
  w.ms = x.head_ms - from;
  return w;
}

bool tls_error(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

bool failed_on_tls(const Exchange& x) {
  return x.failed_step && !x.response && tls_error(x.error);
}

bool ran_out_of_time(const Exchange& x) {
  if (!x.failed_step || x.response) return false;
  if (x.error == ERROR_WINHTTP_TIMEOUT) return true;
  return tls_error(x.error) && x.send_began_ms >= 0 &&
         x.send_ended_ms - x.send_began_ms >= x.receive_timeout_ms - 1000;
}

const PlatformOps& start_recording(uint16_t default_port) {
  g_exchange = Exchange{};
  g_default_port = default_port;
  return RECORDING_OPS;
}

const Exchange& recorded_exchange() { return g_exchange; }

const PlatformOps& counting_platform() {
  static PlatformOps counting = [] {
    PlatformOps ops = production_platform();
    ops.http_open = counting_open;
    return ops;
  }();
  g_requests = 0;
  return counting;
}

int requests_counted() { return g_requests; }

}  // namespace kestrune::probe
