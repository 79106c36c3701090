/*
 * Implements a scripted HTTP and clock platform table for tests. FakePlatform's constructor
 * publishes its State through a global pointer and installs FAKE_OPS, whose functions reach that
 * State through state(). Each HTTP operation locks the State's mutex and appends a RawCall to
 * fixed, preallocated arrays. It then checks the handle against the Slot array and consults the
 * scripted Exchange, or the fallback once the script runs out, to decide success and what to hand
 * back. Handles are addresses of Slots, so validity is a range check and closing only clears a
 * flag. Text arguments are copied into one char16_t pool and referenced by offset until calls()
 * rebuilds them as strings.
 */
#include "tests/fake_platform.h"

#include "gmt/http_fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <tuple>

namespace kestrune::fake {

namespace {
// Capacities of the preallocated records; when one fills, the operation still runs and overflowed
// is set instead of allocating more.
constexpr std::size_t MAX_CALLS = 1 << 15;
constexpr std::size_t MAX_HANDLES = 4096;
// Counted in char16_t units, shared by every agent, host, verb, path and header string kept.
constexpr std::size_t TEXT_UNITS = 1 << 16;

// What a handle was opened as; setting and request calls accept only the kind they expect, and
// connect and open_request need a parent of the preceding kind.
enum class Kind : uint8_t { session, connection, request };

// One opened handle; the handle given out is the Slot's own address, so slots never move and are
// not reused until reset().
struct Slot {
  Kind kind;
  bool open;
  // Inherited from the session by its connection and request, so every handle of one exchange
  // looks up the same script entry.
  int exchange;       // the exchange's number, 0-based
  std::size_t chunk;  // request: the piece being read
  // piece() advances chunk and resets this to 0 when a piece is used up.
  std::size_t offset;  // request: bytes of it already read
  int cert_asks;       // request: client certificate requests made so far
};

// A call as stored while the fake is in use: no allocation.
struct RawCall {
  Op op;
  bool ok;
  HttpHandle handle;
  HttpHandle yielded;
  uint32_t size, count;
  // Offsets and lengths into State::text; null or unstorable text records as 0, 0, which calls()
  // turns into an empty string.
  uint32_t text_at, text_len, path_at, path_len;
  uint16_t port;
  bool secure;
  uint32_t protocols;
  // set_timeouts fills all four; set_head_timeout only the first.
  std::array<int32_t, 4> timeouts;
};
}  // namespace

// Shared by the table functions, through g_state, and by FakePlatform, through state_; the mutex
// guards everything but the atomics.
struct FakePlatform::State {
  mutable std::mutex mutex;
  // script
  std::vector<Exchange> script;
  // Used for every exchange numbered past the script and for handles outside the slot array; every
  // script setter but script() writes only here.
  Exchange fallback;
  // A 1-based position in http_calls; 0 or less never fires.
  int fail_call = 0;
  // UINT32_MAX leaves a read limited only by its size and the piece; 0 for over_report means reads
  // report truthfully.
  uint32_t read_cap = UINT32_MAX;
  uint32_t over_report = 0;
  // Shared, so a send takes its own reference without allocating.
  std::shared_ptr<const std::function<void(int)>> on_send;
  // Atomic, so that a lock-free clock can be read without the mutex.
  std::atomic<int64_t> now{DEFAULT_NOW};
  std::atomic<bool> lockless_clock{false};
  // The tick count is the steady clock plus this (modulo 2^64), or while
  // stopped, the reading it stopped at plus whatever the test added.
  std::atomic<uint64_t> ticks_shift{0};
  // While ticks_stopped, ticks_of returns stopped_at; set_ticks and advance_ticks move stopped_at
  // and ticks_shift together, so switching modes does not jump.
  std::atomic<bool> ticks_stopped{false};
  std::atomic<uint64_t> stopped_at{0};
  // records
  std::unique_ptr<RawCall[]> calls{new RawCall[MAX_CALLS]};
  std::size_t call_count = 0;
  std::unique_ptr<Slot[]> slots{new Slot[MAX_HANDLES]};
  std::size_t slot_count = 0;
  // Kept apart from calls so closed() can list every close, valid or not.
  std::unique_ptr<HttpHandle[]> closes{new HttpHandle[MAX_CALLS]};
  std::size_t close_count = 0;
  std::unique_ptr<char16_t[]> text{new char16_t[TEXT_UNITS]};
  std::size_t text_used = 0;
  int bad_closes = 0, exchanges = 0, sends = 0, clock_reads = 0, http_calls = 0;
  bool fault_fired = false, overflowed = false;

