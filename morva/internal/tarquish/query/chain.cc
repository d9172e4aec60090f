#include "morva/internal/tarquish/query/chain.h"

#include <utility>

namespace morva::tarquish::query {

namespace {

using Links = absl::InlinedVector<const ChainLink*, 8>;

}  // namespace

ChainLink::ChainLink(FunctionPtr target)
    : target_(std::move(target)), below_(dynamic_cast<const ChainLink*>(target_.get())) {}

ChainLink::~ChainLink() {
  // Each link that only this one holds is emptied of its own target before it goes, so its
  // destructor has nothing left to release and the run unwinds in this loop.
  FunctionPtr next = std::move(target_);
  while (next != nullptr && next.use_count() == 1) {
    const auto* link = dynamic_cast<const ChainLink*>(next.get());
    if (link == nullptr) break;
    // Sole owner: nothing else can reach the link while it is taken apart.
    FunctionPtr after = std::move(const_cast<ChainLink*>(link)->target_);
    next = std::move(after);
  }
}

Links ChainLink::Run(const ChainLink** innermost) const {
  Links links;
  const ChainLink* l = this;
  for (; l->below_ != nullptr; l = l->below_) links.push_back(l);
  links.push_back(l);
  *innermost = l;
  return links;
}

Result<value::Value> ChainLink::Exec(const FunctionContext& ctx) const {
  const ChainLink* innermost = nullptr;
  const Links links = Run(&innermost);
  Result<value::Value> v = innermost->target_->Exec(ctx);
  for (auto it = links.rbegin(); it != links.rend() && v.ok(); ++it) {
    // Each link is a call of its own to the budget, however long the run.
    VT_RETURN_IF_ERROR(ctx.ChargeSteps());
    Result<value::Value> next = (*it)->Apply(*v, ctx);
    if (next.ok()) VT_RETURN_IF_ERROR(ctx.ChargeResult(*next));
    v = std::move(next);
  }
  return v;
}

TargetsResult ChainLink::QueryTargets(const TargetsContext& ctx) const {
  const ChainLink* innermost = nullptr;
  const Links links = Run(&innermost);
  TargetsResult t = innermost->target_->QueryTargets(ctx);
  for (auto it = links.rbegin(); it != links.rend(); ++it) t = (*it)->ApplyTargets(std::move(t));
  return t;
}

const ChainLink* AsChainLink(const Function* fn) { return dynamic_cast<const ChainLink*>(fn); }

}  // namespace morva::tarquish::query
