/*
 * Plays the server side of the streaming protocol over an ordinary NATS connection. The
 * constructor subscribes to the request subjects, OnMsg passes each arriving message to Handle,
 * and Handle decodes the body, picks a branch by subject, updates the state and records or replies
 * as the request needs. Published data is stored with the next sequence number and then sent to
 * the inbox of each matching subscription. Library threads and test calls share the state under
 * mu_, which is released before anything is sent.
 */
#include "morva/internal/impl/nats/stan_fake.h"

#include <cstring>

#include "morva/internal/impl/nats/testing.h"

namespace morva::impl::nats::testing {

namespace {

// Protobuf fields of one message: varints and length-delimited values by field number.
struct Fields {
  std::map<int, uint64_t> ints;
  std::map<int, std::string> bytes;
};

// Reads seven bits per byte, lowest group first, advancing i: bytes 0xAC 0x02 give 44 + (2 << 7) =
// 300. Returns false if the input ends early or ten bytes pass without a final one.
bool Varint(const std::string& b, size_t& i, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && i < b.size(); shift += 7) {
    unsigned char c = static_cast<unsigned char>(b[i++]);
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

// Stops at the first malformed part and keeps what was read before it. A repeated field keeps its
// last value. Tag 0x1A, for instance, is 26: field 3, type 2.
Fields Decode(const std::string& b) {
  Fields f;
  size_t i = 0;
  while (i < b.size()) {
    uint64_t tag = 0;
    if (!Varint(b, i, tag)) break;
    int field = static_cast<int>(tag >> 3);
    int type = static_cast<int>(tag & 7);
    if (type == 0) {
      uint64_t v = 0;
      if (!Varint(b, i, v)) break;
      f.ints[field] = v;
    } else if (type == 2) {
      uint64_t n = 0;
      if (!Varint(b, i, n) || i + n > b.size()) break;
      f.bytes[field] = b.substr(i, n);
      i += n;
    } else if (type == 5) {
      // Fixed-width values, four bytes here and eight below, are stepped over and not kept.
      i += 4;
    } else if (type == 1) {
      i += 8;
    } else {
      break;
    }
  }
  return f;
}

class Encoder {
 public:
  Encoder& Int(int field, uint64_t v) {
    // Zero and empty values are left out, as proto3 does for defaults; Decode's maps then yield 0
    // or an empty string for them.
    if (v == 0) return *this;
    PutVarint(static_cast<uint64_t>(field) << 3);
    PutVarint(v);
    return *this;
  }
  Encoder& Str(int field, const std::string& s) {
    if (s.empty()) return *this;
    PutVarint((static_cast<uint64_t>(field) << 3) | 2);
    PutVarint(s.size());
    out_ += s;
    return *this;
  }
  // Refers into the encoder, so a caller chaining from a temporary must copy the result or use it
  // within the same expression.
  const std::string& str() const { return out_; }

 private:
  void PutVarint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

}  // namespace

// Any failure returns early and leaves started_ false. For cluster "test" the acknowledgement
// subjects begin with "_STAN.fake.test.ack.".
StanFake::StanFake(const std::string& url, const std::string& cluster)
    : prefix_("_STAN.fake." + cluster), nc_(Client(url)) {
  if (!nc_) return;
  for (const std::string& subj :
       {"_STAN.discover." + cluster, prefix_ + ".pub.>", prefix_ + ".sub", prefix_ + ".unsub",
        prefix_ + ".subclose", prefix_ + ".close", prefix_ + ".ping", prefix_ + ".ack.>"}) {
    natsSubscription* s = nullptr;
    if (natsConnection_Subscribe(&s, nc_.get(), subj.c_str(), OnMsg, this) != NATS_OK) return;
    subs_.push_back(s);
  }
  // The flush is a round trip, so the server has taken in the subscriptions before Started()
  // reports true.
  started_ = natsConnection_Flush(nc_.get()) == NATS_OK;
}

StanFake::~StanFake() {
  // Each subscription is drained and its last handler call waited for before the fake's state
  // goes: a client's request (its close at a stop) may still be in a handler.
  for (natsSubscription* s : subs_) {
    if (natsSubscription_Drain(s) == NATS_OK) {
      (void)natsSubscription_WaitForDrainCompletion(s, 10000);
    } else {
      natsSubscription_Unsubscribe(s);
    }
    natsSubscription_Destroy(s);
  }
}

// The handler owns the message and frees it here, so Handle must not keep pointers into it.
void StanFake::OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  static_cast<StanFake*>(closure)->Handle(m);
  natsMsg_Destroy(m);
}

// Takes mu_, which is not recursive: call it without the lock held.
void StanFake::Record(std::string e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

std::vector<std::string> StanFake::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

bool StanFake::Has(const std::string& event) {
  std::lock_guard lock(mu_);
  for (const std::string& e : events_) {
    if (e == event) return true;
  }
  return false;
}

// Counts events that start with the prefix: with "ack 1", "ack 2" and "pub a b", the prefix "ack "
// gives 2.
size_t StanFake::Count(const std::string& prefix) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const std::string& e : events_) n += e.rfind(prefix, 0) == 0;
  return n;
}

// Subscriptions and stored messages stay, so deliveries go on while pings are answered with an
// error.
void StanFake::DropClients() {
  std::lock_guard lock(mu_);
  clients_.clear();
  conns_.clear();
}

void StanFake::Reply(natsMsg* m, const std::string& body) {
  const char* reply = natsMsg_GetReply(m);
  if (reply == nullptr) return;
  natsConnection_Publish(nc_.get(), reply, body.data(), static_cast<int>(body.size()));
}

// Copies the matching subscriptions under the lock and publishes without it.
void StanFake::Deliver(const std::string& subject, uint64_t seq, const std::string& data) {
  std::vector<Sub> subs;
  {
    std::lock_guard lock(mu_);
    for (const Sub& s : subscriptions_) {
      if (s.subject == subject) subs.push_back(s);
    }
  }
  for (const Sub& s : subs) {
    std::string body = Encoder().Int(1, seq).Str(2, subject).Str(3, s.ackInbox).Str(4, data).str();
    natsConnection_PublishRequest(nc_.get(), s.inbox.c_str(), s.ackInbox.c_str(), body.data(),
                                  static_cast<int>(body.size()));
  }
}

void StanFake::Publish(const std::string& subject, const std::string& data) {
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    // One counter serves all subjects, starting at 1: a message to "a" and then one to "b" get 1
    // and 2.
    seq = ++seq_;
    stored_[subject].push_back({seq, data});
  }
  Deliver(subject, seq, data);
}

