/*
 * Builds loggers from a config section and carries each call to the output. New fills one Sink
 * with the output, line format, minimum level, clock and failure reporter; derived loggers share
 * that Sink and differ only in their fields, which are rendered on construction. A call passes the
 * level filter, has its message formatted, is rendered into a per-thread buffer and goes out in a
 * single write. Failed writes are counted in the Sink, whose final report is made at most once.
 */
#include "morva/internal/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "morva/internal/log/rotating_file.h"
#include "pkg/core/sprintf.h"

namespace morva::log {
namespace {

using value::Kind;
using value::Value;

// Lines at a level below this are dropped; kOff drops everything Modular emits.
constexpr int kOff = static_cast<int>(Level::kFatal) + 1;

// Case does not matter. Text that matches no name, such as "dbug", gives info, which is also how
// "INFO" itself is handled.
int MinLevel(std::string text) {
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text == "ALL" || text == "TRACE") return static_cast<int>(Level::kTrace);
  if (text == "DEBUG") return static_cast<int>(Level::kDebug);
  if (text == "WARN") return static_cast<int>(Level::kWarn);
  if (text == "ERROR") return static_cast<int>(Level::kError);
  if (text == "FATAL") return static_cast<int>(Level::kFatal);
  if (text == "OFF" || text == "NONE") return kOff;
  return static_cast<int>(Level::kInfo);
}

// Text and line feed go out in one write call. A failure here has nowhere further to be reported.
void WriteStderr(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// The largest buffer capacity a thread keeps between lines.
constexpr size_t kKeptLineBuffer = 64 * 1024;

}  // namespace

// What a logger and every logger derived from it share.
struct Logger::Sink {
  OutputPtr output;
  // True only for files opened by New; Close leaves a stream it was given open.
  bool owns_output = false;
  LineFormat format;
  int min_level = static_cast<int>(Level::kInfo);
  vt::core::Clock* clock = &vt::core::SystemClock();
  std::function<void(std::string_view)> report;

  std::atomic<uint64_t> failures{0};
  // Shared by Close, Fatalf and the destructor, so whichever comes first makes the final report.
  std::once_flag closed;

  ~Sink() { ReportLost(); }

  void Failed(const vt::core::Error& err) {
    // fetch_add returns the count before the addition, so exactly one thread sees 0 and reports,
    // even when several fail together. That first failure is counted too: three failed writes give
    // one report here and a final count of 3.
    if (failures.fetch_add(1, std::memory_order_relaxed) == 0) {
      report(vt::core::Sprintf(
          "morva logger: failed to write a log line: %v (lines lost from now on are counted and "
          "reported when the logger closes)",
          err.message()));
    }
  }

  void ReportLost() {
    std::call_once(closed, [this] {
      uint64_t n = failures.load();
      if (n > 0) report(vt::core::Sprintf("morva logger: %d log lines could not be written", n));
    });
  }
};

// The fields are rendered from sink_->format here, so the format must be complete before any
// Logger is built on the sink, and rendered_ must stay declared after sink_ and fields_.
Logger::Logger(std::shared_ptr<Sink> sink, FieldMap fields)
    : sink_(std::move(sink)), fields_(std::move(fields)), rendered_(sink_->format, fields_) {}

// Steps strictly in pairs: a pair whose key is not text is dropped whole, as is a lone last
// argument. ("a", "b", 5, "c", "lone") keeps only a=b. A repeated key takes the later value.
ModularPtr Logger::WithArgs(std::vector<value::Value> args) const {
  FieldMap fields = fields_;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (!args[i].is(Kind::kString)) continue;
    fields[args[i].str().str()] = std::move(args[i + 1]);
  }
  return std::make_shared<Logger>(sink_, std::move(fields));
}

ModularPtr Logger::WithFields(const std::map<std::string, std::string>& fields) const {
  FieldMap merged = fields_;
  for (const auto& [k, v] : fields) merged[k] = Value::String(v);
  return std::make_shared<Logger>(sink_, std::move(merged));
}

bool Logger::Enabled(Level level) const { return static_cast<int>(level) >= sink_->min_level; }

