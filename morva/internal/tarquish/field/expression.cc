#include "morva/internal/tarquish/field/expression.h"

#include <new>
#include <utility>

#include "morva/internal/tarquish/mapping/lazy_message.h"
#include "morva/internal/value/coerce.h"

namespace morva::tarquish::field {

using vt::core::Result;

template <class Run>
auto QueryResolver::Resolve(int64_t index, Message* msg, Run run) const {
  Message empty;
  Message* batch = msg != nullptr ? msg : &empty;
  message::Part part = batch->Get(index);
  mapping::LazyMessage reader(batch, index);
  query::FunctionContext base;
  base.Index = index;
  base.MsgBatch = batch;
  base.NewMeta = &part;
  // An interpolation is a run of its own, with the default budget.
  query::EvalBudget budget;
  base.Budget = &budget;
  using Out = decltype(run(base));
  try {
    Out out = run(base.WithValueFunc(&reader));
    if (out.ok() && budget.exhausted()) return Out(budget.Failure());
    return out;
  } catch (const std::bad_alloc&) {
    return Out(vt::core::Error("mapping ran out of memory"));
  }
}

Result<value::Bytes> QueryResolver::ResolveBytes(int64_t index, Message* msg, bool) const {
  return Resolve(index, msg,
                 [this](const query::FunctionContext& ctx) { return ExecToBytes(*fn_, ctx); });
}

Result<std::string> QueryResolver::ResolveString(int64_t index, Message* msg, bool) const {
  return Resolve(index, msg,
                 [this](const query::FunctionContext& ctx) { return ExecToString(*fn_, ctx); });
}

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
  if (resolvers_.size() == 1) return resolvers_[0]->ResolveBytes(index, msg, false);
  std::string out;
  for (const ResolverPtr& r : resolvers_) {
    Result<value::Bytes> piece = r->ResolveBytes(index, msg, false);
    if (!piece.ok()) return piece.error();
    out.append(piece->view());
  }
  return value::Bytes::Adopt(std::move(out));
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
