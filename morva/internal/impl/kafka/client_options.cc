/*
 * Declares the configuration fields the Kafka components share, turns their parsed values into
 * zolvane client settings, and adapts a component's logger to the client's. A component adds the
 * field builders to its spec, then passes the parsed configuration to the readers, which stop at
 * the first error. The logger works in two halves: Level tells the client which lines to produce
 * and Log writes them, both with the same shift of levels, so a change to one needs the same
 * change in the other.
 */
#include "morva/internal/impl/kafka/client_options.h"

#include <any>
#include <cstdint>
#include <utility>

#include "morva/internal/log/logger.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/impl.h"
#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::kafka {
namespace {

namespace svc = pub::service;
using vt::core::Error;
using vt::core::Result;

// An optional text of a parsed block: empty when absent.
Result<std::string> OptionalString(const svc::ParsedConfig& conf, const std::string& name) {
  if (!conf.Contains({name})) return std::string();
  return conf.FieldString({name});
}

// An absent field reads as false, so callers cannot tell it from an explicit false.
Result<bool> OptionalBool(const svc::ParsedConfig& conf, const std::string& name) {
  if (!conf.Contains({name})) return false;
  return conf.FieldBool({name});
}

}  // namespace

svc::ConfigField seedBrokersField() {
  svc::ConfigField f =
      svc::NewStringListField("seed_brokers")
          .Description(
              "A list of broker addresses to connect to in order to establish connections. If an "
              "item of the list contains commas it will be expanded into multiple addresses.");
  for (const char* example :
       {R"(["localhost:9092"])", R"(["foo:9092","bar:9092"])", R"(["foo:9092,bar:9092"])"}) {
    // The examples are kept as JSON text and decoded into list values here; one that does not
    // decode is left out instead of failing the field.
    Result<value::Value> v = value::DecodeJSON(example);
    if (v.ok()) f.impl()->f.Examples.push_back(std::move(*v));
  }
  return f;
}

svc::ConfigField startFromOldestField() {
  return svc::NewBoolField("start_from_oldest")
      .Description(
          "Determines whether to consume from the oldest available offset, otherwise messages "
          "are consumed from the latest offset. The setting is applied when creating a new "
          "consumer group or the saved offset no longer exists.")
      .Default(true)
      .Advanced();
}

svc::ConfigField clientIDField() {
  return svc::NewStringField("client_id")
      .Description("An identifier for the client connection.")
      .Default("morva")
      .Advanced();
}

svc::ConfigField rackIDField(std::string description) {
  return svc::NewStringField("rack_id").Description(std::move(description)).Default("").Advanced();
}

svc::ConfigField tlsField() { return svc::NewTLSToggledField("tls"); }

