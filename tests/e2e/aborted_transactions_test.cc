// READ_COMMITTED consumers (librdkafka, zolvane and kafkajs) against the agent, where the control
// plane reports records as parts of aborted transactions: a consumer whose position lies in front
// of them only gets past them and reads the committed records after them to the end.
//
// tavix-local serves no transactions, so a proxy between the agent and tavix-local adds the
// aborted transaction to the pointer lookups of read-committed fetches, as a control plane that
// serves them answers: records a (offset 0), b1 and b2 (1, 2: aborted) and c (3), each produced
// as a batch of its own, as a transactional producer that commits a, aborts b and commits c
// leaves them (less the markers).
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/stream/pb/stream.pb.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/requests.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/options.h"

namespace vt::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace zir = zolvane::zir;

constexpr char kTopic[] = "txn";
// Every record is a batch of its own; a partition byte limit below one record has each lookup
// point at one batch, so no read reaches past the aborted records to the one after them.
constexpr int kPartitionBytes = 64;
constexpr size_t kValueBytes = 512;

// Record `name`'s value: the name, then padding up to kValueBytes.
std::string ValueOf(const std::string& name) {
  return name + ":" + std::string(kValueBytes - name.size() - 1, '.');
}
std::string NameIn(std::string_view value) { return std::string(value.substr(0, value.find(':'))); }

// An aborted transaction of producer -1 (the producer of records sent without a producer ID).
struct AbortedTxn {
  uint64_t first = 0, last = 0;
};

