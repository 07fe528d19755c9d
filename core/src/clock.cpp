/*
 * Reads the system clock as whole seconds or nanoseconds since the epoch; a clock set before the
 * epoch yields zero.
 */
#include "castwell/core/clock.hpp"

#include <chrono>

namespace castwell::core {

uint64_t now_epoch_seconds() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count, from a clock before the epoch, becomes 0 rather than wrapping.
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

Nanos unique_nanos() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos > 0 ? static_cast<Nanos>(nanos) : 0;
}

}  // namespace castwell::core
