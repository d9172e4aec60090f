#pragma once

// The HTTP endpoints through which a client lists, reads, creates, replaces and deletes the
// children of a dynamic input or output while the stream runs. The owner supplies what building
// and removing a child means, and reports children starting and stopping.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/xhttp/server.h"

namespace morva::api {

class Dynamic {
 public:
  using UpdateFunc = std::function<vt::core::Task<vt::core::Error>(
      vt::core::Context ctx, std::string id, std::string config)>;
  using DeleteFunc =
      std::function<vt::core::Task<vt::core::Error>(vt::core::Context ctx, std::string id)>;

  // Uptimes are measured on `clock`, which must outlive every handler.
  explicit Dynamic(vt::core::Clock& clock = vt::core::SystemClock());

  // Set both before the handlers are mounted; by default they do nothing and succeed.
  void OnUpdate(UpdateFunc f);
  void OnDelete(DeleteFunc f);

  // The child runs from now; a non-empty configuration is stored as its own.
  void Started(const std::string& id, std::string config);
  // It no longer runs; its configuration stays, so it lists as "stopped".
  void Stopped(const std::string& id);

  // Mounted at ".../inputs/{id}" (or outputs): GET, POST and DELETE of one child.
  vt::xhttp::Handler HandleCRUD() const;
  // Mounted at ".../inputs": every known child with its uptime and configuration.
  vt::xhttp::Handler HandleList() const;
  // Mounted at ".../inputs/{id}/uptime".
  vt::xhttp::Handler HandleUptime() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Which children a dynamic component has: its paths and descriptions say so.
enum class DynamicKind { kInputs, kOutputs };

using EndpointRegistrar = std::function<void(
    const std::string& path, const std::string& description, vt::xhttp::Handler handler)>;

// Mounts the three handlers under prefix ("{prefix}/inputs", ".../inputs/{id}" and
// ".../inputs/{id}/uptime", or outputs) through reg, which is to be the management handle's
// RegisterPrivilegedEndpoint: these routes change what the stream runs.
void MountDynamic(const Dynamic& d, const std::string& prefix, DynamicKind kind,
                  const EndpointRegistrar& reg);

}  // namespace morva::api