// The request without its client request ID (field 2), which the agent fills with bytes that
// the generated parser refuses as a string; the rest is what AddAborted reads.
std::string WithoutRequestID(std::string_view in) {
  std::string out;
  auto varint = [&in](uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
      const auto b = static_cast<uint8_t>(in.front());
      in.remove_prefix(1);
      *v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (!in.empty()) {
    const std::string_view field_start = in;
    uint64_t tag = 0, n = 0;
    if (!varint(&tag)) return out;
    switch (tag & 7) {
      case 0:
        if (!varint(&n)) return out;
        break;
      case 1:
        in.remove_prefix(std::min<size_t>(8, in.size()));
        break;
      case 2:
        if (!varint(&n) || n > in.size()) return out;
        in.remove_prefix(n);
        break;
      case 5:
        in.remove_prefix(std::min<size_t>(4, in.size()));
        break;
      default:
        return out;
    }
    if ((tag >> 3) != 2) out.append(field_start.substr(0, field_start.size() - in.size()));
  }
  return out;
}

// Adds the transaction to the lookups of read-committed fetches whose pointers it touches, and
// bounds those lookups at open_from (the first offset of a transaction still open) unless it is
// 0. Returns how many lookups the transaction was added to; *bounded tells whether any was.
int AddAborted(const streampb::Request& req, streampb::Response* resp, AbortedTxn txn,
               uint64_t open_from, bool* bounded) {
  if (req.request_type() != streampb::GET_RECORDS_BATCH_REQUEST || !resp->has_get_records_batch()) {
    return 0;
  }
  int added = 0;
  int next = 0;
  auto* batches = resp->mutable_get_records_batch()->mutable_batches();
  for (const auto& s : req.get_records_batch().streams()) {
    for (int i = 0; i < s.shards_size(); ++i, ++next) {
      if (next >= batches->size()) return added;
      streampb::GetRecordsResponse& one = (*batches)[next];
      if (s.include_aborted_transactions() && open_from != 0) {
        one.set_stop_at_offset(open_from);
        *bounded = true;
      }
      if (!s.include_aborted_transactions() || one.pointers_size() == 0 ||
          txn.last < one.pointers(0).offset()) {
        continue;
      }
      one.add_aborted_transactions_producer_ids(-1);
      one.add_aborted_transactions_first_offset(txn.first);
      one.add_aborted_transactions_last_offset(txn.last);
      ++added;
    }
  }
  return added;
}

// A loopback HTTP/1.1 proxy in front of the control plane: each request goes to it on a fresh
// connection, and the stream service's answers get the aborted transaction added (and the
// stop at a transaction still open, when open_from is not 0).
class AbortingProxy {
 public:
  AbortingProxy(int target_port, AbortedTxn txn, uint64_t open_from = 0)
      : target_port_(target_port), txn_(txn), open_from_(open_from) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy: cannot listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~AbortingProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  int added() const { return added_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads one HTTP message (head and a Content-Length or chunked body) from fd, with what was
  // read past it kept in buf; false at the end of the stream or on a malformed message.
  static bool ReadMessage(int fd, std::string& buf, std::string* head, std::string* body,
                          bool until_eof) {
    auto fill = [&] {
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    *head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    std::string lower = *head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      body->clear();
      for (;;) {
        size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
          if (!fill()) return false;
        }
        const size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
        while (buf.size() < eol + 2 + size + 2) {
          if (!fill()) return false;
        }
        body->append(buf, eol + 2, size);
        buf.erase(0, eol + 2 + size + 2);
        if (size == 0) return true;
      }
    }
    const size_t at = lower.find("content-length:");
    if (at == std::string::npos) {
      if (until_eof) {
        while (fill()) {
        }
        *body = std::move(buf);
        buf.clear();
        return true;
      }
      body->clear();
      return true;
    }
    const size_t length = std::stoul(lower.substr(at + 15));
    while (buf.size() < length) {
      if (!fill()) return false;
    }
    *body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  // The head without the headers this proxy sets itself.
  static std::string KeptHead(const std::string& head) {
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
      const size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!first && (lower.starts_with("content-length:") || lower.starts_with("connection:") ||
                     lower.starts_with("transfer-encoding:") ||
                     lower.starts_with("accept-encoding:") || lower.starts_with("keep-alive:"))) {
        continue;
      }
      first = false;
      out += line + "\r\n";
    }
    return out;
  }

  static bool SendAll(int fd, const std::string& b) {
    size_t sent = 0;
    while (sent < b.size()) {
      ssize_t n = ::send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The control plane's answer to one request, with the transaction added where it belongs.
  std::optional<std::pair<std::string, std::string>> Forward(const std::string& head,
                                                             const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    const std::string out = KeptHead(head) + "Content-Length: " + std::to_string(body.size()) +
                            "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n" + body;
    std::string buf, rhead, rbody;
    const bool ok = SendAll(fd, out) && ReadMessage(fd, buf, &rhead, &rbody, true);
    ::close(fd);
    if (!ok) return std::nullopt;
    streampb::Request req;
    streampb::Response resp;
    if (req.ParseFromString(WithoutRequestID(body)) && resp.ParseFromString(rbody)) {
      bool bounded = false;
      const int n = AddAborted(req, &resp, txn_, open_from_, &bounded);
      added_ += n;
      if (n > 0 || bounded) rbody = resp.SerializeAsString();
    }
    return std::make_pair(rhead, rbody);
  }

  void Serve(int fd) {
    std::string buf, head, body;
    while (!stop_ && ReadMessage(fd, buf, &head, &body, false)) {
      auto answer = Forward(head, body);
      if (!answer) break;
      const std::string out = KeptHead(answer->first) +
                              "Content-Length: " + std::to_string(answer->second.size()) +
                              "\r\n\r\n" + answer->second;
      if (!SendAll(fd, out)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  int target_port_;
  AbortedTxn txn_;
  uint64_t open_from_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> added_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
};

class AbortedTransactionsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<Cluster>("aborted_txns");
    ASSERT_FALSE(HasFailure());
    const std::string& cp = cluster_->ControlPlane();
    proxy_ = std::make_unique<AbortingProxy>(std::stoi(cp.substr(cp.rfind(':') + 1)),
                                             AbortedTxn{1, 2}, open_from_);
    ASSERT_FALSE(HasFailure());
    AgentOptions opts;
    // A consumer held in front of the transaction raised an invariant violation at every fetch.
    opts.env = {"VELLUMTIDE_METADATA_URL=http://127.0.0.1:" + std::to_string(proxy_->port()),
                "PANIC_ON_INVARIANT_VIOLATION=true"};
    cluster_->StartAgent(0, opts);
    ASSERT_FALSE(HasFatalFailure());
    CreateTopic(cluster_->KafkaPort(), kTopic);
    ASSERT_FALSE(HasFailure());
    KafkaConn c(cluster_->KafkaPort());
    int64_t want = 0;
    for (const char* v : {"a", "b1", "b2", "c"}) {
      auto r = c.Call<kafkaproto::ProduceResponse>(ProduceOne(kTopic, ValueOf(v)));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->Responses[0].PartitionResponses[0].ErrorCode, 0);
      ASSERT_EQ(r->Responses[0].PartitionResponses[0].BaseOffset, want++);
    }
  }
  void TearDown() override {
    if (HasFailure() && cluster_) std::cerr << cluster_->AgentLog();
    cluster_.reset();
    proxy_.reset();
  }
  // What librdkafka in read-committed mode consumed from the start until its end-of-partition
  // event at `eof` (or 20 s): the records and the offset of its last end-of-partition event (-1
  // for none).
  struct Consumed {
    std::vector<std::pair<int64_t, std::string>> records;
    int64_t eof_at = -1;
  };
  Consumed ConsumeWithLibrdkafka(int64_t eof) {
    Consumed out;
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"bootstrap.servers", cluster_->Broker()},
             {"group.id", "aborted-txns"},
             {"enable.auto.commit", "false"},
             {"isolation.level", "read_committed"},
             {"enable.partition.eof", "true"},
             {"max.partition.fetch.bytes", std::to_string(kPartitionBytes)},
             {"fetch.wait.max.ms", "100"}}) {
      if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
        ADD_FAILURE() << k << ": " << err;
        rd_kafka_conf_destroy(conf);
        return out;
      }
    }
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
    if (rk == nullptr) {
      ADD_FAILURE() << err;
      return out;
    }
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(parts, kTopic, 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    EXPECT_EQ(rd_kafka_assign(rk, parts), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_topic_partition_list_destroy(parts);
    const auto until = Clock::now() + 20s;
    while (out.eof_at != eof && Clock::now() < until) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
      if (!m) continue;
      if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        out.eof_at = m->offset;
      } else if (m->err) {
        ADD_FAILURE() << rd_kafka_message_errstr(m);
      } else {
        out.records.emplace_back(
            m->offset, NameIn(std::string_view(static_cast<const char*>(m->payload), m->len)));
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    return out;
  }

  // Where read-committed lookups stop: the first offset of a transaction still open, 0 for none.
  uint64_t open_from_ = 0;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<AbortingProxy> proxy_;
};

