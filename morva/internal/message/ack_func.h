#pragma once

// The function a transaction reports its delivery result through. It behaves as a
// std::function of the same signature (copyable, empty or not, compared with nullptr), but keeps
// a callable of up to kInlineBytes in place even when copying it is not trivial: most
// acknowledgements capture a shared pointer or two, which a std::function puts on the heap, one
// allocation for every message.

#include <concepts>
#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"

namespace morva::message {

// An acknowledgement with nothing to do, for sources that keep nothing to answer. An AckFunc made
// from it knows so (IsNoop), and those who call one may skip the call.
vt::core::Task<vt::core::Error> NoopAck(vt::core::Context ctx, vt::core::Error err);

// A callable whose task never refers back to the callable: it only calls a coroutine that takes
// what it needs by value (a lambda that is a coroutine itself is not one). An AckFunc made from
// it knows so (Forwards), and whoever holds that AckFunc may let it go as soon as the call
// returns, instead of keeping it in a frame of its own until the task completes.
template <class F>
struct Forwarding {
  F f;
};
template <class F>
Forwarding<std::decay_t<F>> ForwardingAck(F&& f) {
  return {std::forward<F>(f)};
}

// What starting an acknowledgement gives: its result, when the answer was complete by the time
// the call returned, else the task that completes it, to be awaited.
struct AckStart {
  std::optional<vt::core::Error> now;
  vt::core::Task<vt::core::Error> task;  // only without `now`
};

// The task of a started acknowledgement: its result, or the task that completes it.
vt::core::Task<vt::core::Error> AwaitStarted(AckStart started);

// A callable acknowledges when called with the context and the result, giving the task of the
// answer.
template <class D>
concept AcksByCall =
    std::is_invocable_r_v<vt::core::Task<vt::core::Error>, D&, vt::core::Context, vt::core::Error>;

// A callable that may answer without a task when no wait is needed has
// `AckStart Start(const Context&, Error) const` (or takes the context by value). An AckFunc made
// from it starts it through that (AckFunc::Start); a call of the AckFunc awaits what Start gave,
// unless the callable has a call operator of its own, with the same effect. The context is
// lent for the call: a task that Start gives takes a copy of what it needs of it, so that the
// answers passing an acknowledgement on (a layer to the one above it) copy no context.
template <class D>
concept StartsAcks = requires(const D& d, const vt::core::Context& ctx, vt::core::Error err) {
  { d.Start(ctx, std::move(err)) } -> std::same_as<AckStart>;
};

class AckFunc {
 public:
  static constexpr size_t kInlineBytes = 48;

  AckFunc() noexcept = default;
  AckFunc(std::nullptr_t) noexcept {}  // NOLINT: implicit, as std::function's

  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, AckFunc> &&
           (AcksByCall<std::decay_t<F>> || StartsAcks<std::decay_t<F>>))
      AckFunc(F&& f) {  // NOLINT: implicit, as std::function's
    using D = std::decay_t<F>;
    // An empty function pointer or std::function makes an empty AckFunc, as it would make an
    // empty std::function (a function passed by name is never empty).
    if constexpr (std::is_pointer_v<std::remove_reference_t<F>> || IsStdFunction<D>::value) {
      if (!f) return;
    }
    if constexpr (std::is_same_v<D, decltype(&NoopAck)>) {
      if (static_cast<D>(f) == &NoopAck) {
        ops_ = &kNoopOps;
        return;
      }
    }
    if constexpr (Fits<D>()) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }

  template <class F>
  requires(AcksByCall<F> || StartsAcks<F>) AckFunc(Forwarding<F> fw)
      : AckFunc(std::move(fw.f)) {  // NOLINT: implicit, as above
    // The same storage, marked (an empty callable stays empty).
    if (ops_ == &kInlineOps<F>) ops_ = &kForwardingOps<F>;
    if (ops_ == &kHeapOps<F>) ops_ = &kForwardingHeapOps<F>;
  }

