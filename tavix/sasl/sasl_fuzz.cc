// Random SASL bytes and exchange states: refused or accepted, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavix/sasl/sasl_service.h"

namespace {

struct Env {
  std::unique_ptr<tavix::store::Database> db;
  tavix::acls::AllowAll allow;
  std::unique_ptr<tavix::sasl::SaslService> sasl;
  Env() {
    db = std::move(*tavix::store::Database::Open(":memory:"));
    sasl = std::move(*tavix::sasl::SaslService::Open(*db, allow));
    (void)sasl->SetPassword("vc", "alice", "pw");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env env;
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)tavix::sasl::ParseClientFirst(in);
  (void)tavix::sasl::ParseClientFinal(in);
  (void)tavix::sasl::Base64Decode(in);
  // The input as the whole forwarded request, and as a state for a second step.
  streampb::SaslAuthRequest req;
  if (req.ParseFromString(in)) (void)env.sasl->Authenticate("vc", req);
  for (auto mech : {streampb::PLAIN, streampb::SCRAM_512}) {
    streampb::SaslAuthRequest r;
    r.set_key(36);
    r.set_version(1);
    r.set_mechanism(mech);
    r.set_encoded_request(in);
    (void)env.sasl->Authenticate("vc", r);
  }
  return 0;
}
