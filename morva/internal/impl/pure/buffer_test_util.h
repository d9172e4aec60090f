#pragma once

// What the buffer tests share: the acknowledgements a buffer gave its writes, in the order it
// gave them, and the contents of what it handed out.

#include <mutex>
#include <string>
#include <vector>

#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/component/test_util.h"

namespace morva::impl::pure::testing {

// Each write's acknowledgement, recorded by name as "name:ok" or "name:<error>".
class Acks {
 public:
  component::buffer::AckFunc For(const std::string& name) {
    return [this, name](vt::core::Context, vt::core::Error e) -> vt::core::Task<vt::core::Error> {
      {
        std::lock_guard lock(mu_);
        got_.push_back(name + (e ? ":" + e.message() : ":ok"));
      }
      return Ok();
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  static vt::core::Task<vt::core::Error> Ok() { co_return vt::core::Error(); }
  std::mutex mu_;
  std::vector<std::string> got_;
};

// The batch's contents joined with commas.
inline std::string Contents(const message::Batch& b) {
  std::string out;
  for (size_t i = 0; i < b.Len(); ++i) out += (i ? "," : "") + component::testing::Text(b.At(i));
  return out;
}

}  // namespace morva::impl::pure::testing
