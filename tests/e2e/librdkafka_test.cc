// librdkafka (the C client behind kcat and many language bindings) against the agent executable,
// the real tavix-local and a local-file bucket: cooperative-sticky groups that grow a member a
// second, a transactional producer that is told at once that transactions are not offered, and
// offsets looked up by record time.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/group_member.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Settings = std::vector<std::pair<std::string, std::string>>;

// A client of the given kind with librdkafka's defaults but for `settings`.
rd_kafka_t* NewClient(rd_kafka_type_t type, const Settings& settings,
                      void (*configure)(rd_kafka_conf_t*) = nullptr, void* opaque = nullptr) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : settings) {
    EXPECT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)), RD_KAFKA_CONF_OK)
        << k << ": " << err;
  }
  if (configure) configure(conf);
  if (opaque) rd_kafka_conf_set_opaque(conf, opaque);
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof(err));
  EXPECT_NE(rk, nullptr) << err;
  return rk;
}

class LibrdkafkaE2ETest : public ::testing::Test {
 protected:
  // Starts tavix-local (with its extra flags) and one agent.
  void Start(std::vector<std::string> tavix_flags = {}) {
    cluster_ = std::make_unique<Cluster>("librdkafka", std::move(tavix_flags));
    ASSERT_FALSE(HasFailure());
    cluster_->StartAgent();
  }

  // Creates the topic, with the given topic configs, through the admin API.
  void CreateTopic(const std::string& topic, int partitions, const Settings& configs = {}) {
    rd_kafka_t* rk = NewClient(RD_KAFKA_PRODUCER, {{"bootstrap.servers", cluster_->Broker()}});
    ASSERT_NE(rk, nullptr);
    rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), partitions, -1, nullptr, 0);
    for (const auto& [k, v] : configs) {
      ASSERT_EQ(rd_kafka_NewTopic_set_config(nt, k.c_str(), v.c_str()), RD_KAFKA_RESP_ERR_NO_ERROR);
    }
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(rd_kafka_event_error(ev), RD_KAFKA_RESP_ERR_NO_ERROR)
        << rd_kafka_event_error_string(ev);
    size_t n = 0;
    const rd_kafka_topic_result_t** res =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(rd_kafka_topic_result_error(res[0]), RD_KAFKA_RESP_ERR_NO_ERROR)
        << rd_kafka_topic_result_error_string(res[0]);
    rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(q);
    rd_kafka_NewTopic_destroy(nt);
    rd_kafka_destroy(rk);
  }

  std::unique_ptr<Cluster> cluster_;
};

// Eight cooperative-sticky members started a second apart. With the control plane's initial
// rebalance delay they gather into the first generation and nothing is ever taken back; without
// it the group rebalances at every arrival, in the two steps of the cooperative protocol, and
// members that join while the leader moves on must still learn the generation they joined (or
// the next) and their share, well inside their session.
void EightCooperativeMembers(Cluster& cluster, const std::string& topic, bool delayed) {
  constexpr int kMembers = 8, kPartitions = 16;
  const auto first_start = Clock::now();
  std::vector<std::unique_ptr<GroupMember>> members;
  for (int i = 0; i < kMembers; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    members.push_back(std::make_unique<GroupMember>(
        cluster.Broker(), "coop-" + topic, topic, "member-" + std::to_string(i),
        GroupMember::Settings{{"partition.assignment.strategy", "cooperative-sticky"}}));
    ASSERT_EQ(members.back()->error(), "");
  }
  // Settled: every partition held by exactly one member, every member holding some, and no
  // change for 3 s.
  auto settled = [&] {
    std::multiset<int32_t> all;
    for (const auto& m : members) {
      auto owned = m->Owned();
      if (owned.empty()) return false;
      all.insert(owned.begin(), owned.end());
    }
    return all.size() == kPartitions &&
           std::set<int32_t>(all.begin(), all.end()).size() == kPartitions;
  };
  std::optional<Clock::time_point> since;
  while (Clock::now() - first_start < 60s) {
    if (!settled()) {
      since.reset();
    } else if (!since) {
      since = Clock::now();
    } else if (Clock::now() - *since >= 3s) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(since.has_value()) << "the group never settled";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*since - first_start);
  EXPECT_LE(took, 30s) << "settled " << took.count() << " ms after the first start";
  std::cout << topic << ": settled " << took.count() << " ms after the first member started\n";
  for (int i = 0; i < kMembers; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    auto first = members[i]->FirstAssignment();
    ASSERT_TRUE(first.has_value());
    if (delayed) {
      EXPECT_EQ(members[i]->Revoked(), 0);
    } else {
      // Inside its 10 s session: no member waited for a generation that had passed it by.
      EXPECT_LT(*first, 8s) << "first assignment after "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(*first).count()
                            << " ms";
    }
  }
}

