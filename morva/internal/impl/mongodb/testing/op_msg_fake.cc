/*
 * Plays a small MongoDB server on a loopback port, with documents kept in memory. An acceptor
 * thread starts one thread per connection; each reads a message, turns it into a single command
 * document, passes it to dispatch and writes the answer back. Commands run under one mutex, which
 * also guards the data, open cursors, recorded commands and the failures, canned replies and holds
 * that a test sets up. Set those up before the client sends the command they are meant for. The
 * destructor wakes and joins the threads before it closes their sockets.
 */
#include "morva/internal/impl/mongodb/testing/op_msg_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace morva::impl::mongodb::testing {

namespace {

// Wire protocol opcodes. OP_QUERY is the legacy request, answered with OP_REPLY; OP_MSG is
// answered with OP_MSG.
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
// Both the limit serve enforces on incoming messages and the one the handshake announces, so a
// client that respects the announcement is not cut off.
constexpr int32_t kMaxMessage = 48000000;

// Copies instead of casting, because the fields of a message need not be aligned. The bytes are
// taken in host order, which equals the wire's order on a little-endian machine.
int32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(v);
}
void put32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// recv may deliver less than asked, so it loops until n bytes are there. A closed connection (0)
// and an error (-1) both give false. With n of 0 it succeeds without reading, which covers a
// message that has only a header.
bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error here instead of a SIGPIPE that would end the test process.
bool writeFull(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t w = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (w <= 0) return false;
    at += static_cast<size_t>(w);
  }
  return true;
}

// Gives the three numeric kinds a common form, so that an int32 5 and a double 5.0 compare as
// equal. Decimal128 is not among them and yields none.
std::optional<double> number(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
      return bson_iter_as_double(it);
    default:
      return std::nullopt;
  }
}

// -1, 0 or 1 for values of comparable kinds; none otherwise.
std::optional<int> compare(const bson_iter_t* a, const bson_iter_t* b) {
  std::optional<double> x = number(a), y = number(b);
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  if (bson_iter_type(a) != bson_iter_type(b)) return std::nullopt;
  switch (bson_iter_type(a)) {
    case BSON_TYPE_UTF8: {
      uint32_t la = 0, lb = 0;
      const char* sa = bson_iter_utf8(a, &la);
      const char* sb = bson_iter_utf8(b, &lb);
      int c = std::string_view(sa, la).compare(std::string_view(sb, lb));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_BOOL:
      return static_cast<int>(bson_iter_bool(a)) - static_cast<int>(bson_iter_bool(b));
    case BSON_TYPE_OID: {
      int c = bson_oid_compare(bson_iter_oid(a), bson_iter_oid(b));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_DATE_TIME: {
      int64_t da = bson_iter_date_time(a), db = bson_iter_date_time(b);
      return da < db ? -1 : (da > db ? 1 : 0);
    }
    case BSON_TYPE_NULL:
      return 0;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      uint32_t la = 0, lb = 0;
      const uint8_t *da = nullptr, *db = nullptr;
      if (bson_iter_type(a) == BSON_TYPE_DOCUMENT) {
        bson_iter_document(a, &la, &da);
        bson_iter_document(b, &lb, &db);
      } else {
        bson_iter_array(a, &la, &da);
        bson_iter_array(b, &lb, &db);
      }
      // Documents and arrays are equal only when their bytes are, so {"a":1,"b":2} and
      // {"b":2,"a":1} do not match. Unequal ones have no order and give none.
      return la == lb && std::memcmp(da, db, la) == 0 ? std::optional<int>(0) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Tells {"$gte": 1} from a plain value by its first key alone. An empty document has no first key
// and so counts as a plain value.
bool holdsOperators(const bson_iter_t* v) {
  bson_iter_t c;
  return BSON_ITER_HOLDS_DOCUMENT(v) && bson_iter_recurse(v, &c) && bson_iter_next(&c) &&
         bson_iter_key(&c)[0] == '$';
}

// True when the document satisfies all fields of the filter; a null or empty filter matches
// everything. Field names may be dotted paths, as bson_iter_find_descendant resolves them.
bool matches(const bson_t& doc, const bson_t* filter) {
  if (!filter) return true;
  bson_iter_t f;
  if (!bson_iter_init(&f, filter)) return false;
  while (bson_iter_next(&f)) {
    bson_iter_t d, field;
    bool present =
        bson_iter_init(&d, &doc) && bson_iter_find_descendant(&d, bson_iter_key(&f), &field);
    if (!holdsOperators(&f)) {
      if (!present) {
        // A null in the filter also matches a document that lacks the field, as on a server.
        if (!BSON_ITER_HOLDS_NULL(&f)) return false;
        continue;
      }
      if (compare(&field, &f) != std::optional<int>(0)) return false;
      continue;
    }
    bson_iter_t op;
    bson_iter_recurse(&f, &op);
    while (bson_iter_next(&op)) {
      std::string_view name = bson_iter_key(&op);
      std::optional<int> c;
      if (present) c = compare(&field, &op);
      // The 2 lies outside compare's results, so a missing or incomparable field fails every
      // operator but $ne: {"n":{"$ne":3}} matches a document without n, {"n":{"$lt":3}} does not.
      // An unknown operator matches nothing.
      int v = c.value_or(2);  // 2: not comparable
      bool ok = name == "$eq"    ? v == 0
                : name == "$ne"  ? v != 0
                : name == "$gt"  ? v == 1
                : name == "$gte" ? (v == 0 || v == 1)
                : name == "$lt"  ? v == -1
                : name == "$lte" ? (v == 0 || v == -1)
                                 : false;
      if (!ok) return false;
    }
  }
  return true;
}

std::string json(const bson_t& b) {
  char* s = bson_as_relaxed_extended_json(&b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

// The sub-document of cmd under key, if it is one.
bool subDocument(const bson_t& cmd, const char* key, bson_t* out) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &cmd, key) ||
      !(BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it))) {
    return false;
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else {
    bson_iter_array(&it, &len, &data);
  }
  // The result is a view into cmd's buffer, not a copy: it needs no bson_destroy and must not
  // outlive cmd.
  return bson_init_static(out, data, len);
}

// The default also stands in for a value that is present but not a number.
int64_t intOf(const bson_t& cmd, const char* key, int64_t def) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &cmd, key) || !number(&it)) return def;
  return bson_iter_as_int64(&it);
}

