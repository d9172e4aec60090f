#pragma once

// An owned BSON document. A class of its own rather than a unique_ptr, since bson_t carries an
// alignment attribute that template arguments drop (and the compiler warns about).

#include <bson/bson.h>

#include <utility>

namespace morva::impl::mongodb {

class Bson {
 public:
  Bson() = default;
  explicit Bson(bson_t* b) : b_(b) {}
  Bson(Bson&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bson& operator=(Bson&& o) noexcept {
    reset(std::exchange(o.b_, nullptr));
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() { reset(); }

  bson_t* get() const { return b_; }
  bson_t& operator*() const { return *b_; }
  explicit operator bool() const { return b_ != nullptr; }
  void reset(bson_t* b = nullptr) {
    if (b_) bson_destroy(b_);
    b_ = b;
  }

 private:
  bson_t* b_ = nullptr;
};

inline Bson NewBson() { return Bson(bson_new()); }

}  // namespace morva::impl::mongodb
