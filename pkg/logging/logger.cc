/*
 * Holds the process-wide logging state and carries out the Logger calls on top of it. A Logger
 * passes its attributes to the structured logger it is bound to, adding trace identifiers when the
 * context has an active span. The default logger starts as plain text on standard error, and a
 * Configure function replaces it with one that has the process attributes bound. Those attributes
 * are read at that moment, so build stamps, private addresses and the CPU count must be set before
 * configuring to show up in its lines.
 */
#include "pkg/logging/logger.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/instrumentation/types/span_context.h"
#include "pkg/instrumentation/types/tag_set.h"

namespace vt::logging {

namespace {

// The plain logger in place until a JSON logger is configured: "2006/01/02 15:04:05 INFO msg
// k=v" lines on standard error.
class PlainTextHandler final : public Handler {
 public:
  // The level is read anew on each call, so a change of the default level takes effect without
  // building a new handler.
  bool Enabled(const core::Context&, Level level) const override {
    return level >= GetDefaultLogLevel();
  }
  // Builds the complete line before taking the lock, so the lock covers just one WriteLine call
  // and lines from several threads stay whole.
  core::Error Handle(const core::Context&, const Record& r) const override {
    std::string line;
    // The count is taken as nanoseconds and the division drops the fraction: 1700000000250000000
    // becomes 1700000000.
    const int64_t ns = r.time.time_since_epoch().count();
    std::time_t tt = static_cast<std::time_t>(ns / 1000000000);
    std::tm tm{};
    // localtime_r fills the caller's own struct; localtime would share one buffer between threads,
    // and the lock is not held yet.
    localtime_r(&tt, &tm);
    char ts[32];
    std::strftime(ts, sizeof(ts), "%Y/%m/%d %H:%M:%S", &tm);
    line.append(ts);
    line.push_back(' ');
    line.append(LevelString(r.level));
    line.push_back(' ');
    line.append(r.message);
    // Bound attributes go before those of the record, and std::cref keeps the loop from copying
    // either list.
    for (const auto& list : {std::cref(bound_), std::cref(r.attrs)}) {
      for (const Attr& a : list.get()) {
        if (a.IsEmpty()) continue;
        line.push_back(' ');
        line.append(a.key);
        line.push_back('=');
        line.append(a.value.Text());
      }
    }
    line.push_back('\n');
    std::lock_guard lock(Mu());
    StderrWriter()->WriteLine(line);
    return {};
  }
  // Extends a copy, because this handler may be shared by other loggers that must not gain the
  // attributes.
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<PlainTextHandler>(*this);
    h->bound_.insert(h->bound_.end(), attrs.begin(), attrs.end());
    return h;
  }
  // The group name is dropped, so after WithGroup("g") an attribute k is still written as `k=v`.
  HandlerPtr WithGroup(std::string) const override {
    return std::make_shared<PlainTextHandler>(*this);
  }

 private:
  // One mutex for all handlers of this class: the copies made by WithAttrs write to the same
  // stream, so a mutex per handler would not keep their lines apart.
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  std::vector<Attr> bound_;
};

struct DefaultState {
  std::mutex mu;
  StructuredLoggerPtr logger =
      std::make_shared<StructuredLogger>(std::make_shared<PlainTextHandler>());
};

// Created on first use and never deleted, so code that logs during static initialization or from a
// static destructor still finds a live object.
DefaultState& Default() {
  static DefaultState* s = new DefaultState();
  return *s;
}

struct ProcessValues {
  std::mutex mu;
  BuildStamps stamps;
  // Starts as a present but empty list. An absent value is kept for a failed search, and the two
  // look different in a line: `[]` against `null`.
  std::optional<std::vector<std::string>> private_ips = std::vector<std::string>{};
  // hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into
  // 1.
  int64_t num_vcpus = std::max(1u, std::thread::hardware_concurrency());
};

ProcessValues& Process() {
  static ProcessValues* p = new ProcessValues();
  return *p;
}

// Builds a random version 4 UUID as text: 128 random bits, of which six are then overwritten by
// the version and variant marks.
std::string NewGeneration() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  uint64_t hi = gen(), lo = gen();
  // Replaces the top four of the low 16 bits, which become the first digit of the third group:
  // 0xABCD turns into 0x4BCD.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;              // version 4
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // RFC 4122 variant
  unsigned char b[16];
  // Takes the bytes from the highest down, so the text does not depend on the byte order of the
  // machine.
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<unsigned char>(lo >> (56 - 8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xF]);
  }
  return s;
}