// Takes other types by truth value, so a numeric 1 counts as true; the default applies only when
// the key is missing.
bool boolOf(const bson_t& cmd, const char* key, bool def) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &cmd, key)) return def;
  return bson_iter_as_bool(&it);
}

// A missing key and a value that is not a string both give an empty result.
std::string stringOf(const bson_t& cmd, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &cmd, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  return bson_iter_utf8(&it, nullptr);
}

// Each document of an array.
template <class F>
void eachOf(const bson_t& arr, F fn) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &arr)) return;
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t d;
    if (bson_init_static(&d, data, len)) fn(d);
  }
}

}  // namespace

OpMsgFake::OpMsgFake() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so several fakes can run side by side. getsockname
  // then reads back the number that URL needs.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("op_msg fake: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and port_ is set, because the new thread uses the object
  // at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The flag goes up first, then held commands and the blocked accept are woken.
// Joining the acceptor before the connections are collected ensures that none is added afterwards.
OpMsgFake::~OpMsgFake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the mutex so that a held command cannot test the flag, miss the change and then
    // sleep through the notification.
    stopping_ = true;
  }
  released_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Shutting a socket down wakes a thread blocked in recv on it, while the descriptor number
    // stays taken.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without the mutex; serve locks it for
    // each command, and joining while holding it would deadlock.
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
  // Closed only after the joins, so that a number cannot be reused for another file while a thread
  // still reads from it.
  for (int fd : fds_) ::close(fd);
}

// extra is the option part without its question mark; left empty, the address ends in the slash.
std::string OpMsgFake::URL(const std::string& extra) const {
  return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + (extra.empty() ? "" : "?" + extra);
}