// c (offset 3) belongs to a transaction still open: the lookups of read-committed fetches stop
// there, the last stable offset.
class OpenTransactionE2ETest : public AbortedTransactionsE2ETest {
 protected:
  OpenTransactionE2ETest() { open_from_ = 3; }
};

// librdkafka follows the answers' batches: it reads a and c and reaches the end of the
// partition (its end-of-partition event at offset 4).
TEST_F(AbortedTransactionsE2ETest, LibrdkafkaReadsTheCommittedRecordsToTheEnd) {
  const Consumed c = ConsumeWithLibrdkafka(4);
  EXPECT_EQ(c.records, (std::vector<std::pair<int64_t, std::string>>{{0, "a"}, {3, "c"}}));
  EXPECT_EQ(c.eof_at, 4) << "the consumer did not reach the end of the partition";
  EXPECT_GT(proxy_->added(), 0) << "no lookup carried the aborted transaction";
}

// librdkafka reads a, and the end of what it can read is the open transaction: it reports the
// end of the partition there (the last stable offset of the answers), as it would once the
// transaction is over.
TEST_F(OpenTransactionE2ETest, LibrdkafkaReachesTheEndAtTheOpenTransaction) {
  const Consumed c = ConsumeWithLibrdkafka(3);
  EXPECT_EQ(c.records, (std::vector<std::pair<int64_t, std::string>>{{0, "a"}}));
  EXPECT_EQ(c.eof_at, 3) << "the consumer did not reach the end of what it can read";
}

// zolvane in read-committed mode reads a and c.
TEST_F(AbortedTransactionsE2ETest, ZolvaneReadsTheCommittedRecordsToTheEnd) {
  auto made =
      zir::NewClient({zir::SeedBrokers({cluster_->Broker()}), zir::ConsumeTopics({kTopic}),
                      zir::ConsumeResetOffset(zir::NewOffset().AtStart()),
                      zir::FetchIsolationLevel(zir::IsolationLevel{1}),
                      zir::FetchMaxPartitionBytes(kPartitionBytes), zir::FetchMaxWait(100ms)});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<zir::Client> cl = *made;
  std::vector<std::pair<int64_t, std::string>> got;
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 20s);
  while (got.size() < 2 && !ctx.IsDone()) {
    zir::Fetches fs = cl->PollRecordsBlocking(ctx, 0);
    for (const auto& e : fs.Errors()) {
      if (!ctx.IsDone()) ADD_FAILURE() << e.Topic << " " << e.Partition << ": " << e.Err.message();
    }
    for (const auto& r : fs.Records()) {
      got.emplace_back(r->Offset, NameIn(r->Value.value_or("")));
    }
  }
  cancel();
  zir::testutil::run(cl->Close());
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{{0, "a"}, {3, "c"}}));
  EXPECT_GT(proxy_->added(), 0) << "no lookup carried the aborted transaction";
}

// kafkajs goes on after the last record a fetch handed it, not after the batch: it asks for the
// aborted records themselves, and reads c only because the answer there moves it past them.
TEST_F(AbortedTransactionsE2ETest, KafkajsReadsTheCommittedRecords) {
  auto lines =
      RunKafkajs(*cluster_, "read_committed.js",
                 {"aborted-txns-kafkajs", kTopic, std::to_string(kPartitionBytes), "2", "20"}, 60);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& l : lines) {
    if (l.at("event").as_string() != "record") continue;
    got.emplace_back(std::stoll(std::string(l.at("offset").as_string())),
                     std::string(l.at("name").as_string()));
  }
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{{0, "a"}, {3, "c"}}));
  EXPECT_GT(proxy_->added(), 0) << "no lookup carried the aborted transaction";
}

}  // namespace
}  // namespace vt::e2e