  AckFunc(const AckFunc& o) {
    if (o.ops_ != nullptr) {
      o.ops_->copy(o.buf_, buf_);
      ops_ = o.ops_;
    }
  }
  AckFunc(AckFunc&& o) noexcept { TakeFrom(o); }
  AckFunc& operator=(const AckFunc& o) {
    if (this != &o) {
      AckFunc copy(o);
      Reset();
      TakeFrom(copy);
    }
    return *this;
  }
  AckFunc& operator=(AckFunc&& o) noexcept {
    if (this != &o) {
      Reset();
      TakeFrom(o);
    }
    return *this;
  }
  AckFunc& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }
  ~AckFunc() { Reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Made from NoopAck: calling it does nothing but succeed.
  bool IsNoop() const noexcept { return ops_ == &kNoopOps; }
  // Made from NoopAck or from a Forwarding callable: the task of a call needs nothing of this
  // function, which may be destroyed once the call returns.
  bool Forwards() const noexcept { return ops_ != nullptr && ops_->forwards; }
  friend bool operator==(const AckFunc& f, std::nullptr_t) noexcept { return !f; }

  // The call, for a caller that awaits its task at once: the result without a task when the
  // acknowledgement needs no wait (a no-op; a callable whose Start answered), else the task.
  AckStart Start(const vt::core::Context& ctx, vt::core::Error err) const {
    if (ops_ == nullptr) throw std::bad_function_call();
    if (ops_ == &kNoopOps) return {vt::core::Error(), {}};
    void* f = const_cast<unsigned char*>(buf_);
    if (ops_->start != nullptr) return ops_->start(f, ctx, std::move(err));
    return {std::nullopt, ops_->call(f, ctx, std::move(err))};
  }

  // Throws std::bad_function_call when empty, as std::function does.
  vt::core::Task<vt::core::Error> operator()(vt::core::Context ctx, vt::core::Error err) const {
    if (ops_ == nullptr) throw std::bad_function_call();
    return ops_->call(const_cast<unsigned char*>(buf_), std::move(ctx), std::move(err));
  }

 private:
  struct Ops {
    vt::core::Task<vt::core::Error> (*call)(void*, vt::core::Context, vt::core::Error);
    void (*copy)(const void* from, void* to);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void*) noexcept;
    bool forwards = false;
    AckStart (*start)(void*, const vt::core::Context&, vt::core::Error) = nullptr;  // null: call it
  };

  template <class D>
  static vt::core::Task<vt::core::Error> Call(D& d, vt::core::Context ctx, vt::core::Error err) {
    if constexpr (AcksByCall<D>) {
      return std::invoke(d, std::move(ctx), std::move(err));
    } else {
      return AwaitStarted(d.Start(ctx, std::move(err)));
    }
  }

  template <class D>
  static constexpr AckStart (*StartOf(bool heap))(void*, const vt::core::Context&,
                                                  vt::core::Error) {
    if constexpr (StartsAcks<D>) {
      if (heap) {
        return [](void* p, const vt::core::Context& ctx, vt::core::Error err) {
          return (**static_cast<D**>(p)).Start(ctx, std::move(err));
        };
      }
      return [](void* p, const vt::core::Context& ctx, vt::core::Error err) {
        return static_cast<D*>(p)->Start(ctx, std::move(err));
      };
    } else {
      (void)heap;
      return nullptr;
    }
  }

  template <class T>
  struct IsStdFunction : std::false_type {};
  template <class S>
  struct IsStdFunction<std::function<S>> : std::true_type {};

  template <class D>
  static constexpr bool Fits() {
    return sizeof(D) <= kInlineBytes && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr Ops kInlineOps = {
      [](void* p, vt::core::Context ctx, vt::core::Error err) -> vt::core::Task<vt::core::Error> {
        return Call(*static_cast<D*>(p), std::move(ctx), std::move(err));
      },
      [](const void* from, void* to) { ::new (to) D(*static_cast<const D*>(from)); },
      [](void* from, void* to) noexcept {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* p) noexcept { static_cast<D*>(p)->~D(); },
      false,
      StartOf<D>(false),
  };

  template <class D>
  static constexpr Ops kForwardingOps = {
      kInlineOps<D>.call, kInlineOps<D>.copy, kInlineOps<D>.move, kInlineOps<D>.destroy, true,
      kInlineOps<D>.start};

  static constexpr Ops kNoopOps = {
      [](void*, vt::core::Context ctx, vt::core::Error err) -> vt::core::Task<vt::core::Error> {
        return NoopAck(std::move(ctx), std::move(err));
      },
      [](const void*, void*) {},
      [](void*, void*) noexcept {},
      [](void*) noexcept {},
      true,
      nullptr,
  };

  template <class D>
  static constexpr Ops kHeapOps = {
      [](void* p, vt::core::Context ctx, vt::core::Error err) -> vt::core::Task<vt::core::Error> {
        return Call(**static_cast<D**>(p), std::move(ctx), std::move(err));
      },
      [](const void* from, void* to) {
        *static_cast<D**>(to) = new D(**static_cast<D* const*>(from));
      },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* p) noexcept { delete *static_cast<D**>(p); },
      false,
      StartOf<D>(true),
  };

  template <class D>
  static constexpr Ops kForwardingHeapOps = {
      kHeapOps<D>.call, kHeapOps<D>.copy, kHeapOps<D>.move, kHeapOps<D>.destroy, true,
      kHeapOps<D>.start};

  void TakeFrom(AckFunc& o) noexcept {
    if (o.ops_ == nullptr) return;
    o.ops_->move(o.buf_, buf_);
    ops_ = std::exchange(o.ops_, nullptr);
  }
  void Reset() noexcept {
    if (const Ops* ops = std::exchange(ops_, nullptr)) ops->destroy(buf_);
  }

  alignas(std::max_align_t) unsigned char buf_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace morva::message
