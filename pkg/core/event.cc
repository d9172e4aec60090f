#include "pkg/core/event.h"

#include <algorithm>

namespace vt::core {

Event::Event() : impl_(std::make_shared<Impl>()) {}

void Event::Set() const {
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->set) return;
    impl_->set = true;
    run.swap(impl_->callbacks);
  }
  impl_->cv.notify_all();
  for (auto& [id, fn] : run) fn();
}

bool Event::IsSet() const {
  std::lock_guard lock(impl_->mu);
  return impl_->set;
}

Registration Event::OnSet(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->set) {
      id = impl_->next_id++;
      impl_->callbacks.emplace_back(id, std::move(fn));
      std::weak_ptr<Impl> weak = impl_;
      return Registration([weak, id] {
        if (auto impl = weak.lock()) {
          std::function<void()> drop;  // destroyed outside the lock
          std::lock_guard lock(impl->mu);
          auto& cbs = impl->callbacks;
          auto it = std::find_if(cbs.begin(), cbs.end(), [id](auto& p) { return p.first == id; });
          if (it != cbs.end()) {
            drop = std::move(it->second);
            cbs.erase(it);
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
  impl_->cv.wait(lock, [&] { return impl_->set; });
}

bool Event::WaitBlockingFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, d, [&] { return impl_->set; });
}

}  // namespace vt::core
