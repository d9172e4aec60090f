#pragma once

// tavix-local's six managed-pipeline calls of the account API (create, list, add a
// configuration, change state, describe, delete) over the pipeline state item that the agents
// read: one key-value item of the virtual cluster, edited under the state's rules and written
// back only when its namespace has not moved on meanwhile. A new pipeline's credentials are
// set as its SASL password; deleting the pipeline deletes them. States and configurations hold
// those passwords and are never logged.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/pipelines/state.h"

namespace tavix::store {
class Store;
}

namespace tavix::server {

class ControlPlane;
struct AccountAnswer;

// The pipeline state item of virtual cluster `vci` as stored (nothing when there is none), and
// the generation of its namespace when it was read.
struct StoredPipelinesState {
  std::optional<std::string> bytes;
  uint64_t generation = 1;
};
vt::core::Result<StoredPipelinesState> ReadPipelinesState(store::Store& st, const std::string& vci);

class PipelinesAPI {
 public:
  // `lint` checks stream-processor configurations before they are stored.
  PipelinesAPI(ControlPlane& cp, vt::pipelines::ConfigLinter lint)
      : cp_(cp), lint_(std::move(lint)) {}

  static bool IsPipelinePath(std::string_view path);

  // One call for virtual cluster `vci` of the caller's account; `body` is the request object.
  AccountAnswer Handle(std::string_view path, const boost::json::object& body,
                       const std::string& vci);

 private:
  ControlPlane& cp_;
  vt::pipelines::ConfigLinter lint_;
  // Edits read, change and write the whole state: one at a time.
  std::mutex mu_;
};

}  // namespace tavix::server
