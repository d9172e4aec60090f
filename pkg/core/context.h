#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/registration.h"

namespace vt::core {

// The key of a context value; compare by address. Declare one static instance per value kind:
//   inline const ContextKey<TraceSpan> kSpanKey;
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// Cancellation with a cause, an optional deadline and typed values, derived as a tree: ending a
// context ends every context derived from it. A cheap, immutable handle; safe to share.
class Context {
 public:
  // The background context: never ends, has no deadline and no values.
  Context();
  static Context Background() { return Context(); }

  bool IsDone() const { return done_ != nullptr && done_->IsSet(); }
  // False for contexts that can never end (the background context and those derived from it
  // without a cancellation or deadline).
  bool CanEnd() const { return done_ != nullptr; }
  // No error while live; ErrCanceled() or ErrDeadlineExceeded() (by identity) once ended.
  Error Err() const;
  // The cause given to a CancelCauseFunc, else Err().
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline on the given clock (negative when passed); none without one.
  std::optional<Duration> Remaining(const Clock& clock = SystemClock()) const;

  // Fires when the context ends. Background contexts return an event that never fires.
  Event Done() const;
  // Whether e is the event Done() returns, without copying it (false for contexts that never
  // end, whose event is no other one's).
  bool DoneIs(const Event& e) const { return done_ != nullptr && done_->SameAs(e); }
  // Runs fn once when the context ends (at once when it already has).
  Registration OnDone(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const void* v = FindValue(&key);
    return static_cast<const T*>(v);
  }

  // Implementation records, defined in context.cc.
  struct CancelState;
  struct Node;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const Node> node);
  const void* FindValue(const void* key) const;
  std::shared_ptr<const Node> node_;
  // The node's cancellation event, which node_ keeps alive; null when the context never ends.
  // Kept here so that checking for the end reads no node.
  const Event* done_ = nullptr;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Ends at `deadline` (or earlier with the parent); the timer runs on `clock`.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock = SystemClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = SystemClock());
// Keeps the parent's values but neither its cancellation nor its deadline.
Context WithoutCancel(const Context& parent);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace vt::core