  // Out of range, NO_EXCHANGE included, reads the fallback: with a two-entry script, exchange 2
  // onward gets the fallback.
  const Exchange& exchange(int index) const {
    return index >= 0 && static_cast<std::size_t>(index) < script.size()
               ? script[index]
               : fallback;
  }

  // Counts an HTTP call and says whether the script makes it fail.
  bool fails(Op op, int exchange_index) {
    // Each HTTP operation but last_error passes through here exactly once, which keeps fail_call's
    // count equal to http_calls().
    ++http_calls;
    bool fail = false;
    // Fires on the exact count only: fail_call(5) fails just the fifth call, and fault_fired stays
    // set until reset().
    if (fail_call > 0 && http_calls == fail_call) fault_fired = fail = true;
    // A scripted fail hits every call of that op in the exchange; NO_EXCHANGE skips it, so closes
    // of unknown handles can fail only through fail_call.
    if (exchange_index != NO_EXCHANGE && exchange(exchange_index).fail == op)
      fail = true;
    if (fail) {
      // The exchange's own error wins when set, even when fail_call caused the failure; otherwise
      // SCRIPTED_ERROR. Successful calls leave last_error as it was.
      const uint32_t scripted =
          exchange_index != NO_EXCHANGE ? exchange(exchange_index).error : 0;
      last_error = scripted ? scripted : SCRIPTED_ERROR;
    }
    return fail;
  }
  // What http_last_error reports, per thread as GetLastError's.
  static thread_local uint32_t last_error;
  // Negative, so it never equals a 0-based exchange number.
  static constexpr int NO_EXCHANGE = -2;

  // Null, foreign pointers and slots past slot_count (left behind by reset()) all give nullptr.
  Slot* slot_of(HttpHandle h) {
    auto* s = static_cast<Slot*>(h);
    if (s < slots.get() || s >= slots.get() + slot_count) return nullptr;
    return s;
  }
  int exchange_of(HttpHandle h) {
    Slot* s = slot_of(h);
    return s ? s->exchange : NO_EXCHANGE;
  }

  // Slots are handed out in order and never freed singly, so opened() lists them in open order;
  // when full, the opening call gets null.
  HttpHandle open_slot(Kind kind, int exchange_index) {
    if (slot_count == MAX_HANDLES) {
      overflowed = true;
      return nullptr;
    }
    Slot& s = slots[slot_count++];
    s = Slot{kind, true, exchange_index, 0, 0, 0};
    return &s;
  }

  // A string that does not fit stores nothing: with 65530 units used, a 10-unit host records as
  // empty and sets overflowed.
  std::pair<uint32_t, uint32_t> keep_text(const char16_t* t) {
    if (!t) return {0, 0};
    std::size_t n = 0;
    while (t[n]) ++n;
    if (text_used + n > TEXT_UNITS) {
      overflowed = true;
      return {0, 0};
    }
    std::copy(t, t + n, text.get() + text_used);
    auto at = static_cast<uint32_t>(text_used);
    text_used += n;
    return {at, static_cast<uint32_t>(n)};
  }

  // On overflow the operation still runs but writes into a static scratch record, which the next
  // overflowing call overwrites; callers can always write through the result.
  RawCall& record(Op op, HttpHandle handle) {
    static RawCall spill;
    if (call_count == MAX_CALLS) {
      overflowed = true;
      return spill = RawCall{};
    }
    RawCall& c = calls[call_count++];
    // Cleared, so fields an operation does not set read as zero in calls().
    c = RawCall{};
    c.op = op;
    c.handle = handle;
    c.ok = true;
    return c;
  }

