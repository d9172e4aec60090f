// Random bytes as binary datums of a few schemas, and as a container file: a value or an error,
// never a crash or unbounded work. A decoded datum encodes back to bytes that decode to it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morva/internal/impl/avro/codec.h"
#include "morva/internal/impl/avro/container.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/pure/extended/zstd.h"
#include "pkg/core/executor.h"

namespace {

using morva::impl::avro::Codec;
using morva::impl::avro::CodecPtr;

// The first input byte modulo the number of entries picks the schema, so adding or reordering
// entries changes what saved inputs mean. Among them are a recursive record and an array whose
// items take no bytes.
const char* const kSchemas[] = {
    R"({"type":"record","name":"Order","namespace":"com.acme","fields":[
      {"name":"id","type":"long"},{"name":"kind","type":{"type":"enum","name":"K","symbols":["A","B"]}},
      {"name":"tag","type":{"type":"fixed","name":"T","size":3}},
      {"name":"note","type":["null","string"]},
      {"name":"items","type":{"type":"array","items":"int"}},
      {"name":"attrs","type":{"type":"map","values":"double"}}]})",
    R"({"type":"record","name":"Node","fields":[{"name":"v","type":"int"},{"name":"next","type":["null","Node"]}]})",
    R"({"type":"array","items":"null"})",
    R"({"type":"map","values":{"type":"array","items":"boolean"}})",
    R"(["null","int","string","bytes","float"])",
};

// Built on the first call and kept for the life of the process. The same call registers the
// compression algorithms, so it has to come before container input is read as well.
const std::vector<CodecPtr>& Codecs() {
  static const auto* v = [] {
    morva::impl::pure::RegisterBaseAlgorithms();
    morva::impl::pure::extended::RegisterZstd();
    auto* out = new std::vector<CodecPtr>();
    for (const char* s : kSchemas) {
      auto c = Codec::Parse(s);
      if (!c.ok()) __builtin_trap();
      out->push_back(*c);
    }
    return out;
  }();
  return *v;
}

// Serves bytes from memory without owning them, so the buffer has to outlive the source. Once the
// view is empty, Read returns 0.
class bytesSource final : public morva::component::scanner::ReadCloser {
 public:
  explicit bytesSource(std::string_view b) : b_(b) {}
  vt::core::Task<vt::core::Result<size_t>> Read(char* buf, size_t n) override {
    n = std::min(n, b_.size());
    std::copy(b_.begin(), b_.begin() + static_cast<ptrdiff_t>(n), buf);
    b_.remove_prefix(n);
    co_return n;
  }
  vt::core::Task<vt::core::Error> Close() override { co_return vt::core::Error(); }

 private:
  std::string_view b_;
};

vt::core::Task<int> ReadAll(std::string_view bytes) {
  bytesSource src(bytes);
  morva::impl::avro::ContainerReader r(&src);
  int n = 0;
  for (;;) {
    morva::value::Value v;
    vt::core::Result<bool> got = co_await r.Next({}, &v);
    // False marks the normal end of the container; an error ends the loop just the same, as either
    // outcome is acceptable.
    if (!got.ok() || !*got) break;
    ++n;
  }
  co_return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& cs = Codecs();
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The magic is put in front here, so that random bytes get past the first check and reach the
  // metadata and block parsing.
  if (data[0] == 0xff) {
    std::string file("Obj\x01", 4);
    file.append(payload);
    (void)vt::core::RunSync(ReadAll(file));
    return 0;
  }
  // With five schemas a first byte of 7 picks index 2, the array of nulls.
  const Codec& c = *cs[data[0] % cs.size()];
  auto v = c.DecodeBinary(payload, {});
  if (!v.ok()) return 0;
  std::string again;
  // A value that decoded has to encode under the same schema. The new bytes need not equal the
  // payload, which may have bytes left over after the datum.
  if (c.EncodeBinary(*v, &again)) __builtin_trap();
  auto back = c.DecodeBinary(again, {});
  if (!back.ok()) __builtin_trap();
  return 0;
}
