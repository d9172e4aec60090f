#pragma once

// An interpolated string: static text and embedded queries ("id-${! this.id }"), parsed once and
// resolved per message. Resolution either gives the whole text or an error, never a partial or
// empty text standing in for a failure. Each resolution is one run of the language: its query
// pieces share one evaluation budget with the default limits.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morva/internal/tarquish/field/resolver.h"

namespace morva::tarquish::field {

class Expression {
 public:
  // Without query pieces only the joined text is kept.
  explicit Expression(std::vector<ResolverPtr> resolvers);

  // The text for the message at index of msg (nullptr: an empty batch). The first failing
  // query's error is the result.
  [[nodiscard]] vt::core::Result<value::Bytes> Bytes(int64_t index, Message* msg) const;
  [[nodiscard]] vt::core::Result<std::string> String(int64_t index, Message* msg) const;
  // The number of query pieces (0: the text needs no message).
  int64_t NumDynamicExpressions() const { return dynamicExpressions_; }

 private:
  std::string static_;
  std::vector<ResolverPtr> resolvers_;
  int64_t dynamicExpressions_ = 0;
};

using ExpressionPtr = std::shared_ptr<const Expression>;

ExpressionPtr NewExpression(std::vector<ResolverPtr> resolvers);

}  // namespace morva::tarquish::field