  // The request's current piece, skipping those read to the end; null when
  // the body is over.
  const std::string* piece(Slot& s) {
    const Exchange& ex = exchange(s.exchange);
    if (ex.chunks.empty()) return nullptr;
    // Bounded by one pass plus a wrap, so a body of used-up pieces ends instead of spinning. With
    // chunks {"12","34"}, "12" read fully moves to "34"; endless, "34" read fully wraps back to
    // "12".
    for (std::size_t tries = 0; tries <= ex.chunks.size(); ++tries) {
      if (s.chunk >= ex.chunks.size()) {
        if (!ex.endless) return nullptr;
        s.chunk = 0;
      }
      const std::string& p = ex.chunks[s.chunk];
      // An empty piece is returned rather than skipped, so availability reports 0 and, since reads
      // never move past it, the body stays at that point.
      if (p.empty() || s.offset < p.size()) return &p;
      ++s.chunk;
      s.offset = 0;
    }
    return nullptr;
  }
};

// Each thread sees only the error set by its own calls.
thread_local uint32_t FakePlatform::State::last_error = 0;

namespace {

// Set by the constructor through compare-exchange, so a second live FakePlatform aborts; cleared
// by the destructor.
std::atomic<FakePlatform::State*> g_state{nullptr};

uint64_t steady_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Dereferenced unchecked: table calls are valid only while a FakePlatform exists.
FakePlatform::State& state() { return *g_state.load(std::memory_order_acquire); }

HttpHandle fake_open(const char16_t* agent) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Each http_open claims the next number, failing or not, so script entry i goes to the (i+1)-th
  // http_open even if an earlier one failed.
  const int ex = s.exchanges++;
  RawCall& c = s.record(Op::http_open, nullptr);
  std::tie(c.text_at, c.text_len) = s.keep_text(agent);
  c.ok = !s.fails(Op::http_open, ex);
  if (c.ok) c.yielded = s.open_slot(Kind::session, ex);
  // False both when scripted to fail and when the slot array is full.
  c.ok = c.yielded != nullptr;
  return c.yielded;
}

// A setting on an open handle of the kind given: recorded, and taken unless
// the script makes the call fail.
bool setting_call(FakePlatform::State& s, RawCall& c, Op op, HttpHandle handle, Kind kind) {
  // fails() runs whether or not the handle is valid, so an invalid handle still counts towards
  // http_calls and can fire fail_call.
  Slot* slot = s.slot_of(handle);
  const bool valid = slot && slot->open && slot->kind == kind;
  c.ok = !s.fails(op, s.exchange_of(handle)) && valid;
  return c.ok;
}

bool fake_set_secure_protocols(HttpHandle session, uint32_t flags) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall& c = s.record(Op::http_set_secure_protocols, session);
  c.protocols = flags;
  if (!setting_call(s, c, Op::http_set_secure_protocols, session, Kind::session))
    return false;
  // Checked only once the setting would otherwise succeed. Flags must equal a refused entry
  // exactly, so a refused combination does not refuse its parts asked for separately.
  const std::vector<uint32_t>& refused = s.exchange(s.exchange_of(session)).refused_protocols;
  c.ok = std::find(refused.begin(), refused.end(), flags) == refused.end();
  return c.ok;
}

bool fake_set_timeouts(HttpHandle session, int32_t resolve_ms, int32_t connect_ms,
                       int32_t send_ms, int32_t receive_ms) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall& c = s.record(Op::http_set_timeouts, session);
  c.timeouts = {resolve_ms, connect_ms, send_ms, receive_ms};
  return setting_call(s, c, Op::http_set_timeouts, session, Kind::session);
}

bool fake_set_head_timeout(HttpHandle request, uint32_t ms) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall& c = s.record(Op::http_set_head_timeout, request);
  c.timeouts = {static_cast<int32_t>(ms), 0, 0, 0};
  return setting_call(s, c, Op::http_set_head_timeout, request, Kind::request);
}

HttpHandle fake_connect(HttpHandle session, const char16_t* host, uint16_t port) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall& c = s.record(Op::http_connect, session);
  std::tie(c.text_at, c.text_len) = s.keep_text(host);
  c.port = port;
  // The connection inherits the session's exchange; a failed, closed or wrong-kind session yields
  // null and ok false.
  const int ex = s.exchange_of(session);
  c.ok = !s.fails(Op::http_connect, ex);
  Slot* parent = s.slot_of(session);
  if (c.ok && parent && parent->open && parent->kind == Kind::session)
    c.yielded = s.open_slot(Kind::connection, ex);
  c.ok = c.yielded != nullptr;
  return c.yielded;
}

