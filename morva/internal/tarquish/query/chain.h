#pragma once

// Links of a chain of tails: nodes that do their work on the value of the node they stand on
// (their target) and need nothing else of the evaluation's stack. Path segments and methods
// without dynamic arguments are links, so `this.a.trim().uppercase().b` is a run of links over
// the field reference: the run is evaluated in one loop, from the innermost target outwards, and
// released the same way, so a long chain of tails costs no native stack per link.

#include <memory>

#include "absl/container/inlined_vector.h"
#include "morva/internal/tarquish/query/function.h"

namespace morva::tarquish::query {

class ChainLink : public Function {
 public:
  explicit ChainLink(FunctionPtr target);
  // Releases the links below it that it alone holds one by one, not by recursion.
  ~ChainLink() override;
  ChainLink(const ChainLink&) = delete;
  ChainLink& operator=(const ChainLink&) = delete;

  const FunctionPtr& target() const { return target_; }

  // The innermost target's value, then the work of every link of the run, in order; the first
  // failure ends the run. Each link charges the run's budget a step and what it built for its
  // result, as any call does.
  Result<value::Value> Exec(const FunctionContext& ctx) const final;
  // The innermost target's analysis, then every link's, in order.
  TargetsResult QueryTargets(const TargetsContext& ctx) const final;

 protected:
  // This link's work on its target's value.
  virtual Result<value::Value> Apply(const value::Value& v, const FunctionContext& ctx) const = 0;
  // This link's analysis, given its target's; a link that passes its target's value on (the
  // default) passes the analysis on unchanged.
  virtual TargetsResult ApplyTargets(TargetsResult t) const { return t; }

 private:
  // The links of the run this one ends, outermost first; *innermost is the last of them.
  absl::InlinedVector<const ChainLink*, 8> Run(const ChainLink** innermost) const;

  FunctionPtr target_;
  const ChainLink* below_;  // target_ when that is a link, else nullptr
};

// fn as a link, or nullptr when it is none.
const ChainLink* AsChainLink(const Function* fn);

}  // namespace morva::tarquish::query
