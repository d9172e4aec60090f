#pragma once

// One connection to a broker, opened for one request kind.
//
// Wire frames (all integers big-endian):
//   request:  int32 size of the rest; int16 API key, int16 version, int32 correlation ID, the
//             client ID as a nullable int16-length string and, for flexible versions, the
//             header's tagged fields; then the body.
//   response: int32 size of the rest; int32 correlation ID; for a flexible response header (every
//             flexible version but ApiVersions) its tagged fields; then the body.
//   raw SASL: int32 size, then that many bytes of SASL data (after SaslHandshake v0, and for
//             GSSAPI).
// Correlation IDs count from 0 on every connection and wrap from 2147483647 to 0; responses come
// back in write order.
//
// The broker's request task is the only writer; one response task reads the responses while any
// are outstanding; a produce connection with acks 0 has a reader that discards what the broker
// sends instead. Every read and write runs with a deadline: the connection's deadline timer is
// armed on the client's clock for the operation and removed when it ends. A response body grows
// as its bytes arrive, so an announced size costs nothing until the bytes are there.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zolvane/pkg/sasl/sasl.h"
#include "zolvane/pkg/zir/compression.h"
#include "zolvane/pkg/zir/records.h"

namespace zolvane::zir {

class brokerCxn : public std::enable_shared_from_this<brokerCxn> {
 public:
  brokerCxn(Client* cl, broker* b, std::string addr, ConnPtr conn);
  ~brokerCxn();

  std::atomic<int64_t> throttleUntil{0};  // clock nanoseconds before which nothing is written
  ConnPtr conn;
  Client* const cl;
  broker* const b;  // every task working on the connection holds its broker
  const std::string addr;
  cxnSlot slot = cxnSlot::normal;  // set once, before the connection is used
  std::shared_ptr<const sasl::Mechanism> mechanism;
  std::optional<TimePoint> expiry;  // the SASL session must be renewed after this
  int32_t corrID = 0;
  std::atomic<int64_t> lastWrite{0};  // clock nanoseconds at which the last write ended
  std::atomic<int64_t> lastRead{0};
  std::atomic<bool> writing{false};
  std::atomic<bool> reading{false};
  uint64_t successes = 0;
  // Ends with the client's context: what every read and write of the connection runs under, so
  // that each registers with the connection's own context instead of the client's, which every
  // connection and caller of the client shares.
  Context ioBase;
  vt::core::CancelFunc ioBaseCancel;
  // The write buffer of the last produce request, kept for the next one: produce requests
  // follow one another, and a buffer allocated afresh for each would be faulted in page by page.
  // It lives as long as the connection and holds at most one request.
  std::mutex produceBufMu;
  std::unique_ptr<connBuffer> produceBuf;  // under produceBufMu
  ringResp resps;
  std::atomic<bool> dead{false};
  vt::core::Event deadCh;

  // Set-up: versions (once per broker), SASL, and the discarding reader of an acks-0 produce
  // connection.
  Task<vt::core::Error> init(bool isProduceCxn, std::shared_ptr<broker> keep);
  Task<vt::core::Error> requestAPIVersions();
  // Negotiates the mechanism and runs the exchange; also used to re-authenticate.
  Task<vt::core::Error> sasl();
  Task<vt::core::Error> doSasl(bool authenticate);

  struct writeResult {
    int32_t corrID = 0;
    int64_t bytesWritten = 0;
    Duration writeWait{0};
    Duration timeToWrite{0};
    TimePoint readEnqueue{};
    vt::core::Error writeErr;
    // The request could not be encoded; nothing was written.
    vt::core::Error encodeErr;
  };
  // Without a context (set-up exchanges) no throttle is waited out and only the client's context
  // and the deadline cut the write short.
  Task<writeResult> writeRequest(std::optional<Context> ctx, TimePoint enqueuedForWritingAt,
                                 const kafkaproto::Request& req);
  Task<writeResult> writeConn(std::optional<Context> ctx, std::string_view buf, Duration timeout,
                              TimePoint enqueuedForWritingAt);
  // The pieces written one after the other, as one frame.
  Task<writeResult> writeConn(std::optional<Context> ctx, std::span<const std::string_view> pieces,
                              Duration timeout, TimePoint enqueuedForWritingAt);
  struct readResult {
    int64_t nread = 0;
    pooledPtr buf;  // the frame's body, in a recycled buffer
    Duration readWait{0};
    Duration timeToRead{0};
    vt::core::Error err;
  };
  // One size-prefixed frame.
  Task<readResult> readConn(std::optional<Context> ctx, Duration timeout,
                            TimePoint enqueuedForReadingAt);
  vt::core::Result<int32_t> parseReadSize(const unsigned char size[4]) const;
  // A response's body: the frame after the correlation ID and header tags.
  struct respBody {
    pooledPtr buf;
    size_t start = 0;
    std::string_view view() const { return buf->view().substr(start); }
  };
  // One response: its body after the correlation ID (checked) and header tags.
  Task<vt::core::Result<respBody>> readResponse(std::optional<Context> ctx, int16_t key,
                                                int16_t version, int32_t corrID,
                                                bool flexibleHeader, Duration timeout,
                                                int64_t bytesWritten, Duration writeWait,
                                                Duration timeToWrite, TimePoint readEnqueue);

  // Queues the wait for a response; waits while eight are outstanding.
  Task<void> waitResp(promisedResp pr, std::shared_ptr<broker> keep);
  void hookWriteE2E(int16_t key, int64_t bytesWritten, Duration writeWait, Duration timeToWrite,
                    const vt::core::Error& writeErr);
  void closeConn();
  // Kills the connection for good; outstanding responses fail.
  void die();
  // Waits until no response is outstanding, so a re-authentication's reads cannot interleave
  // with the response task's.
  Task<void> waitNoResponses();

 private:
  // The response and discard loops hold the connection (self) and its broker (keep) alive: the
  // set-up that made the connection may drop its last other reference as soon as a promise runs.
  Task<void> handleResps(promisedResp first, std::shared_ptr<brokerCxn> self,
                         std::shared_ptr<broker> keep);
  Task<void> handleResp(promisedResp pr);
  Task<void> discard(std::shared_ptr<brokerCxn> self, std::shared_ptr<broker> keep);
  void responseDone();
  // More than the answer being read is awaited on the connection.
  bool moreAwaited();

  // Reads until at least n unread bytes are buffered; c bounds the reads.
  Task<vt::core::Error> fill(const Context& c, size_t n);
  // Moves up to n buffered bytes to the end of dst (a string or a pooled buffer); the number
  // moved.
  template <class Buf>
  size_t drain(Buf& dst, size_t n);
  size_t buffered() const { return rend_ - rpos_; }

  // A context for one I/O operation: it ends with the caller's, with the client's, or at the
  // deadline, which arms the connection's timer on the client's clock. The reads and the writes
  // each keep theirs in a slot from one operation to the next.
  struct ioSlot;
  struct ioScope;
  std::shared_ptr<ioSlot> readSlot_;
  std::shared_ptr<ioSlot> writeSlot_;

  std::string rbuf_;  // read-ahead: [rpos_, rend_) is read and not yet consumed
  size_t rpos_ = 0;
  size_t rend_ = 0;
  std::mutex outMu_;
  int outstanding_ = 0;
  std::vector<vt::core::Event> idleWaiters_;
};

// The largest buffered read ahead of a frame; the rest of a large body is read straight into it.
inline constexpr size_t kReadChunk = 16 << 10;

}  // namespace zolvane::zir
