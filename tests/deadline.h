// Deadlines for tests with threads. A deadlock or a lost wake-up fails the
// test within seconds, saying which wait ran out and how many threads were
// stuck, instead of showing as the test runner's time-out minutes later.
//
//   deadline::Crew crew;
//   crew.start([&] { ... });
//   EXPECT_TRUE(deadline::poll_until([&] { return gate.held() == 1; }))
//       << "the request never reached the service";
//   crew.join_within(deadline::WAIT, "callers after the request ended");
//
// Threads that must call together meet at a deadline::StartLine first.
//
// Single-threaded suites get a deadline per test instead: a read loop that
// never ends, or a wait that nothing wakes, ends the program with the test's
// name after EACH_TEST seconds.
//
//   DEADLINE_FOR_EACH_TEST();   // at namespace scope, once per program
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace deadline {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine under ThreadSanitizer, where each of these
// waits takes milliseconds; short enough to tell a hang at once.
inline constexpr std::chrono::seconds WAIT{10};

// Polls until done() holds; false if it still does not once `limit` is up.
template <typename Done>
bool poll_until(Done done, Clock::duration limit = WAIT) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return done();
    std::this_thread::yield();
  }
  return true;
}

// Threads that must all finish in time. A thread stuck in a wait can be
// neither joined nor stopped, so when the time is up join_within() reports
// the failure and ends the test program there.
class Crew {
 public:
  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  // Threads still running when a test leaves early (a failed ASSERT).
  ~Crew() {
    if (!threads_.empty()) join_within(WAIT, "threads left running by the test");
  }

  template <typename Body>
  void start(Body body) {
    threads_.emplace_back([this, body = std::move(body)]() mutable {
      body();
      {
        std::lock_guard<std::mutex> lock(m_);
        ++finished_;
      }
      cv_.notify_all();
    });
  }

  // Joins every thread, or, if they have not all finished within `limit`,
  // fails the test with `what`, the count still running and `state()` (read
  // with a deadline too: its lock may be the one held), and exits.
  void join_within(Clock::duration limit, const std::string& what,
                   const std::function<std::string()>& state = {}) {
    std::size_t finished = 0;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_for(lock, limit, [&] { return finished_ == threads_.size(); });
      finished = finished_;
    }
    if (finished < threads_.size()) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
      ADD_FAILURE() << what << ": " << threads_.size() - finished << " of "
                    << threads_.size() << " threads still running after "
                    << seconds.count() << " s (deadlock or lost wake-up)";
      if (state) ADD_FAILURE() << "state then: " << read_within(state);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    finished_ = 0;
  }

 private:
  static std::string read_within(const std::function<std::string()>& state) {
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::string text;
    };
    auto slot = std::make_shared<Slot>();
    std::thread([slot, state] {
      std::string text = state();
      std::lock_guard<std::mutex> lock(slot->m);
      slot->text = std::move(text);
      slot->done = true;
      slot->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(slot->m);
    if (!slot->cv.wait_for(lock, std::chrono::seconds(1), [&] { return slot->done; }))
      return "unreadable: its lock is held for good";
    return slot->text;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::size_t finished_ = 0;
  std::vector<std::thread> threads_;
};

// Threads that start together: each arrives, and none goes on until all have.
// Not std::latch: libstdc++ 12's latch, as the mingw compilers build it, reads
// its count outside its lock before it sleeps, so a thread that reads just
// before the last one arrives sleeps for good (a test program of eight threads
// meeting at a std::latch lost one in about 1,500 meetings under Wine, in both
// bitnesses). The same goes for std::barrier, std::counting_semaphore and
// std::atomic<T>::wait there; tools/lint.sh refuses them.
class StartLine {
 public:
  explicit StartLine(int threads) : left_(threads) {}
  StartLine(const StartLine&) = delete;
  StartLine& operator=(const StartLine&) = delete;

  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(m_);
    if (--left_ <= 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return left_ <= 0; });
  }
  // Threads yet to arrive: a test that fails while some never started says so.
  int left() {
    std::lock_guard<std::mutex> lock(m_);
    return left_ > 0 ? left_ : 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
};

// Watches every test of the program from a thread of its own. The state
// lives for the whole run and is never freed: the thread may still be
// waiting on it while the program exits. Nothing here allocates once the
// tests run, so a test that makes allocations fail meets none of its own.
class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(Clock::duration limit) : state_(new State{}) {
    state_->limit = limit;
    std::thread([state = state_] { watch(*state); }).detach();
  }
  void OnTestStart(const testing::TestInfo& test) override {
    std::lock_guard<std::mutex> lock(state_->m);
    std::snprintf(state_->name, sizeof state_->name, "%s.%s", test.test_suite_name(),
                  test.name());
    ++state_->test;
    state_->started = Clock::now();
    state_->running = true;
    state_->cv.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->running = false;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    Clock::duration limit{};
    char name[512] = {};
    unsigned long long test = 0;  // which test is running, counted from 1
    Clock::time_point started;
    bool running = false;
  };

  static void watch(State& s) {
    std::unique_lock<std::mutex> lock(s.m);
    for (;;) {
      if (!s.running) {
        s.cv.wait(lock);
        continue;
      }
      const Clock::time_point end = s.started + s.limit;
      const unsigned long long test = s.test;
      if (s.cv.wait_until(lock, end, [&] { return !s.running || s.test != test; }))
        continue;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(s.limit);
      std::fprintf(stderr,
                   "\n%s: still running after %lld s (a loop that never ends, or a "
                   "wait that nothing wakes)\n",
                   s.name, static_cast<long long>(seconds.count()));
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  State* state_;
};

// Each test of these suites takes milliseconds, even under a sanitizer or
// Wine; this is a hang.
inline constexpr std::chrono::seconds EACH_TEST{20};

inline bool install_watchdog(Clock::duration limit = EACH_TEST) {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit));
  return true;
}

}  // namespace deadline

#define DEADLINE_FOR_EACH_TEST() \
  [[maybe_unused]] static const bool deadline_for_each_test = ::deadline::install_watchdog()
