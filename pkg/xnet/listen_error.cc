/*
 * Builds a listen error whose payload keeps the bare address, so a caller need not cut it out of
 * the text.
 */
#include "pkg/xnet/listen_error.h"

#include <memory>

namespace vt::xnet {

core::Error NewListenError(std::string_view address, std::string_view reason) {
  std::string text = "listen tcp ";
  text.append(address);
  text.append(": ");
  text.append(reason);
  return core::Error::WithPayload(std::move(text),
                                  std::make_shared<ListenError>(std::string(address)));
}

}  // namespace vt::xnet
