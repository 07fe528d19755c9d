#include "castwell/core/clock.hpp"

#include <chrono>

namespace castwell::core {

uint64_t now_epoch_seconds() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace castwell::core