std::string ReadHostname() {
  char buf[256];
  if (::gethostname(buf, sizeof(buf)) != 0) return "";
  // gethostname need not terminate a name that it had to cut short, so the last byte is set by
  // hand.
  buf[sizeof(buf) - 1] = 0;
  return buf;
}

std::string ResolveFQDN(const std::string& host) {
  if (host.empty()) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
  // The name points into the result list, so it is copied into a string before the list is freed.
  std::string name = res->ai_canonname ? res->ai_canonname : "";
  ::freeaddrinfo(res);
  return name;
}

// The environment is read once, on the first call. After that the value changes only through
// SetPanicOnInvariantForTesting.
std::atomic<bool>& PanicFlag() {
  static std::atomic<bool> flag = [] {
    const char* env = std::getenv("PANIC_ON_INVARIANT_VIOLATION");
    return ParsePanicOnInvariant(env ? env : "");
  }();
  return flag;
}

// The flag is fixed before main runs; with it on, start-up says so on the plain logger.
[[maybe_unused]] const bool kPanicFlagRead = [] {
  if (PanicFlag().load()) {
    DefaultLogger()->LogAttrs(core::Context::Background(), LevelInfo,
                              "panic on invariant violation is enabled", {});
  }
  return true;
}();

std::string DecimalKafkaKey(int16_t key) { return std::to_string(key); }
// Atomic because one thread may replace the function while another resolves a key. It never holds
// null, so KafkaKey calls it without a check.
std::atomic<std::string (*)(int16_t)> g_kafka_key_namer{&DecimalKafkaKey};

}  // namespace

bool ParsePanicOnInvariant(std::string_view env_value) {
  std::string s;
  // The cast matters where char is signed: std::tolower is undefined for negative values other
  // than EOF.
  for (char c : env_value)
    s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // base() of the last non-blank found from the back is the position just after it, so `true \n`
  // is cut to `true`. For an all-blank value the line above has already emptied the string.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s == "true";
}

bool PanicOnInvariant() { return PanicFlag().load(std::memory_order_relaxed); }
void SetPanicOnInvariantForTesting(bool on) { PanicFlag().store(on); }

void Logger::LogAttrs(const core::Context& ctx, Level level, std::string_view msg,
                      std::vector<Attr> attrs) const {
  if (!logger_) return;
  if (const auto* span = instrumentation::types::ActiveSpan(ctx)) {
    // Makes room for both identifiers at once, so adding them reallocates at most one time.
    if (attrs.capacity() - attrs.size() < 2) attrs.reserve(attrs.size() + 2);
    attrs.push_back(Uint64Attr("dd.trace_id", span->trace_id));
    attrs.push_back(Uint64Attr("dd.span_id", span->span_id));
  }
  logger_->LogAttrs(ctx, level, msg, std::move(attrs));
}

bool Logger::Enabled(const core::Context& ctx, Level level) const {
  return logger_ && logger_->Enabled(ctx, level);
}

Logger Logger::WithAttrs(std::vector<Attr> attrs) const {
  if (!logger_) return *this;
  return Logger(logger_->With(std::move(attrs)));
}

