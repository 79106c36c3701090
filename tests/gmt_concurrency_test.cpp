// GetGmtOffset from many threads at once. Run it under ThreadSanitizer too
// (a build with -DKESTRUNE_SANITIZE=thread).
//
// Callers that miss the cache while another caller's request is under way
// wait for that request and take its outcome: one request however many
// callers, and a dead service costs each of them one wait, not one per caller
// ahead of it. The tests hold the fake service's send until every other
// caller is seen waiting, so they prove this by counts and order, not by
// timing. Every wait has a deadline (tests/deadline.h): a caller stuck for
// good fails the test within seconds, saying where.
//
// The program defines service_url() and service_urls() itself: one body
// source, as built, or three sources (see ThreeSources below).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gmt/gmt_offset.h"
#include "gmt/gmt_offset_testing.h"
#include "tests/deadline.h"
#include "tests/fake_platform.h"

namespace kestrune {
namespace {
const ServiceUrl SOURCES[] = {{false, 80, "a.example.com", "/access/gmt.php", false},
                              {false, 80, "b.example.com", "/access/gmt.php", false},
                              {false, 80, "c.example.com", "/access/gmt.php", false}};
uint8_t g_sources = 1;
}  // namespace
ServiceUrl service_url() noexcept { return SOURCES[0]; }
ServiceUrls service_urls() noexcept { return {{SOURCES[0], SOURCES[1], SOURCES[2]}, g_sources}; }
}  // namespace kestrune

namespace {

using kestrune::GMT_FROM_CLOCK;
using kestrune::GMT_FROM_SERVER;
using kestrune::fake::FakePlatform;
using kestrune::fake::Op;
namespace gmt_testing = kestrune::gmt_testing;

constexpr int64_t NOW = FakePlatform::DEFAULT_NOW;
constexpr int64_t HOUR = 3600;
constexpr int CALLERS = 8;

// Holds every send until released, and notes the order of events. A send
// that is never released goes on after the deadline, noted as such.
class SendGate {
 public:
  void hold(int /*exchange*/) {
    std::unique_lock<std::mutex> lock(m_);
    ++held_;
    if (!cv_.wait_for(lock, deadline::WAIT, [&] { return open_; })) ++unreleased_;
    send_done_ = ++events_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int stamp() {
    std::lock_guard<std::mutex> lock(m_);
    return ++events_;
  }
  int held() {
    std::lock_guard<std::mutex> lock(m_);
    return held_;
  }
  int send_done() {
    std::lock_guard<std::mutex> lock(m_);
    return send_done_;
  }
  int unreleased() {
    std::lock_guard<std::mutex> lock(m_);
    return unreleased_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int held_ = 0;  // sends that reached the gate
  int events_ = 0;
  int send_done_ = 0;
  int unreleased_ = 0;  // sends that gave up waiting for release()
};

std::string waiting_callers() {
  return std::to_string(gmt_testing::gmt_offset_waiters()) +
         " callers waiting for a service attempt";
}

struct Answer {
  int32_t result = 0;
  double offset = -9999.0;
  int returned_at = 0;  // SendGate event number
};

// A caller whose request is held in its send until released: one killed
// mid-request, while the test runs. The tick count in its send is that of
// its claim (the tests that use it stop the count).
class HeldClaimer {
 public:
  explicit HeldClaimer(FakePlatform& fake) {
    fake.on_send([this, &fake](int exchange) {
      if (exchange != 0) return;
      claimed_by = fake.ticks();
      gate.hold(exchange);
    });
    crew.start([] {
      double offset = 0.0;
      GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset);
    });
  }
  bool in_its_send() { return deadline::poll_until([&] { return gate.held() == 1; }); }
  void release() {
    gate.release();
    crew.join_within(deadline::WAIT, "the killed caller let go");
  }

  SendGate gate;
  std::atomic<uint64_t> claimed_by{0};
  deadline::Crew crew;  // last: joined before the rest goes
};

// A caller that misses the cache while an attempt is under way, on a thread
// of its own, and notes when it returns.
class WaitingCaller {
 public:
  WaitingCaller() {
    crew.start([this] {
      answer.result = GetGmtOffset(static_cast<uint32_t>(NOW + 2 * HOUR), 1, &answer.offset);
      returned = true;
    });
  }
  bool waiting() {
    return deadline::poll_until([] { return gmt_testing::gmt_offset_waiters() == 1; });
  }
  bool returns_within(std::chrono::milliseconds limit) {
    return deadline::poll_until([&] { return returned.load(); }, limit);
  }
  void join() { crew.join_within(deadline::WAIT, "the waiter", waiting_callers); }

