#pragma once

// Working storage kept by each thread between calls of the JSON reader and writer, so that a call
// mostly allocates only what its result holds.

#include <cstddef>
#include <memory>

namespace morva::value {

// This thread's T while no other call on it holds it (a call made from inside another), else a
// T of its own. T has a bool `in_use` and a Clear() that empties it when it is given back.
template <class T>
class ScratchLease {
 public:
  ScratchLease() {
    static thread_local T tls;
    if (!tls.in_use) {
      t_ = &tls;
    } else {
      own_ = std::make_unique<T>();
      t_ = own_.get();
    }
    t_->in_use = true;
  }
  ~ScratchLease() {
    t_->Clear();
    t_->in_use = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  T& operator*() { return *t_; }
  const T& operator*() const { return *t_; }

 private:
  T* t_ = nullptr;
  std::unique_ptr<T> own_;
};

// Empties c, giving its memory back when a large call made it hold more than `keep` elements.
template <class C>
void ClearKeeping(C& c, size_t keep) {
  c.clear();
  if (c.capacity() > keep) C().swap(c);
}

}  // namespace morva::value
