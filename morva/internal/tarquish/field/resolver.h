#pragma once

// The pieces of an interpolated string: literal text, and queries resolved against one message
// of a batch.

#include <cstdint>
#include <memory>
#include <string>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/query/budget.h"
#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/value/bytes.h"
#include "pkg/core/result.h"

namespace morva::tarquish::field {

// The batch an interpolation reads; nullptr stands for an empty batch.
using Message = message::Batch;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The piece for the message at index (a negative index counts from the end), charged to the
  // budget of the interpolation it is part of. `escaped` is kept for resolvers that quote their
  // output; the pieces here ignore it.
  [[nodiscard]] virtual vt::core::Result<value::Bytes> ResolveBytes(
      int64_t index, Message* msg, bool escaped, query::EvalBudget& budget) const = 0;
  [[nodiscard]] virtual vt::core::Result<std::string> ResolveString(
      int64_t index, Message* msg, bool escaped, query::EvalBudget& budget) const = 0;
};
using ResolverPtr = std::shared_ptr<const Resolver>;

class StaticResolver final : public Resolver {
 public:
  explicit StaticResolver(std::string text) : text_(std::move(text)) {}
  vt::core::Result<value::Bytes> ResolveBytes(int64_t, Message*, bool,
                                              query::EvalBudget&) const override {
    return value::Bytes(text_);
  }
  vt::core::Result<std::string> ResolveString(int64_t, Message*, bool,
                                              query::EvalBudget&) const override {
    return text_;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A query run on the message at the index: the message is `this` (parsed when first read,
// absent when it is not a document) and its metadata is what @ reads; there are no variables,
// no named mappings and no new value. The result is written as the value model writes values
// as text (strings unquoted, null as "null", documents as JSON).
class QueryResolver final : public Resolver {
 public:
  explicit QueryResolver(query::FunctionPtr fn) : fn_(std::move(fn)) {}
  vt::core::Result<value::Bytes> ResolveBytes(int64_t index, Message* msg, bool escaped,
                                              query::EvalBudget& budget) const override;
  vt::core::Result<std::string> ResolveString(int64_t index, Message* msg, bool escaped,
                                              query::EvalBudget& budget) const override;

 private:
  template <class Run>
  auto Resolve(int64_t index, Message* msg, query::EvalBudget& budget, Run run) const;
  query::FunctionPtr fn_;
};

}  // namespace morva::tarquish::field
