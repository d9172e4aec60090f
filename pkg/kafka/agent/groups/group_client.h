#pragma once

// The two control-plane calls through which JoinGroup and SyncGroup are polled. The agent's
// adapter over its stream client implements it; tests use a scripted fake.

#include <memory>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/ids/ids.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::kafka::agent::groups {

class GroupClient {
 public:
  virtual ~GroupClient() = default;
  // One join_group call. A failure carries the control plane's Error (as an
  // xerrors::VyreError) when the control plane answered with one; cancellations and expired
  // deadlines of ctx come back as ErrCanceled() / ErrDeadlineExceeded() along the chain.
  virtual core::Task<core::Result<streampb::JoinGroupResponse>> JoinGroup(
      core::Context ctx, streampb::JoinGroupRequest req) = 0;
  // One sync_group call, failing in the same way.
  virtual core::Task<core::Result<streampb::SyncGroupResponse>> SyncGroup(
      core::Context ctx, streampb::SyncGroupRequest req) = 0;
  // The virtual cluster whose groups this client reaches.
  virtual ids::VirtualClusterID VirtualClusterID() const = 0;
};

}  // namespace vt::kafka::agent::groups