void OpMsgFake::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    // Tested again under the lock, since the destructor may have begun between accept and here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_++;
    // The descriptor is owned by this list from here on: serve returns without closing it and the
    // destructor closes it.
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves one connection, one message at a time, until the client leaves, a malformed message
// arrives or the fake stops.
void OpMsgFake::serve(int fd) {
  std::vector<uint8_t> buf;
  while (!stopping_) {
    uint8_t header[16];
    if (!readFull(fd, header, 16)) return;
    // The header is four 32-bit numbers: length, request id, the id being answered and the opcode.
    // The third has no use in a request and is skipped.
    int32_t length = le32(header), requestId = le32(header + 4), opcode = le32(header + 12);
    // The length counts the header itself, so a value under 16 would wrap around in the
    // subtraction below.
    if (length < 16 || length > kMaxMessage) return;
    buf.resize(static_cast<size_t>(length) - 16);
    if (!readFull(fd, buf.data(), buf.size())) return;
    Doc cmd(bson_new());
    bool moreToCome = false;
    if (opcode == kOpQuery) {
      // flags, full collection name, skip, count, query
      const uint8_t* p = buf.data() + 4;
      const uint8_t* end = buf.data() + buf.size();
      const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, end - p));
      // Past the name's terminator come 8 bytes of skip and count, and then at least the 4 length
      // bytes of the query document must fit.
      if (!nul || nul + 9 + 4 > end) return;
      std::string ns(reinterpret_cast<const char*>(p), nul - p);
      p = nul + 9;
      bson_t q;
      // Five bytes is the smallest BSON document: a 4-byte length and the terminator.
      if (le32(p) < 5 || le32(p) > end - p || !bson_init_static(&q, p, le32(p))) return;
      bson_t inner;
      // The command may be wrapped in $query. Its database is in the collection name here, so $db
      // is rebuilt from that: "admin.$cmd" gives "admin". Dispatch then finds it where OP_MSG puts
      // it, and appending it last keeps the command name as the first key.
      bson_copy_to_excluding_noinit(subDocument(q, "$query", &inner) ? &inner : &q, cmd.get(),
                                    "$db", nullptr);
      BSON_APPEND_UTF8(cmd.get(), "$db", ns.substr(0, ns.find('.')).c_str());
    } else if (opcode == kOpMsg) {
      uint32_t flags = static_cast<uint32_t>(le32(buf.data()));
      // Bit 1 says that the sender expects no answer, as with an unacknowledged write.
      moreToCome = flags & 2;
      const uint8_t* p = buf.data() + 4;
      // Bit 0 announces a 4-byte checksum at the end; it is cut off here and not verified.
      const uint8_t* end = buf.data() + buf.size() - ((flags & 1) ? 4 : 0);
      // Each sequence: its name and the spans of its documents.
      std::vector<std::pair<std::string, std::vector<std::pair<const uint8_t*, int32_t>>>> seqs;
      bool haveBody = false;
      while (p < end) {
        uint8_t kind = *p++;
        if (end - p < 4) return;
        int32_t size = le32(p);
        // p stands on the size field, which counts itself in both kinds of section. That is why
        // the same p += size at the end of the loop steps over either.
        if (size < 5 || size > end - p) return;
        if (kind == 0) {
          bson_t body;
          if (!bson_init_static(&body, p, size)) return;
          bson_concat(cmd.get(), &body);
          haveBody = true;
        } else if (kind == 1) {
          const uint8_t* s = p + 4;
          const uint8_t* send = p + size;
          const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(s, 0, send - s));
          if (!nul) return;
          seqs.emplace_back(std::string(reinterpret_cast<const char*>(s), nul - s),
                            std::vector<std::pair<const uint8_t*, int32_t>>());
          // The documents of a sequence lie back to back, each starting with its own length. Only
          // their positions are kept; they point into buf, which holds this message until the next
          // one is read.
          for (s = nul + 1; s + 4 <= send;) {
            int32_t n = le32(s);
            if (n < 5 || n > send - s) return;
            seqs.back().second.emplace_back(s, n);
            s += n;
          }
        } else {
          return;
        }
        p += size;
      }
      if (!haveBody) return;
      // Sequences become arrays in the command, so insert reads "documents" the same way whether
      // it came inline or as a sequence. Waiting until all sections are read keeps the body's
      // first key, the command name, in front.
      for (auto& [id, docs] : seqs) {
        bson_t arr;
        bson_append_array_begin(cmd.get(), id.c_str(), -1, &arr);
        for (size_t i = 0; i < docs.size(); ++i) {
          std::string key = std::to_string(i);
          bson_t d;
          if (!bson_init_static(&d, docs[i].first, docs[i].second)) return;
          bson_append_document(&arr, key.c_str(), -1, &d);
        }
        bson_append_array_end(cmd.get(), &arr);
      }
    } else {
      return;
    }
    bool handshake = false;
    Doc reply;
    {
      std::unique_lock<std::mutex> l(mu_);
      bson_iter_t first;
      auto hold = bson_iter_init(&first, cmd.get()) && bson_iter_next(&first)
                      ? holds_.find(bson_iter_key(&first))
                      : holds_.end();
      // While held, the command has been neither recorded nor run: Held() counts it, Commands()
      // does not list it yet.
      if (hold != holds_.end() && hold->second > 0) {
        --hold->second;
        ++held_;
        // Remembering the count makes this command wait for a Release made after it arrived. The
        // iterator hold must not be used past the wait, as Release clears the map.
        const uint64_t seen = releases_;
        released_.wait(l, [&] { return releases_ != seen || stopping_; });
        --held_;
      }
      // Still under the mutex, which is what lets dispatch and the command methods use the shared
      // state without locking.
      reply = dispatch(*cmd, &handshake);
    }
    // The command has taken effect; only the answer is left out.
    if (moreToCome) continue;
    std::string out;
    // A placeholder for the length, which is known only once the document is appended and is then
    // written over these 4 bytes.
    put32(out, 0);
    // The reply's own id, added as unsigned so that a large request id wraps instead of
    // overflowing: request 7 gives 1000007. The request's id follows, by which the client matches
    // the answer.
    put32(out, static_cast<int32_t>(static_cast<uint32_t>(requestId) + 1000000u));
    put32(out, requestId);
    const uint8_t* data = bson_get_data(reply.get());
    if (opcode == kOpQuery) {
      // After the opcode come flags, an 8-byte cursor id, the starting position and the number of
      // documents, here one.
      put32(out, kOpReply);
      put32(out, 0);
      out.append(8, '\0');
      put32(out, 0);
      put32(out, 1);
    } else {
      put32(out, kOpMsg);
      put32(out, 0);
      // Section kind 0: a single body document follows.
      out.push_back('\0');
    }
    out.append(reinterpret_cast<const char*>(data), reply.get()->len);
    int32_t total = static_cast<int32_t>(out.size());
    std::memcpy(out.data(), &total, 4);
    if (!writeFull(fd, out)) return;
  }
}