HttpHandle fake_open_request(HttpHandle connection, const char16_t* verb,
                             const char16_t* path, bool secure) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall& c = s.record(Op::http_open_request, connection);
  c.secure = secure;
  std::tie(c.text_at, c.text_len) = s.keep_text(verb);
  std::tie(c.path_at, c.path_len) = s.keep_text(path);
  // The request inherits the connection's exchange, with the same parent checks as connect.
  const int ex = s.exchange_of(connection);
  c.ok = !s.fails(Op::http_open_request, ex);
  Slot* parent = s.slot_of(connection);
  if (c.ok && parent && parent->open && parent->kind == Kind::connection)
    c.yielded = s.open_slot(Kind::request, ex);
  c.ok = c.yielded != nullptr;
  return c.yielded;
}

// An operation on an open request handle: records it and says whether it
// goes through.
bool request_call(FakePlatform::State& s, Op op, HttpHandle request,
                  RawCall*& c, Slot*& slot) {
  // c and slot are set even when the call fails, and slot may be null; callers use slot only after
  // a true return.
  c = &s.record(op, request);
  slot = s.slot_of(request);
  const bool valid = slot && slot->open && slot->kind == Kind::request;
  c->ok = !s.fails(op, s.exchange_of(request)) && valid;
  return c->ok;
}

// A call of the step at which the exchange's server asks for a client
// certificate, while it still asks: fails it with 12044.
bool asks_for_client_cert(FakePlatform::State& s, Op op, RawCall* c, Slot* slot) {
  // cert_asks counts per request handle: with client_cert_asks 1, the first send on a handle fails
  // with CLIENT_CERT_NEEDED and the next one goes through, while a new request is asked again.
  const Exchange& ex = s.exchange(slot->exchange);
  if (ex.client_cert_step != op || slot->cert_asks >= ex.client_cert_asks) return false;
  ++slot->cert_asks;
  // The call was already counted by request_call; this only turns its result into a failure.
  c->ok = false;
  FakePlatform::State::last_error = CLIENT_CERT_NEEDED;
  return true;
}

bool fake_set_no_client_cert(HttpHandle request) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall* c;
  Slot* slot;
  return request_call(s, Op::http_set_no_client_cert, request, c, slot);
}

uint32_t fake_last_error() { return FakePlatform::State::last_error; }

// Appends to the URL's text as far as it has room; no allocation.
void put(FinalUrl& url, const char16_t* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (url.length == FINAL_URL_CAPACITY) {
      url.whole = false;
      return;
    }
    url.text[url.length++] = text[i];
  }
}

// The URL the exchange's connect and request named, as WinHTTP writes it.
void put_asked_url(FakePlatform::State& s, int exchange, FinalUrl& url) {
  // Keeps the last connect and open_request that yielded a handle of this exchange, so the request
  // opened last names the URL.
  const RawCall* connect = nullptr;
  const RawCall* request = nullptr;
  for (std::size_t i = 0; i < s.call_count; ++i) {
    const RawCall& c = s.calls[i];
    if (!c.yielded || s.exchange_of(c.yielded) != exchange) continue;
    if (c.op == Op::http_connect) connect = &c;
    if (c.op == Op::http_open_request) request = &c;
  }
  // If either record is gone, cleared by reset() or never opened, nothing is written.
  if (!connect || !request) return;
  put(url, request->secure ? u"https://" : u"http://", request->secure ? 8 : 7);
  put(url, s.text.get() + connect->text_at, connect->text_len);
  char16_t port[6];
  std::size_t digits = 0;
  // Digits fill a six-unit buffer from the end, and the digits == 0 test makes port 0 print "0".
  // Port 443 puts 3, 4, 4 at [5], [4], [3], and the put below starts at port + 3.
  for (uint32_t p = connect->port; digits == 0 || p > 0; p /= 10)
    port[5 - digits++] = static_cast<char16_t>(u'0' + p % 10);
  put(url, u":", 1);
  put(url, port + 6 - digits, digits);
  put(url, s.text.get() + request->path_at, request->path_len);
}

