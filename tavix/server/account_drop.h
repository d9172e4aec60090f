#pragma once

// Temporary (demo) accounts do not outlive their session: they are dropped at logout, and at
// start when their session has ended or expired while nobody was there to log out.

#include <string>

#include "tavix/server/control_plane.h"

namespace tavix::server {

// Deletes the tenant's topics (with their committed offsets), consumer groups, managed pipelines
// and SASL credentials, then the tenant itself with its keys and sessions.
Error DropAccount(ControlPlane& cp, const std::string& tenant);

// Drops every temporary account without an open session at now_nanos; the first error wins, the
// others are still tried. `dropped` counts the accounts removed.
Error DropAbandonedDemoAccounts(ControlPlane& cp, int64_t now_nanos, int* dropped = nullptr);

}  // namespace tavix::server
