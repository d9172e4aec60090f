/*
 * Collects metrics in memory and sends them as text datagrams over a connected socket. Recording
 * either updates an aggregate keyed by name, type and tags or queues a finished message. A flush
 * takes both stores, formats the aggregates and packs the messages into datagrams. A background
 * thread flushes at a fixed interval until Close stops it and flushes once more. One mutex guards
 * the recorded state and another the sending, so recording does not wait for the network.
 */
#include "pkg/instrumentation/dogstatsd/client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pkg/core/sprintf.h"

namespace vt::instrumentation::dogstatsd {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Returns a connected descriptor that the caller must close. Connecting fixes the peer, so send
// needs no address. For UDP it exchanges no packet, so success does not show that an agent is
// listening.
core::Result<int> Dial(const std::string& address) {
  if (address.rfind("unix://", 0) == 0) {
    std::string path = address.substr(7);
    sockaddr_un sa{};
    // The strict size limit leaves room for the terminating zero, which comes from the zeroed
    // struct.
    if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
      return core::Error(core::Sprintf("invalid unix socket path %q", path));
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::Error(core::Sprintf("socket: %s", std::strerror(errno)));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      close(fd);
      return core::Error(core::Sprintf("connect %s: %s", address, std::strerror(e)));
    }
    return fd;
  }
  std::string hostport = address.rfind("udp://", 0) == 0 ? address.substr(6) : address;
  // The last colon is the separator, so "[::1]:8125" splits into "[::1]" and "8125".
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hostport.size()) {
    return core::Error(core::Sprintf("address %q is not host:port", address));
  }
  std::string host = hostport.substr(0, colon);
  std::string port = hostport.substr(colon + 1);
  // getaddrinfo takes IPv6 addresses without brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return core::Error(core::Sprintf("resolving %s: %s", hostport, gai_strerror(rc)));
  }
  int fd = -1;
  std::string last = "no address";
  // Tries the resolved addresses in order and keeps the first that connects; if none does, the
  // latest failure is reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    last = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return core::Error(core::Sprintf("connect %s: %s", hostport, last));
  return fd;
}

// The joined text is also part of the aggregation key, so the same tags in another order form a
// separate series.
std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ',';
    out += SanitizeTag(t);
  }
  return out;
}

// A count of 2 with tag a:1 gives "x:2|c|#a:1"; a rate of 0.5 would add "|@0.5" before the tags.
std::string Message(const std::string& name, const std::string& values, char type, double rate,
                    const std::string& tags) {
  std::string m = name;
  m += ':';
  m += values;
  m += '|';
  m += type;
  if (rate != 1) {
    m += "|@";
    m += FormatValue(rate);
  }
  if (!tags.empty()) {
    m += "|#";
    m += tags;
  }
  return m;
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // The cast matters: isspace is undefined for negative char values, which bytes of UTF-8 text
    // can be.
    if (c == ':' || c == '|' || c == '@' || c == '#' || c == ',' ||
        std::isspace(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return out;
}

// Colons stay, since they separate key from value.
std::string SanitizeTag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    if (c == '|' || c == ',' || c == '\n' || c == '\r') c = '_';
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation can need over 300 characters for very large or very small doubles, and the
  // buffer holds the longest. to_chars writes the shortest exact form: 1.5 stays "1.5" and 3.0
  // becomes "3".
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

core::Result<std::string> AddressFromEnvironment() {
  if (std::string url = Env("DD_DOGSTATSD_URL"); !url.empty()) return url;
  std::string host = Env("DD_AGENT_HOST");
  if (host.empty()) {
    return core::Error("no DogStatsD address: DD_DOGSTATSD_URL and DD_AGENT_HOST are unset");
  }
  std::string port = Env("DD_DOGSTATSD_PORT");
  if (port.empty()) port = "8125";
  // A bare IPv6 host such as "::1" becomes "[::1]", so that Dial can tell the port from the
  // address.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + port;
}

core::Result<std::unique_ptr<Client>> Client::New(Options opts) {
  if (opts.address.empty()) {
    VT_ASSIGN_OR_RETURN(opts.address, AddressFromEnvironment());
  }
  // The default size is raised for Unix sockets. An explicit 1432 looks the same as the default
  // and is raised too.
  if (opts.address.rfind("unix://", 0) == 0 && opts.max_datagram_bytes == 1432) {
    opts.max_datagram_bytes = 8192;
  }
  VT_ASSIGN_OR_RETURN(int fd, Dial(opts.address));
  return std::unique_ptr<Client>(new Client(fd, std::move(opts)));
}

Client::Client(int fd, Options opts) : fd_(fd), opts_(std::move(opts)) {
  // Started in the body, once the mutex, condition variable and other state used by the thread are
  // constructed.
  flusher_ = std::thread([this] { FlushLoop(); });
}

Client::~Client() {
  // Must come before the descriptor is closed, because the flusher thread and the last flush still
  // send on it.
  Close();
  close(fd_);
}

void Client::FlushLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    cv_.wait_for(lock, opts_.flush_interval, [this] { return closed_; });
    if (closed_) break;
    // Flush locks mu_ itself, so calling it with the lock held would deadlock.
    lock.unlock();
    Flush();
    lock.lock();
  }
}

