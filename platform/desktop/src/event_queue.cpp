// Events from any thread, taken in order on the main thread, and the places of answers among them.
#include "castwell/desktop/shell_core.hpp"

namespace castwell::desktop {

struct EventQueue::AnswerPlace {
  Responder responder;  // the call's own; the page gets the answer through it
  std::optional<Reply> reply;
};

void EventQueue::push(QueuedEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{std::move(event), nullptr});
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
  while (!entries_.empty() && !entries_.front().answer) {
    QueuedEvent& next = entries_.front().event;
    const std::size_t size = next.name.size() + next.payload_json.size();
    if (!batch.empty() && bytes + size > max_bytes) break;
    bytes += size;
    batch.push_back(std::move(next));
    entries_.pop_front();
  }
  settle_wake_locked();
  return batch;
}

std::shared_ptr<EventQueue::AnswerPlace> EventQueue::reserve_answer(Responder responder) {
  auto place = std::make_shared<AnswerPlace>();
  place->responder = std::move(responder);
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{QueuedEvent{}, place});
  ++answer_places_;
  // Nothing to take yet: the answer's arrival wakes the main loop.
  return place;
}

void EventQueue::put_answer(const std::shared_ptr<AnswerPlace>& place, Reply reply) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (place->reply) return;
    place->reply = std::move(reply);
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = true;
    }
  }
  if (wake && wake_) wake_();
}

std::optional<std::pair<Responder, Reply>> EventQueue::take_answer() {
  std::lock_guard lock(mutex_);
  if (entries_.empty() || !entries_.front().answer || !entries_.front().answer->reply) return std::nullopt;
  auto place = std::move(entries_.front().answer);
  entries_.pop_front();
  --answer_places_;
  settle_wake_locked();
  return std::make_pair(std::move(place->responder), std::move(*place->reply));
}

bool EventQueue::holds_answers() {
  std::lock_guard lock(mutex_);
  return answer_places_ != 0;
}

void EventQueue::settle_wake_locked() {
  // What stays behind is taken by the next drain, which the taker arranges; until then emitting wakes nobody. An
  // answer place still without its answer holds everything after it: its answer's arrival wakes the main loop.
  const bool takeable =
      !entries_.empty() && (!entries_.front().answer || entries_.front().answer->reply.has_value());
  if (!takeable) wake_pending_ = false;
}

}  // namespace castwell::desktop