TEST_F(LibrdkafkaE2ETest, EightCooperativeMembersGatherInTheInitialDelay) {
  Start();
  ASSERT_FALSE(HasFailure());
  CreateTopic("coop-delayed", 16);
  ASSERT_FALSE(HasFailure());
  EightCooperativeMembers(*cluster_, "coop-delayed", true);
}

TEST_F(LibrdkafkaE2ETest, EightCooperativeMembersSettleAsTheyArrive) {
  Start({"--initial-rebalance-delay", "0s"});
  ASSERT_FALSE(HasFailure());
  CreateTopic("coop-eager", 16);
  ASSERT_FALSE(HasFailure());
  EightCooperativeMembers(*cluster_, "coop-eager", false);
}

// A transactional producer asks for a transaction coordinator and is refused with an error it
// does not retry, naming the reason.
TEST_F(LibrdkafkaE2ETest, InitTransactionsFailsAtOnceSayingWhy) {
  Start();
  ASSERT_FALSE(HasFailure());
  rd_kafka_t* rk = NewClient(RD_KAFKA_PRODUCER, {{"bootstrap.servers", cluster_->Broker()},
                                                 {"transactional.id", "e2e-txn"}});
  ASSERT_NE(rk, nullptr);
  const auto start = Clock::now();
  rd_kafka_error_t* e = rd_kafka_init_transactions(rk, 60000);
  const auto took = Clock::now() - start;
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(rd_kafka_error_is_fatal(e));
  EXPECT_FALSE(rd_kafka_error_is_retriable(e));
  EXPECT_NE(std::string(rd_kafka_error_string(e)).find("does not support transactions"),
            std::string::npos)
      << rd_kafka_error_string(e);
  EXPECT_LT(took, 5s);
  rd_kafka_error_destroy(e);
  rd_kafka_destroy(rk);
}

