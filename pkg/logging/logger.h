#pragma once

// The logging interface of every component, the process default logger and the shared
// attribute functions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/logging/attr.h"
#include "pkg/logging/handler.h"
#include "pkg/logging/stop.h"

namespace vt::logging {

// True when PANIC_ON_INVARIANT_VIOLATION was "true" (any case, blanks trimmed) at start.
bool PanicOnInvariant();
// The rule that reads that variable.
bool ParsePanicOnInvariant(std::string_view env_value);
// Overrides the flag (tests).
void SetPanicOnInvariantForTesting(bool on);

inline constexpr std::string_view kInvariantPrefix = "[invariant violation]";
inline constexpr std::string_view kNonPagingInvariantPrefix = "[non-paging invariant violation]";

// A logger bound to a structured logger. Every call takes a context and, when the context
// carries an active span, appends "dd.trace_id" and "dd.span_id" after the call's attributes.
// Arguments are Attrs or key texts each followed by its value. Immutable; copy freely.
// A default-constructed Logger writes nothing.
class Logger {
 public:
  Logger() = default;
  explicit Logger(StructuredLoggerPtr logger) : logger_(std::move(logger)) {}

  template <class... A>
  void Debug(const core::Context& ctx, std::string_view msg, A&&... args) const {
    Log(ctx, LevelDebug, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void Analytics(const core::Context& ctx, std::string_view msg, A&&... args) const {
    Log(ctx, LevelLogAnalytics, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void Info(const core::Context& ctx, std::string_view msg, A&&... args) const {
    Log(ctx, LevelInfo, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void Warn(const core::Context& ctx, std::string_view msg, A&&... args) const {
    Log(ctx, LevelWarn, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void Error(const core::Context& ctx, std::string_view msg, A&&... args) const {
    Log(ctx, LevelError, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void Log(const core::Context& ctx, Level level, std::string_view msg, A&&... args) const {
    if (!Enabled(ctx, level)) return;
    LogAttrs(ctx, level, msg, Args(std::forward<A>(args)...));
  }
  void LogAttrs(const core::Context& ctx, Level level, std::string_view msg,
                std::vector<Attr> attrs) const;
  bool Enabled(const core::Context& ctx, Level level) const;

  // Logs "[invariant violation] <text>" at error with the args and `indexed`; then stops the
  // process when PanicOnInvariant(). Not counted.
  template <class... A>
  void InvariantViolation(const core::Context& ctx, std::string_view violation, A&&... args) const {
    LogViolation(ctx, LevelError, kInvariantPrefix, violation, Args(std::forward<A>(args)...));
  }
  // As InvariantViolation, at warn with the non-paging prefix.
  template <class... A>
  void NonPagingInvariantViolation(const core::Context& ctx, std::string_view violation,
                                   A&&... args) const {
    LogViolation(ctx, LevelWarn, kNonPagingInvariantPrefix, violation,
                 Args(std::forward<A>(args)...));
  }
  // As InvariantViolation, at warn.
  template <class... A>
  void WarnInvariantViolation(const core::Context& ctx, std::string_view violation,
                              A&&... args) const {
    LogViolation(ctx, LevelWarn, kInvariantPrefix, violation, Args(std::forward<A>(args)...));
  }

  // A logger whose lines carry these attributes after the ones already bound.
  template <class... A>
  Logger With(A&&... args) const {
    return WithAttrs(Args(std::forward<A>(args)...));
  }
  Logger WithAttrs(std::vector<Attr> attrs) const;

  // The underlying structured logger (null for a default-constructed Logger).
  const StructuredLoggerPtr& GetLogger() const { return logger_; }

 private:
  void LogViolation(const core::Context& ctx, Level level, std::string_view prefix,
                    std::string_view violation, std::vector<Attr> attrs) const;
  StructuredLoggerPtr logger_;
};

Logger NewContextLogger(StructuredLoggerPtr logger);
// A Logger over the default logger installed now; later reconfiguration does not reach it.
Logger NewDefaultContextLogger();
// Lines are formatted and discarded (JSON writer on a discarding sink, minimum info).
Logger NewNoopLogger();

// The process default logger. Until one is configured, a plain text logger on standard error.
StructuredLoggerPtr DefaultLogger();
StructuredLoggerPtr ConfigureDefaultLogger();
StructuredLoggerPtr ConfigureDefaultLoggerWithWrapper(const HandlerWrapper& wrapper);
// Binds the ten process attributes to a logger over handler and installs it. A null handler
// stops the process.
StructuredLoggerPtr ConfigureDefaultLoggerWithHandler(HandlerPtr handler);

// The plain text output for libraries with a log callback of their own: each text becomes a
// record at info on the default logger.
void WritePlainLog(std::string_view text);

// Build stamps of the executable, set once at start-up by whoever reads them.
struct BuildStamps {
  std::string vcs_revision;
  core::WallTime vcs_time = kZeroTime;
  bool modified = false;
  std::string goos;
  std::string goarch;
};
void SetBuildStamps(BuildStamps stamps);
BuildStamps GetBuildStamps();

// Process values, computed once at start.
const std::string& Generation();
const std::string& HostnameShort();
const std::string& HostnameFQDN();
// The private IPv4 addresses in dotted form; absent when the search failed. Empty until set.
std::optional<std::vector<std::string>> PrivateIPs();
// Stores the result of the private-address search; a failure logs "error getting self private
// ips for logging" on the default logger and leaves the list absent.
void SetPrivateIPs(core::Result<std::vector<std::string>> ips);
// The usable CPUs written in num_vcpus; the hardware thread count until set.
int64_t NumVCPUsValue();
void SetNumVCPUs(int64_t n);

// Shared attribute functions.
Attr AvailabilityZone(std::string zone);
Attr CacheName(std::string name);
Attr ClientLibrary(std::string name);
// duration_ms: whole milliseconds, truncated toward zero.
Attr Duration(core::Duration d);
// error: a group holding `message`; for no error an empty attribute, which lines leave out.
Attr Error(const core::Error& err);
Attr JobID(std::string id);
// kafka_key: the API's name, as resolved by the function set with SetKafkaKeyNamer.
Attr KafkaKey(int16_t key);
void SetKafkaKeyNamer(std::string (*namer)(int16_t key));
Attr Module(std::string name);
Attr NumVCPUs();
Attr VirtualClusterIDs(std::vector<std::string> ids);
// __vl_important = true: the record is forwarded to the control plane.
Attr ForwardFromAgentToTavix();

// Outcome attributes, all under `outcome`.
const Attr& OutcomeSuccess();
const Attr& OutcomeError();
const Attr& OutcomeCanceled();
Attr OutcomeCacheHit();
Attr OutcomeCacheMiss();
Attr OutcomeMismatch();
Attr OutcomeDuplicate();
Attr OutcomeNotExist();
Attr OutcomeTooOld();
Attr OutcomeRatelimited();

}  // namespace vt::logging
