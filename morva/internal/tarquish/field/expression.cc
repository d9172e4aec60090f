/*
 * Resolves an interpolated string against one message of a batch, joining literal text with query
 * results. The constructor picks the path once: without queries the joined text is returned as it
 * is, otherwise the pieces are kept in order and run one after another. Bytes makes one budget per
 * call and passes it by reference through the pieces, so what one query spends is gone for the
 * next.
 */
#include "morva/internal/tarquish/field/expression.h"

#include <new>
#include <utility>

#include "morva/internal/tarquish/mapping/lazy_message.h"
#include "morva/internal/value/coerce.h"

namespace morva::tarquish::field {

using vt::core::Result;

template <class Run>
auto QueryResolver::Resolve(int64_t index, Message* msg, query::EvalBudget& budget, Run run) const {
  // Stands in for a null msg, so that the context has a batch to point at. The context holds
  // pointers to this, part and reader, which must therefore outlive the run.
  Message empty;
  Message* batch = msg != nullptr ? msg : &empty;
  message::Part part = batch->Get(index);
  mapping::LazyMessage reader(batch, index);
  query::FunctionContext base;
  base.Index = index;
  base.MsgBatch = batch;
  base.NewMeta = &part;
  base.Budget = &budget;
  using Out = decltype(run(base));
  try {
    Out out = run(base.WithValueFunc(&reader));
    // A query can swallow a budget failure and still return a value; a spent budget fails the
    // piece all the same.
    if (out.ok() && budget.exhausted()) return Out(budget.Failure());
    return out;
  } catch (const std::bad_alloc&) {
    return Out(query::ErrOutOfMemory());
  }
}

Result<value::Bytes> QueryResolver::ResolveBytes(int64_t index, Message* msg, bool,
                                                 query::EvalBudget& budget) const {
  return Resolve(index, msg, budget,
                 [this](const query::FunctionContext& ctx) { return ExecToBytes(*fn_, ctx); });
}

Result<std::string> QueryResolver::ResolveString(int64_t index, Message* msg, bool,
                                                 query::EvalBudget& budget) const {
  return Resolve(index, msg, budget,
                 [this](const query::FunctionContext& ctx) { return ExecToString(*fn_, ctx); });
}

// Keeps resolvers_ empty exactly when no piece is a query, which Bytes and String test. For "id-"
// followed by one query, both pieces are kept, the count is 1 and static_ stays empty.
Expression::Expression(std::vector<ResolverPtr> resolvers) {
  std::string joined;
  for (const ResolverPtr& r : resolvers) {
    if (const auto* s = dynamic_cast<const StaticResolver*>(r.get())) {
      joined += s->text();
    } else {
      ++dynamicExpressions_;
    }
  }
  if (dynamicExpressions_ > 0) {
    resolvers_ = std::move(resolvers);
  } else {
    static_ = std::move(joined);
  }
}

Result<value::Bytes> Expression::Bytes(int64_t index, Message* msg) const {
  if (resolvers_.empty()) return value::Bytes(static_);
  // A resolution is one run with the default budget, whatever the number of its pieces.
  query::EvalBudget budget;
  // A lone piece is never a StaticResolver here; its bytes are returned without a copy through
  // out.
  if (resolvers_.size() == 1) return resolvers_[0]->ResolveBytes(index, msg, false, budget);
  try {
    std::string out;
    for (const ResolverPtr& r : resolvers_) {
      Result<value::Bytes> piece = r->ResolveBytes(index, msg, false, budget);
      // Returning here drops the text gathered so far and leaves the later pieces unrun.
      if (!piece.ok()) return piece.error();
      out.append(piece->view());
    }
    return value::Bytes::Adopt(std::move(out));
  } catch (const std::bad_alloc&) {
    return query::ErrOutOfMemory();
  }
}

Result<std::string> Expression::String(int64_t index, Message* msg) const {
  if (resolvers_.empty()) return static_;
  Result<value::Bytes> b = Bytes(index, msg);
  if (!b.ok()) return b.error();
  return std::string(b->view());
}

ExpressionPtr NewExpression(std::vector<ResolverPtr> resolvers) {
  return std::make_shared<const Expression>(std::move(resolvers));
}

}  // namespace morva::tarquish::field