void Logger::Write(Level level, std::string_view format,
                   std::initializer_list<vt::core::FmtArg> args) const {
  if (static_cast<int>(level) < sink_->min_level) return;
  if (!format.empty() && format.back() == '\n') format.remove_suffix(1);
  std::string filled;
  std::string_view message = format;
  // A plain message is used in place, without a copy. When it is formatted, `filled` must outlive
  // `message`, which is only a view of it.
  if (args.size() > 0 || format.find('%') != std::string_view::npos) {
    filled = vt::core::SprintfArgs(format, args);
    message = filled;
  }
  // One buffer per thread saves an allocation per line and needs no lock.
  thread_local std::string line;
  line.clear();
  rendered_.AppendLine(
      &line, level, message,
      sink_->format.add_timestamp ? sink_->clock->WallNow() : vt::core::WallTime{});
  if (vt::core::Error err = sink_->output->Write(line)) sink_->Failed(err);
  // After an unusually long line the memory is given back rather than held for the life of the
  // thread.
  if (line.capacity() > kKeptLineBuffer) {
    line.clear();
    line.shrink_to_fit();
  }
}

void Logger::Logf(Level level, std::string_view format,
                  std::initializer_list<vt::core::FmtArg> args) const {
  if (level == Level::kFatal) Fatalf(format, args);
  Write(level, format, args);
}

void Logger::Fatalf(std::string_view format, std::initializer_list<vt::core::FmtArg> args) const {
  Write(Level::kFatal, format, args);
  // Sync comes before ReportLost so that a failure to sync is still counted in the final report.
  if (vt::core::Error err = sink_->output->Sync()) sink_->Failed(err);
  sink_->ReportLost();
  std::fflush(nullptr);
  // No destructors: other threads may still be running.
  std::_Exit(1);
}

vt::core::Error Logger::Close() const {
  vt::core::Error err;
  if (sink_->owns_output) err = sink_->output->Close();
  sink_->ReportLost();
  return err;
}

vt::core::Result<std::shared_ptr<Logger>> New(OutputPtr stream, std::shared_ptr<ifs::FS> /*fs*/,
                                              const Config& conf, Options opts) {
  auto sink = std::make_shared<Logger::Sink>();
  sink->clock = opts.clock != nullptr ? opts.clock : &vt::core::SystemClock();
  sink->report = opts.report ? std::move(opts.report) : WriteStderr;
  if (conf.Format != "json" && conf.Format != "logfmt") {
    return vt::core::Errorf("log format '%v' not recognized", conf.Format);
  }
  if (conf.File.Path.empty()) {
    sink->output = std::move(stream);
  } else if (conf.File.Rotate) {
    RotatingFileOptions ro;
    ro.path = conf.File.Path;
    ro.max_age_days = conf.File.RotateMaxAge;
    ro.clock = sink->clock;
    ro.run_task = std::move(opts.run_task);
    // Captures a copy of the reporter, not the sink: the sink owns this output, so a shared
    // pointer back to it would keep both alive for good.
    ro.report = [report = sink->report](std::string_view text) {
      report(std::string("morva logger: ") + std::string(text));
    };
    sink->output = std::make_shared<RotatingFile>(std::move(ro));
    sink->owns_output = true;
  } else {
    VT_ASSIGN_OR_RETURN(sink->output, OpenAppendFile(conf.File.Path));
    sink->owns_output = true;
  }
  // Must come before the terminal check below, which dereferences the output.
  if (sink->output == nullptr) sink->output = StdoutOutput();

  sink->format.form = conf.Format == "json"
                          ? LineForm::kJSON
                          : (sink->output->IsTerminal() ? LineForm::kColour : LineForm::kLogfmt);
  sink->format.add_timestamp = conf.AddTimeStamp;
  sink->format.level_key = conf.LevelName;
  sink->format.message_key = conf.MessageName;
  sink->format.time_key = conf.TimestampName;
  sink->min_level = MinLevel(conf.LogLevel);
  if (sink->output == StdoutOutput() && sink->min_level != kOff) NoteLogsToStdout();

  FieldMap fields;
  for (const auto& [k, v] : conf.StaticFields) fields[k] = Value::String(v);
  return std::make_shared<Logger>(std::move(sink), std::move(fields));
}

ModularPtr Noop() {
  auto sink = std::make_shared<Logger::Sink>();
  sink->output = DiscardOutput();
  // Failed calls the reporter without checking it, so even a silent logger needs one.
  sink->report = [](std::string_view) {};
  return std::make_shared<Logger>(std::move(sink), FieldMap{});
}

}  // namespace morva::log
