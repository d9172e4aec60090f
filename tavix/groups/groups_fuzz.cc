// Random join, sync, heartbeat and leave messages against one coordinator: answered or refused,
// never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavix/groups/group_coordinator.h"

namespace {

// Members are destroyed in reverse order, so gc goes before the database, clock and access rule it
// was opened over.
struct Env {
  std::unique_ptr<tavix::store::Database> db;
  vt::core::FakeClock clock;
  tavix::acls::AllowAll allow;
  std::unique_ptr<tavix::groups::GroupCoordinator> gc;
  Env() {
    db = std::move(*tavix::store::Database::Open(":memory:"));
    gc = std::move(*tavix::groups::GroupCoordinator::Open(*db, clock, allow));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One Env serves the whole process, so groups and clock time left by one input are still there
  // for the next.
  static Env env;
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte sets both the time step and the message: 7 advances the clock by 700 ms, and 7
  // % 4 = 3 picks the leave branch.
  env.clock.Advance(std::chrono::milliseconds(data[0] * 100));
  switch (data[0] % 4) {
    case 0: {
      streampb::JoinGroupRequest r;
      streampb::JoinGroupResponse resp;
      if (r.ParseFromString(in)) (void)env.gc->JoinGroup("vc", r, &resp);
      break;
    }
    case 1: {
      streampb::SyncGroupRequest r;
      streampb::SyncGroupResponse resp;
      if (r.ParseFromString(in)) (void)env.gc->SyncGroup("vc", r, &resp);
      break;
    }
    case 2: {
      streampb::HeartbeatBatchRequest r;
      streampb::HeartbeatBatchResponse resp;
      if (r.ParseFromString(in)) (void)env.gc->HeartbeatGroupBatch("vc", r, &resp);
      break;
    }
    default: {
      streampb::LeaveGroupRequest r;
      streampb::LeaveGroupResponse resp;
      if (r.ParseFromString(in)) (void)env.gc->LeaveGroup("vc", r, &resp);
      // Runs even when the bytes did not parse, so expiry is also tried without a leave before it.
      env.gc->ExpireAll();
      break;
    }
  }
  return 0;
}
