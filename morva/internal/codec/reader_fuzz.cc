// Any stream through any reader codec ends cleanly: reads stop at the end or with an error
// within a bounded number of calls, every batch is acknowledged, Close returns, and the source
// hears exactly once. The first byte picks the codec, the rest is the stream, handed out a few
// bytes per read.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/codec/reader.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/scanner/testing/sources.h"
#include "pkg/core/executor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva;
  static const char* const kCodecs[] = {
      "lines",           "delim:ab",   "regex:(?m)^X", "chunker:3",   "csv",
      "csv-safe",        "csv:;",      "tar",          "all-bytes",   "skipbom/csv",
      "lines/multipart", "gzip/lines", "gzip/tar",     "skipbom/tar", "csv-safe/multipart",
  };
  if (size == 0) return 0;
  codec::SetMaxStreamBytes(1 << 16);
  const std::string codec_name = kCodecs[data[0] % (sizeof(kCodecs) / sizeof(kCodecs[0]))];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto ctor = codec::GetReader(codec_name, codec::ReaderConfig{256});
  if (!ctor.ok()) std::abort();
  impl::scanner::testing::SourceAcks acks;
  auto reader = (*ctor)("x", impl::scanner::testing::Text(input, 1 + data[0] % 7), acks.Fn());
  if (!reader.ok()) std::abort();
  bool ended = false;
  // Each batch takes bytes of the stream, or of what a gzip stage inflates it to (at most about
  // a thousand times as many), so the reads end well within this many calls.
  const size_t max_calls = 2048 * (input.size() + 1);
  for (size_t i = 0; i <= max_calls; ++i) {
    auto got = vt::core::RunSync((*reader)->Next(vt::core::Context::Background()));
    if (!got.ok()) {
      ended = true;
      break;
    }
    (void)vt::core::RunSync(got->ack(vt::core::Context::Background(), vt::core::Error()));
  }
  if (!ended) std::abort();
  (void)vt::core::RunSync((*reader)->Close(vt::core::Context::Background()));
  if (acks.Get().size() != 1) std::abort();
  return 0;
}
