/*
 * Adapts the agent's structured logger to the client's Logger interface. A log call maps its
 * level, stops if the agent has that level disabled, and otherwise turns the flat list of
 * alternating keys and values into attributes, one LogAttr call per pair. LogAttr picks the
 * attribute by the exact type held in the std::any, and a type it does not know is replaced by a
 * fixed text.
 */
#include "zolvane/pkg/zir/agent_logger.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "zolvane/pkg/sasl/sasl.h"
#include "zolvane/pkg/zir/net.h"

namespace zolvane::zir {

namespace lg = vt::logging;

namespace {

// LogLevelNone and any value outside the enum map to LevelNone, which Log drops.
lg::Level AgentLevel(LogLevel level) {
  switch (level) {
    case LogLevelError:
      return lg::LevelError;
    case LogLevelWarn:
      return lg::LevelWarn;
    case LogLevelInfo:
      return lg::LevelInfo;
    case LogLevelDebug:
      return lg::LevelDebug;
    default:
      return lg::LevelNone;
  }
}

class agentLogger final : public Logger {
 public:
  explicit agentLogger(lg::Logger logger) : logger_(std::move(logger)) {}

  // Asks the agent on each call, so a level changed at run time is picked up. The order runs from
  // most to least verbose and the first hit wins: with the agent at info, debug is refused and
  // LogLevelInfo is returned.
  LogLevel Level() const override {
    const vt::core::Context ctx;
    for (LogLevel l : {LogLevelDebug, LogLevelInfo, LogLevelWarn, LogLevelError}) {
      if (logger_.Enabled(ctx, AgentLevel(l))) return l;
    }
    return LogLevelNone;
  }

  void Log(LogLevel level, std::string_view msg, const KeyVals& keyvals) override {
    lg::Level to = AgentLevel(level);
    const vt::core::Context ctx;
    // Checked before any attribute is built, so a disabled level costs no conversions.
    if (to == lg::LevelNone || !logger_.Enabled(ctx, to)) return;
    std::vector<lg::Attr> attrs;
    // The extra slot covers an odd count: 5 entries make 3 attributes, and 5 / 2 + 1 is 3.
    attrs.reserve(keyvals.size() / 2 + 1);
    for (size_t i = 0; i < keyvals.size(); i += 2) {
      std::string key;
      if (const auto* s = std::any_cast<std::string>(&keyvals[i])) {
        key = *s;
      } else if (const auto* c = std::any_cast<const char*>(&keyvals[i])) {
        key = *c;
      } else {
        // A key of another type keeps its place under this name, so its value is still logged and
        // later pairs stay aligned.
        key = "!BADKEY";
      }
      // A last key without a value gets an empty any, which LogAttr writes as an empty Value.
      std::any value = i + 1 < keyvals.size() ? keyvals[i + 1] : std::any();
      attrs.push_back(LogAttr(std::move(key), value));
    }
    logger_.LogAttrs(ctx, to, msg, std::move(attrs));
  }

 private:
  lg::Logger logger_;
};

// The pointer form of any_cast returns null on a mismatch instead of throwing, which lets LogAttr
// try one type after another.
template <class T>
const T* Get(const std::any& v) {
  return std::any_cast<T>(&v);
}

}  // namespace

// Matching is by exact type, without conversions, so the order of the tests does not affect the
// result. A float, for example, matches neither double nor any integer and ends at the fallback. A
// new value type needs its own branch here to become readable in the log.
lg::Attr LogAttr(std::string key, const std::any& v) {
  using lg::Value;
  if (!v.has_value()) return lg::Attr(std::move(key), Value());
  if (auto* s = Get<std::string>(v)) return lg::StringAttr(std::move(key), *s);
  if (auto* s = Get<const char*>(v)) return lg::StringAttr(std::move(key), *s);
  if (auto* s = Get<std::string_view>(v)) return lg::StringAttr(std::move(key), std::string(*s));
  if (auto* b = Get<bool>(v)) return lg::BoolAttr(std::move(key), *b);
  if (auto* n = Get<int8_t>(v)) return lg::Int64Attr(std::move(key), *n);
  if (auto* n = Get<int16_t>(v)) return lg::Int64Attr(std::move(key), *n);
  if (auto* n = Get<int32_t>(v)) return lg::Int64Attr(std::move(key), *n);
  if (auto* n = Get<int64_t>(v)) return lg::Int64Attr(std::move(key), *n);
  if (auto* n = Get<uint8_t>(v)) return lg::Uint64Attr(std::move(key), *n);
  if (auto* n = Get<uint16_t>(v)) return lg::Uint64Attr(std::move(key), *n);
  if (auto* n = Get<uint32_t>(v)) return lg::Uint64Attr(std::move(key), *n);
  if (auto* n = Get<uint64_t>(v)) return lg::Uint64Attr(std::move(key), *n);
  if (auto* f = Get<double>(v)) return lg::Float64Attr(std::move(key), *f);
  if (auto* d = Get<vt::core::Duration>(v)) return lg::DurationAttr(std::move(key), *d);
  if (auto* e = Get<vt::core::Error>(v)) return lg::Attr(std::move(key), Value::Err(*e));
  if (auto* l = Get<std::vector<std::string>>(v))
    return lg::Attr(std::move(key), Value::Strings(*l));
  // Each number becomes its decimal text, so {3, 1} is logged as the strings "3" and "1" in that
  // order.
  if (auto* l = Get<std::vector<int32_t>>(v)) {
    std::vector<std::string> texts;
    for (int32_t n : *l) texts.push_back(std::to_string(n));
    return lg::Attr(std::move(key), Value::Strings(texts));
  }
  // Mechanisms are written through String(), and a null pointer in the list becomes "<nil>" so
  // that the other names are still logged.
  if (auto* m = Get<std::vector<std::shared_ptr<const sasl::Mechanism>>>(v)) {
    std::vector<std::string> names;
    for (const auto& mech : *m) names.push_back(mech ? mech->String() : "<nil>");
    return lg::Attr(std::move(key), Value::Strings(names));
  }
  if (auto* m = Get<std::shared_ptr<const sasl::Mechanism>>(v)) {
    return lg::StringAttr(std::move(key), *m ? (*m)->String() : "<nil>");
  }
  if (auto* t = Get<std::shared_ptr<const TLSConfig>>(v)) {
    // A null configuration is logged as an empty Value, unlike a null mechanism, which is written
    // as "<nil>".
    if (!*t) return lg::Attr(std::move(key), Value());
    return lg::StringAttr(std::move(key), (*t)->String());
  }
  // Anything else is named by its kind only, never by its contents.
  return lg::StringAttr(std::move(key), "<unprintable value>");
}

std::shared_ptr<Logger> NewAgentLogger(lg::Logger logger) {
  return std::make_shared<agentLogger>(std::move(logger));
}

}  // namespace zolvane::zir
