#pragma once

// What the NATS components share about messages: ownership of libnats messages, the bounded
// queue that subscription callbacks fill, and the headers built from configuration and
// metadata.

#include <nats/nats.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/message/part.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/service/metadata.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/channel.h"

namespace morva::impl::nats {

namespace service = morva::pub::service;

struct MsgFree {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgFree>;

// Messages done with, destroyed in groups. libnats hands every destroyed message to its
// collector thread and wakes that thread whenever its list was empty, which costs a thread that
// destroys messages one by one a futex wake per message (several microseconds on a virtual
// machine); a group destroyed at once wakes it about once. A group ends at kGroup messages or
// once its MsgBytes reach kGroupBytes, so large messages are not held long after their use.
class RetiredMsgs {
 public:
  static constexpr size_t kGroup = 1024;
  static constexpr size_t kGroupBytes = 1 << 20;
  // Destroys the group, outside the lock, once it is full.
  void Add(MsgPtr m);
  // Destroys what is held.
  void Drop();

 private:
  std::mutex mu_;
  std::vector<MsgPtr> msgs_;
  size_t bytes_ = 0;
};

// A message as the core input hands it on: its contents and metadata, and the subject its
// acknowledgement goes to (empty for none).
struct Delivered {
  morva::message::Part part;
  std::string reply;
};

// The part of a libnats message: its data, "nats_subject", "nats_reply_subject" and the first
// value of each header, the headers only when nc is given and supports them.
Delivered FromMsg(natsConnection* nc, natsMsg* m);

// The parts of one subscription's messages, made one after another (never two at once): a
// message with data, no reply subject and no headers, on the subject of the last such message,
// gets that message's metadata shared copy-on-write instead of a map of its own; every other
// message is FromMsg's. The parts are the same either way.
class SubscriptionParts {
 public:
  Delivered Make(natsConnection* nc, natsMsg* m);

 private:
  std::string subject_;
  std::optional<morva::message::PartStamp> stamp_;
};

// Filled by libnats' delivery thread, drained by reads on the executor. A push waits for room
// (counted in messages and in bytes), so nothing accepted is ever dropped here; once closed,
// pushes are refused (the message is destroyed) and reads take what is left, then get
// ErrChannelClosed.
class MsgQueue {
 public:
  // max_msgs below 1 counts as 1; a single message larger than max_bytes is still taken when
  // the queue is empty.
  MsgQueue(size_t max_msgs, size_t max_bytes);
  // Called by libnats; may block the delivery thread.
  void Push(natsMsg* m);
  // The next message, ErrChannelClosed once closed and drained, or ctx's error.
  vt::core::Task<vt::xsync::Received<MsgPtr>> Pop(vt::core::Context ctx);
  // The next message if one is waiting now.
  std::optional<MsgPtr> TryPop();
  // Takes a message that was read and is no longer needed; such messages are destroyed in
  // groups (RetiredMsgs), and before a read waits for the next message.
  void Retire(MsgPtr m) { retired_.Add(std::move(m)); }
  void Close();

  // A libnats message handler whose closure is a MsgQueue.
  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure);

 private:
  // Gives back the room m took, waking a push that waits for it.
  void Taken(natsMsg* m);

  const size_t max_msgs_;
  const size_t max_bytes_;
  vt::xsync::Channel<MsgPtr> ch_;
  std::mutex mu_;
  std::condition_variable room_;
  size_t bytes_ = 0;
  int waiting_ = 0;  // pushes waiting for room
  bool closed_ = false;
  RetiredMsgs retired_;
};

// Closing a subscription does not wait for a message handler already running (one may wait for
// room in its queue), so the handler's queue `q` is kept until libnats says it is done with the
// subscription, and is then closed.
template <class Queue>
natsStatus CloseWhenComplete(natsSubscription* sub, const std::shared_ptr<Queue>& q) {
  auto* kept = new std::shared_ptr<Queue>(q);
  natsStatus s = natsSubscription_SetOnCompleteCB(
      sub,
      [](void* closure) {
        auto* k = static_cast<std::shared_ptr<Queue>*>(closure);
        (*k)->Close();
        delete k;
      },
      kept);
  if (s != NATS_OK) delete kept;
  return s;
}

// The parts of a subscription's messages, made on libnats' delivery thread and waiting for the
// reads. The delivery thread appends under the lock and waits there while the queue is full
// (counted in messages and in bytes), so nothing accepted is dropped here. The queue is a list of
// chunks: a read takes a whole chunk at a time into a buffer of its own, so the reads meet the
// delivery thread at the lock once for many messages and no message is moved for it; making a
// message's part is off the reads' thread. Once closed, pushes are refused (the message is
// destroyed) and a waiting read is woken.
class PartQueue {
 public:
  // The messages of a chunk: the most a read takes at a time, which wait in the reads' own
  // buffer besides the queue.
  static constexpr size_t kChunk = 256;

