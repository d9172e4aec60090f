/*
 * Pairs builders of configuration fields with the functions that read those fields back from a
 * parsed configuration: back-off, batch policy, max in flight and TLS. A builder and its reader
 * are tied together only by the field names, so a name has to change in both. The batch policy and
 * TLS blocks start from the runtime's own field specs and are read with the runtime's own parsers.
 * Readers that need a registry, file system or logger take it from the configuration's management
 * handle and fall back to defaults when there is none.
 */
#include "morva/public/service/fields.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/tls/config.h"
#include "morva/internal/value/type.h"
#include "morva/public/service/impl.h"
#include "pkg/core/timefmt.h"
#include "pkg/xretry/exponential.h"

namespace morva::pub::service {

using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;

struct BackOff::Impl {
  vt::xretry::ExponentialBackOff b;
};

std::optional<Duration> BackOff::NextBackOff() { return impl_->b.NextBackOff(); }
void BackOff::Reset() { impl_->b.Reset(); }

ConfigField NewBackOffField(std::string name, bool allow_unbounded,
                            std::optional<BackOffDefaults> defaults) {
  // Without defaults of its own the block documents the usual ones as they are written.
  std::string initial = "500ms", max = "10s", total = "1m";
  // Defaults replace all three texts or none; a single one cannot be overridden.
  if (defaults) {
    initial = vt::core::FormatDuration(defaults->initialInterval);
    max = vt::core::FormatDuration(defaults->maxInterval);
    total = vt::core::FormatDuration(defaults->maxElapsedTime);
  }
  std::string elapsed =
      "The maximum overall period of time to spend on retry attempts before the request is "
      "aborted.";
  // Changes the description only; FieldBackOff reads the block the same way in both cases.
  if (allow_unbounded) {
    elapsed +=
        " Setting this value to a zeroed duration (such as `0s`) will result in unbounded "
        "retries.";
  }
  std::vector<ConfigField> children;
  children.push_back(NewDurationField("initial_interval")
                         .Description("The initial period to wait between retry attempts.")
                         .Default(initial));
  children.push_back(NewDurationField("max_interval")
                         .Description("The maximum period to wait between retry attempts")
                         .Default(max));
  children.push_back(NewDurationField("max_elapsed_time").Description(elapsed).Default(total));
  ConfigField f = NewObjectField(std::move(name), std::move(children));
  f.Description("Determine time intervals and cut offs for retry attempts.");
  return f;
}

Result<BackOff> FieldBackOff(const ParsedConfig& conf, const ParsedConfig::Path& path,
                             vt::core::Clock& clock) {
  vt::xretry::ExponentialSettings s;
  // Builds the full path of one setting from a copy of the block's path: with path {"retry"}, the
  // key "max_interval" gives {"retry", "max_interval"}.
  auto at = [&path](const char* key) {
    ParsedConfig::Path p = path;
    p.emplace_back(key);
    return p;
  };
  VT_ASSIGN_OR_RETURN(s.initial_interval, conf.FieldDuration(at("initial_interval")));
  VT_ASSIGN_OR_RETURN(s.max_interval, conf.FieldDuration(at("max_interval")));
  VT_ASSIGN_OR_RETURN(s.max_elapsed_time, conf.FieldDuration(at("max_elapsed_time")));
  auto impl =
      std::make_shared<BackOff::Impl>(BackOff::Impl{vt::xretry::ExponentialBackOff(s, clock)});
  return BackOff(std::move(impl));
}

Result<ToggledBackOff> FieldBackOffToggled(const ParsedConfig& conf,
                                           const ParsedConfig::Path& path) {
  ParsedConfig::Path enabled_path = path;
  enabled_path.emplace_back("enabled");
  VT_ASSIGN_OR_RETURN(bool enabled, conf.FieldBool(enabled_path));
  // The intervals are read even when enabled is false, so a malformed duration fails a
  // switched-off block too. The block must have an "enabled" field beside the three of
  // NewBackOffField.
  VT_ASSIGN_OR_RETURN(BackOff b, FieldBackOff(conf, path));
  return ToggledBackOff{std::move(b), enabled};
}

ConfigField NewBatchPolicyField(std::string name) {
  docs::FieldSpec f = batch::policy::FieldSpec();
  f.Name = std::move(name);
  f.Type = std::string(docs::FieldTypeObject);
  docs::FieldSpecs kept;
  for (docs::FieldSpec& c : f.Children) {
    // Deprecated settings are left out of the public field, so plug-ins do not offer them.
    if (c.IsDeprecated) continue;
    // A count of 0 leaves batching off until the user asks for it: with no other trigger or
    // processor set, the resulting policy passes BatchPolicy::IsNoop.
    if (c.Name == "count") c.Default = value::Value::Int(0);
    kept.push_back(std::move(c));
  }
  f.Children = std::move(kept);
  return ConfigField(std::make_shared<ConfigField::Impl>(ConfigField::Impl{std::move(f)}));
}

Result<BatchPolicy> FieldBatchPolicy(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(batch::policy::Config c,
                      batch::policy::FromParsed(conf.impl()->pc.Namespace(path)));
  BatchPolicy out;
  out.Count = c.Count;
  out.ByteSize = c.ByteSize;
  out.Check = c.Check;
  out.Period = c.Period;
  auto procs = std::make_shared<BatchPolicy::Processors>();
  ParsedConfig::Path at = path;
  at.emplace_back("processors");
  std::pair<value::Value, bool> listed = conf.impl()->pc.Field(at);
  // A list that is absent or null leaves procs empty, which IsNoop treats like having no
  // processors.
  if (listed.second && !listed.first.is_null()) {
    if (listed.first.kind() != value::Kind::kArray) {
      return vt::core::Errorf("unexpected value, expected array, got %v",
                              value::ValueTypeName(listed.first));
    }
    // Each element as a processor of the component's registry (the process-wide one when the
    // configuration has no handle).
    std::shared_ptr<const bundle::Environment> reg =
        conf.impl()->mgr ? conf.impl()->mgr->Environment() : bundle::GlobalEnvironment();
    const value::Array& items = listed.first.array();
    for (size_t i = 0; i < items.size(); i++) {
      Result<component::processor::Config> pc = component::processor::FromAny(*reg, items[i]);
      // The processors are parsed now, so a mistake shows when the field is read and names its
      // position: a bad second element gives "value 1: ...".
      if (!pc.ok()) return vt::core::Errorf("value %v: %w", i, pc.error());
      // The raw value and its parsed form are appended together, so an index means the same
      // processor in both lists.
      procs->confs.push_back(items[i]);
      procs->parsed.push_back(std::move(*pc));
    }
  }
  out.processors = std::move(procs);
  return out;
}

ConfigField NewOutputMaxInFlightField() {
  ConfigField f = NewIntField("max_in_flight");
  f.Description(
       "The maximum number of messages to have in flight at a given time. Increase this to "
       "improve throughput.")
      .Default(int64_t{64});
  return f;
}

// Reads the name from the root of the configuration, so the field has to be declared at top level.
// With a 32-bit int, 5000000000 becomes 2147483647, while -1 stays -1 and is refused when the
// output is built.
Result<int> FieldMaxInFlight(const ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(int64_t n, conf.FieldInt({"max_in_flight"}));
  // Narrowed by saturation: a truncated limit would turn a huge one into 0 or 1 and a negative
  // one, which outputs refuse, into a positive one.
  return static_cast<int>(
      std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

ConfigField NewTLSToggledField(std::string name) {
  docs::FieldSpec f = tls::FieldSpec();
  f.Name = std::move(name);
  return ConfigField(std::make_shared<ConfigField::Impl>(ConfigField::Impl{std::move(f)}));
}

namespace {

// The block decoded from its defaults, and the component's file system and logger (the
// operating system's and none for a configuration parsed without a component).
struct TLSBlock {
  tls::Config c;
  // A plain pointer that is never null: it starts at the operating system's file system and moves
  // to the component's when there is one. held owns that second one, so fs may be used only while
  // the block is alive.
  ifs::ReadOnlyFS* fs = &ifs::OS();
  std::shared_ptr<ifs::FS> held;
  log::ModularPtr logger;
};

Result<TLSBlock> ReadTLSBlock(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  TLSBlock b;
  VT_ASSIGN_OR_RETURN(b.c, tls::FromParsed(conf.impl()->pc.Namespace(path)));
  if (const bundle::NewManagementPtr& mgr = conf.impl()->mgr) {
    b.held = mgr->FS();
    if (b.held) b.fs = b.held.get();
    b.logger = mgr->Logger();
  }
  // Also covers a handle that has no logger, so callers can dereference logger without a test.
  if (!b.logger) b.logger = log::Noop();
  return b;
}

}  // namespace

Result<TLSSettings> FieldTLS(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(TLSBlock b, ReadTLSBlock(conf, path));
  // Does not consult the Enabled flag, since a block read this way is always in use;
  // FieldTLSToggled is the reader that honours it.
  return b.c.GetNonToggled(*b.fs, *b.logger);
}

Result<ToggledTLS> FieldTLSToggled(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(TLSBlock b, ReadTLSBlock(conf, path));
  ToggledTLS out;
  // A switched-off block returns default settings without calling Get, so errors from building the
  // settings cannot arise. The block was still parsed above, and a value that does not parse fails
  // even when disabled.
  if (!b.c.Enabled) return out;
  out.enabled = true;
  VT_ASSIGN_OR_RETURN(out.settings, b.c.Get(*b.fs, *b.logger));
  return out;
}

Error SetTLSServerName(ssl_st* ssl, std::string_view host) { return tls::SetServerName(ssl, host); }

}  // namespace morva::pub::service
