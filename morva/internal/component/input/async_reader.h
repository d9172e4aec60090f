#pragma once

// The async reader: turns a connector's asynchronous reader into a streamed input. One loop task
// connects (with retries and back-off), reads batch after batch, hands each downstream as a
// transaction on a hand-over queue, and starts for each a waiter that passes the downstream
// result to the connector's acknowledgement. It reconnects when the connector reports a lost
// connection, keeps the input metrics and a span per message, and stops in two stages.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morva/internal/component/input/interface.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/xretry/exponential.h"
#include "pkg/xsync/weighted.h"

namespace morva::component::input {

class AsyncReader;
using AsyncReaderOption = std::function<void(AsyncReader&)>;

class AsyncReader final : public Streamed {
 public:
  // Starts the loop at once; never fails.
  static std::shared_ptr<AsyncReader> New(std::string type, AsyncPtr reader, ObservabilityPtr obs,
                                          std::vector<AsyncReaderOption> opts = {});

  ConnectionStatuses ConnectionStatus() const override;
  TransactionQueuePtr TransactionChan() override { return transactions_; }
  void TriggerCloseNow() override { sig_.TriggerHardStop(); }
  void TriggerStopConsuming() override { sig_.TriggerSoftStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  friend AsyncReaderOption AsyncReaderWithConnBackOff(std::shared_ptr<vt::xretry::BackOff> b);
  friend AsyncReaderOption AsyncReaderWithClock(vt::core::Clock& clock);
  struct Metrics;

  AsyncReader() = default;
  void SetStatus(ConnectionStatusPtr s);
  static vt::core::Task<void> Loop(std::shared_ptr<AsyncReader> self);
  // Whether a connection was made.
  vt::core::Task<bool> ConnectLoop(const vt::core::Context& leisurely, Metrics& m);
  // A transaction handed on and not yet answered.
  struct Pending;
  // The acknowledgement of a transaction this reader handed on: passes the first result to the
  // connector, unless the hard stop came first. It runs where the downstream answers, so no task
  // waits per transaction. A connector whose answer needs no wait (NoopAck; the nack replay's,
  // for a source with nothing to answer) is done with during the call, which then needs no task;
  // PassOn is the frame that waits for a connector.
  static message::AckStart Answer(const std::shared_ptr<Pending>& p, vt::core::Error result);
  static vt::core::Task<vt::core::Error> PassOn(std::shared_ptr<Pending> p,
                                                vt::core::Task<vt::core::Error> acking);
  // Ends an answer passed to the connector: its failure logged, the counts of answers let go.
  void Answered(const vt::core::Error& acked);
  // The transaction's acknowledgement function: Answer, started or as a task.
  struct Answering;
  // Ends the answer's accounting: the latency and the spans, unless the hard stop came first.
  static void Settle(Pending& p);

  std::string type_;
  AsyncPtr reader_;
  ObservabilityPtr obs_;
  vt::core::Clock* clock_ = &vt::core::SystemClock();
  std::shared_ptr<vt::xretry::BackOff> conn_backoff_;
  std::shared_ptr<vt::xretry::BackOff> read_backoff_;
  TransactionQueuePtr transactions_ = std::make_shared<TransactionQueue>(0);
  shutdown::Signaller sig_;
  mutable std::mutex status_mu_;
  ConnectionStatusPtr status_;
  // Set by the loop before its first read and never changed after, so that each transaction's
  // answer reads them here instead of holding copies of its own.
  std::shared_ptr<Metrics> metrics_;
  vt::core::Context now_ctx_;
  // Changed for every transaction, the first by the loop and its answers, the second by the
  // answers alone: each on a cache line of its own, so that neither takes the fields above, which
  // every answer reads, away from the thread answering.
  alignas(64) vt::xsync::WaitGroup pending_acks_;  // transactions handed on and not yet answered
  alignas(64) vt::xsync::WaitGroup acking_;  // answers passing a result to the connector right now
};

// Replaces the connection back-off.
AsyncReaderOption AsyncReaderWithConnBackOff(std::shared_ptr<vt::xretry::BackOff> b);
// Waits run on this clock (tests step it).
AsyncReaderOption AsyncReaderWithClock(vt::core::Clock& clock);

// The back-off of connection attempts: 100 ms to 1 s, never giving up.
std::unique_ptr<vt::xretry::BackOff> DefaultConnectionBackOff(
    vt::core::Clock& clock = vt::core::SystemClock());

// The optional `connection` field with its `max_retries`.
docs::FieldSpec ConnectionFieldSpec();
// The connection back-off the `connection` namespace configures: `max_retries` of 0 or more
// limits the waits, a negative one leaves them unlimited.
vt::core::Result<std::unique_ptr<vt::xretry::BackOff>> connectionBackOffFromParsed(
    const docs::ParsedConfig& conf);
// No options without a `connection` field; otherwise the back-off it configures.
vt::core::Result<std::vector<AsyncReaderOption>> AsyncOptsFromParsed(
    const docs::ParsedConfig& conf);

}  // namespace morva::component::input
