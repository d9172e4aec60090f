#include "pkg/core/context.h"

#include <mutex>

namespace vt::core {

struct Context::CancelState {
  Event done;
  std::mutex mu;
  Error err;
  Error cause;
  Registration parent_reg;
  std::shared_ptr<Timer> timer;

  // A context let go before its deadline takes its timer out of the clock's queue, rather than
  // leave it there until a due time that may be far off.
  ~CancelState() {
    if (timer) timer->Stop();
  }

  // First call wins; later calls do nothing.
  void Cancel(const Error& e, const Error& c) {
    Registration drop_reg;
    std::shared_ptr<Timer> drop_timer;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cause = c ? c : e;
      drop_reg = std::move(parent_reg);
      drop_timer = std::move(timer);
    }
    if (drop_timer) drop_timer->Stop();
    done.Set();
  }
  Error Err() {
    std::lock_guard lock(mu);
    return err;
  }
  Error Cause() {
    std::lock_guard lock(mu);
    return cause;
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;  // for value lookup
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // null: never ends
  std::optional<TimePoint> deadline;
};

struct ContextAccess {
  static std::shared_ptr<const Context::Node> NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const Context::Node> n) { return Context(std::move(n)); }
};

namespace {

// deadline - now, held to the range of a duration instead of wrapping: a deadline long past
// stays past, one far ahead stays ahead.
Duration TimeLeft(TimePoint deadline, TimePoint now) {
  TimePoint::duration::rep out = 0;
  if (__builtin_sub_overflow(deadline.time_since_epoch().count(), now.time_since_epoch().count(),
                             &out)) {
    return deadline < now ? Duration::min() : Duration::max();
  }
  return std::chrono::duration_cast<Duration>(TimePoint::duration(out));
}

const Event& NeverEvent() {
  static const Event* e = new Event();
  return *e;
}

}  // namespace

// The background node is never freed, so its handles own nothing: copying and dropping the
// background context (which every message and call carries) touches no shared count, which
// threads would otherwise pass between them for every copy.
Context::Context() {
  static const Node* const background = new Node();
  node_ = std::shared_ptr<const Node>(std::shared_ptr<const Node>(), background);
}

Context::Context(std::shared_ptr<const Node> node)
    : node_(std::move(node)), done_(node_->cancel ? &node_->cancel->done : nullptr) {}

Error Context::Err() const { return node_->cancel ? node_->cancel->Err() : Error(); }

Error Context::Cause() const { return node_->cancel ? node_->cancel->Cause() : Error(); }

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

std::optional<Duration> Context::Remaining(const Clock& clock) const {
  if (!node_->deadline) return std::nullopt;
  return TimeLeft(*node_->deadline, clock.Now());
}

Event Context::Done() const { return done_ != nullptr ? *done_ : NeverEvent(); }

Registration Context::OnDone(std::function<void()> fn) const {
  if (done_ == nullptr) return Registration();
  return done_->OnSet(std::move(fn));
}

const void* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

namespace {

// A child node with fresh cancellation state linked to the parent's.
std::pair<std::shared_ptr<Context::Node>, std::shared_ptr<Context::CancelState>> NewChild(
    const Context& parent) {
  auto pnode = ContextAccess::NodeOf(parent);
  auto node = std::make_shared<Context::Node>();
  node->parent = pnode;
  node->deadline = pnode->deadline;
  auto state = std::make_shared<Context::CancelState>();
  node->cancel = state;
  if (pnode->cancel) {
    std::weak_ptr<Context::CancelState> weak = state;
    std::weak_ptr<Context::CancelState> pweak = pnode->cancel;
    auto reg = pnode->cancel->done.OnSet([weak, pweak] {
      auto child = weak.lock();
      auto par = pweak.lock();
      if (child && par) child->Cancel(par->Err(), par->Cause());
    });
    std::lock_guard lock(state->mu);
    if (!state->err) state->parent_reg = std::move(reg);
  }
  return {node, state};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [node, state] = NewChild(parent);
  std::weak_ptr<Context::CancelState> weak = state;
  return {ContextAccess::Make(node), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled(), {});
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [node, state] = NewChild(parent);
  std::weak_ptr<Context::CancelState> weak = state;
  return {ContextAccess::Make(node), [weak](Error cause) {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled(), cause);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock) {
  auto pdeadline = parent.Deadline();
  if (pdeadline && *pdeadline <= deadline) return WithCancel(parent);
  auto [node, state] = NewChild(parent);
  node->deadline = deadline;
  std::weak_ptr<Context::CancelState> weak = state;
  Duration left = TimeLeft(deadline, clock.Now());
  if (left <= Duration(0)) {
    state->Cancel(ErrDeadlineExceeded(), {});
  } else {
    auto timer = clock.AfterFunc(left, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded(), {});
    });
    std::lock_guard lock(state->mu);
    if (state->err) {
      timer->Stop();
    } else {
      state->timer = std::move(timer);
    }
  }
  return {ContextAccess::Make(node), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled(), {});
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, AddSaturated(clock.Now(), timeout), clock);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = ContextAccess::NodeOf(parent);
  return ContextAccess::Make(node);
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto pnode = ContextAccess::NodeOf(parent);
  auto node = std::make_shared<Context::Node>();
  node->parent = pnode;
  node->key = key;
  node->value = std::move(value);
  node->cancel = pnode->cancel;
  node->deadline = pnode->deadline;
  return ContextAccess::Make(node);
}

}  // namespace vt::core
