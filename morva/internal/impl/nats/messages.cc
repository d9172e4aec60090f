/*
 * Carries messages between libnats' delivery thread and the reads, and writes headers onto
 * outgoing ones. A subscription callback pushes into one of two bounded queues: MsgQueue passes
 * the raw message through a channel, while PartQueue converts it on the delivery thread and hands
 * over whole chunks. Both charge a message by MsgBytes and block a push in WaitForRoom until a
 * read or a close makes it go on. Messages done with collect in RetiredMsgs, which destroys them
 * in groups outside its lock.
 */
#include "morva/internal/impl/nats/messages.h"

#include <algorithm>
#include <cstdlib>

#include "morva/internal/impl/nats/connection.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::nats {

using vt::core::Error;

// The flat 128 makes even an empty message count towards the byte limit: 0 bytes are charged 128,
// 1000 bytes 1128. MsgQueue computes the charge again on removal, so the result must not change
// while a message is queued.
size_t MsgBytes(natsMsg* m) { return static_cast<size_t>(natsMsg_GetDataLength(m)) + 128; }

Delivered FromMsg(natsConnection* nc, natsMsg* m) {
  Delivered out;
  out.part = morva::message::Part(morva::value::Bytes(
      std::string_view(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)))));
  const char* subj = natsMsg_GetSubject(m);
  const char* reply = natsMsg_GetReply(m);
  if (reply != nullptr) out.reply = reply;
  out.part.MetaSetMut("nats_subject", morva::value::Value::String(subj != nullptr ? subj : ""));
  out.part.MetaSetMut("nats_reply_subject", morva::value::Value::String(out.reply));
  // Headers are set after the subject entries, so a header of the same name replaces the value set
  // above.
  std::map<std::string, std::string> headers = FirstHeaderValues(m);
  // Asked only of a message with headers: the question takes the connection's lock.
  if (!headers.empty() && nc != nullptr && natsConnection_HasHeaderSupport(nc) == NATS_OK) {
    for (auto& [k, v] : headers) {
      out.part.MetaSetMut(k, morva::value::Value::String(std::move(v)));
    }
  }
  return out;
}

namespace {

// Waits under the queue's lock until `room` holds, counted among the pushes waiting, so that
// a read wakes the delivery thread only when one waits.
template <class Room>
void WaitForRoom(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int& waiting,
                 Room room) {
  // `waiting` changes only under the lock, and cv.wait releases that lock after the increment. A
  // read that frees room therefore either sees the count or has freed the room before the check.
  if (room()) return;
  ++waiting;
  cv.wait(lock, room);
  --waiting;
}

// Whether a message of n bytes fits beside `count` queued messages of `bytes` bytes; a message
// larger than max_bytes fits an empty queue.
bool Fits(size_t count, size_t bytes, size_t n, size_t max_msgs, size_t max_bytes) {
  // With max_bytes 1000 and 900 queued, a charge of 200 does not fit; with nothing queued a charge
  // of 5000 does. Zero bytes means an empty queue because every message is charged at least 128.
  return count < max_msgs && (bytes == 0 || bytes + n <= max_bytes);
}

bool HasHeaders(natsMsg* m) {
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(m, &keys, &count) != NATS_OK || keys == nullptr) return false;
  // Only the array is the caller's to free; the strings belong to the message.
  std::free(static_cast<void*>(keys));
  return count > 0;
}

}  // namespace

Delivered SubscriptionParts::Make(natsConnection* nc, natsMsg* m) {
  const char* reply = natsMsg_GetReply(m);
  const int len = natsMsg_GetDataLength(m);
  // Such messages neither use nor replace the stamp, so it survives them and holds nothing but a
  // subject and an empty reply.
  if ((reply != nullptr && *reply != '\0') || len <= 0 || HasHeaders(m)) return FromMsg(nc, m);
  const char* subj = natsMsg_GetSubject(m);
  const std::string_view subject = subj != nullptr ? subj : "";
  // Plain messages on subjects A, A, B, A are built in full, stamped, in full and in full again,
  // as only the last subject is remembered.
  if (!stamp_ || subject_ != subject) {
    Delivered d = FromMsg(nc, m);
    subject_ = subject;
    stamp_.emplace(d.part);
    return d;
  }
  Delivered out;
  out.part = stamp_->Make(
      morva::value::Bytes(std::string_view(natsMsg_GetData(m), static_cast<size_t>(len))));
  return out;
}

// A limit of 0 would let no message fit, and the first push would wait until the close.
PartQueue::PartQueue(size_t max_msgs, size_t max_bytes)
    : max_msgs_(max_msgs < 1 ? 1 : max_msgs), max_bytes_(max_bytes) {}

void PartQueue::OnMsg(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
  static_cast<PartQueue*>(closure)->Push(nc, m);
}

