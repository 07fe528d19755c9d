#pragma once
#include <cstdint>

namespace castwell::core {

// Whole seconds since 1970-01-01 00:00:00 UTC by the system clock, the fraction dropped; 0 when the clock reads an
// earlier time. Never fails.
uint64_t now_epoch_seconds() noexcept;

}  // namespace castwell::core
