/*
 * Exports metrics in the Prometheus text format, by scrape, by push to a gateway and by a file
 * written on close. FromParsed turns the config into a shared state holding the registry, and
 * Metrics hands out instrument constructors over families registered there. Scrape handlers and
 * push coroutines keep that state through shared pointers, so they can outlast the Metrics object.
 * One stop context ends the periodic push loop; Close cancels it, then makes a last push and
 * writes the file, as configured.
 */
#include "morva/internal/impl/prometheus/exporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "morva/internal/impl/prometheus/registry.h"
#include "pkg/compression/compression.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/prom/metric.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/url.h"

namespace morva::impl::prometheus {

namespace {

namespace svc = pub::service;
using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
// What of a gateway's answer an error keeps.
constexpr int64_t kMaxAnswerBytes = 64 << 10;

// ---- instruments

class noopStat final : public svc::MetricsExporterFloatCounter,
                       public svc::MetricsExporterFloatGauge,
                       public svc::MetricsExporterTimer {
 public:
  void Incr(int64_t) override {}
  void IncrFloat64(double) override {}
  void Set(int64_t) override {}
  void SetFloat64(double) override {}
  void Timing(int64_t) override {}
};

// Stands in for an instrument when its name, labels or label values are refused, so callers get a
// usable object instead of null. It holds no data, which is why one instance can serve many
// callers.
std::shared_ptr<noopStat> Noop() {
  static const auto n = std::make_shared<noopStat>();
  return n;
}

// A counter only grows: negative amounts are ignored.
class promCounter final : public svc::MetricsExporterFloatCounter {
 public:
  explicit promCounter(std::shared_ptr<series> s) : s_(std::move(s)) {}
  void Incr(int64_t n) override {
    if (n > 0) Ctr().Add(static_cast<double>(n));
  }
  void IncrFloat64(double f) override {
    if (f > 0) Ctr().Add(f);
  }

 private:
  // The cast is unchecked: the series must come from a counter family, which NewCounterCtor
  // ensures by asking for that type.
  valueSeries& Ctr() { return static_cast<valueSeries&>(*s_); }
  std::shared_ptr<series> s_;
};

// Unlike the counter, it takes negative and falling values, since a gauge reports a current level.
// The casts rely on NewGaugeCtor passing a series of a gauge family.
class promGauge final : public svc::MetricsExporterFloatGauge {
 public:
  explicit promGauge(std::shared_ptr<series> s) : s_(std::move(s)) {}
  void Set(int64_t n) override { static_cast<valueSeries&>(*s_).Set(static_cast<double>(n)); }
  void SetFloat64(double f) override { static_cast<valueSeries&>(*s_).Set(f); }

 private:
  std::shared_ptr<series> s_;
};

class promTiming final : public svc::MetricsExporterTimer {
 public:
  // `as_seconds` picks both the unit and the type of the unchecked cast, so it must be true
  // exactly when the series belongs to a histogram family. A timing of 1500000000 ns is observed
  // as 1.5 by a histogram and as 1.5e9 by a summary.
  promTiming(std::shared_ptr<series> s, bool as_seconds)
      : s_(std::move(s)), asSeconds_(as_seconds) {}
  void Timing(int64_t ns) override {
    if (asSeconds_) {
      static_cast<histogramSeries&>(*s_).Observe(static_cast<double>(ns) / 1e9);
    } else {
      static_cast<summarySeries&>(*s_).Observe(static_cast<double>(ns));
    }
  }

