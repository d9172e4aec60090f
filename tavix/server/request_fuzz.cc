// Random bodies as stream-service and agent-pool envelopes: answered or refused, never a crash.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "pkg/core/clock.h"
#include "pkg/core/test_temp_dir.h"
#include "tavix/server/control_plane.h"

namespace {

// The members are declared in the order they depend on one another, so on destruction the control
// plane goes before the store it was built on.
struct Env {
  const vt::core::testing::TempDir dir{"vt_tavix_fuzz"};  // outlives the store in it
  std::unique_ptr<tavix::store::Store> store;
  std::unique_ptr<tavix::server::ControlPlane> cp;
  std::string vci;
  Env() {
    const std::string db = dir.File("f.db");
    store = std::move(*tavix::store::Store::Open(db));
    vci = store->EnsureDefaultAccount()->virtual_cluster_id;
    (void)store->CreateStream(vci, "t", 4, {}, 0);
    cp = std::make_unique<tavix::server::ControlPlane>(*store, vt::core::SystemClock());
    // A failed setup ends the process at once, so no input runs against half-opened services.
    if (cp->OpenServices(db)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept, so what one input stores is still there for the next.
  static Env env;
  std::string body(reinterpret_cast<const char*>(data), size);
  streampb::Request req;
  // The same bytes are tried as both envelopes.
  if (req.ParseFromString(body)) (void)env.cp->HandleStream(env.vci, req);
  agentpoolpb::AgentRequest areq;
  if (areq.ParseFromString(body)) (void)env.cp->HandleAgent(env.vci, areq);
  return 0;
}
