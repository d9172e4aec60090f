#include "pkg/xsync/channel.h"

namespace vt::xsync {

const core::Error& ErrChannelClosed() {
  static const core::Error* e = new core::Error("channel closed");
  return *e;
}

const core::Error& ErrChannelFull() {
  static const core::Error* e = new core::Error("channel full");
  return *e;
}

}  // namespace vt::xsync