// Offsets by time name the earliest record at or after the time, also inside one batch.
TEST_F(LibrdkafkaE2ETest, OffsetsForTimesFindTheRecordInsideABatch) {
  Start();
  ASSERT_FALSE(HasFailure());
  CreateTopic("times", 1);
  ASSERT_FALSE(HasFailure());
  rd_kafka_t* rk = NewClient(RD_KAFKA_PRODUCER,
                             {{"bootstrap.servers", cluster_->Broker()}, {"linger.ms", "100"}});
  ASSERT_NE(rk, nullptr);
  // Both records go in one batch: they are queued before the batch leaves.
  for (int64_t ts : {int64_t{1234}, int64_t{999'999'999'999}}) {
    std::string v = std::to_string(ts);
    ASSERT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("times"), RD_KAFKA_V_PARTITION(0),
                                RD_KAFKA_V_VALUE(v.data(), v.size()),
                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_TIMESTAMP(ts),
                                RD_KAFKA_V_END),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  ASSERT_EQ(rd_kafka_flush(rk, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
  struct Case {
    int64_t time;
    int64_t offset;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0}, {1234, 0}, {1235, 1}, {999'999'999'999, 1}, {1'000'000'000'000, -1}}) {
    rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(l, "times", 0)->offset = c.time;
    ASSERT_EQ(rd_kafka_offsets_for_times(rk, l, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    EXPECT_EQ(l->elems[0].err, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(l->elems[0].err);
    EXPECT_EQ(l->elems[0].offset, c.offset) << "at " << c.time;
    rd_kafka_topic_partition_list_destroy(l);
  }
  rd_kafka_destroy(rk);
}

// A client that looks up offsets, metadata or its coordinator one request after another is
// answered as soon as the control plane answers: no request is held back to be batched with
// others that never come. Each step below is one round trip or two (a partition's watermarks are
// two ListOffsets sent together); the median over the run keeps a slow step under load from
// deciding, and is far below the tens of milliseconds a held request costs.
TEST_F(LibrdkafkaE2ETest, OffsetsMetadataAndCoordinatorAreAnsweredAtOnce) {
  Start();
  ASSERT_FALSE(HasFailure());
  constexpr int kPartitions = 4, kRounds = 10;
  CreateTopic("lookups", kPartitions);
  ASSERT_FALSE(HasFailure());
  rd_kafka_t* rk = NewClient(RD_KAFKA_CONSUMER,
                             {{"bootstrap.servers", cluster_->Broker()}, {"group.id", "lookups"}});
  ASSERT_NE(rk, nullptr);
  rd_kafka_topic_t* topic = rd_kafka_topic_new(rk, "lookups", nullptr);
  ASSERT_NE(topic, nullptr);
  // The first of each kind opens the connections; what follows is measured.
  const rd_kafka_metadata_t* md = nullptr;
  ASSERT_EQ(rd_kafka_metadata(rk, 0, topic, &md, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_metadata_destroy(md);
  int64_t low = -1, high = -1;
  ASSERT_EQ(rd_kafka_query_watermark_offsets(rk, "lookups", 0, &low, &high, 10000),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  std::map<std::string, std::vector<double>> ms;
  auto timed = [&](const std::string& what, const std::function<rd_kafka_resp_err_t()>& step) {
    const auto t0 = Clock::now();
    const rd_kafka_resp_err_t err = step();
    ms[what].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR) << what << ": " << rd_kafka_err2str(err);
  };
  for (int r = 0; r < kRounds; ++r) {
    for (int p = 0; p < kPartitions; ++p) {
      timed("watermarks", [&] {
        low = high = -1;
        rd_kafka_resp_err_t e =
            rd_kafka_query_watermark_offsets(rk, "lookups", p, &low, &high, 10000);
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, 0);
        return e;
      });
    }
    timed("metadata", [&] {
      const rd_kafka_metadata_t* m = nullptr;
      rd_kafka_resp_err_t e = rd_kafka_metadata(rk, 0, topic, &m, 10000);
      if (m != nullptr) {
        EXPECT_EQ(m->topic_cnt, 1);
        if (m->topic_cnt == 1) EXPECT_EQ(m->topics[0].partition_cnt, kPartitions);
        rd_kafka_metadata_destroy(m);
      }
      return e;
    });
    timed("committed", [&] {
      // Committed offsets: a coordinator lookup, then OffsetFetch.
      rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(l, "lookups", 0);
      rd_kafka_resp_err_t e = rd_kafka_committed(rk, l, 10000);
      if (e == RD_KAFKA_RESP_ERR_NO_ERROR) EXPECT_EQ(l->elems[0].offset, RD_KAFKA_OFFSET_INVALID);
      rd_kafka_topic_partition_list_destroy(l);
      return e;
    });
  }
  for (auto& [what, v] : ms) {
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    std::cout << what << ": median " << median << " ms, max " << v.back() << " ms over "
              << v.size() << "\n";
    // A request held for the batcher's 50 ms tick would put every step at 50 ms or more; the
    // bound leaves room for a loaded machine.
    EXPECT_LT(median, 40.0) << what << " waited for something other than its answer";
  }
  rd_kafka_topic_destroy(topic);
  rd_kafka_destroy(rk);
}

// What a delivery report names as the record's time, and what a consumer reads back.
struct Delivered {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TIMED_OUT;
  int64_t timestamp = 0;
  rd_kafka_timestamp_type_t type = RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* d = static_cast<Delivered*>(m->_private);
  d->err = m->err;
  d->timestamp = rd_kafka_message_timestamp(m, &d->type);
}

// Reads the first record of partition 0 of the topic from the start and hands it to `check`
// (null when nothing came within 20 s).
void ConsumeFirst(const std::string& broker, const std::string& topic,
                  const std::function<void(const rd_kafka_message_t*)>& check) {
  rd_kafka_t* rk = NewClient(RD_KAFKA_CONSUMER, {{"bootstrap.servers", broker},
                                                 {"group.id", "read-" + topic},
                                                 {"enable.auto.commit", "false"}});
  if (!rk) return check(nullptr);
  rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(l, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  EXPECT_EQ(rd_kafka_assign(rk, l), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(l);
  rd_kafka_message_t* got = nullptr;
  for (auto deadline = Clock::now() + 20s; !got && Clock::now() < deadline;) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 200);
    if (m && m->err) {
      rd_kafka_message_destroy(m);
    } else {
      got = m;
    }
  }
  check(got);
  if (got) rd_kafka_message_destroy(got);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
}

// A record produced with its own time keeps it, as CreateTime, on a CreateTime topic; on a
// LogAppendTime topic the agent's clock stamps it and the delivery report says so. Null and
// empty header values come back as produced.
TEST_F(LibrdkafkaE2ETest, DeliveryTimesAndHeadersAsTheTopicKeepsThem) {
  Start();
  ASSERT_FALSE(HasFailure());
  CreateTopic("create-time", 1);
  CreateTopic("append-time", 1, {{"message.timestamp.type", "LogAppendTime"}});
  ASSERT_FALSE(HasFailure());
  constexpr int64_t kProducerTime = 1'600'000'000'000;
  rd_kafka_t* rk =
      NewClient(RD_KAFKA_PRODUCER, {{"bootstrap.servers", cluster_->Broker()}},
                [](rd_kafka_conf_t* c) { rd_kafka_conf_set_dr_msg_cb(c, OnDelivery); });
  ASSERT_NE(rk, nullptr);
  struct Case {
    const char* topic;
    rd_kafka_timestamp_type_t type;
    bool agent_time;
  };
  for (const Case& c : {Case{"create-time", RD_KAFKA_TIMESTAMP_CREATE_TIME, false},
                        Case{"append-time", RD_KAFKA_TIMESTAMP_LOG_APPEND_TIME, true}}) {
    SCOPED_TRACE(c.topic);
    Delivered d;
    rd_kafka_headers_t* hs = rd_kafka_headers_new(2);
    rd_kafka_header_add(hs, "null", -1, nullptr, 0);
    rd_kafka_header_add(hs, "empty", -1, "", 0);
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    ASSERT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(c.topic), RD_KAFKA_V_PARTITION(0),
                                RD_KAFKA_V_VALUE(const_cast<char*>("v"), 1),
                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                                RD_KAFKA_V_TIMESTAMP(kProducerTime), RD_KAFKA_V_HEADERS(hs),
                                RD_KAFKA_V_OPAQUE(&d), RD_KAFKA_V_END),
              RD_KAFKA_RESP_ERR_NO_ERROR);
    ASSERT_EQ(rd_kafka_flush(rk, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
    const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    ASSERT_EQ(d.err, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(d.err);
    EXPECT_EQ(d.type, c.type);
    if (c.agent_time) {
      EXPECT_GE(d.timestamp, before);
      EXPECT_LE(d.timestamp, after);
    } else {
      EXPECT_EQ(d.timestamp, kProducerTime);
    }

    ConsumeFirst(cluster_->Broker(), c.topic, [&](const rd_kafka_message_t* m) {
      ASSERT_NE(m, nullptr) << "nothing consumed";
      rd_kafka_timestamp_type_t type;
      EXPECT_EQ(rd_kafka_message_timestamp(m, &type), d.timestamp);
      EXPECT_EQ(type, c.type);
      rd_kafka_headers_t* got = nullptr;
      ASSERT_EQ(rd_kafka_message_headers(m, &got), RD_KAFKA_RESP_ERR_NO_ERROR);
      const void* v = nullptr;
      size_t n = 99;
      ASSERT_EQ(rd_kafka_header_get_last(got, "null", &v, &n), RD_KAFKA_RESP_ERR_NO_ERROR);
      EXPECT_EQ(v, nullptr) << "a null value came back as " << n << " bytes";
      v = nullptr;
      n = 99;
      ASSERT_EQ(rd_kafka_header_get_last(got, "empty", &v, &n), RD_KAFKA_RESP_ERR_NO_ERROR);
      EXPECT_NE(v, nullptr) << "an empty value came back null";
      EXPECT_EQ(n, 0u);
    });
  }
  rd_kafka_destroy(rk);
}

// The value of record i of partition p: bytes that differ from record to record, of 1 to
// 3,000 bytes; every 50th record has none.
std::optional<std::string> ValueOf(int p, int i) {
  if (i % 50 == 49) return std::nullopt;
  std::string v(static_cast<size_t>((i * 37 + p * 11) % 3000 + 1), '\0');
  uint32_t x = static_cast<uint32_t>(p * 100'003 + i) * 2'654'435'761u + 1;
  for (char& c : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return v;
}

// Records of every size and kind read back byte for byte by librdkafka, key, value, header and
// offset, through answers cut by the partition limit and by the answer's limit (so that they
// hold whole partitions, partitions cut short and partitions left out), on an uncompressed and
// an lz4 topic.
TEST_F(LibrdkafkaE2ETest, RecordsReadBackByteForByteThroughFetchLimits) {
  constexpr int kPartitions = 4, kRecords = 400;
  Start();
  ASSERT_FALSE(HasFailure());
  CreateTopic("bytes-none", kPartitions);
  CreateTopic("bytes-lz4", kPartitions, {{"compression.type", "lz4"}});
  // Written in rounds that each end in a file of their own: a partition's records lie in eight
  // files, and a consumer working through them reads across file boundaries.
  CreateTopic("bytes-files", kPartitions);
  ASSERT_FALSE(HasFailure());
  rd_kafka_t* producer = NewClient(
      RD_KAFKA_PRODUCER,
      {{"bootstrap.servers", cluster_->Broker()}, {"linger.ms", "20"}, {"batch.size", "200000"}});
  ASSERT_NE(producer, nullptr);
  for (const char* topic : {"bytes-none", "bytes-lz4", "bytes-files"}) {
    const bool rounds = std::string_view(topic) == "bytes-files";
    for (int i = 0; i < kRecords; ++i) {
      if (rounds && i > 0 && i % 50 == 0) {
        ASSERT_EQ(rd_kafka_flush(producer, 60000), RD_KAFKA_RESP_ERR_NO_ERROR);
      }
      for (int p = 0; p < kPartitions; ++p) {
        const std::string key = "k-" + std::to_string(p) + "-" + std::to_string(i);
        const std::string header = std::to_string(i);
        std::optional<std::string> value = ValueOf(p, i);
        void* value_bytes = value ? value->data() : nullptr;
        const size_t value_len = value ? value->size() : 0;
        rd_kafka_headers_t* hs = rd_kafka_headers_new(1);
        rd_kafka_header_add(hs, "i", -1, header.data(), static_cast<ssize_t>(header.size()));
        ASSERT_EQ(
            rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(topic), RD_KAFKA_V_PARTITION(p),
                              RD_KAFKA_V_KEY(key.data(), key.size()),
                              RD_KAFKA_V_VALUE(value_bytes, value_len), RD_KAFKA_V_HEADERS(hs),
                              RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
            RD_KAFKA_RESP_ERR_NO_ERROR);
      }
    }
  }
  ASSERT_EQ(rd_kafka_flush(producer, 60000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_destroy(producer);

  struct Limits {
    const char* partition;
    const char* total;
  };
  for (const char* topic : {"bytes-none", "bytes-lz4", "bytes-files"}) {
    for (const Limits& l :
         {Limits{"1048576", "52428800"}, Limits{"65536", "150000"}, Limits{"20000", "30000"}}) {
      SCOPED_TRACE(std::string(topic) + " partition limit " + l.partition + ", answer limit " +
                   l.total);
      rd_kafka_t* rk = NewClient(RD_KAFKA_CONSUMER, {{"bootstrap.servers", cluster_->Broker()},
                                                     {"group.id", "bytes"},
                                                     {"enable.auto.commit", "false"},
                                                     {"max.partition.fetch.bytes", l.partition},
                                                     {"fetch.max.bytes", l.total},
                                                     {"message.max.bytes", "10000"},
                                                     {"check.crcs", "true"}});
      ASSERT_NE(rk, nullptr);
      rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(kPartitions);
      for (int p = 0; p < kPartitions; ++p) {
        rd_kafka_topic_partition_list_add(parts, topic, p)->offset = RD_KAFKA_OFFSET_BEGINNING;
      }
      ASSERT_EQ(rd_kafka_assign(rk, parts), RD_KAFKA_RESP_ERR_NO_ERROR);
      rd_kafka_topic_partition_list_destroy(parts);
      std::vector<int> next(kPartitions, 0);
      int got = 0, wrong = 0;
      for (auto deadline = Clock::now() + 60s;
           got < kPartitions * kRecords && wrong < 5 && Clock::now() < deadline;) {
        rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 200);
        if (m == nullptr) continue;
        if (m->err) {
          EXPECT_EQ(m->err, RD_KAFKA_RESP_ERR__PARTITION_EOF) << rd_kafka_message_errstr(m);
          rd_kafka_message_destroy(m);
          continue;
        }
        const int p = m->partition;
        const int i = next[static_cast<size_t>(p)]++;
        ++got;
        const std::string key = "k-" + std::to_string(p) + "-" + std::to_string(i);
        const std::optional<std::string> value = ValueOf(p, i);
        const std::string want_header = std::to_string(i);
        rd_kafka_headers_t* hs = nullptr;
        const void* hv = nullptr;
        size_t hn = 0;
        const bool same =
            m->offset == i &&
            std::string_view(static_cast<const char*>(m->key), m->key_len) == key &&
            (value ? m->payload != nullptr &&
                         std::string_view(static_cast<const char*>(m->payload), m->len) == *value
                   : m->payload == nullptr) &&
            rd_kafka_message_headers(m, &hs) == RD_KAFKA_RESP_ERR_NO_ERROR &&
            rd_kafka_header_get_last(hs, "i", &hv, &hn) == RD_KAFKA_RESP_ERR_NO_ERROR &&
            std::string_view(static_cast<const char*>(hv), hn) == want_header;
        if (!same) {
          ++wrong;
          ADD_FAILURE() << "partition " << p << ": record " << i << " came back as offset "
                        << m->offset << ", " << m->len << " value bytes";
        }
        rd_kafka_message_destroy(m);
      }
      EXPECT_EQ(got, kPartitions * kRecords);
      rd_kafka_consumer_close(rk);
      rd_kafka_destroy(rk);
    }
  }
}

}  // namespace
}  // namespace vt::e2e
