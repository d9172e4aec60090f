#pragma once

// libnats keeps the closure pointer given with a callback and may call it after the connection
// it belongs to has been closed and destroyed (a call it had queued on its callback thread), and
// no call tells when it is done with a closure. So the closure handed to it is a number looked up
// here: a late call finds nothing once the object it was for has gone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace morva::impl::nats {

template <class T>
class Closures {
 public:
  static Closures& Get() {
    // Never destroyed: libnats' threads may call in while the process exits.
    static Closures* c = new Closures();
    return *c;
  }
  // The closure to hand to libnats for t; t's owner removes it when t ends.
  void* Add(const std::shared_ptr<T>& t) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    live_[id] = t;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  }
  void Remove(void* closure) {
    std::lock_guard lock(mu_);
    live_.erase(reinterpret_cast<uintptr_t>(closure));
  }
  // What the closure was added for, held for the call; null once it has gone.
  std::shared_ptr<T> Find(void* closure) {
    std::lock_guard lock(mu_);
    auto it = live_.find(reinterpret_cast<uintptr_t>(closure));
    return it == live_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<T>> live_;
};

}  // namespace morva::impl::nats