// Answers one command; the caller must hold the mutex. The first key names the command. Handshakes
// are answered first, then a command is recorded, then a planned failure applies, then a canned
// reply, and only after those the real handling.
OpMsgFake::Doc OpMsgFake::dispatch(const bson_t& cmd, bool* handshake) {
  bson_iter_t it;
  Doc reply(bson_new());
  if (!bson_iter_init(&it, &cmd) || !bson_iter_next(&it)) {
    BSON_APPEND_INT32(reply.get(), "ok", 0);
    BSON_APPEND_UTF8(reply.get(), "errmsg", "empty command");
    return reply;
  }
  std::string name = bson_iter_key(&it);
  std::string db = stringOf(cmd, "$db");
  // For getMore the first value is the cursor id and not a string, so coll is empty and the
  // namespace comes from the stored cursor instead.
  std::string coll = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
  std::string ns = db + "." + coll;
  *handshake = name == "hello" || name == "isMaster" || name == "ismaster";
  // Returning here keeps handshakes out of the recorded commands and out of reach of FailNext and
  // ReplyNext. HoldNext can still stop one, since serve applies holds before dispatch.
  if (*handshake) {
    BSON_APPEND_BOOL(reply.get(), name == "hello" ? "isWritablePrimary" : "ismaster", true);
    BSON_APPEND_BOOL(reply.get(), "helloOk", true);
    BSON_APPEND_INT32(reply.get(), "maxBsonObjectSize", 16 * 1024 * 1024);
    BSON_APPEND_INT32(reply.get(), "maxMessageSizeBytes", kMaxMessage);
    BSON_APPEND_INT32(reply.get(), "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(reply.get(), "localTime", 0);
    BSON_APPEND_INT32(reply.get(), "minWireVersion", 0);
    BSON_APPEND_INT32(reply.get(), "maxWireVersion", 13);
    BSON_APPEND_INT32(reply.get(), "connectionId", connections_.load());
    BSON_APPEND_BOOL(reply.get(), "readOnly", false);
    BSON_APPEND_DOUBLE(reply.get(), "ok", 1);
    return reply;
  }
  if (record_) commands_.push_back(Command{name, db, json(cmd)});
  auto f = failures_.find(name);
  // The counter runs down with each failure: FailNext with times 2 fails two commands, and the
  // third is handled normally.
  if (f != failures_.end() && f->second.times > 0) {
    f->second.times--;
    BSON_APPEND_DOUBLE(reply.get(), "ok", 0);
    BSON_APPEND_UTF8(reply.get(), "errmsg", f->second.message.c_str());
    BSON_APPEND_INT32(reply.get(), "code", f->second.code);
    return reply;
  }
  if (auto r = replies_.find(name); r != replies_.end()) {
    bson_error_t berr;
    Doc canned(bson_new_from_json(reinterpret_cast<const uint8_t*>(r->second.data()),
                                  static_cast<ssize_t>(r->second.size()), &berr));
    // Used once. The entry goes even when its text did not parse; in that case the command is
    // handled as usual.
    replies_.erase(r);
    if (canned) return canned;
  }
  if (name == "find") return find(ns, cmd);
  if (name == "aggregate") return aggregate(ns, cmd);
  if (name == "getMore") return getMore(db, cmd);
  if (name == "insert") return insert(ns, cmd);
  if (name == "update") return update(ns, cmd);
  if (name == "delete") return remove(ns, cmd);
  if (name == "killCursors") {
    bson_t ids;
    if (subDocument(cmd, "cursors", &ids)) {
      bson_iter_t i;
      bson_iter_init(&i, &ids);
      while (bson_iter_next(&i)) cursors_.erase(bson_iter_as_int64(&i));
    }
  } else if (name != "ping" && name != "endSessions" && name != "buildInfo" &&
             name != "buildinfo") {
    BSON_APPEND_DOUBLE(reply.get(), "ok", 0);
    BSON_APPEND_UTF8(reply.get(), "errmsg", ("no such command: '" + name + "'").c_str());
    BSON_APPEND_INT32(reply.get(), "code", 59);
    return reply;
  }
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1);
  return reply;
}

// Answers find and aggregate. It puts the first batch in the reply and stores the rest under a new
// cursor id for getMore. Seven documents with a batch size of 3 give 3 now and leave 4 stored.
OpMsgFake::Doc OpMsgFake::cursorReply(const std::string& ns, std::vector<Doc> docs,
                                      int32_t batchSize, bool singleBatch) {
  // Without a batch size the first batch holds up to 101 documents, the server's default.
  size_t first =
      batchSize > 0 ? std::min<size_t>(batchSize, docs.size()) : std::min<size_t>(101, docs.size());
  if (singleBatch) first = docs.size();
  Doc reply(bson_new());
  bson_t cur, batch;
  BSON_APPEND_DOCUMENT_BEGIN(reply.get(), "cursor", &cur);
  BSON_APPEND_ARRAY_BEGIN(&cur, "firstBatch", &batch);
  for (size_t i = 0; i < first; ++i) {
    bson_append_document(&batch, std::to_string(i).c_str(), -1, docs[i].get());
  }
  bson_append_array_end(&cur, &batch);
  // An id of 0 tells the client that there is nothing more to fetch.
  int64_t id = 0;
  if (first < docs.size()) {
    id = nextCursor_++;
    cursor& c = cursors_[id];
    c.ns = ns;
    for (size_t i = first; i < docs.size(); ++i) c.rest.push_back(std::move(docs[i]));
  }
  BSON_APPEND_INT64(&cur, "id", id);
  BSON_APPEND_UTF8(&cur, "ns", ns.c_str());
  bson_append_document_end(reply.get(), &cur);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1);
  return reply;
}