void fake_query_final_url(HttpHandle request, FinalUrl* url) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall* c;
  Slot* slot;
  if (!request_call(s, Op::http_query_final_url, request, c, slot)) return;
  const std::optional<std::u16string>& scripted = s.exchange(slot->exchange).final_url;
  if (!scripted) return;
  // known is set before writing, so a URL cut at capacity is still reported known, with whole
  // false.
  url->known = c->secure = true;
  url->host_only = s.exchange(slot->exchange).final_host_only;
  if (scripted->empty())
    put_asked_url(s, slot->exchange, *url);
  else
    put(*url, scripted->data(), scripted->size());
}


bool send_request(Op op, HttpHandle request, const char16_t* headers) {
  auto& s = state();
  // Copied under the lock, so replacing the hook during a send leaves the running one alive.
  std::shared_ptr<const std::function<void(int)>> hook;
  int ex;
  bool ok;
  {
    // Record, certificate check, send count and clock step happen under the lock; the hook runs
    // after it is released, so it may block or call into the fake.
    std::lock_guard lock(s.mutex);
    RawCall* c;
    Slot* slot;
    ok = request_call(s, op, request, c, slot);
    // Recorded even when the call failed; null headers record as empty.
    std::tie(c->text_at, c->text_len) = s.keep_text(headers);
    // Either send is the step at which a server asks for a certificate.
    ok = ok && !asks_for_client_cert(s, Op::http_send_request, c, slot);
    // Counts every attempt of either send, failed or not.
    ++s.sends;
    ex = s.exchange_of(request);
    // The exchange takes its time whether or not it goes through.
    s.now.fetch_add(s.exchange(ex).seconds, std::memory_order_relaxed);
    hook = s.on_send;
  }
  // Unknown handles give the hook -1 rather than NO_EXCHANGE.
  if (hook && *hook) (*hook)(ex < 0 ? -1 : ex);
  return ok;
}

bool fake_send_request(HttpHandle request) {
  return send_request(Op::http_send_request, request, nullptr);
}

bool fake_send_request_headers(HttpHandle request, const char16_t* headers) {
  return send_request(Op::http_send_request_headers, request, headers);
}

DateQuery fake_query_date(HttpHandle request, CivilTime* date) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall* c;
  Slot* slot;
  // A failed query is what WinHTTP gives for a missing header.
  if (!request_call(s, Op::http_query_date, request, c, slot)) return DateQuery::ABSENT;
  const Exchange& ex = s.exchange(slot->exchange);
  // The date is written only when READ; otherwise *date is left as it was.
  if (ex.date == DateQuery::READ) *date = ex.civil;
  return ex.date;
}

void fake_query_age(HttpHandle request, HeaderText* age) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall* c;
  Slot* slot;
  *age = HeaderText{};
  if (!request_call(s, Op::http_query_age, request, c, slot)) return;
  const Exchange& ex = s.exchange(slot->exchange);
  if (ex.ages.empty()) return;
  // Capped at 2: only whether there was more than one Age field is reported.
  age->fields = ex.ages.size() > 1 ? 2 : 1;
  const std::u16string& first = ex.ages.front();
  constexpr std::size_t ROOM = sizeof age->text / sizeof age->text[0];
  // A first value too long for the buffer reports length 0 and whole false; it is never truncated.
  age->whole = first.size() <= ROOM;
  age->length = static_cast<uint32_t>(age->whole ? first.size() : 0);
  if (age->whole) std::copy(first.begin(), first.end(), age->text);
}

bool fake_receive_response(HttpHandle request) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall* c;
  Slot* slot;
  // The certificate check runs only when the call otherwise succeeds.
  return request_call(s, Op::http_receive_response, request, c, slot) &&
         !asks_for_client_cert(s, Op::http_receive_response, c, slot);
}

bool fake_query_head(HttpHandle request, ResponseHead* head) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall* c;
  Slot* slot;
  if (!request_call(s, Op::http_query_head, request, c, slot)) return false;
  const Exchange& ex = s.exchange(slot->exchange);
  head->status = ex.status;
  head->has_length = ex.content_length.has_value();
  head->content_length = ex.content_length.value_or(0);
  c->size = ex.status;
  return true;
}

