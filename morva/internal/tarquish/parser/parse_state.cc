/*
 * Enforces the limits of one parse and keeps its first failure. The constructor makes the state
 * current for the thread and the destructor puts the outer one back, so states must end in reverse
 * order of their start. Step, Enter and CheckHeight look at aborted_ first, which is how one
 * failure ends every later rule.
 */
#include "morva/internal/tarquish/parser/parse_state.h"

#include <limits>
#include <memory>

#include "morva/internal/tarquish/query/stack.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::parser {

namespace {

thread_local ParseState* t_current = nullptr;

}  // namespace

// A nested parse starts at the outer depth: begun at depth 30, it can enter 98 more levels. For
// 100 code points the budget is 20000 + 32 * 100 = 23200 steps.
ParseState::ParseState(const text::Runes& text)
    : outer_(t_current),
      depth_(outer_ != nullptr ? outer_->depth_ : 0),
      peak_(depth_),
      budget_(kStepBase + kStepsPerRune * text.size()),
      least_stack_(std::numeric_limits<size_t>::max()) {
  t_current = this;
}

ParseState::~ParseState() { t_current = outer_; }

ParseState* ParseState::Current() { return t_current; }

// Hands out a copy, because rules edit the errors they receive and aborted_ must keep its own
// text.
ErrorPtr ParseState::Again() const { return std::make_shared<Error>(*aborted_); }

ErrorPtr ParseState::Abort(const text::Runes& at, std::string why) {
  if (aborted_ == nullptr) aborted_ = NewFatalError(at, vt::core::Error(std::move(why)));
  return Again();
}

ErrorPtr ParseState::Step(const text::Runes& at) {
  if (aborted_ != nullptr) return Again();
  if (++steps_ > budget_) return Abort(at, "mapping too complex to parse");
  return nullptr;
}

ErrorPtr ParseState::Enter(const text::Runes& at) {
  if (aborted_ != nullptr) return Again();
  // The thread's own stack is the last word: a parse never uses more than three quarters of it.
  const size_t left = query::NativeStackLeft();
  if (left < least_stack_) least_stack_ = left;
  // Depth 127 may still enter and become 128; at 128 the next Enter fails and leaves depth_
  // unchanged.
  if (depth_ + 1 > kMaxParseDepth || query::CheckNativeStack()) {
    return Abort(at, vt::core::Sprintf("maximum nesting depth of %v exceeded", kMaxParseDepth));
  }
  ++depth_;
  if (depth_ > peak_) peak_ = depth_;
  return nullptr;
}

ErrorPtr ParseState::CheckHeight(const text::Runes& at, int64_t levels) {
  if (aborted_ != nullptr) return Again();
  if (peak_ + levels > kMaxParseDepth) {
    return Abort(at, vt::core::Sprintf("maximum nesting depth of %v exceeded", kMaxParseDepth));
  }
  return nullptr;
}

void ParseState::AbortedInImport(const text::Runes& at, const std::string& path,
                                 const text::Runes& content) {
  if (aborted_ == nullptr) return;
  aborted_ = NewFatalError(at, NewImportError(path, content, aborted_));
}

vt::core::Error ParseState::AddImport(size_t bytes, const text::Runes& content) {
  import_bytes_ += bytes;
  budget_ += kStepsPerRune * content.size();
  // Memo keys hold bare addresses, so a freed text could let a later one match its old entries.
  imported_.push_back(content);
  if (import_bytes_ > kImportBytesPerParse) {
    return vt::core::Errorf("the imports of this mapping read more than %v bytes",
                            kImportBytesPerParse);
  }
  return {};
}

ErrorPtr ParseState::Recall(const MemoKey& key) const {
  auto it = memo_.find(key);
  if (it == memo_.end()) return nullptr;
  return std::make_shared<Error>(it->second);
}

void ParseState::Remember(const MemoKey& key, const Error& failure) {
  memo_.insert_or_assign(key, failure);
}

}  // namespace morva::tarquish::parser
