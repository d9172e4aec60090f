/*
 * Lets an input choose between a scanner and an older reader codec while seeing a scanner creator
 * either way. DeprecatedCodecFields declares the three fields and DeprecatedCodecFromParsed reads
 * them back. When `codec` is present its name goes to GetReader and the resulting constructor is
 * wrapped in an adapter; otherwise the `scanner` value is parsed and built by the manager.
 */
#include "morva/internal/codec/deprecated.h"

#include <utility>

#include "morva/internal/codec/reader.h"
#include "morva/internal/component/scanner/config.h"
#include "pkg/core/sprintf.h"

namespace morva::codec {

using value::Value;

namespace {

// A creator over a reader codec; one reader per opened stream, named by the source's path.
class codecRInternal final : public component::scanner::Creator {
 public:
  explicit codecRInternal(ReaderConstructor old_ctor) : old_ctor_(std::move(old_ctor)) {}
  // The adapter holds just a constructor, so there is nothing to release; each reader closes its
  // own stream.
  vt::core::Task<vt::core::Error> Close(vt::core::Context) override { co_return vt::core::Error(); }
  vt::core::Result<component::scanner::ScannerPtr> Create(
      component::scanner::ReadCloserPtr source, component::scanner::AckFn ack,
      component::scanner::SourceDetails details) override {
    // The name matters to the `auto` codec, which picks the real codec from it for each stream.
    return old_ctor_(details.Name, std::move(source), std::move(ack));
  }

 private:
  ReaderConstructor old_ctor_;
};

}  // namespace

docs::FieldSpecs DeprecatedCodecFields(const std::string& default_scanner) {
  value::Object scanner;
  // The default is an object with one key, the scanner's name, over an empty object: "lines" gives
  // {"lines": {}}.
  scanner.emplace(value::Bytes(default_scanner), Value::MakeObject());
  return {
      NewReaderDocs("codec").Deprecated().Optional(),
      docs::FieldInt("max_buffer",
                     "The maximum size of a token the codec's readers hold, in bytes.")
          .Scalar()
          .Deprecated()
          .HasDefault(Value::Int(1000000)),
      docs::FieldScanner("scanner",
                         "The scanner by which the stream of bytes consumed will be broken out "
                         "into individual messages. Scanners are useful for processing large "
                         "sources of data without holding the entirety of it within memory. For "
                         "example, the `csv` scanner allows you to process individual CSV rows "
                         "without loading the entire CSV file in memory at once.")
          .HasDefault(Value::MakeObject(std::move(scanner)))
          .Optional()
          .AtVersion("1.0.0"),
  };
}

vt::core::Result<DeprecatedFallbackCodecPtr> DeprecatedCodecFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr) {
  // No default is declared for `codec`, so its presence means that the user set it, and `scanner`
  // is then not read.
  if (conf.Contains({"codec"})) {
    VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"codec"}));
    ReaderConfig rc;
    vt::core::Result<int64_t> max = conf.FieldInt({"max_buffer"});
    // A max_buffer that cannot be read or is 0 leaves the limit that ReaderConfig starts with.
    if (max.ok() && *max != 0) rc.MaxScanTokenSize = *max;
    VT_ASSIGN_OR_RETURN(ReaderConstructor ctor, GetReader(name, rc));
    return DeprecatedFallbackCodecPtr(std::make_shared<codecRInternal>(std::move(ctor)));
  }
  VT_ASSIGN_OR_RETURN(Value raw, conf.FieldAny({"scanner"}));
  VT_ASSIGN_OR_RETURN(component::scanner::Config sc,
                      component::scanner::FromAny(*mgr.Environment(), raw));
  return mgr.NewScanner(sc);
}

}  // namespace morva::codec
