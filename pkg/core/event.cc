#include "pkg/core/event.h"

#include <algorithm>

namespace vt::core {

Event::Event() : impl_(std::make_shared<Impl>()) {}

void Event::Set() const {
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->set.load(std::memory_order_relaxed)) return;
    impl_->set.store(true, std::memory_order_release);
    run.swap(impl_->callbacks);
    // Notified under the lock: a blocking waiter may return, and free the event, as soon as it
    // sees it set, so nothing of the event is touched once the lock is released.
    impl_->cv.notify_all();
  }
  for (auto& [id, fn] : run) {
    if (fn) fn();
  }
}

Registration Event::OnSet(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->set.load(std::memory_order_relaxed)) {
      id = impl_->next_id++;
      auto& cbs = impl_->callbacks;
      if (cbs.size() == cbs.capacity()) {
        std::erase_if(cbs, [](const auto& p) { return !p.second; });
      }
      cbs.emplace_back(id, std::move(fn));
      std::weak_ptr<Impl> weak = impl_;
      return Registration([weak, id] {
        if (auto impl = weak.lock()) {
          std::function<void()> drop;  // destroyed outside the lock
          std::lock_guard lock(impl->mu);
          auto& cbs = impl->callbacks;
          // Appended in id order and never reordered, so the list stays sorted: an event that
          // many short waits register on (a client's context) finds each one without a scan.
          // The entry is emptied in place (empty ones at the end are dropped, the others when
          // the list would grow), so ending a wait moves no other entry.
          auto it = std::lower_bound(cbs.begin(), cbs.end(), id,
                                     [](const auto& p, uint64_t want) { return p.first < want; });
          if (it != cbs.end() && it->first == id && it->second) {
            drop = std::move(it->second);
            it->second = nullptr;
            while (!cbs.empty() && !cbs.back().second) cbs.pop_back();
          }
        }
      });
    }
  }
  fn();
  return Registration();
}

void Event::WaitBlocking() const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->set.load(std::memory_order_relaxed); });
}

bool Event::WaitBlockingFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, d, [&] { return impl_->set.load(std::memory_order_relaxed); });
}

}  // namespace vt::core
