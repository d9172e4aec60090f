#pragma once

// A minimal web console over the account store: a sign-in that turns a session key posted from a
// form into the session cookie, and one overview page per virtual cluster (its live agents, its
// topics with their partitions and end offsets, its consumer groups).

#include "pkg/xhttp/server.h"
#include "tavix/server/control_plane.h"

namespace tavix::server {

// Serves POST /login and GET /virtual_clusters/<id>/overview on the mux.
void RegisterConsole(vt::xhttp::ServeMux& mux, ControlPlane* cp);

}  // namespace tavix::server