// Logs first and stops afterwards, so the record is handed over before the process ends. The stop
// depends on the flag alone: it also happens on a Logger without a structured logger, where
// nothing is written.
void Logger::LogViolation(const core::Context& ctx, Level level, std::string_view prefix,
                          std::string_view violation, std::vector<Attr> attrs) const {
  std::string msg(prefix);
  msg.push_back(' ');
  msg.append(violation);
  // Added before LogAttrs runs, which puts `indexed` after the caller's attributes and ahead of
  // the trace identifiers.
  attrs.push_back(instrumentation::types::IndexedLogAttr());
  LogAttrs(ctx, level, msg, std::move(attrs));
  if (PanicOnInvariant()) StopProcess(violation);
}

Logger NewContextLogger(StructuredLoggerPtr logger) { return Logger(std::move(logger)); }
Logger NewDefaultContextLogger() { return Logger(DefaultLogger()); }
Logger NewNoopLogger() {
  return Logger(std::make_shared<StructuredLogger>(
      NewJSONHandler(DiscardWriter(), JSONHandlerOptions{LevelInfo})));
}

// Hands out a shared pointer copied under the lock, so the caller's logger stays alive even if
// another thread installs a new one.
StructuredLoggerPtr DefaultLogger() {
  auto& d = Default();
  std::lock_guard lock(d.mu);
  return d.logger;
}

StructuredLoggerPtr ConfigureDefaultLogger() { return ConfigureDefaultLoggerWithWrapper(nullptr); }

StructuredLoggerPtr ConfigureDefaultLoggerWithWrapper(const HandlerWrapper& wrapper) {
  HandlerPtr h = NewJSONHandler(StdoutWriter());
  // The wrapper's result takes the place of the JSON handler; a wrapper that returns null stops
  // the process in the next function.
  if (wrapper) h = wrapper(std::move(h));
  return ConfigureDefaultLoggerWithHandler(std::move(h));
}

StructuredLoggerPtr ConfigureDefaultLoggerWithHandler(HandlerPtr handler) {
  if (!handler) StopProcess("ConfigureDefaultLoggerWithHandler: handler must not be nil");
  const BuildStamps stamps = GetBuildStamps();
  std::vector<Attr> attrs;
  attrs.reserve(10);
  attrs.push_back(StringAttr("git_commit", stamps.vcs_revision));
  attrs.push_back(TimeAttr("git_time", stamps.vcs_time));
  attrs.push_back(BoolAttr("git_modified", stamps.modified));
  attrs.push_back(StringAttr("go_os", stamps.goos));
  attrs.push_back(StringAttr("go_arch", stamps.goarch));
  attrs.push_back(StringAttr("process_generation", Generation()));
  // The first call may wait for a name lookup, which is one reason this list is built before the
  // lock below is taken.
  attrs.push_back(StringAttr("hostname_fqdn", HostnameFQDN()));
  attrs.push_back(StringAttr("hostname_short", HostnameShort()));
  attrs.push_back(Attr("private_ips", Value::Strings(PrivateIPs())));
  attrs.push_back(NumVCPUs());
  auto logger = std::make_shared<StructuredLogger>(std::move(handler))->With(std::move(attrs));
  auto& d = Default();
  // Held for the assignment alone, so threads that log through DefaultLogger are not kept waiting.
  std::lock_guard lock(d.mu);
  d.logger = logger;
  return logger;
}

void WritePlainLog(std::string_view text) {
  DefaultLogger()->LogAttrs(core::Context::Background(), LevelInfo, text, {});
}

void SetDefaultLogLevelIfNotOverriden(Level level) {
  const char* env = std::getenv("VELLUMTIDE_LOG_LEVEL");
  // An empty variable counts as unset. Any other text blocks the change, even one that names no
  // level.
  if (env != nullptr && env[0] != '\0') {
    DefaultLogger()->LogAttrs(
        core::Context::Background(), LevelInfo,
        "not overriding default log level because VELLUMTIDE_LOG_LEVEL was set", {});
    return;
  }
  SetDefaultLogLevelValue(level);
}

