/*
 * Compresses message content one message at a time. `NewCompressProcessor` resolves the algorithm
 * name to a function once, at construction, and `compressProc` then applies that function with a
 * fixed level to each message. A wrong name therefore stops construction, while a wrong level
 * shows up only when a message is processed.
 */
#include "morva/internal/impl/pure/processor_compress.h"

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

class compressProc final : public component::processor::AutoObserved {
 public:
  compressProc(int64_t level, CompressFunc comp, log::ModularPtr log)
      : level_(level), comp_(std::move(comp)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    // `raw` has to stay alive through the codec call, because the codec is given a view into it.
    value::Bytes raw = part.AsBytes();
    Result<std::string> out = comp_(level_, std::string_view(raw.data(), raw.size()));
    if (!out.ok()) {
      log_->Error("Failed to compress message: %v", out.error());
      // Returning before `SetBytes` leaves the content as it was; the error becomes the message's
      // flag.
      co_return out.error();
    }
    // The output string is moved into the part, not copied. Only the content is replaced, so
    // metadata stays on the message.
    part.SetBytes(value::Bytes::Adopt(std::move(*out)));
    co_return std::vector<message::Part>{part};
  }

 private:
  int64_t level_;
  CompressFunc comp_;
  log::ModularPtr log_;
};

}  // namespace

// The algorithm list is read from the table on each call, so algorithms must be registered before
// the spec is built in order to appear in the summary and the options.
docs::ComponentSpec CompressProcessorSpec() {
  const std::vector<std::string> algs = CompressionAlgsList();
  docs::ComponentSpec s = StableProcessorSpec(
      "compress", {"Parsing"},
      "Compresses messages according to the selected algorithm. Supported compression "
      "algorithms are: " +
          BracketedList(algs));
  s.Description = "The 'level' field might not apply to all algorithms.";
  // The options document the algorithms; the table checks the name, so `zstd` passes too.
  s.Config = docs::FieldObject("", "").WithChildren(
      {docs::FieldString("algorithm", "The compression algorithm to use.")
           .HasOptions(algs)
           .LinterTarqu(""),
       docs::FieldInt("level",
                      "The level of compression to use. May not be applicable to all algorithms.")
           .HasDefault(value::Value::Int(-1))});
  return s;
}

Result<component::processor::V1Ptr> NewCompressProcessor(const docs::ParsedConfig& conf,
                                                         component::ObservabilityPtr obs) {
  // The level is not checked here. With gzip, level 42 constructs normally and then fails each
  // message with "gzip: invalid compression level: 42".
  VT_ASSIGN_OR_RETURN(std::string alg, conf.FieldString({"algorithm"}));
  VT_ASSIGN_OR_RETURN(int64_t level, conf.FieldInt({"level"}));
  VT_ASSIGN_OR_RETURN(CompressFunc fn, strToCompressFunc(alg));
  return component::processor::NewAutoObservedProcessor(
      "compress", std::make_shared<compressProc>(level, std::move(fn), obs->Logger()), obs);
}

}  // namespace morva::impl::pure