bool fake_query_data_available(HttpHandle request, uint32_t* available) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall* c;
  Slot* slot;
  *available = 0;
  if (!request_call(s, Op::http_query_data_available, request, c, slot))
    return false;
  // Reports what remains of the current piece, not of the body: piece "1234" with 3 read reports
  // 1. With no piece left, a cut exchange fails; otherwise 0 is reported successfully, the body's
  // end.
  if (const std::string* p = s.piece(*slot)) {
    *available = static_cast<uint32_t>(p->size() - slot->offset);
  } else if (s.exchange(slot->exchange).cut) {
    c->ok = false;
    return false;
  }
  c->size = *available;
  return true;
}

bool fake_read_data(HttpHandle request, void* buffer, uint32_t size,
                    uint32_t* read) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall* c;
  Slot* slot;
  *read = 0;
  const bool ok = request_call(s, Op::http_read_data, request, c, slot);
  // Recorded before the result is known, so failed reads keep the size asked.
  c->size = size;
  if (!ok) return false;
  if (const std::string* p = s.piece(*slot)) {
    // Size 10 with 4 bytes left and a cap of 3 delivers 3.
    const std::size_t n =
        std::min<std::size_t>({size, p->size() - slot->offset, s.read_cap});
    if (n) std::memcpy(buffer, p->data() + slot->offset, n);
    slot->offset += n;
    *read = c->count = static_cast<uint32_t>(n);
    // A count past the buffer, saturating rather than wrapping.
    if (n && s.over_report)
      *read = size > UINT32_MAX - s.over_report ? UINT32_MAX : size + s.over_report;
  }
  return true;
}

bool fake_close_handle(HttpHandle handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  RawCall& c = s.record(Op::http_close_handle, handle);
  // Recorded before any check, so closed() includes double closes and unknown handles.
  if (s.close_count < MAX_CALLS) s.closes[s.close_count++] = handle;
  else s.overflowed = true;
  Slot* slot = s.slot_of(handle);
  // A second close of one handle lands here; it still counts for fail_call.
  if (!slot || !slot->open) {
    ++s.bad_closes;
    c.ok = false;
    s.fails(Op::http_close_handle, FakePlatform::State::NO_EXCHANGE);
    return false;
  }
  slot->open = false;  // a failed close still counts as the attempt made
  c.ok = !s.fails(Op::http_close_handle, slot->exchange);
  return c.ok;
}

// Recorded and counted in clock_reads, but not through fails(): it never fails and does not
// advance http_calls.
int64_t fake_clock_now() {
  auto& s = state();
  // Relaxed and unrecorded: nothing here orders the callers that read it.
  if (s.lockless_clock.load(std::memory_order_relaxed))
    return s.now.load(std::memory_order_relaxed);
  std::lock_guard lock(s.mutex);
  s.record(Op::clock_now, nullptr);
  ++s.clock_reads;
  return s.now.load(std::memory_order_relaxed);
}

uint64_t ticks_of(const FakePlatform::State& s) {
  // Acquire pairs with stop_ticks' release, so a reader seeing the flag also sees the stopped_at
  // written before it.
  if (s.ticks_stopped.load(std::memory_order_acquire))
    return s.stopped_at.load(std::memory_order_relaxed);
  // Unsigned addition wraps back what set_ticks' subtraction wrapped: steady 5000 with
  // set_ticks(1000) gives a shift of 1000 - 5000 mod 2^64, and 200 ms later 5200 plus it reads
  // 1200.
  return steady_ms() + s.ticks_shift.load(std::memory_order_relaxed);
}

uint64_t fake_ticks_ms() { return ticks_of(state()); }

// Positional initialisation: the order must follow PlatformOps' fields.
constexpr PlatformOps FAKE_OPS = {
    fake_open,         fake_set_secure_protocols,
    fake_set_timeouts, fake_connect,
    fake_open_request, fake_set_head_timeout,
    fake_send_request,
    fake_receive_response, fake_query_head,
    fake_send_request_headers, fake_query_date, fake_query_age,
    fake_query_data_available, fake_read_data,
    fake_close_handle, fake_clock_now,
    fake_ticks_ms,
    fake_set_no_client_cert, fake_last_error,
    fake_query_final_url,
};

}  // namespace