void Client::Close() {
  {
    // Setting the flag under the lock keeps the flusher from missing it between its check and its
    // wait. The lock must be released before the join, since the flusher needs it to exit.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  // Record now drops new metrics, so this sends all that was accepted before closing.
  Flush();
}

void Client::Count(std::string_view name, int64_t value, const std::vector<std::string>& tags,
                   double rate) {
  Record(name, 'c', value, 0, tags, rate);
}
void Client::Gauge(std::string_view name, double value, const std::vector<std::string>& tags,
                   double rate) {
  Record(name, 'g', 0, value, tags, rate);
}
void Client::Distribution(std::string_view name, double value, const std::vector<std::string>& tags,
                          double rate) {
  Record(name, 'd', 0, value, tags, rate);
}

void Client::Record(std::string_view name, char type, int64_t ivalue, double fvalue,
                    const std::vector<std::string>& tags, double rate) {
  // Metrics with another rate bypass aggregation, because aggregated messages are written with
  // rate 1.
  const bool aggregate = rate == 1 && ((type != 'd' && opts_.aggregation) ||
                                       (type == 'd' && opts_.extended_aggregation));
  // Text is prepared before locking to keep the critical section short.
  std::string n = SanitizeName(name);
  std::string t = JoinTags(tags);
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  if (!aggregate) {
    std::string value = type == 'c' ? std::to_string(ivalue) : FormatValue(fvalue);
    unaggregated_.push_back(Message(n, value, type, rate, t));
    return;
  }
  // The first use of a key creates a zeroed entry. Counts of 2 and 3 leave as 5, a later gauge
  // replaces the earlier one, and distribution samples are all kept.
  Agg& a = aggs_[Key{std::move(n), type, std::move(t)}];
  if (type == 'c') {
    a.count += ivalue;
  } else if (type == 'g') {
    a.gauge = fvalue;
  } else {
    a.samples.push_back(fvalue);
  }
}

void Client::Flush() {
  std::map<Key, Agg> aggs;
  std::vector<std::string> messages;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping puts a metric in exactly one flush and lets recording go on during formatting.
    aggs.swap(aggs_);
    messages.swap(unaggregated_);
  }
  for (const auto& [k, a] : aggs) {
    if (k.type == 'c') {
      messages.push_back(Message(k.name, std::to_string(a.count), 'c', 1, k.tags));
    } else if (k.type == 'g') {
      messages.push_back(Message(k.name, FormatValue(a.gauge), 'g', 1, k.tags));
    } else {
      // Packs as many samples per message as fit in one datagram.
      const size_t overhead = k.name.size() + k.tags.size() + 8;
      std::string values;
      for (double s : a.samples) {
        std::string v = FormatValue(s);
        // The overhead allows for name, tags and separators. With overhead 30, 1390 characters of
        // values and a new value of 12, the total is 30 + 1390 + 1 + 12 = 1433, so a limit of 1432
        // starts a new message. A sample too long on its own is still sent.
        if (!values.empty() && overhead + values.size() + 1 + v.size() > opts_.max_datagram_bytes) {
          messages.push_back(Message(k.name, values, 'd', 1, k.tags));
          values.clear();
        }
        if (!values.empty()) values += ':';
        values += v;
      }
      if (!values.empty()) messages.push_back(Message(k.name, values, 'd', 1, k.tags));
    }
  }
  SendMessages(messages);
}

void Client::SendMessages(const std::vector<std::string>& messages) {
  std::lock_guard<std::mutex> lock(send_mu_);
  std::string datagram;
  for (const std::string& m : messages) {
    // The 1 is the line break: at a limit of 1432, a datagram of 1400 accepts a message of 31 but
    // not 32. A message over the limit goes out alone, unsplit.
    if (!datagram.empty() && datagram.size() + 1 + m.size() > opts_.max_datagram_bytes) {
      SendDatagram(datagram);
      datagram.clear();
    }
    if (!datagram.empty()) datagram += '\n';
    datagram += m;
  }
  if (!datagram.empty()) SendDatagram(datagram);
}

void Client::SendDatagram(const std::string& d) {
  // A full socket buffer fails at once without blocking, and a broken connection raises no
  // SIGPIPE. The counter counts datagrams, so one failure may stand for many metrics; nothing is
  // retried.
  if (send(fd_, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) dropped_.fetch_add(1);
}

}  // namespace vt::instrumentation::dogstatsd
