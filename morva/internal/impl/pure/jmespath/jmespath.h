#pragma once

// JMESPath expressions over values: compiled once, evaluated against a document any number of
// times, from any number of threads at once.
//
// Numbers are float64s (the documents given are expected to hold float64s only); objects keep
// their keys in byte order, so `*`, `keys` and `values` list members in that order. An
// evaluation is bounded: it spends one step per node applied and per element visited, from
// kMaxSteps, and may build at most kMaxBytes of strings and array slots; going past either is an
// error. Nesting in the expression is bounded by kMaxDepth, and the depth of its tree (where
// chains such as a.b.c nest too) by four times that.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::impl::pure::jmespath {

inline constexpr uint64_t kMaxSteps = 10'000'000;
inline constexpr uint64_t kMaxBytes = uint64_t{64} << 20;
inline constexpr int kMaxDepth = 256;

struct Node;

class Expression {
 public:
  static vt::core::Result<std::shared_ptr<const Expression>> Compile(std::string_view text);
  vt::core::Result<value::Value> Search(const value::Value& doc) const;

  ~Expression();
  explicit Expression(std::unique_ptr<Node> root);

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace morva::impl::pure::jmespath
