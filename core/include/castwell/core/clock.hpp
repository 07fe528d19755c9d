#pragma once
#include <cstdint>

namespace castwell::core {

// Whole seconds since 1970-01-01 00:00:00 UTC by the system clock, the fraction dropped; 0 when the clock reads an
// earlier time. Never fails.
uint64_t now_epoch_seconds() noexcept;

// Nanoseconds since 1970-01-01 00:00:00 UTC: the stamp that keeps one install's temporary, backup and journal names
// apart.
__extension__ typedef unsigned __int128 Nanos;

// The system clock in nanoseconds since the epoch; 0 when the clock reads an earlier time.
Nanos unique_nanos() noexcept;

}  // namespace castwell::core
