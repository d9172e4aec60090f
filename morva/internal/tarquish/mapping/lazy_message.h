#pragma once

// The message a mapping or an interpolation reads as `this`: parsed on first use, at most once
// per run, and absent when it is empty or not a document.

#include <cstdint>
#include <optional>

#include "morva/internal/message/batch.h"
#include "morva/internal/message/part.h"
#include "morva/internal/tarquish/query/function.h"

namespace morva::tarquish::mapping {

class LazyMessage final : public query::ValueProvider {
 public:
  LazyMessage(message::Batch* msg, int64_t index) : msg_(msg), index_(index) {}

  const value::Value* Get() const override;
  // Why Get gave nothing: "message is empty" or "parse as json: <error>"; none before Get.
  const vt::core::Error& err() const { return err_; }

 private:
  message::Batch* msg_;
  int64_t index_;
  mutable bool tried_ = false;
  // Keeps the content value_ points into alive; empty until Get, as a part made empty would
  // allocate for every message mapped.
  mutable std::optional<message::Part> part_;
  mutable const value::Value* value_ = nullptr;
  mutable vt::core::Error err_;
};

}  // namespace morva::tarquish::mapping
