/*
 * Turns counter, gauge and timer updates into text lines and sends them over UDP, with a bounded
 * queue between the callers and the network. An update is formatted and appended to a shared
 * buffer, which becomes one queued datagram when the next line would not fit or when the flush
 * period has passed. Two background tasks share the client: one flushes the buffer and reports
 * losses, the other opens the socket and drains the queue. One mutex guards the buffer, queue,
 * loss count, wake event and socket, and it is not held while a task is suspended. Closing cancels
 * both tasks and then makes a last attempt to send from the caller.
 */
#include "morva/internal/impl/statsd/statsd.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "morva/internal/value/coerce.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::statsd {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Used after a failed connect and after a failed write, so an unreachable server is not retried in
// a tight loop.
constexpr vt::core::Duration kRedialWait = std::chrono::seconds(5);
constexpr vt::core::Duration kLossReportPeriod = std::chrono::seconds(60);

// Host and port from "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> SplitAddress(const std::string& addr) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8125"
  // gives host "::1" and port "8125".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error(vt::core::Sprintf("address %s: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(host, addr.substr(colon + 1));
}

// A connected UDP socket to the address, or the error.
Result<int> Dial(const std::string& addr) {
  VT_ASSIGN_OR_RETURN(auto hp, SplitAddress(addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":8125", is passed as null, which resolves to the loopback address.
  int rc =
      ::getaddrinfo(hp.first.empty() ? nullptr : hp.first.c_str(), hp.second.c_str(), &hints, &res);
  if (rc != 0) return Error(vt::core::Sprintf("dial udp %s: %s", addr, ::gai_strerror(rc)));
  std::string last = "no address";
  // Takes the first address that connects; if none does, the error tells why the last one failed.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Connecting a UDP socket sends nothing. It fixes the peer for send, so success does not show
    // that a server is listening; a refusal can surface in a later send.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Error(vt::core::Sprintf("dial udp %s: %s", addr, last));
}

// The StatsD client: the buffer, the queue of datagrams and the socket, shared with its tasks.
struct client {
  // The address, period, logger and stop context are set before the tasks start and are read
  // without the lock.
  std::string address;
  vt::core::Duration flushPeriod;
  svc::Logger log;

  // Guards buf, queue, lost, wake and fd.
  std::mutex mu;
  // Lines joined by newlines that have not yet become a datagram.
  std::string buf;
  std::deque<std::string> queue;
  // Drops since the last report: datagrams refused by a full queue or a full socket buffer, and
  // lines too long to send.
  uint64_t lost = 0;
  // Replaced by Sender before each wait. Copies refer to the same event, so a producer takes a
  // copy under mu and sets it after unlocking.
  vt::core::Event wake;
  // -1 while there is no socket.
  int fd = -1;

  Context stopCtx;
  vt::core::CancelFunc stop;

  ~client() {
    // No lock is needed: the tasks, the exporter and the metrics share ownership, so the last of
    // them is gone by now.
    if (fd >= 0) ::close(fd);
  }

  void Warn(const std::string& text) { log.Warn(text); }

  // Queues a datagram; mu held. False when the queue was full and it was dropped.
  bool QueueLocked(std::string d) {
    // The newest datagram is dropped, not the oldest. It counts as one loss however many lines it
    // holds.
    if (queue.size() >= kMaxQueuedDatagrams) {
      ++lost;
      return false;
    }
    queue.push_back(std::move(d));
    return true;
  }

  // Called from the metric updates, so it does no network work: it extends the buffer or hands the
  // full one to Sender.
  void Add(const std::string& line) {
    if (line.empty()) return;
    vt::core::Event ev;
    {
      std::lock_guard lock(mu);
      if (line.size() > kMaxDatagramBytes) {
        ++lost;  // no datagram could carry it
        return;
      }
      // The 1 is the newline between lines. With a limit of 100 and 60 bytes buffered, a line of
      // 39 fits exactly (60+1+39), while one of 40 sends the buffer to the queue first.
      if (!buf.empty() && buf.size() + 1 + line.size() > kMaxDatagramBytes) {
        QueueLocked(std::move(buf));
        // A moved-from string has no specified content, so it is cleared before new lines are
        // appended.
        buf.clear();
        ev = wake;
      }
      if (!buf.empty()) buf.push_back('\n');
      buf.append(line);
    }
    // If nothing was queued this sets a local event that nobody waits for.
    ev.Set();
  }

  // Sends a partly filled buffer on its way, so a quiet program's metrics do not wait for the
  // buffer to fill.
  void FlushBuffer() {
    vt::core::Event ev;
    {
      std::lock_guard lock(mu);
      if (buf.empty()) return;
      QueueLocked(std::move(buf));
      buf.clear();
      ev = wake;
    }
    ev.Set();
  }

  // Writes every queued datagram; a failed write closes the socket and keeps the rest queued.
  // False on a failed write.
  bool SendQueued() {
    // Held during the sends, which MSG_DONTWAIT keeps from blocking. Callers must not hold mu, as
    // it is not recursive.
    std::lock_guard lock(mu);
    while (!queue.empty() && fd >= 0) {
      const std::string& d = queue.front();
      ssize_t n = ::send(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++lost;  // the socket's buffer is full: drop rather than wait
        queue.pop_front();
        continue;
      }
      // The failed datagram is not popped, so it is the first to go out on the next socket.
      if (n < 0) {
        Warn(vt::core::Sprintf("[STATSD] Error writing to socket: %s", std::strerror(errno)));
        ::close(fd);
        fd = -1;
        return false;
      }
      queue.pop_front();
    }
    return true;
  }
};

// The shared pointer is taken by value, so the client stays alive while the coroutine is
// suspended, even when the exporter is gone.
Task<void> Sender(std::shared_ptr<client> c) {
  for (;;) {
    if (c->stopCtx.Err()) co_return;
    bool connected = false;
    {
      std::lock_guard lock(c->mu);
      connected = c->fd >= 0;
    }
    if (!connected) {
      std::string addr = c->address;
      // Name resolution can block, so the dial goes through RunBlocking. The lambda holds its own
      // copy of the address.
      auto dial = [addr] { return Dial(addr); };
      Task<Result<int>> dialing = vt::core::RunBlocking(std::move(dial));
      Result<int> fd = co_await std::move(dialing);
      if (!fd.ok()) {
        c->Warn(vt::core::Sprintf("[STATSD] Error connecting to server: %s", fd.error()));
        Error slept = co_await vt::core::Sleep(c->stopCtx, kRedialWait);
        if (slept) co_return;
        continue;
      }
      std::lock_guard lock(c->mu);
      c->fd = *fd;
    }
    vt::core::Event ev;
    bool empty = false;
    {
      std::lock_guard lock(c->mu);
      empty = c->queue.empty();
      if (empty) {
        // The check for an empty queue and the new event share one locked section. A datagram
        // queued later therefore sets this very event, and no wakeup is lost between the check and
        // the wait.
        c->wake = vt::core::Event();
        ev = c->wake;
      }
    }
    if (empty) {
      // An error here means that the stop context ended. After a normal wakeup the loop starts
      // over and looks at the queue again.
      Error waited = co_await vt::core::WaitEvent(ev, c->stopCtx);
      if (waited) co_return;
      continue;
    }
    if (!c->SendQueued()) {
      // SendQueued has closed the socket, so after this pause the next round dials again.
      // Meanwhile new datagrams gather in the queue up to its limit.
      Error slept = co_await vt::core::Sleep(c->stopCtx, kRedialWait);
      if (slept) co_return;
    }
  }
}

Task<void> Flusher(std::shared_ptr<client> c) {
  vt::core::TimePoint next_report = vt::core::SystemClock().Now() + kLossReportPeriod;
  for (;;) {
    Error slept = co_await vt::core::Sleep(c->stopCtx, c->flushPeriod);
    if (slept) co_return;
    c->FlushBuffer();
    if (vt::core::SystemClock().Now() >= next_report) {
      // Advances from the planned time, not from now, so delays in the flush rounds do not shift
      // the schedule.
      next_report += kLossReportPeriod;
      uint64_t lost = 0;
      {
        std::lock_guard lock(c->mu);
        lost = c->lost;
        // Read and reset under one lock, so a drop is reported once and none falls between two
        // reports.
        c->lost = 0;
      }
      if (lost > 0) c->Warn(vt::core::Sprintf("[STATSD] %d packets lost (overflow)", lost));
    }
  }
}

// One metric with fixed tag values. It serves as counter, gauge and timer alike; the method called
// decides the line's type.
class statsdStat final : public svc::MetricsExporterFloatCounter,
                         public svc::MetricsExporterFloatGauge,
                         public svc::MetricsExporterTimer {
 public:
  statsdStat(std::string path, std::vector<std::pair<std::string, std::string>> tags,
             tagFormat format, std::shared_ptr<client> s)
      : path_(std::move(path)), tags_(std::move(tags)), format_(format), s_(std::move(s)) {}

  void Incr(int64_t n) override {
    // Adding zero changes nothing at the server, so no line is sent.
    if (n != 0) s_->Add(FormatLine(path_, tags_, format_, std::to_string(n), "c"));
  }
  // Goes through the integer counter, so a value that truncates to zero sends nothing.
  void IncrFloat64(double f) override { Incr(morva::value::TruncateClamped(f)); }
  void Set(int64_t v) override {
    // StatsD reads a signed gauge value as a change, not as a new level. For -5 the line with 0
    // goes first and the one with -5 then lowers it to -5.
    if (v < 0) s_->Add(FormatLine(path_, tags_, format_, "0", "g"));
    s_->Add(FormatLine(path_, tags_, format_, std::to_string(v), "g"));
  }
  void SetFloat64(double f) override { Set(morva::value::TruncateClamped(f)); }
  void Timing(int64_t ns) override {
    s_->Add(FormatLine(path_, tags_, format_, Milliseconds(ns), "ms"));
  }

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> tags_;
  tagFormat format_;
  std::shared_ptr<client> s_;
};

class statsdMetrics final : public svc::MetricsExporter {
 public:
  statsdMetrics(std::shared_ptr<client> s, tagFormat format) : s_(std::move(s)), format_(format) {}
  // Ends the tasks but sends nothing; lines still waiting go out only if Close is called first.
  ~statsdMetrics() override { s_->stop(); }

  svc::MetricsExporterCounterCtor NewCounterCtor(const std::string& name,
                                                 const std::vector<std::string>& labels) override {
    auto make = Maker(name, labels);
    return
        [make](const std::vector<std::string>& v) -> std::shared_ptr<svc::MetricsExporterCounter> {
          return make(v);
        };
  }
  svc::MetricsExporterGaugeCtor NewGaugeCtor(const std::string& name,
                                             const std::vector<std::string>& labels) override {
    auto make = Maker(name, labels);
    return [make](const std::vector<std::string>& v) -> std::shared_ptr<svc::MetricsExporterGauge> {
      return make(v);
    };
  }
  svc::MetricsExporterTimerCtor NewTimerCtor(const std::string& name,
                                             const std::vector<std::string>& labels) override {
    auto make = Maker(name, labels);
    return [make](const std::vector<std::string>& v) -> std::shared_ptr<svc::MetricsExporterTimer> {
      return make(v);
    };
  }

  // Stops the tasks and writes what remains, without waiting for the network.
  Error Close(Context) override {
    // Stopped before the last flush, so the tasks wind down while the rest is sent from here.
    s_->stop();
    s_->FlushBuffer();
    {
      std::lock_guard lock(s_->mu);
      if (s_->fd < 0) {
        Result<int> fd = Dial(s_->address);
        if (fd.ok()) s_->fd = *fd;
      }
    }
    // If no socket could be opened, the loop in SendQueued does not run and the queue stays as it
    // is; Close reports no error in that case either.
    s_->SendQueued();
    return Error();
  }

 private:
  std::function<std::shared_ptr<statsdStat>(const std::vector<std::string>&)> Maker(
      const std::string& name, const std::vector<std::string>& labels) {
    // The closure captures the client and not the exporter, so metrics can be made and used after
    // the exporter is gone.
    std::shared_ptr<client> s = s_;
    tagFormat format = format_;
    return [s, format, name, labels](const std::vector<std::string>& values) {
      std::vector<std::pair<std::string, std::string>> tags;
      // Values that do not match the labels in number cannot be paired, so the metric is then sent
      // without tags.
      if (values.size() == labels.size()) {
        for (size_t i = 0; i < labels.size(); ++i) tags.emplace_back(labels[i], values[i]);
      }
      return std::make_shared<statsdStat>(name, std::move(tags), format, s);
    };
  }

  std::shared_ptr<client> s_;
  tagFormat format_;
};

}  // namespace

std::string SanitiseTag(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Compared as unsigned, so the bytes of UTF-8 characters, 0x80 and above, do not look like
    // control characters and are kept.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ',' || c == ':' || c == '|' || c == '#' || c == '=' ||
        c == ' ') {
      c = '_';
    }
  }
  return out;
}

