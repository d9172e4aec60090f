#pragma once

// The base of the NATS inputs: their libnats calls run on a pool of the input's own, and the
// input stays alive until every call it started there has returned. Base is the plug-in input
// or the runtime's asynchronous reader, whose errors are the runtime's own.

#include <functional>
#include <memory>
#include <type_traits>

#include "morva/internal/component/input/interface.h"
#include "morva/public/service/component.h"
#include "morva/public/service/impl.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace morva::impl::nats {

template <class Base>
class Pooled : public Base, public std::enable_shared_from_this<Pooled<Base>> {
 public:
  explicit Pooled(int threads) : pool_(threads) {}

  // ConnectBlocking on the pool.
  vt::core::Task<vt::core::Error> Connect(vt::core::Context) override {
    std::function<vt::core::Error()> fn = [this] { return ConnectBlocking(); };
    vt::core::Error err = co_await OnPool(std::move(fn));
    if constexpr (std::is_same_v<Base, morva::component::input::Async>) {
      err = morva::pub::service::publicToInternalErr(err);
    }
    co_return err;
  }
  // Disconnect on the pool, waited for until ctx ends (then the context's error; the
  // disconnect still finishes on its own).
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override {
    vt::core::Event done;
    vt::core::Spawn(DisconnectTask(this->shared_from_this(), done));
    vt::core::Error err = co_await vt::core::WaitEvent(done, ctx);
    co_return err ? ctx.Err() : vt::core::Error();
  }

 protected:
  virtual vt::core::Error ConnectBlocking() = 0;
  virtual void Disconnect() = 0;

  // Disconnect on the pool.
  vt::core::Task<void> DisconnectOnPool() {
    std::function<int()> fn = [this] {
      Disconnect();
      return 0;
    };
    co_await OnPool(std::move(fn));
  }
  // Starts DisconnectOnPool without waiting for it.
  void SpawnDisconnect() {
    vt::core::Spawn(DisconnectTask(this->shared_from_this(), vt::core::Event()));
  }

  // fn on the pool, with this input kept alive until it returns.
  template <class R>
  vt::core::Task<R> OnPool(std::function<R()> fn) {
    std::shared_ptr<Pooled> self = this->shared_from_this();
    std::function<R()> kept = [self, fn = std::move(fn)] { return fn(); };
    co_return co_await pool_.Run<R>(std::move(kept));
  }

  morva::pub::service::BlockingPool pool_;

 private:
  static vt::core::Task<void> DisconnectTask(std::shared_ptr<Pooled> self, vt::core::Event done) {
    co_await self->DisconnectOnPool();
    done.Set();
  }
};

using PooledInput = Pooled<morva::pub::service::Input>;

}  // namespace morva::impl::nats
