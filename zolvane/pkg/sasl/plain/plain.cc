/*
 * Sends identity, user and password in a single message and treats any server answer as the end.
 * Credentials are fetched for each exchange, and a fetch error or an empty user or password stops
 * it before a message is built.
 */
#include "zolvane/pkg/sasl/plain/plain.h"

namespace zolvane::sasl::plain {

namespace {

// The exchange ends with the server's first answer, whatever it holds.
class session final : public Session {
 public:
  vt::core::Task<vt::core::Result<Step>> Challenge(std::string) override { co_return Done(); }
};

class plain final : public Mechanism {
 public:
  explicit plain(Credentials<Auth> creds) : creds_(std::move(creds)) {}
  std::string Name() const override { return "PLAIN"; }

  vt::core::Task<vt::core::Result<Start>> Authenticate(vt::core::Context ctx,
                                                       std::string) const override {
    vt::core::Result<Auth> auth = co_await creds_.Get(std::move(ctx));
    if (!auth.ok()) co_return auth.error();
    if (auth->User.empty() || auth->Pass.empty()) {
      co_return vt::core::Error("PLAIN user and pass must be non-empty");
    }
    std::string msg = auth->Zid;
    // Appended as a char, since the literal "\0" would append nothing. An empty Zid leaves the
    // message starting with this byte: "\0user\0pass" is 10 bytes.
    msg += '\0';
    msg += auth->User;
    msg += '\0';
    msg += auth->Pass;
    co_return Begin(std::make_shared<session>(), std::move(msg));
  }

 private:
  Credentials<Auth> creds_;
};

}  // namespace

std::shared_ptr<const Mechanism> Auth::AsMechanism() const {
  return std::make_shared<plain>(Credentials<Auth>::Fixed(*this));
}

std::shared_ptr<const Mechanism> Plain(AuthFn fn) {
  return std::make_shared<plain>(Credentials<Auth>::Callback(std::move(fn)));
}

}  // namespace zolvane::sasl::plain
