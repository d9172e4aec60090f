#pragma once

// One-shot result cells. One party resolves a future once, with a value, an error or both; any
// number of threads or tasks wait for the outcome, with or without a context. Blocking waits are
// here; awaitable waits for coroutines are in future_async.h.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/result.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/stop.h"

namespace vt::futures {

template <class T>
using Outcome = std::pair<T, core::Error>;

namespace internal {

// Runs fn on the blocking pool of the default executor.
void StartTask(std::function<void()> fn);

template <class T>
struct State {
  std::mutex mu;
  T result{};
  core::Error err;
  core::Event done;
  bool resolved = false;
  bool allow_multi_resolve = false;
  std::function<Outcome<T>()> lazy_resolver;
};

// Turns what a resolver function returns (a pair, a Result<T> or a T) into an outcome.
template <class T, class R>
Outcome<T> ToOutcome(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, Outcome<T>>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<D, core::Result<T>>) {
    if (!r.ok()) return {T{}, r.error()};
    return {std::move(r).value(), core::Error()};
  } else {
    return {T(std::forward<R>(r)), core::Error()};
  }
}

}  // namespace internal

// The waiting half of a future. A cheap handle; copies share the same cell.
template <class T>
class Waitable {
 public:
  using value_type = T;

  // The done signal: fires once, at the first resolution. Does not run a lazy resolver.
  core::Event Done() const { return s_->done; }
  // Whether the future is resolved. Does not run a lazy resolver.
  bool IsDone() const {
    std::lock_guard lock(s_->mu);
    return s_->resolved;
  }

  // Blocks the calling thread until resolved (running a lazy resolver first when this caller
  // takes it). Never call on an event-loop thread; coroutines use futures::Await.
  Outcome<T> Wait() const {
    PrepareWait();
    s_->done.WaitBlocking();
    return ResultAfterDone();
  }

  // As Wait, but gives up when ctx ends first, returning the zero value and ctx's error. A
  // resolved future returns its outcome even when ctx has already ended.
  Outcome<T> WaitCtx(const core::Context& ctx) const {
    if (PrepareWait()) return ResultAfterDone();
    core::Event wake;
    core::Registration on_done = s_->done.OnSet([wake] { wake.Set(); });
    core::Registration on_ctx = ctx.OnDone([wake] { wake.Set(); });
    wake.WaitBlocking();
    if (s_->done.IsSet()) return ResultAfterDone();
    return {T{}, ctx.Err()};
  }

  // Whether a lazy resolver is still waiting for its first waiter.
  bool LazyPending() const {
    std::lock_guard lock(s_->mu);
    return !s_->resolved && s_->lazy_resolver != nullptr;
  }

  // Used by the waits: takes the lazy resolver and runs it when this caller is the first to
  // wait; returns whether the future was already resolved.
  bool PrepareWait() const {
    std::function<Outcome<T>()> resolver;
    bool resolved;
    {
      std::lock_guard lock(s_->mu);
      resolved = s_->resolved;
      resolver = std::exchange(s_->lazy_resolver, nullptr);
    }
    if (resolver && !resolved) {
      Outcome<T> o = resolver();
      ResolveOrRejectImpl(std::move(o.first), std::move(o.second));
    }
    return resolved;
  }
  // The outcome; only once the done signal has fired (the fields never change after that).
  Outcome<T> ResultAfterDone() const { return {s_->result, s_->err}; }
  // As ResultAfterDone, from a handle that goes with it: when no other handle to the future is
  // left, nothing can read the outcome again and it is moved out rather than copied. While
  // other handles remain (other waiters, the resolver), each still reads the whole value.
  Outcome<T> TakeResultAfterDone() && {
    // A count of one is final: a handle is only made from another handle, and none is left.
    if (s_.use_count() == 1) {
      // The count is read relaxed; the fence orders the other handles' last reads of the value,
      // made before they released the count, before the move.
      std::atomic_thread_fence(std::memory_order_acquire);
      return {std::move(s_->result), std::move(s_->err)};
    }
    return ResultAfterDone();
  }

  bool SameAs(const Waitable& o) const { return s_ == o.s_; }

 protected:
  explicit Waitable(std::shared_ptr<internal::State<T>> s) : s_(std::move(s)) {}

  void ResolveOrRejectImpl(T value, core::Error err) const {
    {
      std::lock_guard lock(s_->mu);
      if (s_->resolved) {
        if (s_->allow_multi_resolve) return;
        logging::StopProcess("future resolved multiple times");
      }
      s_->resolved = true;
      s_->result = std::move(value);
      s_->err = std::move(err);
    }
    // Fired after the mutex is released: callbacks run on this thread and may look at the
    // future again. Waiters read the fields only after the signal, which orders the writes.
    s_->done.Set();
  }

  std::shared_ptr<internal::State<T>> s_;
};