  Answer answer;
  std::atomic<bool> returned{false};
  deadline::Crew crew;  // last: joined before the rest goes
};

// Every case runs with the tick count just below 2^32 ms, so that the lease
// runs across the point where a count held in 32 bits wraps (49.7 days of
// uptime), and from just past it, so that the claim itself is made there.
constexpr uint64_t TWO_TO_32 = uint64_t{1} << 32;

struct Setup {
  uint64_t ticks;
  uint8_t sources;  // stamped
};
void PrintTo(const Setup& s, std::ostream* out) {
  *out << "ticks " << s.ticks << ", " << int{s.sources} << " sources";
}

class Concurrent : public testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    gmt_testing::reset_gmt_offset_cache();
    fake.set_ticks(GetParam().ticks);
    kestrune::g_sources = GetParam().sources;
  }
  void TearDown() override {
    gmt_testing::reset_gmt_offset_cache();
    kestrune::g_sources = 1;
  }

  // CALLERS threads call together; caller i passes walls[i]. Returns once the
  // first request is held and all other callers wait for it, after letting
  // the request go on, with every answer.
  std::vector<Answer> call_together(const std::vector<int64_t>& walls) {
    SendGate gate;
    fake.on_send([&](int exchange) { gate.hold(exchange); });
    std::vector<Answer> answers(walls.size());
    deadline::StartLine start(static_cast<int>(walls.size()));
    deadline::Crew crew;
    for (std::size_t i = 0; i < walls.size(); ++i) {
      crew.start([&, i] {
        start.arrive_and_wait();
        Answer& a = answers[i];
        a.result = GetGmtOffset(static_cast<uint32_t>(walls[i]), 1, &a.offset);
        a.returned_at = gate.stamp();
      });
    }
    // One caller is in the held send, all the others wait for it. A second
    // send reaching the gate ends the wait too, and fails the test.
    const int others = static_cast<int>(walls.size()) - 1;
    const bool settled = deadline::poll_until([&] {
      return gate.held() > 1 ||
             (gate.held() == 1 && gmt_testing::gmt_offset_waiters() >= others);
    });
    EXPECT_TRUE(settled) << "after " << deadline::WAIT.count() << " s: "
                         << gate.held() << " sends held, "
                         << gmt_testing::gmt_offset_waiters() << " of " << others
                         << " other callers waiting for the attempt, " << start.left()
                         << " not yet past the start line";
    EXPECT_EQ(gate.held(), 1);
    EXPECT_EQ(gmt_testing::gmt_offset_waiters(), others);
    // A spurious wake-up, which both condition variables allow: the waiters
    // must look, see the attempt still under way, and wait on. One that took
    // the wake-up for the attempt's end would return before the request ends,
    // which the checks below catch.
    gmt_testing::wake_waiters();
    deadline::poll_until([&] { return gmt_testing::gmt_offset_waiters() < others; },
                         std::chrono::milliseconds(200));
    EXPECT_EQ(gmt_testing::gmt_offset_waiters(), others)
        << "a waiter left on a wake-up while the attempt was under way";
    gate.release();
    crew.join_within(deadline::WAIT, "callers after the held request was let go",
                     waiting_callers);
    EXPECT_EQ(gate.unreleased(), 0) << "a send was held past the deadline";
    for (const Answer& a : answers)
      EXPECT_GT(a.returned_at, gate.send_done()) << "returned before the request ended";
    fake.on_send(nullptr);
    return answers;
  }

  FakePlatform fake;
};

TEST_P(Concurrent, CallersMissingTogetherShareOneFailedRequest) {
  fake.answer("1699999993");
  fake.fail(Op::http_receive_response);
  std::vector<int64_t> walls;
  for (int i = 0; i < CALLERS; ++i) walls.push_back(NOW + i * HOUR);
  const std::vector<Answer> answers = call_together(walls);
  EXPECT_EQ(fake.sends(), 1);
  // Each gets its own clock answer.
  for (int i = 0; i < CALLERS; ++i) {
    EXPECT_EQ(answers[i].result, GMT_FROM_CLOCK) << i;
    EXPECT_EQ(answers[i].offset, static_cast<double>(i)) << i;
  }
  EXPECT_EQ(gmt_testing::gmt_offset_cache().cached_state, 0);
  EXPECT_EQ(gmt_testing::gmt_offset_cache().last_attempt, NOW);
  EXPECT_EQ(gmt_testing::gmt_offset_waiters(), 0);
  // Nothing is cached after a failure: the next caller asks again.
  fake.fail(std::nullopt);
  double offset = 0.0;
  EXPECT_EQ(GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset),
            GMT_FROM_SERVER);
  EXPECT_EQ(fake.sends(), 2);
}

TEST_P(Concurrent, CallersMissingTogetherShareOneGoodAnswer) {
  fake.answer(std::to_string(NOW));
  const std::vector<int64_t> walls(CALLERS, NOW + 5 * HOUR);
  const std::vector<Answer> answers = call_together(walls);
  EXPECT_EQ(fake.sends(), 1);
  for (const Answer& a : answers) {
    EXPECT_EQ(a.result, GMT_FROM_SERVER);
    EXPECT_EQ(a.offset, 5.0);
  }
  EXPECT_EQ(gmt_testing::gmt_offset_cache().cached_state, 1);
}

