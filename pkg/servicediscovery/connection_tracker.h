#pragma once

// Counts the Kafka listener's open connections and the bytes read and written on them, so
// that every heartbeat reports the agent's connection load.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/service_discovery.pb.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/fatal.h"

namespace vt::servicediscovery {

inline constexpr int64_t kReportEveryBytes = 4096;

// The per-connection counts: reads and writes are added here and reported to the tracker in
// steps of at least 4096 bytes; the open-connection count drops once, on the first Close.
// Reads are counted by the reading task only, writes by the writing task only.
class TrackedConnectionCounts {
 public:
  TrackedConnectionCounts(std::function<void(int64_t)> report_reads,
                          std::function<void(int64_t)> report_writes,
                          std::function<void()> on_close)
      : report_reads_(std::move(report_reads)),
        report_writes_(std::move(report_writes)),
        on_close_(std::move(on_close)) {}
  ~TrackedConnectionCounts() { Close(); }

  void CountRead(int64_t n) { Count(num_bytes_read_, n, report_reads_); }
  void CountWrite(int64_t n) { Count(num_bytes_written_, n, report_writes_); }
  // Counts below 4096 that were never reported stay unreported.
  void Close() {
    if (!closed_.exchange(true) && on_close_) on_close_();
  }

 private:
  static void Count(int64_t& pending, int64_t n, const std::function<void(int64_t)>& report) {
    if (n <= 0) return;
    pending += n;
    if (pending >= kReportEveryBytes) {
      report(pending);
      pending = 0;
    }
  }
  int64_t num_bytes_read_ = 0;
  int64_t num_bytes_written_ = 0;
  std::function<void(int64_t)> report_reads_;
  std::function<void(int64_t)> report_writes_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

// A connection of the wrapped listener with its counts.
template <class Conn>
struct TrackedConnection {
  Conn conn;
  std::shared_ptr<TrackedConnectionCounts> counts;
};

// Wraps a listener whose Accept() returns a task of Result<Conn>. The listener is set once;
// using the tracker before that, or setting a second one, stops the process.
template <class Listener, class Conn>
class ConnectionTrackerListener {
 public:
  void SetListener(std::shared_ptr<Listener> l) {
    if (listener_) {
      xsync::Fatal(xerrors::FormatInvariantViolation(
          "tried to set ConnectionTrackerListener listener more than once"));
    }
    listener_ = std::move(l);
  }

  core::Task<core::Result<TrackedConnection<Conn>>> Accept() {
    Listener& l = Require();
    auto c = co_await l.Accept();
    if (!c.ok()) co_return c.error();
    co_return Track(std::move(*c));
  }
  core::Error Close() { return Require().Close(); }
  Listener& Addr() { return Require(); }

  // Counts a connection accepted elsewhere.
  TrackedConnection<Conn> Track(Conn c) {
    num_connections_->fetch_add(1);
    auto read = bytes_read_;
    auto written = bytes_written_;
    auto conns = num_connections_;
    auto counts = std::make_shared<TrackedConnectionCounts>(
        [read](int64_t n) { read->fetch_add(n); }, [written](int64_t n) { written->fetch_add(n); },
        [conns] { conns->fetch_sub(1); });
    return TrackedConnection<Conn>{std::move(c), std::move(counts)};
  }

  // A new snapshot; deltas against the previous snapshot (the cumulative values for the first).
  // Called by the heartbeat loader only.
  servicediscoverypb::Heartbeat_ConnectionStats ConnectionStats() {
    servicediscoverypb::Heartbeat_ConnectionStats s;
    s.set_current_num_connections(static_cast<uint64_t>(num_connections_->load()));
    s.set_cumulative_num_bytes_written(static_cast<uint64_t>(bytes_written_->load()));
    s.set_cumulative_num_bytes_read(static_cast<uint64_t>(bytes_read_->load()));
    uint64_t base_w = last_ ? last_->cumulative_num_bytes_written() : 0;
    uint64_t base_r = last_ ? last_->cumulative_num_bytes_read() : 0;
    s.set_delta_num_bytes_written(s.cumulative_num_bytes_written() - base_w);
    s.set_delta_num_bytes_read(s.cumulative_num_bytes_read() - base_r);
    last_ = s;
    return s;
  }

 private:
  Listener& Require() {
    if (!listener_) {
      xsync::Fatal(xerrors::FormatInvariantViolation(
          "used ConnectionTrackerListener before setting listener"));
    }
    return *listener_;
  }

  std::shared_ptr<std::atomic<int64_t>> num_connections_ =
      std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> bytes_written_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> bytes_read_ = std::make_shared<std::atomic<int64_t>>(0);
  std::optional<servicediscoverypb::Heartbeat_ConnectionStats> last_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace vt::servicediscovery
