/*
 * Turns log records into JSON lines and hands them to a line writer, and keeps the process-wide
 * default level. StructuredLogger asks its handler whether a level is enabled, stamps a record
 * with the clock's time and passes it on; the JSON handler formats it and writes it under a mutex.
 * Deriving a handler copies the formatted prefix but shares the writer and its mutex. The default
 * level is one atomic, read from the environment at start and changeable while running.
 */
#include "pkg/logging/handler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace vt::logging {

// Picks the nearest named level at or below the number and adds the distance: -1 is "DEBUG+3" and
// 9 is "ERROR+1". Below debug the distance is negative, so -6 is "DEBUG-2".
std::string LevelString(Level level) {
  std::string_view base;
  Level base_num;
  if (level < LevelInfo) {
    base = "DEBUG";
    base_num = LevelDebug;
  } else if (level < LevelWarn) {
    base = "INFO";
    base_num = LevelInfo;
  } else if (level < LevelError) {
    base = "WARN";
    base_num = LevelWarn;
  } else {
    base = "ERROR";
    base_num = LevelError;
  }
  std::string s(base);
  const long long diff = static_cast<long long>(level) - base_num;
  if (diff > 0) {
    s += "+" + std::to_string(diff);
  } else if (diff < 0) {
    s += std::to_string(diff);
  }
  return s;
}