void SetBuildStamps(BuildStamps stamps) {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  p.stamps = std::move(stamps);
}

BuildStamps GetBuildStamps() {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  return p.stamps;
}

const std::string& Generation() {
  static const std::string g = NewGeneration();
  return g;
}
const std::string& HostnameShort() {
  static const std::string h = ReadHostname();
  return h;
}
// Resolved from the short name on the first call and then kept; an empty short name or a failed
// lookup gives an empty string.
const std::string& HostnameFQDN() {
  static const std::string h = ResolveFQDN(HostnameShort());
  return h;
}

std::optional<std::vector<std::string>> PrivateIPs() {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  return p.private_ips;
}

void SetPrivateIPs(core::Result<std::vector<std::string>> ips) {
  if (!ips.ok()) {
    // Logged before the process values are locked, so that mutex is not held while a line is being
    // written.
    DefaultLogger()->LogAttrs(core::Context::Background(), LevelError,
                              "error getting self private ips for logging",
                              {logging::Error(ips.error())});
    auto& p = Process();
    std::lock_guard lock(p.mu);
    p.private_ips.reset();
    return;
  }
  auto& p = Process();
  std::lock_guard lock(p.mu);
  p.private_ips = std::move(ips).value();
}

int64_t NumVCPUsValue() {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  return p.num_vcpus;
}
void SetNumVCPUs(int64_t n) {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  p.num_vcpus = n;
}

Attr AvailabilityZone(std::string zone) { return StringAttr("availability_zone", std::move(zone)); }
Attr CacheName(std::string name) { return StringAttr("cache_name", std::move(name)); }
Attr ClientLibrary(std::string name) { return StringAttr("client_library", std::move(name)); }
Attr Duration(core::Duration d) {
  return Int64Attr("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
// Returns an empty attribute for no error, so callers can pass an error on without testing it
// first.
Attr Error(const core::Error& err) {
  if (!err) return Attr();
  return GroupAttr("error", {StringAttr("message", err.message())});
}
Attr JobID(std::string id) { return StringAttr("job_id", std::move(id)); }
Attr KafkaKey(int16_t key) { return StringAttr("kafka_key", g_kafka_key_namer.load()(key)); }
void SetKafkaKeyNamer(std::string (*namer)(int16_t key)) {
  // Null brings back the decimal form, where key 3 gives "3".
  g_kafka_key_namer.store(namer ? namer : &DecimalKafkaKey);
}
Attr Module(std::string name) { return StringAttr("module", std::move(name)); }
Attr NumVCPUs() { return Int64Attr("num_vcpus", NumVCPUsValue()); }
Attr VirtualClusterIDs(std::vector<std::string> ids) {
  return Attr("virtual_cluster_ids", Value::Strings(std::move(ids)));
}
Attr ForwardFromAgentToTavix() { return BoolAttr("__vl_important", true); }

// The three outcomes returned by reference are built once and shared; the ones further down build
// a new attribute per call.
const Attr& OutcomeSuccess() {
  static const Attr a = StringAttr("outcome", "success");
  return a;
}
const Attr& OutcomeError() {
  static const Attr a = StringAttr("outcome", "error");
  return a;
}
const Attr& OutcomeCanceled() {
  static const Attr a = StringAttr("outcome", "canceled");
  return a;
}
Attr OutcomeCacheHit() { return StringAttr("outcome", "cache_hit"); }
Attr OutcomeCacheMiss() { return StringAttr("outcome", "cache_miss"); }
Attr OutcomeMismatch() { return StringAttr("outcome", "mismatch"); }
Attr OutcomeDuplicate() { return StringAttr("outcome", "duplicate"); }
Attr OutcomeNotExist() { return StringAttr("outcome", "not_exist"); }
Attr OutcomeTooOld() { return StringAttr("outcome", "too_old"); }
Attr OutcomeRatelimited() { return StringAttr("outcome", "ratelimited"); }

}  // namespace vt::logging
