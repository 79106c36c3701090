// Test access to the process-wide GMT offset cache. Not exported from the
// DLL; tests link the core directly.
#pragma once

#include <cstdint>

#include "gmt/gmt_offset.h"

namespace kestrune::gmt_testing {

// Back to the state at load: empty cache, no attempt under way, the shipped
// lease. Call only while no GetGmtOffset call is running, or while the only
// ones left are blocked for good in a send (standing for killed threads):
// their late outcome is then stale and stored nowhere.
void reset_gmt_offset_cache() noexcept;

// A consistent copy of the cache, taken under its lock.
GmtOffsetCache gmt_offset_cache() noexcept;

// How many callers are waiting for a service attempt that another caller
// made.
int32_t gmt_offset_waiters() noexcept;

// Shortens (or lengthens) the lease on a service attempt, so that a test of
// a stale claim need not take a minute. reset_gmt_offset_cache() restores
// ATTEMPT_LEASE_MS.
void set_attempt_lease_ms(uint32_t ms) noexcept;
uint32_t attempt_lease_ms() noexcept;

// Wakes every waiting caller although no attempt ended: a spurious wake-up,
// which the condition variables allow at any time.
void wake_waiters() noexcept;

// Ends the attempt under way as a failed one, as its claimer's outcome
// would, but wakes no waiter: the moment after an attempt ended and before
// a woken waiter runs again, in which another caller may claim the next
// attempt. The claimer, when it returns, stores nothing.
void end_attempt_unannounced() noexcept;

}  // namespace kestrune::gmt_testing
