#include "pkg/client/library.h"

namespace vt::client {

std::string Library::ToMetricTag() const {
  for (const char* known : {"aws", "zolvane", "segmentio", "librdkafka"}) {
    if (name_ == known) return name_;
  }
  return "other";
}

}  // namespace vt::client