// Calls without the service go straight past a held request: they take no
// lock and never wait.
TEST_P(Concurrent, UseServerZeroDoesNotWaitForARequestUnderWay) {
  fake.answer(std::to_string(NOW));
  SendGate gate;
  fake.on_send([&](int exchange) { gate.hold(exchange); });
  deadline::Crew crew;
  crew.start([] {
    double offset = 0.0;
    GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset);
  });
  EXPECT_TRUE(deadline::poll_until([&] { return gate.held() >= 1; }))
      << "the asking caller's request never reached the service";
  // On a thread of its own, so that a call that does wait shows as a failure
  // here rather than as this test hanging.
  std::atomic<bool> returned{false};
  int32_t result = 0;
  double offset = -9999.0;
  crew.start([&] {
    result = GetGmtOffset(static_cast<uint32_t>(NOW + 2 * HOUR), 0, &offset);
    returned = true;
  });
  EXPECT_TRUE(deadline::poll_until([&] { return returned.load(); }))
      << "a use_server 0 call still waits for the held request after "
      << deadline::WAIT.count() << " s";
  gate.release();
  crew.join_within(deadline::WAIT, "callers after the held request was let go",
                   waiting_callers);
  EXPECT_EQ(result, GMT_FROM_CLOCK);
  EXPECT_EQ(offset, 2.0);
  EXPECT_EQ(gate.unreleased(), 0);
  fake.on_send(nullptr);
}

// A caller killed in the middle of its request (a terminal stops a script's
// thread by force) never ends its attempt. Here a send that is never let go
// while the test runs stands for it. The callers waiting for that attempt
// give up after the lease, together, with the clock's answer and without a
// request of their own; the next caller asks the service as usual; and when
// the "killed" caller returns after all, its stale outcome is stored nowhere.
TEST_P(Concurrent, AKilledClaimerHoldsTheOthersUpForOneLeaseAtMost) {
  constexpr uint32_t LEASE_MS = 300;
  constexpr int WAITING = 3;
  gmt_testing::set_attempt_lease_ms(LEASE_MS);
  // The killed caller's exchange would answer an offset of 4 h; every later
  // one answers 5 h.
  fake.script({{.chunks = {std::to_string(NOW + HOUR)}}});
  fake.answer(std::to_string(NOW));
  SendGate killed;
  fake.on_send([&](int exchange) {
    if (exchange == 0) killed.hold(exchange);
  });

  // The ticks no later than the claim.
  const uint64_t before_claim = fake.ticks();
  deadline::Crew claimer;
  Answer late;
  claimer.start([&] {
    late.result = GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &late.offset);
  });
  ASSERT_TRUE(deadline::poll_until([&] { return killed.held() == 1; }))
      << "the first caller's request never reached the service";

  std::vector<Answer> waited(WAITING);
  std::vector<uint64_t> left_at(WAITING);
  std::atomic<int> still_waiting{WAITING};
  deadline::Crew waiters;
  for (int i = 0; i < WAITING; ++i) {
    waiters.start([&, i] {
      waited[i].result = GetGmtOffset(static_cast<uint32_t>(NOW + 2 * HOUR), 1,
                                      &waited[i].offset);
      left_at[i] = fake.ticks();
      --still_waiting;
    });
  }
  // Spurious wake-ups all through the lease, late ones too: each waiter must
  // look at the time and wait on for what is left of the lease.
  deadline::Crew waker;
  waker.start([&] {
    const deadline::Clock::time_point end = deadline::Clock::now() + deadline::WAIT;
    while (still_waiting > 0 && deadline::Clock::now() < end) {
      gmt_testing::wake_waiters();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  waiters.join_within(deadline::WAIT, "callers waiting for a killed caller's attempt",
                      waiting_callers);
  waker.join_within(deadline::WAIT, "the waking thread");
  for (int i = 0; i < WAITING; ++i) {
    EXPECT_EQ(waited[i].result, GMT_FROM_CLOCK) << i;
    EXPECT_EQ(waited[i].offset, 2.0) << i;
    // Within the lease, counted from the killed caller's claim: not sooner,
    // since the attempt might still end, and not much later.
    const uint64_t took = left_at[i] - before_claim;
    EXPECT_GE(took, LEASE_MS) << i << ": left before the lease was out";
    EXPECT_LE(took, LEASE_MS + 5000u) << i;
  }
  EXPECT_EQ(fake.sends(), 1) << "a waiter sent a request of its own";
  EXPECT_EQ(gmt_testing::gmt_offset_waiters(), 0);

  // The next caller takes the normal path: it asks, and the cache holds it.
  fake.advance(10);
  double offset = -9999.0;
  EXPECT_EQ(GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset),
            GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.0);
  EXPECT_EQ(fake.sends(), 2);

  // The "killed" caller comes back: it answers its own caller, but its
  // outcome does not replace the newer one.
  killed.release();
  claimer.join_within(deadline::WAIT, "the caller whose send was let go late");
  EXPECT_EQ(late.result, GMT_FROM_SERVER);
  EXPECT_EQ(late.offset, 4.0);
  const kestrune::GmtOffsetCache c = gmt_testing::gmt_offset_cache();
  EXPECT_EQ(c.cached_state, 1);
  EXPECT_EQ(c.cached_offset, 5.0);
  EXPECT_EQ(c.last_attempt, NOW + 10);
  offset = -9999.0;
  EXPECT_EQ(GetGmtOffset(0, 1, &offset), GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.0);
  EXPECT_EQ(fake.sends(), 2);
  fake.on_send(nullptr);
}

// A waiter waits for the attempt under way when it came, not for whichever
// is under way when it next looks: the attempt it waited for ended, and
// before the waiter ran again another caller claimed the next one. Were the
// waiter to wait on, for that attempt too, each new claim could hold it for
// one more lease. The tick count stands still, so no lease runs out here.
TEST_P(Concurrent, AWaiterWhoseAttemptEndedWaitsForNoNewerOne) {
  fake.stop_ticks(true);
  fake.answer(std::to_string(NOW));
  HeldClaimer first(fake);
  ASSERT_TRUE(first.in_its_send());
  WaitingCaller waiter;
  ASSERT_TRUE(waiter.waiting());

  gmt_testing::end_attempt_unannounced();
  SendGate newer;
  fake.on_send([&](int exchange) {
    if (exchange == 1) newer.hold(exchange);
  });
  deadline::Crew second;
  second.start([] {
    double offset = 0.0;
    GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset);
  });
  ASSERT_TRUE(deadline::poll_until([&] { return newer.held() == 1; }))
      << "the next caller claimed no attempt of its own";
  gmt_testing::wake_waiters();
  EXPECT_TRUE(waiter.returns_within(std::chrono::seconds(3)))
      << "the waiter goes on waiting for the newer attempt";
  newer.release();
  first.release();
  waiter.join();
  second.join_within(deadline::WAIT, "the newer claimer");
  EXPECT_EQ(waiter.answer.result, GMT_FROM_CLOCK);
  EXPECT_EQ(waiter.answer.offset, 2.0);
  EXPECT_EQ(fake.sends(), 2);
  EXPECT_EQ(gmt_testing::gmt_offset_waiters(), 0);
  fake.on_send(nullptr);
}

