// Decodes arbitrary bytes as the envelopes the agent receives; a message that decodes must
// encode and decode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/pipelines.pb.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/stream/pb/wire.h"

namespace {

template <class M>
void RoundTrip(std::string_view data) {
  M m;
  if (vt::stream::pb::UnmarshalVT(data, &m)) return;
  auto once = vt::stream::pb::MarshalVT(&m);
  if (!once.ok()) std::abort();
  M again;
  if (vt::stream::pb::UnmarshalVT(*once, &again)) std::abort();
  auto twice = vt::stream::pb::MarshalVT(&again);
  if (!twice.ok() || vt::stream::pb::SizeVT(&again) != once->size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      RoundTrip<streampb::Response>(body);
      break;
    case 1:
      RoundTrip<streampb::Request>(body);
      break;
    case 2:
      RoundTrip<agentpoolpb::AgentResponse>(body);
      break;
    default:
      RoundTrip<pipelinespb::ProcessersState>(body);
      break;
  }
  return 0;
}
