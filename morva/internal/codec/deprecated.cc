#include "morva/internal/codec/deprecated.h"

#include <utility>

#include "morva/internal/component/scanner/config.h"
#include "pkg/core/sprintf.h"

namespace morva::codec {

using value::Value;

docs::FieldSpecs DeprecatedCodecFields(const std::string& default_scanner) {
  value::Object scanner;
  scanner.emplace(value::Bytes(default_scanner), Value::MakeObject());
  return {
      docs::FieldString("codec",
                        "The way in which the bytes of a data source should be "
                        "converted into discrete messages.")
          .Scalar()
          .Deprecated()
          .Optional(),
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
  if (conf.Contains({"codec"})) {
    VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"codec"}));
    return vt::core::Errorf(
        "codec '%v' is not supported by this build: use the scanner field instead", name);
  }
  VT_ASSIGN_OR_RETURN(Value raw, conf.FieldAny({"scanner"}));
  VT_ASSIGN_OR_RETURN(component::scanner::Config sc,
                      component::scanner::FromAny(*mgr.Environment(), raw));
  return mgr.NewScanner(sc);
}

}  // namespace morva::codec