// Woken before the lease is out, a waiter waits what is left of it, counted
// from the claim: not a whole lease again from the wake, and not a lease
// from its own arrival. Nothing wakes it at the end: its own wait must end
// there. The tick count stands still but for the test's jumps.
TEST_P(Concurrent, AWokenWaiterWaitsOnlyWhatIsLeftOfTheLeaseFromTheClaim) {
  fake.stop_ticks(true);
  const uint32_t lease = gmt_testing::attempt_lease_ms();
  fake.answer(std::to_string(NOW));
  HeldClaimer killed(fake);
  ASSERT_TRUE(killed.in_its_send());
  // The waiter comes half-way through the lease.
  fake.advance_ticks(lease / 2);
  WaitingCaller waiter;
  ASSERT_TRUE(waiter.waiting());
  // Woken 100 ms before the lease is out.
  fake.advance_ticks(killed.claimed_by + lease - 100 - fake.ticks());
  gmt_testing::wake_waiters();
  EXPECT_FALSE(waiter.returns_within(std::chrono::milliseconds(300)))
      << "left before the lease was out";
  fake.advance_ticks(100);
  EXPECT_TRUE(waiter.returns_within(std::chrono::seconds(5)))
      << "still waiting 5 s after the lease ran out, with no wake-up to look";
  killed.release();
  waiter.join();
  EXPECT_EQ(waiter.answer.result, GMT_FROM_CLOCK);
  EXPECT_EQ(waiter.answer.offset, 2.0);
  EXPECT_EQ(fake.sends(), 1);
  EXPECT_EQ(gmt_testing::gmt_offset_cache().cached_state, 0) << "the stale answer was stored";
  fake.on_send(nullptr);
}