namespace {

// Sorts by the first key of sort (1 or -1); documents without the field come first.
template <class V>
void sortBy(V& docs, const bson_t& sort) {
  bson_iter_t s;
  if (!bson_iter_init(&s, &sort) || !bson_iter_next(&s)) return;
  std::string key = bson_iter_key(&s);
  int dir = bson_iter_as_int64(&s) < 0 ? -1 : 1;
  // A stable sort keeps documents with equal keys in the order they were stored, so results are
  // repeatable.
  std::stable_sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) {
    bson_iter_t ia, ib, fa, fb;
    bool ha = bson_iter_init(&ia, a.get()) && bson_iter_find_descendant(&ia, key.c_str(), &fa);
    bool hb = bson_iter_init(&ib, b.get()) && bson_iter_find_descendant(&ib, key.c_str(), &fb);
    if (!ha || !hb) return dir > 0 ? (!ha && hb) : (ha && !hb);
    std::optional<int> c = compare(&fa, &fb);
    // For 5 and 3 compare gives 1; with dir -1 the product is negative, so 5 comes first in a
    // descending sort.
    return c && *c * dir < 0;
  });
}

}  // namespace

// Applies filter, sort, skip and limit in that order, so the limit counts documents of the sorted,
// shortened list.
OpMsgFake::Doc OpMsgFake::find(const std::string& ns, const bson_t& cmd) {
  bson_t filter, sort;
  bool hasFilter = subDocument(cmd, "filter", &filter);
  std::vector<Doc> out;
  for (const Doc& d : data_[ns]) {
    // Copies, so later writes do not change what an open cursor still has to deliver.
    if (matches(*d, hasFilter ? &filter : nullptr)) out.emplace_back(bson_copy(d.get()));
  }
  if (subDocument(cmd, "sort", &sort)) sortBy(out, sort);
  int64_t skip = intOf(cmd, "skip", 0);
  out.erase(out.begin(), out.begin() + std::min<size_t>(skip, out.size()));
  int64_t limit = intOf(cmd, "limit", 0);
  // A limit of 0 means none. A negative one gives its absolute value in a single batch: -5 returns
  // at most five documents and leaves no cursor.
  if (limit != 0 && out.size() > static_cast<size_t>(std::abs(limit))) out.resize(std::abs(limit));
  return cursorReply(ns, std::move(out), static_cast<int32_t>(intOf(cmd, "batchSize", 0)),
                     boolOf(cmd, "singleBatch", false) || limit < 0);
}

// Runs the stages in order over copies of the collection. $match, $sort, $limit and $skip have an
// effect; other stages leave the documents as they are.
OpMsgFake::Doc OpMsgFake::aggregate(const std::string& ns, const bson_t& cmd) {
  std::vector<Doc> out;
  for (const Doc& d : data_[ns]) out.emplace_back(bson_copy(d.get()));
  bson_t pipeline;
  if (subDocument(cmd, "pipeline", &pipeline)) {
    eachOf(pipeline, [&](const bson_t& stage) {
      bson_t arg;
      bson_iter_t it;
      if (!bson_iter_init(&it, &stage) || !bson_iter_next(&it)) return;
      std::string op = bson_iter_key(&it);
      if (op == "$match" && subDocument(stage, "$match", &arg)) {
        std::erase_if(out, [&](const Doc& d) { return !matches(*d, &arg); });
      } else if (op == "$sort" && subDocument(stage, "$sort", &arg)) {
        sortBy(out, arg);
      } else if (op == "$limit") {
        out.resize(std::min<size_t>(out.size(), bson_iter_as_int64(&it)));
      } else if (op == "$skip") {
        out.erase(out.begin(), out.begin() + std::min<size_t>(bson_iter_as_int64(&it), out.size()));
      }
    });
  }
  bson_t cur;
  // Unlike in find, the batch size sits inside the "cursor" sub-document.
  int32_t batchSize = subDocument(cmd, "cursor", &cur) ? intOf(cur, "batchSize", 0) : 0;
  return cursorReply(ns, std::move(out), batchSize, false);
}

