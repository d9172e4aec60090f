#pragma once

// The contract of a SASL mechanism: it turns credentials into the messages of one
// authentication exchange with a broker. Mechanisms are immutable and shared by every
// connection; a session belongs to one exchange and is used one call at a time.
//
// Each mechanism wraps a credentials callback that runs at the start of every exchange, so each
// connection can use fresh credentials; a callback error ends the exchange unchanged. Callbacks
// run on the blocking pool, since they may fetch tokens or read files. Mechanisms and their Auth
// records print only the mechanism's name.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace zolvane::sasl {

// What the client sends next, and whether the exchange is over.
struct Step {
  bool done = false;
  std::string msg;
};

class Session {
 public:
  virtual ~Session() = default;
  // Answers one server message.
  virtual vt::core::Task<vt::core::Result<Step>> Challenge(std::string server_msg) = 0;
};

// The session of a new exchange and the client's first message.
struct Start {
  std::shared_ptr<Session> session;
  std::string msg;
};

class Mechanism {
 public:
  virtual ~Mechanism() = default;
  // The name offered in SaslHandshake, e.g. "SCRAM-SHA-512".
  virtual std::string Name() const = 0;
  // Begins an exchange with the broker at host ("host:port").
  virtual vt::core::Task<vt::core::Result<Start>> Authenticate(vt::core::Context ctx,
                                                               std::string host) const = 0;
  // What printing the mechanism shows: its name, never its credentials.
  std::string String() const { return Name(); }
};

// The last step of an exchange: nothing more to send.
inline Step Done() {
  Step s;
  s.done = true;
  return s;
}
// A new exchange's session and first message.
inline Start Begin(std::shared_ptr<Session> session, std::string msg) {
  Start s;
  s.session = std::move(session);
  s.msg = std::move(msg);
  return s;
}

// Mechanisms that hold resources implement this too; the client calls Close once when it closes.
class ClosingMechanism {
 public:
  virtual ~ClosingMechanism() = default;
  virtual void Close() = 0;
};

// The credentials callback of a mechanism: a fixed record, or a function run on the blocking
// pool at the start of every exchange.
template <class Auth>
class Credentials {
 public:
  using Fn = std::function<vt::core::Result<Auth>(const vt::core::Context&)>;

  static Credentials Fixed(Auth a) {
    Credentials c;
    c.fixed_ = std::make_shared<const Auth>(std::move(a));
    return c;
  }
  static Credentials Callback(Fn fn) {
    Credentials c;
    c.fn_ = std::move(fn);
    return c;
  }
  // A callback that awaits what it needs (a credentials provider that refreshes over the
  // network) instead of blocking a thread of the pool.
  using AwaitedFn = std::function<vt::core::Task<vt::core::Result<Auth>>(vt::core::Context)>;
  static Credentials Awaited(AwaitedFn fn) {
    Credentials c;
    c.awaited_ = std::move(fn);
    return c;
  }

  vt::core::Task<vt::core::Result<Auth>> Get(vt::core::Context ctx) const {
    if (fixed_) co_return *fixed_;
    if (awaited_) co_return co_await awaited_(std::move(ctx));
    if (!fn_) co_return vt::core::Error("no credentials callback");
    auto call = [fn = fn_, ctx]() { return fn(ctx); };
    co_return co_await vt::core::RunBlocking(std::move(call));
  }

 private:
  std::shared_ptr<const Auth> fixed_;
  Fn fn_;
  AwaitedFn awaited_;
};

// RFC 5802 saslname escaping: "=" becomes "=3D" and "," becomes "=2C", in one pass.
std::string Escape(std::string_view name);

}  // namespace zolvane::sasl