 private:
  std::shared_ptr<series> s_;
  bool asSeconds_;
};

// ---- pushing

struct pusher {
  std::string url;  // without credentials, for errors
  std::string target;
  // Push refuses an empty job name, because the name forms the last part of the request path.
  std::string job;
  std::string authorization;  // the Basic header value, or ""
  std::shared_ptr<vt::xhttp::Client> client;
};

// url.PathEscape's set: unreserved characters and the sub-delimiters a path segment allows.
std::string PathEscape(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes matter here: a negative value is not valid input for std::isalnum and would
  // index `kHex` out of range. A space, 0x20, becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The gateway's grouping path of the job: its base64url form when it holds a slash.
std::string JobPath(const std::string& job) {
  if (job.find('/') == std::string::npos) return "/metrics/job/" + PathEscape(job);
  // An escaped slash could be taken for a path separator on the way, so the name travels encoded:
  // "a/b" becomes /metrics/job@base64/YS9i. The loop below swaps the two characters in which
  // base64url differs.
  std::string b = vt::xcrypto::Base64Encode(job);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return "/metrics/job@base64/" + b;
}

// Builds the push target once, at configuration time, so a malformed URL is reported when the
// exporter is created and not at the first push.
Result<pusher> NewPusher(std::string url, std::string job, const std::string& user,
                         const std::string& password) {
  if (url.find("://") == std::string::npos) url = "http://" + url;
  if (!url.empty() && url.back() == '/') url.pop_back();
  VT_ASSIGN_OR_RETURN(vt::xhttp::URLParts parts, vt::xhttp::ParseURL(url));
  pusher p;
  p.url = parts.scheme + "://" + parts.HostHeader() + (parts.target == "/" ? "" : parts.target);
  // Requests go to the URL without its user information, which the transport's errors would
  // otherwise carry into logs; credentials written in the URL travel in the header instead.
  p.target = p.url;
  p.job = std::move(job);
  // Configured credentials win over those in the URL, but just when both parts are filled in; a
  // user name alone falls back to the URL's user information, if there is some.
  if (!user.empty() && !password.empty()) {
    p.authorization = "Basic " + vt::xcrypto::Base64Encode(user + ":" + password);
  } else if (!parts.userinfo.empty()) {
    p.authorization = vt::xhttp::BasicCredentials(parts.userinfo);
  }
  p.client = std::make_shared<vt::xhttp::Client>(vt::xhttp::NewDefaultTransport());
  return p;
}

// ---- the exporter's shared state

struct state {
  svc::Logger log;
  exporterOpts opts;
  registry reg;
  bool useHistogramTiming = false;
  std::vector<double> histogramBuckets;
  std::vector<std::pair<double, double>> summaryQuantiles;
  std::optional<pusher> push;
  std::string fileOutputPath;

  // Stays 1 until the first Close swaps in 0 and cancels the stop context; later calls skip that
  // step.
  std::atomic<int32_t> running{1};
  // Parent of the periodic pushes: cancelling it wakes PushLoop from its sleep and also ends a
  // periodic push under way.
  Context stopCtx;
  vt::core::CancelFunc stop;

  // Held by Family while it looks up or registers a name in the maps below.
  std::mutex mut;
  // Name to family and the label count it was first registered with. Summaries and histograms have
  // separate maps, though one exporter uses just one of the two for its timers.
  std::map<std::string, std::pair<std::shared_ptr<family>, size_t>> counters, gauges, timers,
      timersHist;

  explicit state(exporterOpts o) : opts(o), reg(o.clock) {}
};

// The arguments are taken by value because a coroutine keeps its parameters in its frame: `s`
// holds the state alive across the suspension, and with it the `pusher` that `p` refers to. The
// caller must make sure `s->push` is set.
Task<Error> Push(std::shared_ptr<state> s, Context ctx) {
  const pusher& p = *s->push;
  if (p.job.empty()) co_return Error("job name is empty");
  // The gateway sets the job label from the request path, so a metric with its own label of that
  // name would conflict. Checking here names the metric before a request is sent.
  std::string labelled = s->reg.FamilyWithLabel("job");
  if (!labelled.empty()) {
    co_return Error(vt::core::Sprintf("pushed metric %s already contains a job label", labelled));
  }
  vt::xhttp::Request req;
  // PUT replaces the metrics the gateway holds for this job, so series from an earlier push that
  // no longer exist do not linger.
  req.method = "PUT";
  req.url = p.target + JobPath(p.job);
  req.header.Set("Content-Type", kTextContentType);
  if (!p.authorization.empty()) req.header.Set("Authorization", p.authorization);
  req.body = s->reg.Gather();
  req.max_response_bytes = kMaxAnswerBytes;
  Task<Result<vt::xhttp::Response>> call = p.client->Do(ctx, std::move(req));
  Result<vt::xhttp::Response> r = co_await std::move(call);
  if (!r.ok()) {
    // If the context has ended, the message gives the push timeout and wraps the transport error,
    // so the cause can still be matched.
    if (ctx.Err()) {
      co_return vt::core::Errorf("push to %s gave no answer within %v: %w", p.url,
                                 s->opts.pushTimeout, r.error());
    }
    co_return r.error();
  }
  // The gateway's own answer is part of the message, cut to the response limit set above, and the
  // address shown is the one without credentials.
  if (r->status != 200 && r->status != 202) {
    co_return Error(vt::core::Sprintf("unexpected status code %d while pushing to %s: %s",
                                      r->status, p.url + JobPath(p.job), r->body));
  }
  co_return Error();
}

// Bounds one push by `pushTimeout`, or by the parent's end if that comes first. PushLoop passes
// the stop context as parent, while Close passes a background context.
Task<Error> PushWithDeadline(std::shared_ptr<state> s, Context parent) {
  std::pair<Context, vt::core::CancelFunc> bounded =
      vt::core::WithTimeout(parent, s->opts.pushTimeout);
  Task<Error> push = Push(s, bounded.first);
  Error err = co_await std::move(push);
  // Releases the deadline's resources as soon as the push is over instead of when the timeout
  // would expire.
  bounded.second();
  co_return err;
}

// Sleeps before it pushes, so the first push comes one full interval after the start. The interval
// counts from the end of the previous push, so pushes of this loop do not overlap.
Task<void> PushLoop(std::shared_ptr<state> s, vt::core::Duration interval) {
  for (;;) {
    Error slept = co_await vt::core::Sleep(s->stopCtx, interval, *s->opts.clock);
    // Sleep fails when the stop context is cancelled, and this is where the loop ends.
    if (slept) co_return;
    Task<Error> push = PushWithDeadline(s, s->stopCtx);
    Error err = co_await std::move(push);
    // A failed push is logged and the loop carries on; the next one sends a fresh, complete set of
    // metrics, so nothing has to be queued.
    if (err) s->log.Errorf("Failed to push metrics: %v", err);
  }
}

// Replaces the file with the text: a temporary file beside it, synced, mode 0644, renamed.
Error WriteFileAtomic(const std::string& path, const std::string& text) {
  // The temporary file shares the target's directory and so its file system, which rename needs to
  // replace the file in one step. Readers see either the old content or the new.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return Error(vt::core::Sprintf("open %s: %s", tmpl, std::strerror(errno)));
  }
  // Formats the error first, because close and unlink may change errno. It also removes the
  // temporary file, so a failed write leaves the target as it was.
  auto fail = [&](const char* what) {
    Error e(vt::core::Sprintf("%s %s: %s", what, tmpl, std::strerror(errno)));
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  size_t off = 0;
  while (off < text.size()) {
    // A write may take fewer bytes than asked for, so the loop continues from `off`; a call
    // interrupted by a signal is simply repeated.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at an empty or partial file.
  if (::fsync(fd) != 0) return fail("sync");
  // mkstemp creates the file readable by its owner alone. fchmod sets the mode regardless of the
  // umask, so that other users, such as a collector, can read it.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  if (::close(fd) != 0) {
    // After a failed close the descriptor must not be closed again, as its number may already
    // belong to another file. The -1 tells `fail` to skip that.
    fd = -1;
    return fail("close");
  }
  fd = -1;
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("rename");
  // A rename is recorded in the directory, so the directory is synced as well. This is best
  // effort: the file is already in place, and a failure here is not reported.
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

// Whether the scraper takes gzip ("Accept-Encoding: gzip", with or without a quality).
bool AcceptsGzip(const vt::xhttp::Request& req) {
  for (const std::string& v : req.header.Values("Accept-Encoding")) {
    size_t at = 0;
    // Takes one comma-separated item per turn. At the last item `comma` is the string's length, so
    // `at` ends one past it and the loop stops. "deflate, gzip;q=0.5" yields "deflate", then
    // "gzip" with quality 0.5, and returns true.
    while (at <= v.size()) {
      size_t comma = v.find(',', at);
      if (comma == std::string::npos) comma = v.size();
      std::string_view item(v.data() + at, comma - at);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      std::string_view coding = item.substr(0, item.find(';'));
      while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
      size_t q = item.find("q=");
      // A missing quality counts as 1, and "gzip;q=0" is an explicit refusal. The copy into a
      // string gives strtod the terminating zero that a view lacks.
      double quality = q == std::string_view::npos
                           ? 1.0
                           : std::strtod(std::string(item.substr(q + 2)).c_str(), nullptr);
      if (coding == "gzip" && quality > 0) return true;
      at = comma + 1;
    }
  }
  return false;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " ";
    out += names[i];
  }
  return out + "]";
}

// Front end over the shared state. A constructor call registers or finds a family; the function it
// returns picks a series by label values and wraps it in an instrument. Problems with a metric are
// logged or answered with a no-op instrument, so they do not reach the code that records values.
class Metrics final : public svc::MetricsExporter {
 public:
  explicit Metrics(std::shared_ptr<state> s) : s_(std::move(s)) {}
  // The push loop holds its own reference to the state and would go on forever without this
  // cancel, even when Close was not called.
  ~Metrics() override { s_->stop(); }

  svc::MetricsExporterCounterCtor NewCounterCtor(const std::string& name,
                                                 const std::vector<std::string>& labels) override {
    std::shared_ptr<family> f = Family(name, labels, familyType::kCounter, s_->counters);
    if (!f) return [](const std::vector<std::string>&) { return Noop(); };
    // The returned function owns the family through its copy of the pointer, so it does not need
    // the Metrics object to stay alive.
    return [f](const std::vector<std::string>& values)
               -> std::shared_ptr<svc::MetricsExporterCounter> {
      std::shared_ptr<series> sr = f->With(values);
      // A null series means the label values were not accepted; that instrument records nothing,
      // while others of the family keep working.
      if (!sr) return Noop();
      return std::make_shared<promCounter>(std::move(sr));
    };
  }

  svc::MetricsExporterGaugeCtor NewGaugeCtor(const std::string& name,
                                             const std::vector<std::string>& labels) override {
    std::shared_ptr<family> f = Family(name, labels, familyType::kGauge, s_->gauges);
    if (!f) return [](const std::vector<std::string>&) { return Noop(); };
    return
        [f](const std::vector<std::string>& values) -> std::shared_ptr<svc::MetricsExporterGauge> {
          std::shared_ptr<series> sr = f->With(values);
          if (!sr) return Noop();
          return std::make_shared<promGauge>(std::move(sr));
        };
  }

  svc::MetricsExporterTimerCtor NewTimerCtor(const std::string& name,
                                             const std::vector<std::string>& labels) override {
    // Read once and captured below, so the family type and the cast in promTiming agree for each
    // timer made from it.
    bool hist = s_->useHistogramTiming;
    std::shared_ptr<family> f = hist ? Family(name, labels, familyType::kHistogram, s_->timersHist)
                                     : Family(name, labels, familyType::kSummary, s_->timers);
    if (!f) return [](const std::vector<std::string>&) { return Noop(); };
    return
        [f, hist](
            const std::vector<std::string>& values) -> std::shared_ptr<svc::MetricsExporterTimer> {
          std::shared_ptr<series> sr = f->With(values);
          if (!sr) return Noop();
          return std::make_shared<promTiming>(std::move(sr), hist);
        };
  }

  std::optional<vt::xhttp::Handler> HandlerFunc() override {
    // The handler captures the state and not `this`, so a server may keep it after the exporter
    // object is gone.
    std::shared_ptr<state> s = s_;
    return vt::xhttp::Handler(
        [s](const Context&, const vt::xhttp::Request& req) -> Task<vt::xhttp::Response> {
          vt::xhttp::Response r;
          r.status = 200;
          r.header.Set("Content-Type", kTextContentType);
          r.body = s->reg.Gather();
          if (AcceptsGzip(req)) {
            std::string zipped;
            // An error leaves the plain text in `r.body` without the encoding header, so the
            // scrape still succeeds, just uncompressed.
            if (!vt::compression::GzipCompressor().CompressAppend(zipped, r.body)) {
              r.body = std::move(zipped);
              r.header.Set("Content-Encoding", "gzip");
            }
          }
          co_return r;
        });
  }

  // Stops the periodic pushes, then sends the final values and writes the file. It blocks the
  // calling thread while the last push runs.
  Error Close(Context) override {
    int32_t one = 1;
    // Cancelling before the last push ends the periodic loop, so an older periodic push is told to
    // stop before the final one is sent.
    if (s_->running.compare_exchange_strong(one, 0)) s_->stop();
    if (s_->push) {
      // The push runs on the process executor while this thread waits, at most a little
      // beyond the push's own deadline.
      std::future<Error> done = vt::core::asio::co_spawn(
          vt::core::Executor::Default().executor(), PushWithDeadline(s_, Context::Background()),
          vt::core::asio::use_future);
      // The two extra seconds let the push report its own timeout error first. If the wait still
      // runs out, the coroutine may go on after this return; it has its own reference to the
      // state, so the data it uses stays alive.
      if (done.wait_for(s_->opts.pushTimeout + std::chrono::seconds(2)) !=
          std::future_status::ready) {
        return Error(vt::core::Sprintf("push to %s did not end within %v", s_->push->url,
                                       s_->opts.pushTimeout));
      }
      if (Error err = done.get()) return err;
    }
    // An empty path turns the file output off. The text is gathered now, so it includes values
    // recorded up to this point.
    if (!s_->fileOutputPath.empty()) return WriteFileAtomic(s_->fileOutputPath, s_->reg.Gather());
    return Error();
  }

  state& st() { return *s_; }

 private:
  using familyMap = std::map<std::string, std::pair<std::shared_ptr<family>, size_t>>;

  // The family of the name in the map, registered on first use; null (logged) when the name,
  // the label count or the registry refuse it.
  std::shared_ptr<family> Family(const std::string& name, const std::vector<std::string>& labels,
                                 familyType type, familyMap& m) {
    if (!ValidMetricName(name)) {
      s_->log.Errorf("Ignoring metric '%v' due to invalid name", name);
      return nullptr;
    }
    std::shared_ptr<family> f;
    size_t count = 0;
    {
      // Lookup and registration share one lock, so two threads asking for the same new name
      // register it once and get the same family.
      std::lock_guard lock(s_->mut);
      auto it = m.find(name);
      if (it == m.end()) {
        familyOpts o;
        o.name = name;
        o.type = type;
        o.labelNames = labels;
        switch (type) {
          case familyType::kCounter:
            o.help = "Morva Counter metric";
            break;
          case familyType::kGauge:
            o.help = "Morva Gauge metric";
            break;
          case familyType::kSummary:
            o.help = "Morva Timing metric";
            o.objectives = s_->summaryQuantiles;
            break;
          case familyType::kHistogram:
            o.help = "Morva Timing metric";
            o.bounds = s_->histogramBuckets;
            break;
        }
        Result<std::shared_ptr<family>> reg = s_->reg.Register(std::move(o));
        // A refused name is not stored in the map, so the next constructor call for it tries to
        // register and logs again.
        if (!reg.ok()) {
          s_->log.Errorf("Ignoring metric '%v': %v", name, reg.error());
          return nullptr;
        }
        it = m.emplace(name, std::make_pair(*reg, labels.size())).first;
      }
      f = it->second.first;
      count = it->second.second;
    }
    // The first registration fixes the label count for the name. If it came with one label and
    // this call brings two, the caller gets a no-op instrument and the existing family is
    // untouched.
    if (count != labels.size()) {
      s_->log.Errorf("Metrics label mismatch %v versus %v %v for name '%v', skipping metric", count,
                     labels.size(), JoinNames(labels), name);
      return nullptr;
    }
    return f;
  }

  std::shared_ptr<state> s_;
};

Result<std::vector<std::pair<double, double>>> quantilesAsFloatMapFromParsed(
    const std::vector<docs::ParsedConfig>& objs) {
  // The map sorts the objectives by quantile and keeps one entry for each; when a quantile is
  // listed twice, the later error margin wins.
  std::map<double, double> m;
  for (const docs::ParsedConfig& o : objs) {
    VT_ASSIGN_OR_RETURN(double q, o.FieldFloat({"quantile"}));
    VT_ASSIGN_OR_RETURN(double e, o.FieldFloat({"error"}));
    m[q] = e;
  }
  return std::vector<std::pair<double, double>>(m.begin(), m.end());
}

// Basic authentication over plain http sends the password in the clear, unless it stays on this
// machine's loopback interface.
std::vector<docs::Lint> LintPlainAuth(docs::LintContext&, int line, int, const Value& v) {
  if (!v.is(value::Kind::kObject)) return {};
  const value::Object& o = v.object();
  auto url = o.find(value::Bytes("push_url"));
  auto auth = o.find(value::Bytes("push_basic_auth"));
  // Gives no warning when the URL or the credentials are missing or of another type, for example a
  // value that is not a string.
  if (url == o.end() || auth == o.end() || !url->second.is(value::Kind::kString) ||
      !auth->second.is(value::Kind::kObject)) {
    return {};
  }
  std::string u(url->second.str().view());
  const value::Object& a = auth->second.object();
  auto user = a.find(value::Bytes("username"));
  auto pass = a.find(value::Bytes("password"));
  // Mirrors NewPusher, which sends the configured credentials just when both are non-empty; a
  // half-filled pair is not sent and so needs no warning.
  bool set = user != a.end() && pass != a.end() && user->second.is(value::Kind::kString) &&
             pass->second.is(value::Kind::kString) && !user->second.str().view().empty() &&
             !pass->second.str().view().empty();
  if (!set || !vt::xhttp::SendsInTheClear(u)) return {};
  return {docs::NewLintWarning(line, docs::LintCustom,
                               "push_basic_auth sends its password in the clear over plain http: "
                               "use an https push_url")};
}

}  // namespace

docs::ComponentSpec PrometheusMetricsSpec() {
  docs::ComponentSpec s;
  s.Name = "prometheus";
  s.Type = std::string(docs::TypeMetrics);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Summary = "Host endpoints (`/metrics` and `/stats`) for Prometheus scraping.";
  s.Footnotes =
      "## Push Gateway\n\nThe field `push_url` is optional and when set will trigger a push of "
      "metrics to a Prometheus Push Gateway once morva shuts down. It is also possible to "
      "specify a `push_interval` which results in periodic pushes.\n\nThe Push Gateway is "
      "useful for when morva instances are short lived. Do not include the \"/metrics/jobs/...\" "
      "path in the push URL.\n\nIf the Push Gateway requires HTTP Basic Authentication it can "
      "be configured with `push_basic_auth`.";
  auto obj = [](std::string q, double qv, double ev) {
    (void)q;
    return Value::MakeObject(
        {{value::Bytes("quantile"), Value::Float(qv)}, {value::Bytes("error"), Value::Float(ev)}});
  };
  // Must match the fallback in FromParsed, which uses the same three quantiles and margins when
  // the list comes out empty.
  Value defaults =
      Value::MakeArray({obj("0.5", 0.5, 0.05), obj("0.9", 0.9, 0.01), obj("0.99", 0.99, 0.001)});
  s.Config =
      docs::FieldComponent()
          .WithChildren({
              docs::FieldBool("use_histogram_timing",
                              "Whether to export timing metrics as a histogram, if `false` a "
                              "summary is used instead. When exporting histogram timings the "
                              "delta values are converted from nanoseconds into seconds in "
                              "order to better fit within bucket definitions. For more "
                              "information on histograms and summaries refer to: "
                              "https://prometheus.io/docs/practices/histograms/.")
                  .HasDefault(Value::Bool(false))
                  .Advanced()
                  .AtVersion("1.0.0"),
              docs::FieldFloat("histogram_buckets",
                               "Timing metrics histogram buckets (in seconds). If left empty "
                               "defaults to DefBuckets "
                               "(https://pkg.go.dev/github.com/prometheus/client_golang/"
                               "prometheus#pkg-variables). Applicable when "
                               "`use_histogram_timing` is set to `true`.")
                  .Array()
                  .HasDefault(Value::MakeArray({}))
                  .Advanced()
                  .AtVersion("1.0.0"),
              docs::FieldObject("summary_quantiles_objectives",
                                "A list of timing metrics summary buckets (as quantiles). "
                                "Applicable when `use_histogram_timing` is set to `false`.",
                                {defaults})
                  .Array()
                  .WithChildren({
                      docs::FieldFloat("quantile", "Quantile value.").HasDefault(Value::Float(0)),
                      docs::FieldFloat("error",
                                       "Permissible margin of error for quantile "
                                       "calculations. Precision is in the number of "
                                       "decimal places.")
                          .HasDefault(Value::Float(0)),
                  })
                  .HasDefault(defaults)
                  .Advanced()
                  .AtVersion("1.0.0"),
              docs::FieldBool("add_process_metrics",
                              "Whether to export process metrics such as CPU and memory usage "
                              "in addition to morva metrics.")
                  .HasDefault(Value::Bool(false))
                  .Advanced(),
              docs::FieldBool("add_go_metrics",
                              "Whether to export metrics of the language runtime in addition to "
                              "morva metrics. Accepted for compatibility; this program adds "
                              "none.")
                  .HasDefault(Value::Bool(false))
                  .Advanced(),
              docs::FieldURL("push_url", "An optional Push Gateway URL to push metrics to.")
                  .Advanced()
                  .Optional(),
              docs::FieldString("push_interval",
                                "The period of time between each push when sending metrics to "
                                "a Push Gateway.")
                  .Advanced()
                  .Optional(),
              docs::FieldString("push_job_name", "An identifier for push jobs.")
                  .HasDefault(Value::String("morva_push"))
                  .Advanced(),
              docs::FieldObject("push_basic_auth",
                                "The Basic Authentication credentials of the Push Gateway. "
                                "Send them over https: over plain http the password travels "
                                "in the clear.")
                  .WithChildren({
                      docs::FieldString("username", "The Basic Authentication username.")
                          .HasDefault(Value::String("")),
                      docs::FieldString("password", "The Basic Authentication password.")
                          .HasDefault(Value::String(""))
                          .Secret(),
                  })
                  .Advanced(),
              docs::FieldString("file_output_path",
                                "An optional file path to write all prometheus metrics on "
                                "service shutdown.")
                  .HasDefault(Value::String(""))
                  .Advanced(),
          })
          .LinterFunc(LintPlainAuth);
  return s;
}

// Reads the config into a new state and builds the exporter around it. Each failure returns before
// Metrics exists and before the push loop is started, so no background work is left behind.
Result<std::shared_ptr<svc::MetricsExporter>> FromParsed(const docs::ParsedConfig& conf,
                                                         svc::Logger log, exporterOpts opts) {
  auto s = std::make_shared<state>(opts);
  s->log = std::move(log);
  // The stop function must be set before Metrics takes the state, because its destructor and Close
  // call it without a check.
  std::pair<Context, vt::core::CancelFunc> stop = vt::core::WithCancel(Context::Background());
  s->stopCtx = stop.first;
  s->stop = stop.second;
  VT_ASSIGN_OR_RETURN(s->useHistogramTiming, conf.FieldBool({"use_histogram_timing"}));
  VT_ASSIGN_OR_RETURN(s->histogramBuckets, conf.FieldFloatList({"histogram_buckets"}));
  // An empty list is the documented way to ask for the default buckets.
  if (s->histogramBuckets.empty())
    s->histogramBuckets = vt::instrumentation::prom::DefaultBuckets();
  std::vector<docs::ParsedConfig> objs = conf.FieldObjectList({"summary_quantiles_objectives"})
                                             .value_or(std::vector<docs::ParsedConfig>{});
  if (objs.empty()) {
    s->summaryQuantiles = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  } else {
    VT_ASSIGN_OR_RETURN(s->summaryQuantiles, quantilesAsFloatMapFromParsed(objs));
  }
  VT_ASSIGN_OR_RETURN(bool process, conf.FieldBool({"add_process_metrics"}));
  // Registered as a collector under the "process_" prefix, not as a family, since these values
  // come from a function and not from recorded instruments.
  if (process) s->reg.AddCollector("process_", WriteProcessMetrics);
  // The language runtime's metrics name a runtime this program does not have: accepted, none
  // added.
  VT_ASSIGN_OR_RETURN(bool runtime, conf.FieldBool({"add_go_metrics"}));
  (void)runtime;
  std::string url;
  if (conf.Contains({"push_url"})) {
    VT_ASSIGN_OR_RETURN(url, conf.FieldString({"push_url"}));
  }
  std::optional<vt::core::Duration> interval;
  // The other push settings are read in this branch alone, so an interval or credentials without a
  // URL have no effect.
  if (!url.empty()) {
    VT_ASSIGN_OR_RETURN(std::string job, conf.FieldString({"push_job_name"}));
    VT_ASSIGN_OR_RETURN(std::string user, conf.FieldString({"push_basic_auth", "username"}));
    VT_ASSIGN_OR_RETURN(std::string pass, conf.FieldString({"push_basic_auth", "password"}));
    Result<pusher> p = NewPusher(url, std::move(job), user, pass);
    // The prefix tells the user which config field was malformed.
    if (!p.ok()) return vt::core::Errorf("push_url: %w", p.error());
    s->push = std::move(*p);
    std::string interval_text;
    if (conf.Contains({"push_interval"})) {
      VT_ASSIGN_OR_RETURN(interval_text, conf.FieldString({"push_interval"}));
    }
    if (!interval_text.empty()) {
      Result<vt::core::Duration> d = vt::core::ParseDuration(interval_text);
      if (!d.ok()) return vt::core::Errorf("failed to parse push interval: %v", d.error());
      // A zero or negative interval would give PushLoop no pause between pushes, so it is refused
      // here.
      if (*d <= vt::core::Duration::zero()) {
        return vt::core::Errorf("failed to parse push interval: %v is not positive", interval_text);
      }
      interval = *d;
    }
  }
  VT_ASSIGN_OR_RETURN(s->fileOutputPath, conf.FieldString({"file_output_path"}));
  auto e = std::make_shared<Metrics>(s);
  // Comes last, after the final step that can fail. The loop gets the state and not the exporter,
  // so it does not keep the exporter from being destroyed and thereby stopping the loop.
  if (interval) vt::core::Spawn(PushLoop(s, *interval));
  return std::shared_ptr<svc::MetricsExporter>(std::move(e));
}

// The cast is unchecked, so `e` must be an exporter made by FromParsed; another implementation of
// the interface would be undefined behaviour.
std::string Exposition(svc::MetricsExporter& e) {
  return static_cast<Metrics&>(e).st().reg.Gather();
}

}  // namespace morva::impl::prometheus
