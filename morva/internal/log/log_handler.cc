/*
 * Adapts Modular calls to the agent's structured logger. Deriving a logger converts its values to
 * attributes and wraps the resulting agent logger in a new handler. A log call maps its level to
 * the agent's scale, asks whether that level is enabled, and only then fills in the format; the
 * fatal path skips that question and ends the process.
 */
#include "morva/internal/log/log_handler.h"

#include <cstdio>
#include <cstdlib>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"

namespace morva::log {
namespace {

using value::Kind;
using value::Value;
namespace logging = vt::logging;

constexpr std::string_view kBadKey = "!BADKEY";

// Any other morva value, written as its JSON form.
class ValueJSON final : public logging::AnyValue {
 public:
  explicit ValueJSON(Value v) : v_(std::move(v)) {}
  void AppendJSON(std::string* out) const override {
    // Remembers where this value starts in the shared buffer. If encoding fails partway, the
    // partial text is cut off and the value's text form goes in as a JSON string, so the line
    // stays valid JSON.
    size_t mark = out->size();
    if (value::AppendJSON(out, v_)) {
      out->resize(mark);
      logging::AppendJSONString(out, value::IToString(v_));
    }
  }
  std::string Text() const override { return value::IToString(v_); }

 private:
  Value v_;
};

logging::Value ToAttrValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      return logging::Value::String(v.str().str());
    case Kind::kInt:
      return logging::Value::Int64(v.int_value());
    case Kind::kUint:
      return logging::Value::Uint64(v.uint_value());
    case Kind::kFloat:
      return logging::Value::Float64(v.float_value());
    case Kind::kBool:
      return logging::Value::Bool(v.bool_value());
    case Kind::kNull:
      return logging::Value();
    default:
      // Kinds without a native attribute type travel in a shared wrapper that can give either JSON
      // or plain text.
      return logging::Value::Any(std::make_shared<ValueJSON>(v));
  }
}

int AgentLevel(Level level) {
  switch (level) {
    case Level::kTrace:
    case Level::kDebug:
      return logging::LevelDebug;
    case Level::kInfo:
      return logging::LevelInfo;
    case Level::kWarn:
      return logging::LevelWarn;
    case Level::kError:
    case Level::kFatal:
      return logging::LevelError;
  }
  // Reached only by a number outside the enum.
  return logging::LevelInfo;
}

}  // namespace

// The index moves by two after a text key with a value and by one otherwise, so a stray item does
// not shift later pairs: ("a", 1, 5, "c", "lone") gives a=1, !BADKEY=5, c="lone".
ModularPtr logHandler::WithArgs(std::vector<value::Value> args) const {
  std::vector<logging::Attr> attrs;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].is(Kind::kString) && i + 1 < args.size()) {
      attrs.emplace_back(args[i].str().str(), ToAttrValue(args[i + 1]));
      ++i;
    } else {
      attrs.emplace_back(std::string(kBadKey), ToAttrValue(args[i]));
    }
  }
  return std::make_shared<logHandler>(slog_.WithAttrs(std::move(attrs)));
}

ModularPtr logHandler::WithFields(const std::map<std::string, std::string>& fields) const {
  std::vector<logging::Attr> attrs;
  for (const auto& [k, v] : fields) attrs.push_back(logging::StringAttr(k, v));
  return std::make_shared<logHandler>(slog_.WithAttrs(std::move(attrs)));
}

void logHandler::Logf(Level level, std::string_view format,
                      std::initializer_list<vt::core::FmtArg> args) const {
  // Fatalf does not return, so the enabled check below cannot stop the process from ending.
  if (level == Level::kFatal) Fatalf(format, args);
  const vt::core::Context ctx = vt::core::Context::Background();
  const int l = AgentLevel(level);
  // Asked before formatting, so a dropped line costs no Sprintf.
  if (!slog_.Enabled(ctx, l)) return;
  slog_.LogAttrs(ctx, l, vt::core::SprintfArgs(format, args), {});
}

void logHandler::Fatalf(std::string_view format,
                        std::initializer_list<vt::core::FmtArg> args) const {
  slog_.LogAttrs(vt::core::Context::Background(), logging::LevelError,
                 vt::core::SprintfArgs(format, args), {});
  // _Exit flushes no C streams, so buffered output is flushed here first.
  std::fflush(nullptr);
  std::_Exit(1);
}

ModularPtr NewLogHandler(vt::logging::Logger slog) {
  return std::make_shared<logHandler>(std::move(slog));
}

}  // namespace morva::log
