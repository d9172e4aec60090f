/*
 * Builds the OAUTHBEARER client message from credentials fetched at the start of the exchange,
 * then judges the server's answer. Authenticate fails before any session exists if the credentials
 * cannot be had or the token is empty; the session it hands out keeps no state.
 */
#include "zolvane/pkg/sasl/oauth/oauth.h"

namespace zolvane::sasl::oauth {

namespace {

// An empty answer ends the exchange; anything else is the server's error report.
class session final : public Session {
 public:
  vt::core::Task<vt::core::Result<Step>> Challenge(std::string server_msg) override {
    if (!server_msg.empty()) co_return vt::core::Error("unexpected data in oauth response");
    co_return Done();
  }
};

class oauth final : public Mechanism {
 public:
  explicit oauth(Credentials<Auth> creds) : creds_(std::move(creds)) {}
  std::string Name() const override { return "OAUTHBEARER"; }

  vt::core::Task<vt::core::Result<Start>> Authenticate(vt::core::Context ctx,
                                                       std::string) const override {
    vt::core::Result<Auth> auth = co_await creds_.Get(std::move(ctx));
    if (!auth.ok()) co_return auth.error();
    if (auth->Token.empty()) co_return vt::core::Error("OAUTHBEARER token must be non-empty");
    // Without an identity the header is "n,,"; with "u,v" it is "n,a=u=2Cv,", escaped so that the
    // comma does not end the field early.
    std::string msg = "n,";
    if (!auth->Zid.empty()) msg += "a=" + Escape(auth->Zid);
    msg += ",";
    msg += '\x01';
    msg += "auth=Bearer " + auth->Token;
    msg += '\x01';
    for (const auto& kv : auth->Extensions) {  // a std::map is ordered by key bytes
      if (kv.first.empty()) continue;
      msg += kv.first + "=" + kv.second;
      msg += '\x01';
    }
    // Closes the list, so with no extensions two \x01 bytes follow the token.
    msg += '\x01';
    co_return Begin(std::make_shared<session>(), std::move(msg));
  }

 private:
  Credentials<Auth> creds_;
};

}  // namespace

std::shared_ptr<const Mechanism> Auth::AsMechanism() const {
  return std::make_shared<oauth>(Credentials<Auth>::Fixed(*this));
}

std::shared_ptr<const Mechanism> Oauth(AuthFn fn) {
  return std::make_shared<oauth>(Credentials<Auth>::Callback(std::move(fn)));
}

}  // namespace zolvane::sasl::oauth