// A killed caller comes back after the lease while a newer attempt is under
// way: its outcome is stale. Stored, it would end the newer attempt, its
// answer would stand for the service's, and the newer answer would be
// dropped when it came.
TEST_P(Concurrent, AStaleClaimerReturningDuringANewerAttemptStoresNothing) {
  gmt_testing::set_attempt_lease_ms(200);
  // The stale exchange answers 4 h; the newer one 5 h.
  fake.script({{.chunks = {std::to_string(NOW + HOUR)}}});
  fake.answer(std::to_string(NOW));
  SendGate stale, newer;
  fake.on_send([&](int exchange) {
    if (exchange == 0) stale.hold(exchange);
    if (exchange == 1) newer.hold(exchange);
  });
  deadline::Crew first;
  first.start([&] {
    double offset = 0.0;
    GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset);
  });
  ASSERT_TRUE(deadline::poll_until([&] { return stale.held() == 1; }));
  // A waiter outlasts the lease and declares the claim stale.
  double offset = -9999.0;
  ASSERT_EQ(GetGmtOffset(static_cast<uint32_t>(NOW + 2 * HOUR), 1, &offset),
            GMT_FROM_CLOCK);
  // The next caller claims a new attempt and is held in its send.
  fake.advance(10);
  deadline::Crew second;
  Answer fresh;
  second.start([&] {
    fresh.result = GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &fresh.offset);
  });
  ASSERT_TRUE(deadline::poll_until([&] { return newer.held() == 1; }));
  // Now the stale caller returns.
  stale.release();
  first.join_within(deadline::WAIT, "the stale caller");
  EXPECT_EQ(gmt_testing::gmt_offset_cache().cached_state, 0)
      << "the stale answer was stored";
  // The newer attempt is still the one under way: a caller now waits for it.
  deadline::Crew third;
  Answer waiting;
  third.start([&] {
    waiting.result = GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &waiting.offset);
  });
  EXPECT_TRUE(deadline::poll_until([] { return gmt_testing::gmt_offset_waiters() == 1; }))
      << "no caller waits for the newer attempt: the stale one ended it";
  newer.release();
  second.join_within(deadline::WAIT, "the newer caller");
  third.join_within(deadline::WAIT, "the caller waiting for the newer attempt");
  EXPECT_EQ(fresh.result, GMT_FROM_SERVER);
  EXPECT_EQ(fresh.offset, 5.0);
  EXPECT_EQ(waiting.result, GMT_FROM_SERVER);
  EXPECT_EQ(waiting.offset, 5.0);
  const kestrune::GmtOffsetCache c = gmt_testing::gmt_offset_cache();
  EXPECT_EQ(c.cached_state, 1);
  EXPECT_EQ(c.cached_offset, 5.0);
  EXPECT_EQ(fake.sends(), 2);
  fake.on_send(nullptr);
}

// A killed caller comes back after the lease, before anyone claimed again:
// no attempt is under way, and its outcome is stale all the same.
TEST_P(Concurrent, AStaleClaimerReturningBeforeAnyNewClaimStoresNothing) {
  gmt_testing::set_attempt_lease_ms(200);
  fake.script({{.chunks = {std::to_string(NOW + HOUR)}}});
  fake.answer(std::to_string(NOW));
  SendGate stale;
  fake.on_send([&](int exchange) {
    if (exchange == 0) stale.hold(exchange);
  });
  deadline::Crew first;
  Answer late;
  first.start([&] {
    late.result = GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &late.offset);
  });
  ASSERT_TRUE(deadline::poll_until([&] { return stale.held() == 1; }));
  double offset = -9999.0;
  ASSERT_EQ(GetGmtOffset(static_cast<uint32_t>(NOW + 2 * HOUR), 1, &offset),
            GMT_FROM_CLOCK);
  stale.release();
  first.join_within(deadline::WAIT, "the stale caller");
  // It answers its own caller, and stores nothing.
  EXPECT_EQ(late.result, GMT_FROM_SERVER);
  EXPECT_EQ(late.offset, 4.0);
  EXPECT_EQ(gmt_testing::gmt_offset_cache().cached_state, 0);
  EXPECT_EQ(GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset),
            GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.0);
  EXPECT_EQ(fake.sends(), 2) << "the stale answer was cached";
  fake.on_send(nullptr);
}

// A killed refresh of an expired answer: meanwhile the old answer stands for
// the hour that the refresh began, as for any refresh. After that the stale
// claim counts as a failed attempt, so a waiter gets the clock's answer, not
// an answer two hours old, and the next caller asks the service.
TEST_P(Concurrent, AKilledRefreshCountsAsAFailedAttempt) {
  gmt_testing::set_attempt_lease_ms(300);
  fake.answer(std::to_string(NOW));
  double offset = -9999.0;
  ASSERT_EQ(GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset),
            GMT_FROM_SERVER);
  SendGate killed;
  fake.on_send([&](int exchange) {
    if (exchange == 1) killed.hold(exchange);
  });
  fake.set_now(NOW + HOUR);
  deadline::Crew claimer;
  claimer.start([&] {
    double late = 0.0;
    GetGmtOffset(static_cast<uint32_t>(NOW + HOUR + 5 * HOUR), 1, &late);
  });
  ASSERT_TRUE(deadline::poll_until([&] { return killed.held() == 1; }))
      << "the refresh never reached the service";
  EXPECT_EQ(GetGmtOffset(0, 1, &offset), GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.0);

  fake.set_now(NOW + 2 * HOUR);
  deadline::Crew waiter;
  int32_t result = 0;
  waiter.start([&] {
    result = GetGmtOffset(static_cast<uint32_t>(NOW + 2 * HOUR + 2 * HOUR), 1, &offset);
  });
  waiter.join_within(deadline::WAIT, "a caller waiting for a killed refresh",
                     waiting_callers);
  EXPECT_EQ(result, GMT_FROM_CLOCK);
  EXPECT_EQ(offset, 2.0);
  EXPECT_EQ(gmt_testing::gmt_offset_cache().cached_state, 0);
  EXPECT_EQ(fake.sends(), 2);

  fake.answer(std::to_string(NOW + 2 * HOUR));
  EXPECT_EQ(GetGmtOffset(static_cast<uint32_t>(NOW + 2 * HOUR + 5 * HOUR), 1, &offset),
            GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.0);
  EXPECT_EQ(fake.sends(), 3);
  killed.release();
  claimer.join_within(deadline::WAIT, "the caller whose send was let go late");
  fake.on_send(nullptr);
}

