#pragma once

// The async writer: turns a connector's asynchronous sink into a streamed output. A loop task
// connects (with retries and back-off), then runs write tasks over the input queue, started as
// transactions need them and at most max_in_flight; each writes a transaction's batch and
// acknowledges the transaction with the result. A write that finds the connection lost
// reconnects (one task at a time) and writes again. A write task is the bottom of its own
// coroutine stack, without a spawning frame beneath it: an output held up by its peer keeps one
// frame per write in flight besides the sink's own.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morva/internal/component/output/interface.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/root_task.h"
#include "pkg/xretry/exponential.h"
#include "pkg/xsync/weighted.h"

namespace morva::component::output {

class AsyncWriter;
using AsyncWriterOption = std::function<void(AsyncWriter&)>;

class AsyncWriter final : public Streamed, public std::enable_shared_from_this<AsyncWriter> {
 public:
  // Nothing starts before Consume; never fails. Callers refuse a max_in_flight below 1.
  static std::shared_ptr<AsyncWriter> New(std::string type, int max_in_flight, AsyncSinkPtr sink,
                                          ObservabilityPtr obs,
                                          std::vector<AsyncWriterOption> opts = {});

  ~AsyncWriter() override;

  ConnectionStatuses ConnectionStatus() const override;
  vt::core::Error Consume(TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { sig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  friend AsyncWriterOption AsyncWriterWithClock(vt::core::Clock& clock);
  friend AsyncWriterOption AsyncWriterWithConnBackOff(std::shared_ptr<vt::xretry::BackOff> b);
  struct Metrics;
  struct InFlight;
  struct Written {
    int64_t latency_ns = 1;
    vt::core::Error err;
  };

  // A coroutine that starts a stack of its own (see StartWriteTask).
  using WriteSlot = vt::core::RootTask;

  AsyncWriter();
  void SetStatus(ConnectionStatusPtr s);
  bool Connected() const;
  static vt::core::Task<void> Loop(std::shared_ptr<AsyncWriter> self);
  void StartWriteTask();
  void GrowIfNoneWaits();
  // Nanoseconds since a span mark of the clock, at least 1.
  int64_t LatencySince(int64_t start) const;
  // The payload to write (with spans when traced); the logs, metrics and span ends of a result,
  // and whether the writer is closing (the result then becomes ErrTypeClosed itself).
  message::Batch& BeginWrite(message::Transaction& t, InFlight& f) const;
  bool EndWrite(message::Transaction& t, InFlight& f) const;
  // Begins the write (BeginWrite) and makes it when the sink can write at once, its result in f;
  // false when it is to be awaited through StartWrite.
  bool WriteNow(message::Transaction& t, InFlight& f) const;
  // The sink's write of the begun write's payload, and the acknowledgement of the result, as
  // tasks.
  vt::core::Task<vt::core::Error> StartWrite(message::Transaction& t, InFlight& f) const;
  message::AckStart StartAck(message::Transaction& t, InFlight& f) const;
  // A write task's work on one transaction, as far as it goes without waiting (async_writer.cc).
  struct TaskWork;
  // The rest of a transaction whose write failed or whose acknowledgement waits: true when the
  // writer is closing.
  vt::core::Task<bool> Finish(TaskWork& work);
  // Its frame is allocated at its own size, by a promise chosen for this very signature
  // (async_writer.cc).
  static WriteSlot WriteTask(std::shared_ptr<AsyncWriter> self);
  // Whether a connection was made.
  vt::core::Task<bool> ConnectLoop(const vt::core::Context& leisurely, Metrics& m);
  vt::core::Task<Written> latencyMeasuringWrite(const vt::core::Context& ctx,
                                                const message::Batch& batch);
  // Reconnects and writes the batch again, into w.
  vt::core::Task<void> Reconnect(const message::Batch& batch, Written& w);

  std::string type_;
  int max_in_flight_ = 1;
  AsyncSinkPtr sink_;
  ObservabilityPtr obs_;
  vt::core::Clock* clock_ = &vt::core::SystemClock();
  std::shared_ptr<vt::xretry::BackOff> conn_backoff_;
  TransactionQueuePtr transactions_;
  // Set by the loop before the first write task starts, read by the write tasks.
  std::unique_ptr<Metrics> metrics_;
  vt::core::Context leisurely_;  // ends at the soft stop
  std::atomic<bool> started_{false};
  shutdown::Signaller sig_;
  // At most one reconnection at a time; awaited, never held by a blocked thread.
  vt::xsync::WeightedSemaphore connect_mu_{1};
  vt::xsync::WaitGroup writers_;
  // Write tasks started, and those waiting for a transaction.
  std::atomic<int> started_tasks_{0};
  std::atomic<int> waiting_{0};
  mutable std::mutex status_mu_;
  ConnectionStatusPtr status_;
};

// Waits and latencies run on this clock (tests step it).
AsyncWriterOption AsyncWriterWithClock(vt::core::Clock& clock);
// Replaces the connection back-off.
AsyncWriterOption AsyncWriterWithConnBackOff(std::shared_ptr<vt::xretry::BackOff> b);

// The back-off between connection attempts: 500 ms growing to 1 s, never giving up.
std::unique_ptr<vt::xretry::BackOff> DefaultWriterBackOff(
    vt::core::Clock& clock = vt::core::SystemClock());

inline std::shared_ptr<AsyncWriter> NewAsyncWriter(std::string type, int max_in_flight,
                                                   AsyncSinkPtr sink, ObservabilityPtr obs,
                                                   std::vector<AsyncWriterOption> opts = {}) {
  return AsyncWriter::New(std::move(type), max_in_flight, std::move(sink), std::move(obs),
                          std::move(opts));
}

}  // namespace morva::component::output