Result<std::vector<std::string>> seedBrokersFromConfig(const svc::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(std::vector<std::string> listed, conf.FieldStringList({"seed_brokers"}));
  std::vector<std::string> out;
  for (const std::string& item : listed) {
    size_t at = 0;
    // Each pass stores the piece from `at` up to the next comma, or up to the end when none is
    // left. For "a,b," the commas are at 1 and 3, so `at` goes 0, 2, 4 and the pieces are "a", "b"
    // and "". `at` can reach the item's size but not pass it, which substr accepts.
    for (;;) {
      size_t comma = item.find(',', at);
      out.push_back(item.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return out;
}

Result<std::optional<zolvane::zir::TLSConfig>> tlsFromConfig(const svc::ParsedConfig& conf) {
  // The block's error is returned before `enabled` is looked at. When the block is disabled its
  // other settings are dropped, skip_cert_verify included.
  VT_ASSIGN_OR_RETURN(svc::ToggledTLS toggled, svc::FieldTLSToggled(conf, {"tls"}));
  if (!toggled.enabled) return std::optional<zolvane::zir::TLSConfig>();
  // The block is read a second time, field by field, because the client wants the PEM texts and
  // file paths themselves. Absent ones become empty strings.
  svc::ParsedConfig block = conf.Namespace({"tls"});
  zolvane::zir::TLSConfig tls;
  VT_ASSIGN_OR_RETURN(tls.insecure_skip_verify, OptionalBool(block, "skip_cert_verify"));
  VT_ASSIGN_OR_RETURN(tls.ca_pem, OptionalString(block, "root_cas"));
  VT_ASSIGN_OR_RETURN(tls.ca_file, OptionalString(block, "root_cas_file"));
  if (block.Contains({"client_certs"})) {
    VT_ASSIGN_OR_RETURN(std::vector<svc::ParsedConfig> certs,
                        block.FieldObjectList({"client_certs"}));
    // Two or more certificates are an error, so that none is ignored silently. An empty list
    // passes and leaves the certificate and key settings empty.
    if (certs.size() > 1) {
      return Error("the Kafka client takes one client certificate, found more in client_certs");
    }
    if (!certs.empty()) {
      const svc::ParsedConfig& c = certs.front();
      VT_ASSIGN_OR_RETURN(std::string password, OptionalString(c, "password"));
      // An explicitly empty password counts as no password, the same as an absent one.
      if (!password.empty()) {
        return Error("the Kafka client takes no encrypted client key: password is not supported");
      }
      VT_ASSIGN_OR_RETURN(tls.cert_pem, OptionalString(c, "cert"));
      VT_ASSIGN_OR_RETURN(tls.key_pem, OptionalString(c, "key"));
      VT_ASSIGN_OR_RETURN(tls.cert_file, OptionalString(c, "cert_file"));
      VT_ASSIGN_OR_RETURN(tls.key_file, OptionalString(c, "key_file"));
    }
  }
  return std::optional<zolvane::zir::TLSConfig>(std::move(tls));
}

// The pointer form of any_cast gives null unless the stored type is exactly the one named, with no
// conversion between integer widths, so each type needs a line of its own. A type without one,
// such as double, prints as "?".
std::string zirLogText(const std::any& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* c = std::any_cast<const char*>(&v)) return *c;
  if (const auto* sv = std::any_cast<std::string_view>(&v)) return std::string(*sv);
  if (const auto* i64 = std::any_cast<int64_t>(&v)) return std::to_string(*i64);
  if (const auto* i32 = std::any_cast<int32_t>(&v)) return std::to_string(*i32);
  if (const auto* i16 = std::any_cast<int16_t>(&v)) return std::to_string(*i16);
  if (const auto* i = std::any_cast<int>(&v)) return std::to_string(*i);
  if (const auto* u64 = std::any_cast<uint64_t>(&v)) return std::to_string(*u64);
  if (const auto* b = std::any_cast<bool>(&v)) return *b ? "true" : "false";
  if (const auto* e = std::any_cast<Error>(&v)) return e->message();
  if (const auto* d = std::any_cast<vt::core::Duration>(&v)) return vt::core::FormatDuration(*d);
  // Items are joined by single spaces inside brackets: "a" and "b" give "[a b]", and an empty list
  // gives "[]".
  if (const auto* list = std::any_cast<std::vector<std::string>>(&v)) {
    std::string s = "[";
    for (size_t i = 0; i < list->size(); ++i) s += (i ? " " : "") + (*list)[i];
    return s + "]";
  }
  return "?";
}

namespace {

// Loggers other than the stream's own (test captures, wrappers) write every level.
bool levelEnabled(const svc::Logger& l, log::Level level) {
  // The cast also gives null for a null pointer, which then counts as enabled. Level tests Absent
  // before it comes here.
  const auto* own = dynamic_cast<const log::Logger*>(l.impl()->m.get());
  return own == nullptr || own->Enabled(level);
}

}  // namespace

zolvane::zir::LogLevel zirLogger::Level() const {
  if (l_.Absent()) return zolvane::zir::LogLevelNone;
  // The client's debug lines are written at trace and its info lines at debug.
  if (levelEnabled(l_, log::Level::kTrace)) return zolvane::zir::LogLevelDebug;
  // The tests run from the most verbose level down and the first enabled one wins, so their order
  // matters.
  if (levelEnabled(l_, log::Level::kDebug)) return zolvane::zir::LogLevelInfo;
  // The component's info level is not asked about because no client line is written at it. A
  // logger that writes info and above but not debug therefore answers LogLevelWarn, and the
  // client's info lines, which would become debug, are not requested.
  if (levelEnabled(l_, log::Level::kWarn)) return zolvane::zir::LogLevelWarn;
  if (levelEnabled(l_, log::Level::kError)) return zolvane::zir::LogLevelError;
  return zolvane::zir::LogLevelNone;
}

void zirLogger::Log(zolvane::zir::LogLevel level, std::string_view msg,
                    const zolvane::zir::KeyVals& keyvals) {
  // Fields are added to a copy, so they belong to this line only and l_ stays as it was for the
  // next call.
  svc::Logger l = l_;
  if (!keyvals.empty()) {
    std::vector<std::string> kv;
    kv.reserve(keyvals.size());
    // Keys and values stay in one flat list, in the order the client gave them.
    for (const std::any& v : keyvals) kv.push_back(zirLogText(v));
    l = l_.With(kv);
  }
  switch (level) {
    case zolvane::zir::LogLevelError:
      l.Error(msg);
      break;
    case zolvane::zir::LogLevelWarn:
      l.Warn(msg);
      break;
    case zolvane::zir::LogLevelInfo:
      l.Debug(msg);
      break;
    case zolvane::zir::LogLevelDebug:
      l.Trace(msg);
      break;
    // LogLevelNone, or a value not listed above, writes nothing.
    default:
      break;
  }
}

}  // namespace morva::impl::kafka