// Hands out the next part of a stored cursor. An id that is unknown, finished or killed gets the
// server's CursorNotFound error.
OpMsgFake::Doc OpMsgFake::getMore(const std::string& db, const bson_t& cmd) {
  int64_t id = intOf(cmd, "getMore", 0);
  Doc reply(bson_new());
  auto c = cursors_.find(id);
  if (c == cursors_.end()) {
    BSON_APPEND_DOUBLE(reply.get(), "ok", 0);
    BSON_APPEND_UTF8(reply.get(), "errmsg",
                     ("cursor id " + std::to_string(id) + " not found").c_str());
    BSON_APPEND_INT32(reply.get(), "code", 43);
    BSON_APPEND_UTF8(reply.get(), "codeName", "CursorNotFound");
    return reply;
  }
  int64_t batchSize = intOf(cmd, "batchSize", 0);
  // Without a batch size everything left is returned, not 101 documents as in a first batch.
  size_t n =
      batchSize > 0 ? std::min<size_t>(batchSize, c->second.rest.size()) : c->second.rest.size();
  bson_t cur, batch;
  BSON_APPEND_DOCUMENT_BEGIN(reply.get(), "cursor", &cur);
  BSON_APPEND_ARRAY_BEGIN(&cur, "nextBatch", &batch);
  for (size_t i = 0; i < n; ++i) {
    bson_append_document(&batch, std::to_string(i).c_str(), -1, c->second.rest[i].get());
  }
  bson_append_array_end(&cur, &batch);
  c->second.rest.erase(c->second.rest.begin(), c->second.rest.begin() + n);
  // Copied before the cursor may be erased, since the reply needs it afterwards.
  std::string ns = c->second.ns;
  if (c->second.rest.empty()) {
    cursors_.erase(c);
    id = 0;
  }
  BSON_APPEND_INT64(&cur, "id", id);
  BSON_APPEND_UTF8(&cur, "ns", ns.c_str());
  bson_append_document_end(reply.get(), &cur);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1);
  (void)db;
  return reply;
}

// Looks for another document in ns with the same value in a field registered through UniqueIndex.
// Documents without the field do not clash.
bool OpMsgFake::duplicate(const std::string& ns, const bson_t& doc, const bson_t* except,
                          std::string* field) {
  for (const std::string& f : unique_[ns]) {
    bson_iter_t a;
    if (!bson_iter_init_find(&a, &doc, f.c_str())) continue;
    for (const Doc& other : data_[ns]) {
      // except is the stored document being updated, recognised by its address; without this test
      // an update that keeps its unique value would clash with itself.
      if (other.get() == except) continue;
      bson_iter_t b;
      if (bson_iter_init_find(&b, other.get(), f.c_str()) && compare(&a, &b) == 0) {
        *field = f;
        return true;
      }
    }
  }
  return false;
}

namespace {

// count is both the array key of the new entry and the running number of errors, while index is
// the position of the statement in the request. For email in shop.users the text names the index
// email_1.
void writeError(bson_t* errors, size_t& count, size_t index, const std::string& ns,
                const std::string& field) {
  bson_t e;
  bson_append_document_begin(errors, std::to_string(count++).c_str(), -1, &e);
  BSON_APPEND_INT32(&e, "index", static_cast<int32_t>(index));
  BSON_APPEND_INT32(&e, "code", 11000);
  std::string msg =
      "E11000 duplicate key error collection: " + ns + " index: " + field + "_1 dup key";
  BSON_APPEND_UTF8(&e, "errmsg", msg.c_str());
  bson_append_document_end(errors, &e);
}

// a + b under key, of the wider kind as the server keeps it: a double when either is one, else a
// 64-bit integer when either is one or the 32-bit sum overflows.
void appendSum(bson_t* out, const char* key, const bson_iter_t* a, const bson_iter_t* b) {
  if (BSON_ITER_HOLDS_DOUBLE(a) || BSON_ITER_HOLDS_DOUBLE(b)) {
    BSON_APPEND_DOUBLE(out, key, bson_iter_as_double(a) + bson_iter_as_double(b));
    return;
  }
  // Added in 64 bits so that passing the 32-bit range shows: 2147483647 + 1 gives 2147483648,
  // which is stored as a 64-bit integer.
  int64_t sum = bson_iter_as_int64(a) + bson_iter_as_int64(b);
  if (BSON_ITER_HOLDS_INT32(a) && BSON_ITER_HOLDS_INT32(b) && sum >= INT32_MIN &&
      sum <= INT32_MAX) {
    BSON_APPEND_INT32(out, key, static_cast<int32_t>(sum));
  } else {
    BSON_APPEND_INT64(out, key, sum);
  }
}

// The document after the update u: operators applied in place, or a replacement keeping _id.
bson_t* applyUpdate(const bson_t& old, const bson_t& u) {
  bson_iter_t first;
  bson_t* out = bson_new();
  // The first key decides for the whole update whether it is operators or a replacement.
  bool ops =
      bson_iter_init(&first, &u) && bson_iter_next(&first) && bson_iter_key(&first)[0] == '$';
  bson_iter_t id;
  if (!ops) {
    if (bson_iter_init_find(&id, &old, "_id")) bson_append_iter(out, "_id", -1, &id);
    bson_iter_t r;
    bson_iter_init(&r, &u);
    while (bson_iter_next(&r)) {
      // The replacement's own _id is used only when the old document had none.
      if (std::string_view(bson_iter_key(&r)) != "_id" || !bson_has_field(out, "_id")) {
        bson_append_iter(out, nullptr, 0, &r);
      }
    }
    return out;
  }
  bson_t set = BSON_INITIALIZER, unset = BSON_INITIALIZER, inc = BSON_INITIALIZER;
  bson_t s;
  if (subDocument(u, "$set", &s)) bson_concat(&set, &s);
  if (subDocument(u, "$unset", &s)) bson_concat(&unset, &s);
  if (subDocument(u, "$inc", &s)) bson_concat(&inc, &s);
  std::set<std::string> done;
  bson_iter_t o;
  bson_iter_init(&o, &old);
  // Walking the old document keeps its fields in their places. For a field named in several
  // operators, $set wins over $inc, and $inc over $unset.
  while (bson_iter_next(&o)) {
    const char* key = bson_iter_key(&o);
    bson_iter_t v;
    if (bson_iter_init_find(&v, &set, key)) {
      bson_append_iter(out, key, -1, &v);
      done.insert(key);
    } else if (bson_iter_init_find(&v, &inc, key)) {
      appendSum(out, key, &o, &v);
      done.insert(key);
    } else if (!bson_has_field(&unset, key)) {
      bson_append_iter(out, key, -1, &o);
    }
  }
  // Fields the old document lacked go to the end. An $inc on such a field stores the increment
  // itself, as if it had started from 0.
  for (bson_t* add : {&set, &inc}) {
    bson_iter_t v;
    bson_iter_init(&v, add);
    while (bson_iter_next(&v)) {
      if (!done.count(bson_iter_key(&v))) bson_append_iter(out, bson_iter_key(&v), -1, &v);
    }
  }
  bson_destroy(&set);
  bson_destroy(&unset);
  bson_destroy(&inc);
  return out;
}

}  // namespace

