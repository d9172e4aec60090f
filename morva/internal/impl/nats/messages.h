#pragma once

// What the NATS components share about messages: ownership of libnats messages, the bounded
// queue that subscription callbacks fill, and the headers built from configuration and
// metadata.

#include <nats/nats.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/message/part.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/service/metadata.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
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