std::optional<Delivered> PartQueue::TryTake() {
  // The lock is taken only when the reads' own buffer is used up.
  if (next_ == out_.parts.size() && !Refill()) return std::nullopt;
  Delivered d;
  d.part = std::move(out_.parts[next_]);
  // Replies were appended in the order of their part indexes, so one cursor finds them: with
  // replies for parts 0 and 3 it waits at the second until next_ is 3.
  if (nextReply_ < out_.replies.size() && out_.replies[nextReply_].first == next_) {
    d.reply = std::move(out_.replies[nextReply_++].second);
  }
  ++next_;
  return d;
}

std::optional<vt::core::Event> PartQueue::WaitHandle() {
  retired_.Drop();
  std::lock_guard lock(mu_);
  // Checked under the lock that pushes take, so a message arriving after a failed TryTake is
  // noticed here and not slept through. On nothing, the caller tries again or asks Closed.
  if (count_ != 0 || closed_) return std::nullopt;
  if (!wake_) wake_.emplace();
  return wake_;
}

bool PartQueue::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void PartQueue::Close() {
  std::optional<vt::core::Event> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moved out so that the event is set after the lock is released. Queued parts stay and can
    // still be taken.
    wake = std::move(wake_);
    wake_.reset();
  }
  room_.notify_all();
  if (wake) wake->Set();
  retired_.Drop();
}

void PartQueue::Push(natsConnection* nc, natsMsg* m) {
  Delivered d = parts_.Make(nc, m);
  // Measured before Add, which may destroy the message at once; m must not be touched after that.
  const size_t n = MsgBytes(m);
  retired_.Add(MsgPtr(m));
  std::optional<vt::core::Event> wake;
  {
    std::unique_lock lock(mu_);
    WaitForRoom(lock, room_, waiting_,
                [&] { return closed_ || Fits(count_, bytes_, n, max_msgs_, max_bytes_); });
    if (closed_) return;
    if (filling_.parts.empty()) filling_.parts.reserve(kChunk);
    // The size before the append below is the index this part is about to get.
    if (!d.reply.empty()) filling_.replies.emplace_back(filling_.parts.size(), std::move(d.reply));
    filling_.parts.push_back(std::move(d.part));
    filling_.bytes += n;
    ++count_;
    bytes_ += n;
    // After 600 pushes with no read, two chunks of 256 are in full_ and 88 parts in filling_.
    if (filling_.parts.size() == kChunk) {
      full_.push_back(std::move(filling_));
      filling_ = Chunk();
    }
    wake = std::move(wake_);
    wake_.reset();
  }
  if (wake) wake->Set();
}

bool PartQueue::Refill() {
  Chunk taken;
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    // Full chunks are older than the one being filled, so taking them first keeps the order of
    // delivery.
    if (!full_.empty()) {
      taken = std::move(full_.front());
      full_.pop_front();
    } else if (!filling_.parts.empty()) {
      taken = std::move(filling_);
      filling_ = Chunk();
    } else {
      return false;
    }
    count_ -= taken.parts.size();
    bytes_ -= taken.bytes;
    notify = waiting_ > 0;
  }
  if (notify) room_.notify_all();
  // Needs no lock, as only the reading side uses out_; the used chunk is freed here without
  // holding up the delivery thread.
  out_ = std::move(taken);
  next_ = 0;
  nextReply_ = 0;
  return true;
}

// ch_ is sized from max_msgs_, which is declared before it and so already holds the raised value.
MsgQueue::MsgQueue(size_t max_msgs, size_t max_bytes)
    : max_msgs_(max_msgs < 1 ? 1 : max_msgs), max_bytes_(max_bytes), ch_(max_msgs_) {}

void MsgQueue::Push(natsMsg* raw) {
  // Owned from here on, so returning on a closed queue destroys the message.
  MsgPtr m(raw);
  size_t n = MsgBytes(raw);
  std::unique_lock lock(mu_);
  WaitForRoom(lock, room_, waiting_,
              [&] { return closed_ || Fits(ch_.Len(), bytes_, n, max_msgs_, max_bytes_); });
  if (closed_) return;
  // Charge and send happen under one hold of mu_, so a fast read cannot subtract the bytes in
  // Taken before they are added.
  bytes_ += n;
  // Only pushes add items and they hold mu_, so the room seen above is still there.
  if (ch_.TrySend(std::move(m))) bytes_ -= n;
}

vt::core::Task<vt::xsync::Received<MsgPtr>> MsgQueue::Pop(vt::core::Context ctx) {
  // Nothing is held while the read waits.
  if (ch_.Len() == 0) retired_.Drop();
  vt::xsync::Received<MsgPtr> r = co_await ch_.Receive(ctx);
  // A closed channel or an ended context brings no message, so no room is given back.
  if (r.ok()) Taken(r.value().get());
  co_return r;
}

