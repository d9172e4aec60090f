// Random bodies as stream-service and agent-pool envelopes: answered or refused, never a crash.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "pkg/core/clock.h"
#include "tavix/server/control_plane.h"

namespace {

struct Env {
  std::unique_ptr<tavix::store::Store> store;
  std::unique_ptr<tavix::server::ControlPlane> cp;
  std::string vci;
  Env() {
    auto dir =
        std::filesystem::temp_directory_path() / ("vt_tavix_fuzz_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store = std::move(*tavix::store::Store::Open((dir / "f.db").string()));
    vci = store->EnsureDefaultAccount()->virtual_cluster_id;
    (void)store->CreateStream(vci, "t", 4, {}, 0);
    cp = std::make_unique<tavix::server::ControlPlane>(*store, vt::core::SystemClock());
    if (cp->OpenServices((dir / "f.db").string())) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env env;
  std::string body(reinterpret_cast<const char*>(data), size);
  streampb::Request req;
  if (req.ParseFromString(body)) (void)env.cp->HandleStream(env.vci, req);
  agentpoolpb::AgentRequest areq;
  if (areq.ParseFromString(body)) (void)env.cp->HandleAgent(env.vci, areq);
  return 0;
}