// While an expired answer is being refreshed, callers keep getting it from
// the cache; the refresh then stores the new one. Here nothing but the
// library's own lock orders the two: the fake clock takes no lock, so a
// store made outside the cache lock is a data race that ThreadSanitizer
// reports, and on i686 a torn 64-bit or double field would show as an offset
// that is neither the old nor the new one.
TEST_P(Concurrent, HitsDuringARefreshSeeTheOldOrTheNewAnswerWhole) {
  constexpr int READERS = 4;
  fake.answer(std::to_string(NOW));
  double offset = 0.0;
  ASSERT_EQ(GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset),
            GMT_FROM_SERVER);
  ASSERT_EQ(offset, 5.0);
  fake.set_now(NOW + HOUR);  // expired: the next caller refreshes it
  fake.answer(std::to_string(NOW + HOUR));
  fake.lockless_clock(true);

  SendGate gate;
  fake.on_send([&](int exchange) { gate.hold(exchange); });
  deadline::Crew refresher;
  refresher.start([&] {
    double fresh = 0.0;
    GetGmtOffset(static_cast<uint32_t>(NOW + HOUR + 3 * HOUR), 1, &fresh);
  });
  ASSERT_TRUE(deadline::poll_until([&] { return gate.held() == 1; }))
      << "the refresh never reached the service";

  std::atomic<int> hits{0}, bad{0}, saw_new{0};
  deadline::Crew readers;
  for (int r = 0; r < READERS; ++r) {
    readers.start([&] {
      bool fresh = false;
      const deadline::Clock::time_point end = deadline::Clock::now() + deadline::WAIT;
      while (!fresh && deadline::Clock::now() < end) {
        double o = -9999.0;
        const int32_t result = GetGmtOffset(0, 1, &o);
        if (result != GMT_FROM_SERVER || (o != 5.0 && o != 3.0)) ++bad;
        fresh = o == 3.0;
        ++hits;
      }
      if (fresh) ++saw_new;
    });
  }
  // Let the store happen while the readers are busy in the cache.
  EXPECT_TRUE(deadline::poll_until([&] { return hits.load() >= 1000; }));
  gate.release();
  readers.join_within(deadline::WAIT + std::chrono::seconds(5), "readers during a refresh");
  refresher.join_within(deadline::WAIT, "the refreshing caller");
  fake.lockless_clock(false);
  EXPECT_EQ(bad.load(), 0) << "of " << hits.load() << " cache hits";
  EXPECT_EQ(saw_new.load(), READERS) << "the new answer never reached every reader";
  EXPECT_EQ(fake.sends(), 2);
  fake.on_send(nullptr);
}

// Many threads over hours of fake time, hits and expiries interleaved, with
// calls that skip the service mixed in. Every answer is consistent, and the
// service is asked at most once per hour of clock time.
TEST_P(Concurrent, ManyCallersOverManyHours) {
  constexpr int THREADS = 6, CALLS = 3000, STEP = 60, STEPS = 600;
  fake.answer(std::to_string(NOW));  // the service's clock stands still
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  deadline::Crew clock;
  clock.start([&] {
    for (int i = 0; i < STEPS && !done; ++i) {
      fake.advance(STEP);
      std::this_thread::yield();
    }
  });
  deadline::Crew callers;
  for (int t = 0; t < THREADS; ++t) {
    callers.start([&, t] {
      for (int i = 0; i < CALLS; ++i) {
        double offset = -9999.0;
        const int32_t use_server = (i + t) % 5 == 0 ? 0 : 1;
        const int32_t r = GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR),
                                       use_server, &offset);
        // From the service: 5 h plus the seconds the clock moved on during
        // the exchange that brought the answer. From the clock: 5 h less the
        // time the clock has moved on. Never anything torn or in between.
        const double drift = STEP * STEPS / 3600.0 + 0.25;
        const bool in_steps = offset * 4 == static_cast<double>(static_cast<int>(offset * 4));
        const bool ok =
            in_steps &&
            (r == GMT_FROM_SERVER ? use_server != 0 && offset >= 5.0 && offset <= 5.0 + drift
                                  : r == GMT_FROM_CLOCK && use_server == 0 &&
                                        offset <= 5.0 && offset >= 5.0 - drift);
        if (!ok) ++bad;
      }
    });
  }
  // Each call takes microseconds; half a minute is a hang even under a sanitizer.
  callers.join_within(std::chrono::seconds(30), "callers over many hours",
                      waiting_callers);
  done = true;
  clock.join_within(deadline::WAIT, "the clock thread");
  EXPECT_EQ(bad.load(), 0);
  const int64_t hours_passed = (fake.now() - NOW) / HOUR;
  EXPECT_GE(fake.sends(), 1);
  EXPECT_LE(fake.sends(), hours_passed + 1);
}