const char* op_name(Op op) {
  switch (op) {
    case Op::http_open: return "http_open";
    case Op::http_set_secure_protocols: return "http_set_secure_protocols";
    case Op::http_set_timeouts: return "http_set_timeouts";
    case Op::http_connect: return "http_connect";
    case Op::http_open_request: return "http_open_request";
    case Op::http_set_head_timeout: return "http_set_head_timeout";
    case Op::http_send_request: return "http_send_request";
    case Op::http_receive_response: return "http_receive_response";
    case Op::http_query_head: return "http_query_head";
    case Op::http_send_request_headers: return "http_send_request_headers";
    case Op::http_query_date: return "http_query_date";
    case Op::http_query_age: return "http_query_age";
    case Op::http_query_data_available: return "http_query_data_available";
    case Op::http_read_data: return "http_read_data";
    case Op::http_close_handle: return "http_close_handle";
    case Op::clock_now: return "clock_now";
    case Op::ticks_ms: return "ticks_ms";
    case Op::http_set_no_client_cert: return "http_set_no_client_cert";
    case Op::http_last_error: return "http_last_error";
    case Op::http_query_final_url: return "http_query_final_url";
  }
  // Reached only by values outside the enumerators.
  return "?";
}

std::ostream& operator<<(std::ostream& out, Op op) { return out << op_name(op); }

std::string escaped(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Only 0x20 to 0x7E stay as they are; others become \x and two lowercase hex digits, high
        // nibble first.
        if (b >= 0x20 && b < 0x7F) {
          out += ch;
        } else {
          out += "\\x";
          out += HEX[b >> 4];
          out += HEX[b & 0xF];
        }
    }
  }
  return out += '"';
}

// Ticks are set before the state is published, so the first reading is already DEFAULT_TICKS; a
// second FakePlatform aborts at the compare-exchange, leaving the first installed.
FakePlatform::FakePlatform() : state_(new State) {
  set_ticks(DEFAULT_TICKS);
  State* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, state_.get())) std::abort();
  set_platform(&FAKE_OPS);
}

// The table is removed before g_state is cleared; afterwards a new FakePlatform can be made.
FakePlatform::~FakePlatform() {
  set_platform(nullptr);
  g_state.store(nullptr);
}

// These setters change only the fallback, so they reach exchanges past the script and never the
// entries given to script().
void FakePlatform::answer(std::string body) {
  answer_chunks({std::move(body)});
}
void FakePlatform::answer_chunks(std::vector<std::string> chunks) {
  std::lock_guard lock(state_->mutex);
  state_->fallback.chunks = std::move(chunks);
}
void FakePlatform::fail(std::optional<Op> op) {
  std::lock_guard lock(state_->mutex);
  state_->fallback.fail = op;
}
void FakePlatform::take_seconds(int64_t seconds) {
  std::lock_guard lock(state_->mutex);
  state_->fallback.seconds = seconds;
}
void FakePlatform::endless(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->fallback.endless = on;
}
void FakePlatform::status(uint32_t code) {
  std::lock_guard lock(state_->mutex);
  state_->fallback.status = code;
}
void FakePlatform::content_length(std::optional<uint64_t> length) {
  std::lock_guard lock(state_->mutex);
  state_->fallback.content_length = length;
}
void FakePlatform::refuse_protocols(std::vector<uint32_t> flags) {
  std::lock_guard lock(state_->mutex);
  state_->fallback.refused_protocols = std::move(flags);
}
// Replaces the whole script; exchange numbers still count from the last reset(), not from this
// call.
void FakePlatform::script(std::vector<Exchange> exchanges) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(exchanges);
}
void FakePlatform::fail_call(int n) {
  std::lock_guard lock(state_->mutex);
  state_->fail_call = n;
}
void FakePlatform::deliver_at_most(uint32_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->read_cap = bytes;
}
void FakePlatform::over_report_reads(uint32_t extra) {
  std::lock_guard lock(state_->mutex);
  state_->over_report = extra;
}
// Each hook gets a new shared_ptr, so a send already holding the old one keeps it alive.
void FakePlatform::on_send(std::function<void(int)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->on_send =
      std::make_shared<const std::function<void(int)>>(std::move(hook));
}

