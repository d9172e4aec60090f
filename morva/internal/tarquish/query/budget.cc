/*
 * Counts the steps and bytes a mapping evaluation spends and turns an overrun into an error with a
 * BudgetExceeded payload. Once built, that error is stored and returned again for later charges. A
 * thread-local pointer, set for a scope by ConstructionBudget, lets ChargeConstruction find the
 * budget without being passed one. AffordWritten estimates the written size of a value and charges
 * only when it does not fit.
 */
#include "morva/internal/tarquish/query/budget.h"

#include <limits>
#include <memory>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using vt::core::Error;

Error NewStepsExceeded(int64_t max_steps) {
  return Error::WithPayload(
      vt::core::Sprintf("mapping exceeded its evaluation budget of %v steps", max_steps),
      std::make_shared<BudgetExceeded>());
}

const Error& ErrOutOfMemory() {
  // Never deleted, so the reference stays valid even while static objects are being destroyed.
  static const auto* e = new Error("mapping ran out of memory");
  return *e;
}

Error NewBytesExceeded(int64_t max_bytes) {
  return Error::WithPayload(
      vt::core::Sprintf("mapping exceeded its memory budget of %v bytes", max_bytes),
      std::make_shared<BudgetExceeded>());
}

EvalBudget::EvalBudget(EvalLimits limits) : limits_(limits) {
  if (limits_.maxSteps <= 0) limits_.maxSteps = kDefaultMaxEvalSteps;
  if (limits_.maxBytes <= 0) limits_.maxBytes = kDefaultMaxEvalBytes;
}

Error EvalBudget::Bytes(uint64_t n) {
  // The sum is capped at the int64_t maximum instead of overflowing: with 10 left below it, a
  // charge of 50 sets the count to the maximum.
  const uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - bytes_);
  bytes_ = n >= room ? std::numeric_limits<int64_t>::max() : bytes_ + static_cast<int64_t>(n);
  if (exhausted()) return Failure();
  return {};
}

Error EvalBudget::Afford(uint64_t n) {
  // A fitting amount is not recorded. With a limit of 100 and 60 used, 40 passes and leaves 60,
  // but 41 is charged and makes it 101.
  if (n <= static_cast<uint64_t>(limits_.maxBytes - bytes_) && !exhausted()) return {};
  return Bytes(n);
}

Error EvalBudget::Exhaust(const Error& failure) {
  if (exhausted()) return Failure();
  // Pushing the steps past their limit keeps the budget exhausted after this call; an earlier
  // failure takes precedence over the new one.
  steps_ = limits_.maxSteps + 1;
  failure_ = Error::WithPayload(failure.message(), std::make_shared<BudgetExceeded>(), failure);
  return failure_;
}

Error EvalBudget::Failure() const {
  if (!exhausted()) return {};
  if (!failure_) {
    failure_ = steps_ > limits_.maxSteps ? NewStepsExceeded(limits_.maxSteps)
                                         : NewBytesExceeded(limits_.maxBytes);
  }
  return failure_;
}

namespace {
thread_local EvalBudget* current_construction = nullptr;
}  // namespace

ConstructionBudget::ConstructionBudget(EvalBudget* budget) : previous_(current_construction) {
  current_construction = budget;
}

ConstructionBudget::~ConstructionBudget() { current_construction = previous_; }

EvalBudget* ConstructionBudget::Current() { return current_construction; }

Error ChargeConstruction(int64_t steps, uint64_t bytes) {
  EvalBudget* b = current_construction;
  if (b == nullptr) return {};
  VT_RETURN_IF_ERROR(b->Steps(steps));
  return b->Bytes(bytes);
}

Error AffordWritten(EvalBudget* budget, const value::Value& v, size_t indent) {
  if (budget == nullptr) return {};
  using value::Kind;
  // An exhausted budget gets no room, since a negative difference would become a huge unsigned
  // number.
  const uint64_t room =
      budget->exhausted() ? 0 : static_cast<uint64_t>(budget->limits().maxBytes - budget->bytes());
  uint64_t total = 0;
  struct Item {
    const value::Value* v;
    uint64_t depth;
  };
  // An explicit stack keeps deeply nested values from using up the call stack.
  std::vector<Item> stack{{&v, 0}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    const value::Value& at = *it.v;
    // Each element is a line of its own, led by its indentation.
    const uint64_t line = 1 + indent * (it.depth + 1);
    if (at.is(Kind::kArray)) {
      // For [1, 2] with indent 2, line is 3, so this adds 2 + 3 * 2 = 8 and the numbers add 1
      // each, 10 in all. Checking before the push avoids stacking the elements of an array that is
      // already too large.
      total += 2 + line * at.array().size();
      if (total > room) break;
      for (const value::Value& e : at.array()) stack.push_back({&e, it.depth + 1});
    } else if (at.is(Kind::kObject)) {
      total += 2;
      for (const auto& [key, e] : at.object()) total += line + key.size() + 3;
      if (total > room) break;
      for (const auto& [key, e] : at.object()) stack.push_back({&e, it.depth + 1});
    } else if (at.is(Kind::kString) || at.is(Kind::kBytes)) {
      total += at.str().size() + 2;
    } else {
      total += 1;
    }
    if (total > room) break;
  }
  if (total > room) return budget->Afford(total);
  return {};
}

}  // namespace morva::tarquish::query