// The lease the library loads with, by what it does: a waiter for a killed
// caller's attempt is still waiting a tick short of a minute after the
// claim, and leaves at the minute. No reset first, so that the lease is the
// one set at load (CTest runs each test in a process of its own); the tick
// count stands still but for the test's jumps, so the minute takes no time.
TEST(Lease, AtLoadAWaiterLeavesAfterOneMinuteAndNotBefore) {
  FakePlatform fake;
  fake.stop_ticks(true);
  fake.answer(std::to_string(NOW));
  HeldClaimer killed(fake);
  ASSERT_TRUE(killed.in_its_send());
  WaitingCaller waiter;
  ASSERT_TRUE(waiter.waiting());
  // One tick short of a minute after the claim; the waiter is woken to look.
  fake.advance_ticks(killed.claimed_by + 59'999 - fake.ticks());
  gmt_testing::wake_waiters();
  EXPECT_FALSE(waiter.returns_within(std::chrono::milliseconds(200)))
      << "gave up on the attempt before a minute";
  fake.advance_ticks(killed.claimed_by + 60'000 - fake.ticks());
  gmt_testing::wake_waiters();
  EXPECT_TRUE(waiter.returns_within(deadline::WAIT)) << "still waiting a minute after the claim";
  waiter.join();
  EXPECT_EQ(waiter.answer.result, GMT_FROM_CLOCK);
  EXPECT_EQ(waiter.answer.offset, 2.0);
  killed.release();
  fake.on_send(nullptr);
  gmt_testing::reset_gmt_offset_cache();
}

std::string ticks_name(const testing::TestParamInfo<Setup>& info) {
  return info.param.ticks < TWO_TO_32 ? "JustBelow2To32" : "Past2To32";
}

INSTANTIATE_TEST_SUITE_P(Ticks, Concurrent,
                         testing::Values(Setup{TWO_TO_32 - 100, 1}, Setup{TWO_TO_32 + 5, 1}),
                         ticks_name);

// ---- Three sources ---------------------------------------------------------
//
// An attempt asks the sources one after another until two agree. Here they
// answer with a body, so that the fake clock's 2023 serves (a Date before
// the build year is refused): the attempt's claim, lease and cache are the
// same whatever kind of source answers, and the Date sources' agreement is
// date_source_test's.
class ThreeSources : public Concurrent {};

// Callers that miss together share one attempt, the whole of it: they wait
// through the sources after the first too.
TEST_P(ThreeSources, CallersMissingTogetherShareOneAttempt) {
  fake.answer(std::to_string(NOW));
  for (const Answer& a : call_together(std::vector<int64_t>(CALLERS, NOW + 5 * HOUR))) {
    EXPECT_EQ(a.result, GMT_FROM_SERVER);
    EXPECT_EQ(a.offset, 5.0);
  }
  EXPECT_EQ(fake.sends(), 2) << "two sources agreed: the third is not asked";
  EXPECT_EQ(gmt_testing::gmt_offset_cache().cached_state, 1);
  // No two agree: every caller answers from its own clock reading, and
  // nothing is cached.
  gmt_testing::reset_gmt_offset_cache();
  fake.reset();
  fake.script({{.chunks = {std::to_string(NOW - HOUR)}}, {.chunks = {std::to_string(NOW)}},
               {.chunks = {std::to_string(NOW + HOUR)}}});
  std::vector<int64_t> walls;
  for (int i = 0; i < CALLERS; ++i) walls.push_back(NOW + i * HOUR);
  const std::vector<Answer> answers = call_together(walls);
  for (int i = 0; i < CALLERS; ++i) {
    EXPECT_EQ(answers[i].result, GMT_FROM_CLOCK) << i;
    EXPECT_EQ(answers[i].offset, static_cast<double>(i)) << i;
  }
  EXPECT_EQ(fake.sends(), 3);
  EXPECT_EQ(gmt_testing::gmt_offset_cache().cached_state, 0);
}

// A live attempt of three sources outlasts one lease, each of its exchanges
// within one: a waiter takes its outcome rather than declaring it stale.
// The tick count stands still but for a jump of two thirds of a lease in
// each send, after which the waiter is woken to look.
TEST_P(ThreeSources, ALiveAttemptLongerThanOneLeaseIsNotStale) {
  fake.stop_ticks(true);
  const uint32_t lease = gmt_testing::attempt_lease_ms();
  // A false ticker first: all three are asked.
  fake.script({{.chunks = {std::to_string(NOW + HOUR)}}});
  fake.answer(std::to_string(NOW));
  std::atomic<bool> waiter_came{false};
  fake.on_send([&](int exchange) {
    if (exchange == 0)
      waiter_came =
          deadline::poll_until([] { return gmt_testing::gmt_offset_waiters() == 1; });
    fake.advance_ticks(lease / 3 * 2);
    gmt_testing::wake_waiters();
    // Time for the waiter to look, and to leave if it took the attempt for stale.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  Answer claimed;
  deadline::Crew claimer;
  claimer.start([&] {
    claimed.result = GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &claimed.offset);
  });
  ASSERT_TRUE(deadline::poll_until([&] { return fake.sends() >= 1; }));
  WaitingCaller waiter;
  waiter.join();
  claimer.join_within(deadline::WAIT, "the claimer of three sources");
  EXPECT_TRUE(waiter_came.load());
  EXPECT_EQ(fake.sends(), 3);
  EXPECT_EQ(claimed.result, GMT_FROM_SERVER);
  EXPECT_EQ(claimed.offset, 5.0);
  EXPECT_EQ(waiter.answer.result, GMT_FROM_SERVER) << "declared stale while it was alive";
  EXPECT_EQ(waiter.answer.offset, 5.0) << "the attempt's own answer";
  fake.on_send(nullptr);
}

// A caller killed in its second source's exchange holds the others up for
// one lease from that exchange's start, which it renewed the lease at: not
// from the claim, and no longer.
TEST_P(ThreeSources, AClaimerKilledInItsSecondSourceHoldsOthersOneLeaseFromIt) {
  fake.stop_ticks(true);
  const uint32_t lease = gmt_testing::attempt_lease_ms();
  fake.answer(std::to_string(NOW));
  SendGate killed;
  std::atomic<uint64_t> second_began{0};
  fake.on_send([&](int exchange) {
    if (exchange == 0) fake.advance_ticks(lease / 2);
    if (exchange != 1) return;
    second_began = fake.ticks();
    killed.hold(exchange);
  });
  deadline::Crew claimer;
  claimer.start([] {
    double offset = 0.0;
    GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset);
  });
  ASSERT_TRUE(deadline::poll_until([&] { return killed.held() == 1; }));
  WaitingCaller waiter;
  ASSERT_TRUE(waiter.waiting());
  // Past the claim's lease, a tick short of the renewed one.
  fake.advance_ticks(second_began + lease - 1 - fake.ticks());
  gmt_testing::wake_waiters();
  EXPECT_FALSE(waiter.returns_within(std::chrono::milliseconds(200)))
      << "left one lease after the claim, while the second source's exchange was alive";
  fake.advance_ticks(1);
  gmt_testing::wake_waiters();
  EXPECT_TRUE(waiter.returns_within(deadline::WAIT)) << "still waiting one lease after it";
  waiter.join();
  EXPECT_EQ(waiter.answer.result, GMT_FROM_CLOCK);
  EXPECT_EQ(waiter.answer.offset, 2.0);
  killed.release();
  claimer.join_within(deadline::WAIT, "the killed caller let go");
  EXPECT_EQ(gmt_testing::gmt_offset_cache().cached_state, 0) << "the stale answer was stored";
  fake.on_send(nullptr);
}

// A claimer whose attempt was declared stale goes on to its next source,
// renewing the lease as it goes: only its own claim's, never the newer
// claim under way, whose waiters would otherwise be held up to a lease
// longer by a caller they do not wait for.
TEST_P(ThreeSources, AStaleClaimerRenewsNoNewerClaim) {
  fake.stop_ticks(true);
  const uint32_t lease = gmt_testing::attempt_lease_ms();
  fake.answer(std::to_string(NOW));
  SendGate stale, newer;
  fake.on_send([&](int exchange) {
    if (exchange == 0) stale.hold(exchange);
    if (exchange == 1) newer.hold(exchange);
  });
  const auto call = [] {
    double offset = 0.0;
    GetGmtOffset(static_cast<uint32_t>(NOW + 5 * HOUR), 1, &offset);
  };
  deadline::Crew first;
  first.start(call);
  ASSERT_TRUE(deadline::poll_until([&] { return stale.held() == 1; }));
  {
    WaitingCaller declares_it_stale;
    ASSERT_TRUE(declares_it_stale.waiting());
    fake.advance_ticks(lease);
    gmt_testing::wake_waiters();
    declares_it_stale.join();
    EXPECT_EQ(declares_it_stale.answer.result, GMT_FROM_CLOCK);
  }
  deadline::Crew second;
  second.start(call);
  ASSERT_TRUE(deadline::poll_until([&] { return newer.held() == 1; }));
  const uint64_t newer_claimed = fake.ticks();
  // Half a lease on, the stale claimer's first source answers and it asks
  // the next, renewing as it goes.
  fake.advance_ticks(lease / 2);
  stale.release();
  first.join_within(deadline::WAIT, "the stale claimer");
  WaitingCaller waiter;
  ASSERT_TRUE(waiter.waiting());
  fake.advance_ticks(newer_claimed + lease - fake.ticks());
  gmt_testing::wake_waiters();
  EXPECT_TRUE(waiter.returns_within(std::chrono::seconds(2)))
      << "held past the newer claim's lease: the stale claimer renewed it";
  newer.release();
  waiter.join();
  EXPECT_EQ(waiter.answer.result, GMT_FROM_CLOCK);
  second.join_within(deadline::WAIT, "the newer claimer let go");
  fake.on_send(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ticks, ThreeSources,
                         testing::Values(Setup{TWO_TO_32 - 100, 3}, Setup{TWO_TO_32 + 5, 3}),
                         ticks_name);

}  // namespace