// Taken under the lock so the change is ordered against locked clock reads and sends.
void FakePlatform::set_now(int64_t seconds) {
  std::lock_guard lock(state_->mutex);
  state_->now.store(seconds, std::memory_order_relaxed);
}
void FakePlatform::advance(int64_t seconds) {
  std::lock_guard lock(state_->mutex);
  state_->now.fetch_add(seconds, std::memory_order_relaxed);
}
int64_t FakePlatform::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now.load(std::memory_order_relaxed);
}

// Sets both modes' readings at once, so stop_ticks can switch modes without a jump; atomics only,
// no lock.
void FakePlatform::set_ticks(uint64_t ms) {
  state_->stopped_at.store(ms, std::memory_order_relaxed);
  state_->ticks_shift.store(ms - steady_ms(), std::memory_order_relaxed);
}
void FakePlatform::advance_ticks(uint64_t ms) {
  state_->stopped_at.fetch_add(ms, std::memory_order_relaxed);
  state_->ticks_shift.fetch_add(ms, std::memory_order_relaxed);
}
void FakePlatform::stop_ticks(bool stopped) {
  // Either way the count goes on from where it reads now.
  set_ticks(ticks());
  // Stored after set_ticks with release, so readers seeing the new flag also see the new
  // stopped_at.
  state_->ticks_stopped.store(stopped, std::memory_order_release);
}
uint64_t FakePlatform::ticks() const { return ticks_of(*state_); }

void FakePlatform::lockless_clock(bool on) {
  state_->lockless_clock.store(on, std::memory_order_relaxed);
}

// Script, fallback, fail_call, read cap, over-report, hook and clocks stay; handles from before
// are invalid until slots are reopened at the same addresses.
void FakePlatform::reset() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  s.call_count = s.slot_count = s.close_count = s.text_used = 0;
  s.bad_closes = s.exchanges = s.sends = s.clock_reads = s.http_calls = 0;
  s.fault_fired = s.overflowed = false;
}

// Allocates, unlike the operations; each record's text offsets are rebuilt into strings.
std::vector<Call> FakePlatform::calls() const {
  std::lock_guard lock(state_->mutex);
  const State& s = *state_;
  std::vector<Call> out;
  out.reserve(s.call_count);
  for (std::size_t i = 0; i < s.call_count; ++i) {
    const RawCall& r = s.calls[i];
    out.push_back(Call{r.op, r.handle, r.yielded, r.size, r.count, r.ok,
                       std::u16string(s.text.get() + r.text_at, r.text_len),
                       std::u16string(s.text.get() + r.path_at, r.path_len), r.port,
                       r.secure, r.protocols, r.timeouts});
  }
  return out;
}

// Takes no lock itself: calls() locks, and locking here too would deadlock on the non-recursive
// mutex.
std::vector<Op> FakePlatform::ops() const {
  std::vector<Op> out;
  for (const Call& c : calls()) out.push_back(c.op);
  return out;
}

std::vector<HttpHandle> FakePlatform::opened() const {
  std::lock_guard lock(state_->mutex);
  std::vector<HttpHandle> out;
  for (std::size_t i = 0; i < state_->slot_count; ++i)
    out.push_back(&state_->slots[i]);
  return out;
}

std::vector<HttpHandle> FakePlatform::closed() const {
  std::lock_guard lock(state_->mutex);
  return std::vector<HttpHandle>(state_->closes.get(),
                                 state_->closes.get() + state_->close_count);
}

std::vector<HttpHandle> FakePlatform::still_open() const {
  std::lock_guard lock(state_->mutex);
  std::vector<HttpHandle> out;
  for (std::size_t i = 0; i < state_->slot_count; ++i)
    if (state_->slots[i].open) out.push_back(&state_->slots[i]);
  return out;
}

int FakePlatform::bad_closes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bad_closes;
}
int FakePlatform::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}
int FakePlatform::sends() const {
  std::lock_guard lock(state_->mutex);
  return state_->sends;
}
int FakePlatform::clock_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->clock_reads;
}
int FakePlatform::http_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->http_calls;
}
bool FakePlatform::fault_fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fault_fired;
}
bool FakePlatform::overflowed() const {
  std::lock_guard lock(state_->mutex);
  return state_->overflowed;
}

}  // namespace kestrune::fake