OpMsgFake::Doc OpMsgFake::insert(const std::string& ns, const bson_t& cmd) {
  bson_t docs;
  Doc reply(bson_new());
  bson_t errors = BSON_INITIALIZER;
  size_t nErrors = 0, index = 0;
  int32_t n = 0;
  bool ordered = boolOf(cmd, "ordered", true);
  if (subDocument(cmd, "documents", &docs)) {
    eachOf(docs, [&](const bson_t& d) {
      // Counted for skipped documents too, so that the index in an error is the position in the
      // request.
      size_t i = index++;
      // An ordered insert stops at its first error. If the second of three documents clashes,
      // ordered stores 1 and unordered stores 2; both report index 1.
      if (ordered && nErrors > 0) return;
      std::string field;
      if (duplicate(ns, d, nullptr, &field)) {
        writeError(&errors, nErrors, i, ns, field);
        return;
      }
      data_[ns].emplace_back(bson_copy(&d));
      n++;
    });
  }
  BSON_APPEND_INT32(reply.get(), "n", n);
  if (nErrors) BSON_APPEND_ARRAY(reply.get(), "writeErrors", &errors);
  bson_destroy(&errors);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1);
  return reply;
}

// Runs each statement over the collection and, when nothing matched and upsert is set, builds a
// new document. Errors and upserts are reported by statement index, and ordered has the same
// meaning as in insert.
OpMsgFake::Doc OpMsgFake::update(const std::string& ns, const bson_t& cmd) {
  bson_t updates;
  Doc reply(bson_new());
  bson_t errors = BSON_INITIALIZER, upserted = BSON_INITIALIZER;
  size_t nErrors = 0, nUpserted = 0, index = 0;
  int32_t n = 0, modified = 0;
  bool ordered = boolOf(cmd, "ordered", true);
  if (subDocument(cmd, "updates", &updates)) {
    eachOf(updates, [&](const bson_t& st) {
      size_t i = index++;
      if (ordered && nErrors > 0) return;
      bson_t q, u;
      bool hasQ = subDocument(st, "q", &q);
      if (!subDocument(st, "u", &u)) return;
      bool multi = boolOf(st, "multi", false);
      bool any = false;
      for (Doc& d : data_[ns]) {
        if (!matches(*d, hasQ ? &q : nullptr)) continue;
        any = true;
        Doc next(applyUpdate(*d, u));
        std::string field;
        if (duplicate(ns, *next, d.get(), &field)) {
          writeError(&errors, nErrors, i, ns, field);
          // Ends this statement only. Documents that a multi update changed before the clash stay
          // changed.
          return;
        }
        n++;
        // An update that leaves the document as it was matches it without modifying it.
        if (!bson_equal(next.get(), d.get())) modified++;
        d = std::move(next);
        if (!multi) break;
      }
      if (any || !boolOf(st, "upsert", false)) return;
      // The new document: the filter's plain fields, then the update.
      Doc base(bson_new());
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      BSON_APPEND_OID(base.get(), "_id", &oid);
      bson_iter_t f;
      if (hasQ && bson_iter_init(&f, &q)) {
        while (bson_iter_next(&f)) {
          // Conditions such as {"n":{"$gt":1}} give no value to store and are left out, while
          // {"n":50} puts n: 50 into the new document.
          if (bson_iter_key(&f)[0] != '$' && !holdsOperators(&f)) {
            bson_append_iter(base.get(), bson_iter_key(&f), -1, &f);
          }
        }
      }
      // With a replacement only the new _id survives from base; with operators the filter's fields
      // stay and the operators work on them.
      Doc made(applyUpdate(*base, u));
      std::string field;
      if (duplicate(ns, *made, nullptr, &field)) {
        writeError(&errors, nErrors, i, ns, field);
        return;
      }
      bson_t up;
      // Reports the _id of the new document. An upsert also counts in n, and this list is how a
      // client tells it from a match.
      bson_append_document_begin(&upserted, std::to_string(nUpserted++).c_str(), -1, &up);
      BSON_APPEND_INT32(&up, "index", static_cast<int32_t>(i));
      bson_iter_t id;
      if (bson_iter_init_find(&id, made.get(), "_id")) bson_append_iter(&up, "_id", -1, &id);
      bson_append_document_end(&upserted, &up);
      data_[ns].push_back(std::move(made));
      n++;
    });
  }
  BSON_APPEND_INT32(reply.get(), "n", n);
  BSON_APPEND_INT32(reply.get(), "nModified", modified);
  if (nUpserted) BSON_APPEND_ARRAY(reply.get(), "upserted", &upserted);
  if (nErrors) BSON_APPEND_ARRAY(reply.get(), "writeErrors", &errors);
  bson_destroy(&errors);
  bson_destroy(&upserted);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1);
  return reply;
}