// A future: the resolving half together with the waiting half.
template <class T>
class Future : public Waitable<T> {
 public:
  // A fresh unresolved future; a second resolution stops the process.
  Future() : Waitable<T>(std::make_shared<internal::State<T>>()) {}

  void Resolve(T value) const { this->ResolveOrRejectImpl(std::move(value), core::Error()); }
  void Reject(core::Error err) const { this->ResolveOrRejectImpl(T{}, std::move(err)); }
  void ResolveOrReject(T value, core::Error err) const {
    this->ResolveOrRejectImpl(std::move(value), std::move(err));
  }

  // Runs fn (returning an Outcome<T>, a Result<T> or a T) here and resolves with its result.
  template <class F>
  void GoSync(F&& fn) const {
    Outcome<T> o = internal::ToOutcome<T>(fn());
    ResolveOrReject(std::move(o.first), std::move(o.second));
  }
  // Runs GoSync(fn) on a new task of the blocking pool and returns at once.
  template <class F>
  void GoAsync(F fn) const {
    Future self = *this;
    internal::StartTask([self, fn = std::move(fn)]() mutable { self.GoSync(fn); });
  }

 private:
  template <class U>
  friend Future<U> NewLazy(std::function<Outcome<U>()> resolver);
  template <class U>
  friend Future<U> NewMultiResolve();
};

template <class T>
Future<T> New() {
  return Future<T>();
}

// The first Wait or WaitCtx runs resolver in its own thread or task; nothing runs before.
template <class T>
Future<T> NewLazy(std::function<Outcome<T>()> resolver) {
  Future<T> f;
  f.s_->lazy_resolver = std::move(resolver);
  return f;
}

// Resolutions after the first are ignored.
template <class T>
Future<T> NewMultiResolve() {
  Future<T> f;
  f.s_->allow_multi_resolve = true;
  return f;
}

// Waits for each future in order; fails with the first error, naming its index. Futures after
// a failing one are not waited for.
template <class F>
Outcome<std::vector<typename F::value_type>> WaitAllSlice(const std::vector<F>& futures) {
  using T = typename F::value_type;
  std::vector<T> out;
  out.reserve(futures.size());
  for (size_t i = 0; i < futures.size(); ++i) {
    auto [v, err] = futures[i].Wait();
    if (err) {
      return {std::vector<T>{},
              core::Errorf("WaitAllSlice: future at index: %d resolved with error: %w", i, err)};
    }
    out.push_back(std::move(v));
  }
  return {std::move(out), core::Error()};
}

namespace internal {

// Resolves `all` with WaitAllSlice's outcome without holding a thread: each future's done
// signal moves the chain to the next one. A lazy future met on the way is resolved on the
// blocking pool.
// Appends the value of a resolved future; rejects `all` and returns false on its error.
template <class F, class T>
bool TakeOne(const F& f, size_t i, std::vector<T>& acc, const Future<std::vector<T>>& all) {
  auto [v, err] = f.ResultAfterDone();
  if (err) {
    all.Reject(core::Errorf("WaitAllSlice: future at index: %d resolved with error: %w", i, err));
    return false;
  }
  acc.push_back(std::move(v));
  return true;
}

template <class F>
void ChainAll(std::shared_ptr<const std::vector<F>> futures, size_t i,
              std::shared_ptr<std::vector<typename F::value_type>> acc,
              Future<std::vector<typename F::value_type>> all) {
  for (; i < futures->size(); ++i) {
    const F& f = (*futures)[i];
    if (!f.IsDone()) {
      if (f.LazyPending()) StartTask([f] { f.PrepareWait(); });
      // Kept until the signal fires, which drops it.
      f.Done()
          .OnSet([futures, i, acc, all] {
            if (TakeOne((*futures)[i], i, *acc, all)) ChainAll<F>(futures, i + 1, acc, all);
          })
          .Release();
      return;
    }
    if (!TakeOne(f, i, *acc, all)) return;
  }
  all.Resolve(std::move(*acc));
}

template <class F>
Future<std::vector<typename F::value_type>> AllOf(const std::vector<F>& futures) {
  using T = typename F::value_type;
  Future<std::vector<T>> all;
  auto acc = std::make_shared<std::vector<T>>();
  acc->reserve(futures.size());
  ChainAll<F>(std::make_shared<const std::vector<F>>(futures), 0, acc, all);
  return all;
}

}  // namespace internal

// As WaitAllSlice, but gives up when ctx ends, returning its error; the futures are still
// followed in the background until they resolve.
template <class F>
Outcome<std::vector<typename F::value_type>> WaitAllSliceCtx(const core::Context& ctx,
                                                             const std::vector<F>& futures) {
  return internal::AllOf(futures).WaitCtx(ctx);
}

}  // namespace vt::futures