std::optional<MsgPtr> MsgQueue::TryPop() {
  std::optional<MsgPtr> m = ch_.TryReceive();
  if (m) Taken(m->get());
  return m;
}

void MsgQueue::Taken(natsMsg* m) {
  // Reads the length from the message, so this must run before the caller can retire it.
  size_t n = MsgBytes(m);
  bool wake;
  {
    std::lock_guard lock(mu_);
    bytes_ -= n;
    wake = waiting_ > 0;
  }
  // Only a push that found no room waits: the delivery thread is woken only then.
  if (wake) room_.notify_all();
}

void RetiredMsgs::Add(MsgPtr m) {
  // Declared outside the locked block, so a full group is destroyed after the unlock. A single
  // message of 2 MiB passes kGroupBytes and ends its group at once.
  std::vector<MsgPtr> drop;
  {
    std::lock_guard lock(mu_);
    // The swap below leaves an empty vector with no capacity, so this reserves once per group.
    if (msgs_.capacity() == 0) msgs_.reserve(kGroup);
    bytes_ += MsgBytes(m.get());
    msgs_.push_back(std::move(m));
    if (msgs_.size() < kGroup && bytes_ < kGroupBytes) return;
    drop.swap(msgs_);
    bytes_ = 0;
  }
}

void RetiredMsgs::Drop() {
  // Must stay declared before the lock: locals are destroyed in reverse, so the mutex is released
  // first and the messages are destroyed after it.
  std::vector<MsgPtr> drop;
  std::lock_guard lock(mu_);
  drop.swap(msgs_);
  bytes_ = 0;
}

void MsgQueue::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before the notify, so that a woken push finds its condition true and leaves.
    closed_ = true;
  }
  room_.notify_all();
  ch_.Close();
  retired_.Drop();
}

void MsgQueue::OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  static_cast<MsgQueue*>(closure)->Push(m);
}

std::vector<service::ConfigField> HeaderFields() {
  return {service::NewInterpolatedStringMapField("headers")
              .Description("Explicit message headers to add to messages.")
              .DefaultJSON("{}"),
          service::NewMetadataFilterField("metadata")
              .Description("Determine which (if any) metadata values should be added to "
                           "messages as headers.")
              .Optional()};
}

vt::core::Result<HeaderConfig> HeaderConfigFromParsed(const service::ParsedConfig& conf) {
  HeaderConfig out;
  VT_ASSIGN_OR_RETURN(out.headers, service::FieldInterpolatedStringMap(conf, {"headers"}));
  if (conf.Contains({"metadata"})) {
    VT_ASSIGN_OR_RETURN(out.metaFilter, service::FieldMetadataFilter(conf, {"metadata"}));
  }
  return out;
}

// Headers are appended, not replaced: a name that is both configured and accepted by the filter is
// sent twice, the configured value first. On an error, the headers added so far remain on `out`.
Error AddHeaders(natsMsg* out, const service::Message& m, const HeaderConfig& conf,
                 const char* header_error_format) {
  const std::optional<service::MetadataFilter>& filter = conf.metaFilter;
  for (const auto& [name, value] : conf.headers) {
    vt::core::Result<std::string> v = value.TryString(m);
    if (!v.ok()) {
      return Error::Wrap(vt::core::Sprintf(header_error_format, name, v.error().message()),
                         v.error());
    }
    if (Error err = CheckHeader(name, *v)) return err;
    natsStatus s = natsMsgHeader_Add(out, name.c_str(), v->c_str());
    if (s != NATS_OK) return StatusError(s);
  }
  // With no metadata field configured, no metadata is sent at all.
  if (!filter) return Error();
  return filter->Walk(m, [out](std::string_view key, const std::string& value) -> Error {
    std::string name(key);
    if (Error err = CheckHeader(name, value)) return err;
    // libnats reads a header line with an empty value together with the line after it, so the
    // next header would be lost: an empty metadata value is not sent.
    if (value.empty()) return Error();
    natsStatus s = natsMsgHeader_Add(out, name.c_str(), value.c_str());
    return s == NATS_OK ? Error() : StatusError(s);
  });
}

int PoolThreads(int64_t maxInFlight, bool waits) {
  if (!waits) return 1;
  // Clamped as 64-bit before the cast, so a huge setting cannot overflow int: 0 gives 1, 10 gives
  // 10, 200 gives 64.
  return static_cast<int>(std::clamp<int64_t>(maxInFlight, 1, 64));
}

std::map<std::string, std::string> FirstHeaderValues(natsMsg* m) {
  std::map<std::string, std::string> out;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(m, &keys, &count) != NATS_OK || keys == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    const char* v = nullptr;
    if (natsMsgHeader_Get(m, keys[i], &v) == NATS_OK && v != nullptr) out[keys[i]] = v;
  }
  std::free(static_cast<void*>(keys));
  return out;
}

}  // namespace morva::impl::nats