namespace {

class FdWriter final : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override {
    // Failed writes are dropped: there is nowhere left to report them.
    while (!line.empty()) {
      // write may accept just part of the line, so the loop goes on with the rest.
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

class NullWriter final : public LineWriter {
 public:
  void WriteLine(std::string_view) override {}
};

// Leaves the JSON object open: the caller appends the attributes and the closing brace.
void AppendHeader(std::string* buf, const Record& r) {
  buf->append("{\"time\":\"");
  AppendLocalRFC3339Nano(buf, r.time);
  buf->append("\",\"level\":");
  AppendJSONString(buf, LevelString(r.level));
  buf->append(",\"msg\":");
  AppendJSONString(buf, r.message);
}

// Held jointly by a handler and those derived from it, so their lines do not mix in the output.
struct JSONShared {
  std::mutex mu;
  std::shared_ptr<LineWriter> out;
};

class JSONHandler final : public Handler {
 public:
  JSONHandler(std::shared_ptr<JSONShared> shared, std::optional<Level> min_level)
      : shared_(std::move(shared)), min_level_(min_level) {}

  bool Enabled(const core::Context&, Level level) const override {
    return level >= (min_level_ ? *min_level_ : GetDefaultLogLevel());
  }

  core::Error Handle(const core::Context&, const Record& r) const override {
    std::string buf;
    buf.reserve(256 + prefix_.size());
    AppendHeader(&buf, r);
    buf.append(prefix_);
    // Formatted apart from buf, because pending groups may be opened only once it is known that
    // something goes into them. A group that stays empty is left out.
    std::string body;
    bool body_comma = false;
    for (const Attr& a : r.attrs) AppendAttrJSON(&body, a, &body_comma);
    if (!body.empty()) {
      bool need_comma = need_comma_;
      // With pending group g, attribute k=1 and a comma due, this gives ,"g":{"k":1} in the line.
      for (const std::string& g : pending_groups_) {
        if (need_comma) buf.push_back(',');
        AppendJSONString(&buf, g);
        buf.append(":{");
        // The first item after an opening brace takes no comma.
        need_comma = false;
      }
      if (need_comma) buf.push_back(',');
      buf.append(body);
      buf.append(pending_groups_.size(), '}');
    }
    // Closes the groups that WithAttrs opened inside prefix_; the next line closes the record
    // itself.
    buf.append(static_cast<size_t>(open_groups_), '}');
    buf.append("}\n");
    // The line is complete before the lock is taken, so the lock covers the write alone.
    std::lock_guard lock(shared_->mu);
    shared_->out->WriteLine(buf);
    return {};
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    std::string body;
    bool body_comma = false;
    for (const Attr& a : attrs) AppendAttrJSON(&body, a, &body_comma);
    auto h = std::make_shared<JSONHandler>(*this);
    // Nothing was formatted, so pending groups stay pending and no empty group is opened.
    if (body.empty()) return h;
    // Bound attributes fix the pending groups in the prefix. WithGroup("g") and then k=1 leave
    // prefix_ as ,"g":{"k":1 with open_groups_ at 1, and Handle adds the missing brace to each
    // line.
    for (const std::string& g : h->pending_groups_) {
      if (h->need_comma_) h->prefix_.push_back(',');
      AppendJSONString(&h->prefix_, g);
      h->prefix_.append(":{");
      h->need_comma_ = false;
      ++h->open_groups_;
    }
    h->pending_groups_.clear();
    if (h->need_comma_) h->prefix_.push_back(',');
    h->prefix_.append(body);
    h->need_comma_ = true;
    return h;
  }

  HandlerPtr WithGroup(std::string name) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    // An empty name opens no group; the result is a plain copy.
    if (!name.empty()) h->pending_groups_.push_back(std::move(name));
    return h;
  }

 private:
  std::shared_ptr<JSONShared> shared_;
  std::optional<Level> min_level_;
  // Bound attributes, formatted once; groups stay pending until something is written in them.
  std::string prefix_;
  // True at first because the header fields come before any attribute.
  bool need_comma_ = true;
  int open_groups_ = 0;
  std::vector<std::string> pending_groups_;
};

// A function-local static is set up on first use, so code that logs during static initialisation
// already finds a valid level. An unset or unknown name gives info.
std::atomic<Level>& DefaultLevelVar() {
  static std::atomic<Level> level = [] {
    Level l = LevelInfo;
    if (const char* env = std::getenv("VELLUMTIDE_LOG_LEVEL")) {
      if (auto parsed = ParseLevelName(env)) l = *parsed;
    }
    return l;
  }();
  return level;
}

// Reads the variable at start so the level is in place before main runs.
[[maybe_unused]] const bool kLevelInitialised = (DefaultLevelVar(), true);

}  // namespace

std::shared_ptr<LineWriter> StdoutWriter() {
  // One writer for the whole process; it does not close the descriptor.
  static auto w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}
std::shared_ptr<LineWriter> StderrWriter() {
  static auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}
std::shared_ptr<LineWriter> DiscardWriter() { return std::make_shared<NullWriter>(); }

HandlerPtr NewJSONHandler(std::shared_ptr<LineWriter> out, JSONHandlerOptions opts) {
  auto shared = std::make_shared<JSONShared>();
  shared->out = std::move(out);
  return std::make_shared<JSONHandler>(std::move(shared), opts.min_level);
}

std::string FormatJSONLine(const Record& record) {
  std::string buf;
  AppendHeader(&buf, record);
  // The header has already written fields, so the first attribute needs a comma.
  bool need_comma = true;
  for (const Attr& a : record.attrs) AppendAttrJSON(&buf, a, &need_comma);
  buf.append("}\n");
  return buf;
}

StructuredLogger::StructuredLogger(HandlerPtr handler, const core::Clock* clock)
    : handler_(std::move(handler)), clock_(clock) {}

void StructuredLogger::LogAttrs(const core::Context& ctx, Level level, std::string_view msg,
                                std::vector<Attr> attrs) const {
  // Checked before the clock is read and the message copied, so a disabled level costs little
  // here.
  if (!handler_->Enabled(ctx, level)) return;
  Record r;
  r.time = clock_->WallNow();
  r.message = std::string(msg);
  r.level = level;
  r.attrs = std::move(attrs);
  (void)handler_->Handle(ctx, r);
}

StructuredLoggerPtr StructuredLogger::With(std::vector<Attr> attrs) const {
  // Nothing to bind, so the new logger shares the same handler.
  if (attrs.empty()) return std::make_shared<StructuredLogger>(handler_, clock_);
  return std::make_shared<StructuredLogger>(handler_->WithAttrs(std::move(attrs)), clock_);
}

StructuredLoggerPtr StructuredLogger::WithGroup(std::string name) const {
  return std::make_shared<StructuredLogger>(handler_->WithGroup(std::move(name)), clock_);
}

Level GetDefaultLogLevel() { return DefaultLevelVar().load(std::memory_order_relaxed); }

// Lower-cases, trims both ends and compares: "  Warn " gives LevelWarn. Blank or unknown text
// gives nullopt, which callers take as "leave the level alone".
std::optional<Level> ParseLevelName(std::string_view name) {
  std::string s;
  // The cast matters: tolower is undefined for negative char values.
  for (char c : name) s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  if (s == "debug") return LevelDebug;
  if (s == "analytics") return LevelLogAnalytics;
  if (s == "info") return LevelInfo;
  if (s == "warn") return LevelWarn;
  if (s == "error") return LevelError;
  if (s == "none") return LevelNone;
  return std::nullopt;
}

void SetDefaultLogLevel(std::string_view name) {
  // Relaxed order is enough, as the level guards no other data.
  if (auto l = ParseLevelName(name)) DefaultLevelVar().store(*l, std::memory_order_relaxed);
}

void SetDefaultLogLevelValue(Level level) {
  DefaultLevelVar().store(level, std::memory_order_relaxed);
}

Level GetErrorLogLevel(const core::Error& err) {
  // Checks for the cancellation error itself and for the cancelled kind; either lowers the level
  // to warn.
  const bool canceled = core::Is(err, core::ErrCanceled()) || core::Is(err, core::Kind::kCanceled);
  return canceled ? LevelWarn : LevelError;
}

}  // namespace vt::logging