OpMsgFake::Doc OpMsgFake::remove(const std::string& ns, const bson_t& cmd) {
  bson_t deletes;
  Doc reply(bson_new());
  int32_t n = 0;
  if (subDocument(cmd, "deletes", &deletes)) {
    eachOf(deletes, [&](const bson_t& st) {
      bson_t q;
      bool hasQ = subDocument(st, "q", &q);
      int64_t limit = intOf(st, "limit", 0);
      std::vector<Doc>& docs = data_[ns];
      for (auto it = docs.begin(); it != docs.end();) {
        if (matches(**it, hasQ ? &q : nullptr)) {
          // erase returns the next position, so the iterator is advanced by hand only when a
          // document is kept.
          it = docs.erase(it);
          n++;
          // A limit of 1 stops at the first match; 0, also the default, removes them all.
          if (limit == 1) break;
        } else {
          ++it;
        }
      }
    });
  }
  BSON_APPEND_INT32(reply.get(), "n", n);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1);
  return reply;
}

// Puts a document straight into the store: unique fields are not checked and no command is
// recorded. Text that is not valid JSON throws before the lock is taken.
void OpMsgFake::Insert(const std::string& db, const std::string& coll, const std::string& text) {
  bson_error_t err;
  Doc d(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<ssize_t>(text.size()), &err));
  if (!d) throw std::runtime_error(std::string("op_msg fake: bad document: ") + err.message);
  std::lock_guard<std::mutex> l(mu_);
  data_[db + "." + coll].push_back(std::move(d));
}

std::vector<std::string> OpMsgFake::Documents(const std::string& db, const std::string& coll) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const Doc& d : data_[db + "." + coll]) {
    // Canonical form shows the exact number types, so an int32 5 reads {"$numberInt":"5"};
    // recorded commands use the relaxed form.
    char* s = bson_as_canonical_extended_json(d.get(), nullptr);
    out.push_back(s ? s : "");
    bson_free(s);
  }
  return out;
}

size_t OpMsgFake::Count(const std::string& db, const std::string& coll) {
  std::lock_guard<std::mutex> l(mu_);
  return data_[db + "." + coll].size();
}

// Removes the documents only: unique fields stay registered, and open cursors keep the copies they
// hold.
void OpMsgFake::Drop(const std::string& db, const std::string& coll) {
  std::lock_guard<std::mutex> l(mu_);
  data_.erase(db + "." + coll);
}

// Switching recording off keeps the commands recorded so far.
void OpMsgFake::Record(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  record_ = on;
}

void OpMsgFake::UniqueIndex(const std::string& db, const std::string& coll,
                            const std::string& field) {
  std::lock_guard<std::mutex> l(mu_);
  unique_[db + "." + coll].insert(field);
}

// A new call for the same command replaces the earlier plan, including failures not yet used up.
void OpMsgFake::FailNext(const std::string& command, int times, int code,
                         const std::string& message) {
  std::lock_guard<std::mutex> l(mu_);
  failures_[command] = failure{times, code, message};
}

// Keeps one reply per command; a second call before the first is used replaces it.
void OpMsgFake::ReplyNext(const std::string& command, const std::string& json) {
  std::lock_guard<std::mutex> l(mu_);
  replies_[command] = json;
}

// The next times commands of this name wait in serve until Release or the destructor lets them go.
void OpMsgFake::HoldNext(const std::string& command, int times) {
  std::lock_guard<std::mutex> l(mu_);
  holds_[command] = times;
}

// The number waiting at this moment. A test can poll it to know that a command has arrived before
// it acts.
int OpMsgFake::Held() {
  std::lock_guard<std::mutex> l(mu_);
  return held_;
}

// Frees the commands waiting now and cancels holds not yet used. The raised counter is what the
// waiting threads look for, so a stray wake-up does not free them.
void OpMsgFake::Release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    holds_.clear();
    ++releases_;
  }
  released_.notify_all();
}

// Returns copies in the order the commands were dispatched, so the list stays valid while
// connections go on; an empty name selects all.
std::vector<OpMsgFake::Command> OpMsgFake::Commands(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Command> out;
  for (const Command& c : commands_) {
    if (name.empty() || c.name == name) out.push_back(c);
  }
  return out;
}

}  // namespace morva::impl::mongodb::testing