// Works on integers, so no digit is rounded away: 1500000 ns gives "1.5" and 2000000 ns gives "2".
std::string Milliseconds(int64_t ns) {
  std::string out = std::to_string(ns / 1'000'000);
  int64_t frac = ns % 1'000'000;
  if (frac < 0) frac = -frac;
  // Between -1 ms and 0 the whole part is 0 and loses the sign, so it is put back: -250000 gives
  // "-0.25".
  if (ns < 0 && ns > -1'000'000) out = "-" + out;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Pads to six digits so that the fraction keeps its place: 1000050 ns leaves 50, which becomes
    // 000050 and finally "1.00005".
    digits.insert(0, 6 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

// For name "hits", tag env=dev and a count of 1, kInflux gives "hits,env=dev:1|c" and kDatadog
// gives "hits:1|c|#env:dev". Tags are cleaned here, so callers pass them raw.
std::string FormatLine(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& tags,
                       tagFormat format, std::string_view value, std::string_view type) {
  std::string out = name;
  if (format == tagFormat::kInflux) {
    for (const auto& t : tags) {
      out += ',';
      out += SanitiseTag(t.first);
      out += '=';
      out += SanitiseTag(t.second);
    }
  }
  out += ':';
  out += value;
  out += '|';
  out += type;
  if (format == tagFormat::kDatadog && !tags.empty()) {
    out += "|#";
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) out += ',';
      out += SanitiseTag(tags[i].first);
      out += ':';
      out += SanitiseTag(tags[i].second);
    }
  }
  return out;
}