  // max_msgs below 1 counts as 1; a single message larger than max_bytes is still taken when
  // the queue is empty.
  PartQueue(size_t max_msgs, size_t max_bytes);

  // A libnats message handler whose closure is a PartQueue; may wait for room. The connection
  // (which may be null) tells whether headers are supported.
  static void OnMsg(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure);

  // The reads' side, one read at a time: the next part, or nothing when none is queued.
  std::optional<Delivered> TryTake();

  // The event the next push or the close sets, for a read that found nothing; nothing when a
  // part is there already or the queue is closed. The messages done with are destroyed first,
  // so that nothing is held while the read waits.
  std::optional<vt::core::Event> WaitHandle();

  bool Closed();
  void Close();

 private:
  // The parts, and apart from them the reply subjects of those that have one (by their index),
  // so that a part takes half a cache line.
  struct Chunk {
    std::vector<morva::message::Part> parts;
    std::vector<std::pair<size_t, std::string>> replies;
    size_t bytes = 0;  // what its messages are charged (MsgBytes)
  };

  void Push(natsConnection* nc, natsMsg* m);
  // Takes the oldest chunk (the one being filled when no other is there) as the reads' buffer;
  // false when nothing was queued.
  bool Refill();

  const size_t max_msgs_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Chunk> full_;
  Chunk filling_;
  size_t count_ = 0;  // messages queued, in full_ and filling_
  size_t bytes_ = 0;
  int waiting_ = 0;  // pushes waiting for room
  bool closed_ = false;
  std::optional<vt::core::Event> wake_;  // a read waiting for a push
  // The reads' own: the chunk taken last, handed on from next_. On cache lines of their own, as
  // the delivery thread writes the fields above at every push.
  alignas(64) Chunk out_;
  size_t next_ = 0;
  size_t nextReply_ = 0;
  // The delivery thread's own: it makes the parts, and destroys the messages in groups.
  alignas(64) SubscriptionParts parts_;
  RetiredMsgs retired_;
};

// The bytes a queued message is charged.
size_t MsgBytes(natsMsg* m);

// The `headers` map and the optional `metadata` filter of the publishing components, and what
// they hold once read.
std::vector<service::ConfigField> HeaderFields();
struct HeaderConfig {
  std::map<std::string, service::InterpolatedString> headers;
  std::optional<service::MetadataFilter> metaFilter;
};
vt::core::Result<HeaderConfig> HeaderConfigFromParsed(const service::ParsedConfig& conf);

// Adds the configured headers, then the metadata the filter accepts (when it is set), each
// value appended under its name. Every name must be a token and no value may hold CR or LF.
// header_error_format is Sprintf'd with the name and the cause for a failed interpolation.
vt::core::Error AddHeaders(natsMsg* out, const service::Message& m, const HeaderConfig& conf,
                           const char* header_error_format);

// Threads of a publishing component's pool for max_in_flight writes at once. A write that only
// hands its messages to libnats is over in microseconds: one thread serves them all, and more
// only contend for the connection's lock. One that waits for the server's answer (waits)
// holds its thread for a round trip: one per write, up to a cap beyond which writes wait
// their turn.
int PoolThreads(int64_t maxInFlight, bool waits);

// Each header of the message with its first value, in the library's order.
std::map<std::string, std::string> FirstHeaderValues(natsMsg* m);

}  // namespace morva::impl::nats