void StanFake::Handle(natsMsg* m) {
  std::string subj = natsMsg_GetSubject(m);
  std::string data(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
  Fields f = Decode(data);
  if (subj.rfind("_STAN.discover.", 0) == 0) {
    std::string client = f.bytes[1];
    bool dup;
    {
      std::lock_guard lock(mu_);
      // insert reports false for an ID already present, which turns the response into the error
      // alone.
      dup = !clients_.insert(client).second;
      if (!dup) conns_.insert(f.bytes[4]);
    }
    Record("connect " + client);
    Encoder resp;
    if (dup) {
      resp.Str(5, "clientID already registered");
    } else {
      resp.Str(1, prefix_ + ".pub")
          .Str(2, prefix_ + ".sub")
          .Str(3, prefix_ + ".unsub")
          .Str(4, prefix_ + ".close")
          .Str(6, prefix_ + ".subclose")
          .Str(7, prefix_ + ".ping")
          .Int(8, 1)
          .Int(9, 3)
          .Int(10, 1);
    }
    Reply(m, resp.str());
  } else if (subj.rfind(prefix_ + ".pub.", 0) == 0) {
    std::string subject = f.bytes[3];
    Record("pub " + subject + " " + f.bytes[5]);
    // Echoes field 2 of the request, and answers the publisher before subscribers are served.
    Reply(m, Encoder().Str(1, f.bytes[2]).str());
    Publish(subject, f.bytes[5]);
  } else if (subj == prefix_ + ".sub") {
    Sub s;
    s.subject = f.bytes[2];
    s.inbox = f.bytes[4];
    std::vector<std::pair<uint64_t, std::string>> backlog;
    {
      std::lock_guard lock(mu_);
      s.ackInbox = prefix_ + ".ack." + std::to_string(nextAck_++);
      // Registering and copying the backlog under one lock leaves no gap: a message published
      // meanwhile is in the backlog, or its delivery finds the new subscription.
      subscriptions_.push_back(s);
      if (f.ints[10] == 4) backlog = stored_[s.subject];
    }
    Record("sub " + s.subject + " durable=" + f.bytes[7] + " start=" + std::to_string(f.ints[10]));
    // Sent ahead of the backlog, so the client is told its ack inbox before messages arrive.
    Reply(m, Encoder().Str(2, s.ackInbox).str());
    for (const auto& [seq, d] : backlog) Deliver(s.subject, seq, d);
  } else if (subj == prefix_ + ".unsub" || subj == prefix_ + ".subclose") {
    std::string inbox = f.bytes[3];
    {
      std::lock_guard lock(mu_);
      // Matched by inbox, so other subscriptions to the same subject remain.
      std::erase_if(subscriptions_, [&](const Sub& s) { return s.inbox == inbox; });
    }
    Record((subj == prefix_ + ".unsub" ? "unsub " : "subclose ") + f.bytes[2]);
    Reply(m, "");
  } else if (subj == prefix_ + ".close") {
    std::string client = f.bytes[1];
    {
      std::lock_guard lock(mu_);
      clients_.erase(client);
      // The client's subscriptions end with it.
      subscriptions_.clear();
    }
    Record("close " + client);
    Reply(m, "");
  } else if (subj == prefix_ + ".ping") {
    // An empty reply means the connection is still known; the ID must be one stored from field 4
    // of a connect request.
    bool known;
    {
      std::lock_guard lock(mu_);
      known = conns_.count(f.bytes[1]) > 0;
    }
    Reply(m, known ? ""
                   : Encoder().Str(1, "client has been replaced or is no longer registered").str());
  } else if (subj.rfind(prefix_ + ".ack.", 0) == 0) {
    Record("ack " + std::to_string(f.ints[2]));
  }
}

}  // namespace morva::impl::nats::testing
