/*
 * Restores compressed message content one message at a time. The algorithm name is looked up once
 * in `NewDecompressProcessor`, and `decompressProc` keeps the resulting function and calls it for
 * each message. An unknown name fails construction, whereas input the codec cannot read fails only
 * the message that holds it.
 */
#include "morva/internal/impl/pure/processor_decompress.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/pure/processor_bytes_spec.h"

namespace morva::impl::pure {

namespace {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

class decompressProc final : public component::processor::AutoObserved {
 public:
  decompressProc(DecompressFunc decomp, log::ModularPtr log)
      : decomp_(std::move(decomp)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    // Keeps the bytes alive while the codec reads them through a view.
    value::Bytes raw = part.AsBytes();
    Result<std::string> out = decomp_(std::string_view(raw.data(), raw.size()));
    if (!out.ok()) {
      log_->Error("Failed to decompress message part: %v", out.error());
      // The part has not been touched yet, so a failed message keeps its compressed content.
      co_return out.error();
    }
    // Takes over the output buffer without copying it; metadata is unaffected because only the
    // content changes.
    part.SetBytes(value::Bytes::Adopt(std::move(*out)));
    co_return std::vector<message::Part>{part};
  }

 private:
  DecompressFunc decomp_;
  log::ModularPtr log_;
};

}  // namespace

// Built from the table's current content: an algorithm registered after this call is missing from
// the documentation, yet can still be used by name.
docs::ComponentSpec DecompressProcessorSpec() {
  const std::vector<std::string> algs = DecompressionAlgsList();
  docs::ComponentSpec s = StableProcessorSpec(
      "decompress", {"Parsing"},
      "Decompresses messages according to the selected algorithm. Supported decompression "
      "algorithms are: " +
          BracketedList(algs));
  // The options document the algorithms; the table checks the name, so `zstd` passes too.
  s.Config = docs::FieldObject("", "").WithChildren(
      {docs::FieldString("algorithm", "The decompression algorithm to use.")
           .HasOptions(algs)
           .LinterTarqu("")});
  return s;
}

Result<component::processor::V1Ptr> NewDecompressProcessor(const docs::ParsedConfig& conf,
                                                           component::ObservabilityPtr obs) {
  VT_ASSIGN_OR_RETURN(std::string alg, conf.FieldString({"algorithm"}));
  // The lookup comes before the processor is made, so a `decompressProc` always starts with a
  // function the table returned.
  VT_ASSIGN_OR_RETURN(DecompressFunc fn, strToDecompressFunc(alg));
  return component::processor::NewAutoObservedProcessor(
      "decompress", std::make_shared<decompressProc>(std::move(fn), obs->Logger()), obs);
}

}  // namespace morva::impl::pure
