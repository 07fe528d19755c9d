// Events from any thread, taken in order on the main thread.
#include "castwell/desktop/shell_core.hpp"

namespace castwell::desktop {

void EventQueue::push(QueuedEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = true;
    }
  }
  // Outside the lock: the wake-up may take the main loop's own lock.
  if (wake && wake_) wake_();
}

std::vector<QueuedEvent> EventQueue::take_batch(std::size_t max_bytes) {
  std::vector<QueuedEvent> batch;
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  while (!events_.empty()) {
    QueuedEvent& next = events_.front();
    const std::size_t size = next.name.size() + next.payload_json.size();
    if (!batch.empty() && bytes + size > max_bytes) break;
    bytes += size;
    batch.push_back(std::move(next));
    events_.pop_front();
  }
  // What stays behind is taken by the next drain, which the taker arranges; until then emitting wakes nobody.
  if (events_.empty()) wake_pending_ = false;
  return batch;
}

}  // namespace castwell::desktop
