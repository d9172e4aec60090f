/*
 * Wraps stream errors as core::Error payloads and provides one shared error for a loading cluster.
 */
#include "pkg/xerrors/vyre_error.h"

namespace vt::xerrors {

core::Error NewVyreError(std::shared_ptr<const StreamError> err) {
  auto payload = std::make_shared<const VyreError>(std::move(err));
  // The text is taken first because payload is moved away below.
  std::string text = payload->Error();
  return core::Error::WithPayload(std::move(text), std::move(payload));
}

const core::Error& ErrClusterIsLoading() {
  static const core::Error* e = new core::Error("cluster is loading");
  return *e;
}

}  // namespace vt::xerrors
