// Any message, in any format: the unarchive processor passes it on, unpacked or flagged, and
// never fails the batch, crashes or holds more than the stream cap. The first byte picks the
// format.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/processor_unarchive.h"
#include "morva/internal/value/value.h"
#include "pkg/core/executor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva;
  static const char* const formats[] = {"tar",        "zip", "binary", "lines",         "json_map",
                                        "json_array", "csv", "csv:;",  "json_documents"};
  if (size == 0) return 0;
  codec::SetMaxStreamBytes(int64_t{16} << 20);
  const std::string format = formats[data[0] % (sizeof(formats) / sizeof(formats[0]))];
  value::Object conf;
  conf[value::Bytes("format")] = value::Value::String(format);
  auto parsed = docs::ParsedConfigFromAny(impl::pure::UnarchiveProcessorSpec().Config,
                                          value::Value::MakeObject(std::move(conf)));
  if (parsed.second) std::abort();
  auto proc = impl::pure::NewUnarchiveProcessor(parsed.first, component::NoopObservability());
  if (!proc.ok()) std::abort();
  std::vector<message::Part> parts;
  parts.emplace_back(
      value::Bytes(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)));
  auto got = vt::core::RunSync(
      (*proc)->ProcessBatch(vt::core::Context(), message::Batch(std::move(parts))));
  if (!got.ok()) std::abort();
  return 0;
}