// newStatsdFromParsed looks fields up by these names and compares tag_format with these option
// texts, so a change here needs the same change there.
docs::ComponentSpec StatsdMetricsSpec() {
  docs::ComponentSpec s;
  s.Name = "statsd";
  s.Type = std::string(docs::TypeMetrics);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Summary =
      "Pushes metrics using the [StatsD protocol](https://github.com/statsd/statsd). Supported "
      "tagging formats are 'none', 'datadog' and 'influxdb'.";
  s.Description =
      "Timings are sent in milliseconds. Tag names and values have the characters the protocol "
      "gives a meaning replaced by underscores.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("address", "The address to send metrics to."),
      docs::FieldString("flush_period", "The time interval between metrics flushes.")
          .HasDefault(value::Value::String("100ms")),
      docs::FieldString("tag_format", "Metrics tagging is supported in a variety of formats.")
          .HasOptions({"none", "datadog", "influxdb"})
          .HasDefault(value::Value::String("none")),
  });
  return s;
}

Result<std::shared_ptr<svc::MetricsExporter>> newStatsdFromParsed(const docs::ParsedConfig& conf,
                                                                  svc::Logger log) {
  auto c = std::make_shared<client>();
  VT_ASSIGN_OR_RETURN(c->flushPeriod, conf.FieldDuration({"flush_period"}));
  // Flusher sleeps for this period in each round; with zero it would spin.
  if (c->flushPeriod <= vt::core::Duration::zero()) {
    return Error("flush_period must be positive");
  }
  c->log = std::move(log);
  VT_ASSIGN_OR_RETURN(std::string tf, conf.FieldString({"tag_format"}));
  tagFormat format;
  if (tf == "none" || tf == "influxdb") {
    format = tagFormat::kInflux;
  } else if (tf == "datadog") {
    format = tagFormat::kDatadog;
  } else {
    return Error(vt::core::Sprintf("tag format '%s' was not recognised", tf));
  }
  VT_ASSIGN_OR_RETURN(c->address, conf.FieldString({"address"}));
  // Set before the tasks are spawned, as both read stopCtx from the start. All configuration
  // errors have returned by now, so a failed call leaves no task running.
  std::pair<Context, vt::core::CancelFunc> stop = vt::core::WithCancel(Context::Background());
  c->stopCtx = stop.first;
  c->stop = stop.second;
  auto e = std::make_shared<statsdMetrics>(c, format);
  vt::core::Spawn(Sender(c));
  vt::core::Spawn(Flusher(c));
  return std::shared_ptr<svc::MetricsExporter>(std::move(e));
}

}  // namespace morva::impl::statsd
