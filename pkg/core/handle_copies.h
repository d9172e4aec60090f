#pragma once

// Copies of one counted handle (a shared_ptr or a weak_ptr) handed out one at a time by one
// thread, made a block at a time: for a handle put into every item of a stream whose items other
// threads let go of. Raising the one count at every copy would take its cache line back from
// those threads each time; made in a block, the copier takes it once a block. The spare copies
// count as holders until they are handed out or the copier goes.

#include <cstddef>
#include <utility>
#include <vector>

namespace vt::core {

template <class Handle, size_t kBlock = 64>
class HandleCopies {
 public:
  explicit HandleCopies(Handle h) : h_(std::move(h)) {}

  const Handle& handle() const { return h_; }

  // A copy of the handle, as a plain copy would give it.
  Handle Take() {
    if (spare_.empty()) spare_.assign(kBlock, h_);
    Handle out = std::move(spare_.back());
    spare_.pop_back();
    return out;
  }

 private:
  Handle h_;
  std::vector<Handle> spare_;
};

}  // namespace vt::core
