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

std::deque<QueuedEvent> EventQueue::take_all() {
  std::lock_guard lock(mutex_);
  wake_pending_ = false;
  return std::exchange(events_, {});
}

}  // namespace castwell::desktop
