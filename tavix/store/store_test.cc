#include "tavix/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/core/test_temp_dir.h"
#include "tavix/store/producer_state.h"

namespace tavix::store {
namespace {

namespace fs = std::filesystem;
using O = BatchOutcome;

TEST(ProducerSequenceTest, OutcomeTable) {
  ProducerState st;
  st.epoch = 3;
  st.last_seq = 9;
  st.recent = {{0, 4, 100}, {5, 9, 105}};
  struct Case {
    bool known;
    int32_t epoch, first;
    uint64_t count;
    O want;
    uint64_t dup_offset;
  } cases[] = {
      {false, 0, 0, 5, O::kSuccess, 0},            // new producer starts at 0
      {false, 0, 7, 5, O::kProducerIdUnknown, 0},  // new producer mid-stream
      {true, 3, 10, 5, O::kSuccess, 0},            // next in line
      {true, 3, 5, 5, O::kDuplicate, 105},         // retried batch
      {true, 3, 0, 5, O::kDuplicate, 100},         // older retried batch still remembered
      {true, 3, 12, 5, O::kOutOfSequenceSoft, 0},  // gap: an earlier batch may still come
      {true, 3, 2, 3, O::kOutOfSequenceHard, 0},   // behind and not a remembered batch
      {true, 2, 10, 5, O::kInvalidProducerEpoch, 0},
      {true, 4, 0, 5, O::kSuccess, 0},             // new epoch restarts at 0
      {true, 4, 10, 5, O::kOutOfSequenceHard, 0},  // new epoch must restart at 0
      {true, 3, -1, 5, O::kOutOfSequenceHard, 0},
  };
  for (const auto& c : cases) {
    auto got = CheckSequence(c.known ? std::optional<ProducerState>(st) : std::nullopt, c.epoch,
                             c.first, c.count);
    EXPECT_EQ(got.outcome, c.want) << c.epoch << "/" << c.first;
    if (c.want == O::kDuplicate) {
      EXPECT_EQ(got.duplicate_offset, c.dup_offset);
    }
  }
}

TEST(ProducerSequenceTest, WrapsAndRemembersFiveBatches) {
  EXPECT_EQ(NextSequence(INT32_MAX), 0);
  EXPECT_EQ(LastSequence(INT32_MAX - 1, 3), 0);
  ProducerState st;
  for (int i = 0; i < 7; ++i) RecordSequence(st, 0, i * 2, 2, 100 + i * 2);
  EXPECT_EQ(st.recent.size(), 5u);
  EXPECT_EQ(st.recent.front().first_seq, 4);
  EXPECT_EQ(st.last_seq, 13);
  auto round = ProducerState::Decode(st.Encode());
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->Encode(), st.Encode());
  EXPECT_FALSE(ProducerState::Decode("garbage x:y").has_value());
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reopen();
    auto acc = store_->EnsureDefaultAccount();
    ASSERT_TRUE(acc.ok()) << acc.error().message();
    vci_ = acc->virtual_cluster_id;
    auto s = store_->CreateStream(vci_, "orders", 2, {{"cleanup.policy", "delete"}}, 1);
    ASSERT_TRUE(s.ok()) << s.error().message();
    stream_ = s->stream_id;
    // File IDs 1 to 100 belong to the cluster.
    auto ids = store_->AllocateFileIDs(vci_, 100);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    ASSERT_EQ(*ids, 1u);
  }
  void TearDown() override { store_.reset(); }
  void Reopen() {
    store_.reset();
    auto s = Store::Open((dir_ / "tavix.db").string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  // Runs SQL on the store's file beside the store (for states no call reaches in a test).
  void Poke(const std::string& sql) {
    auto db = Database::Open((dir_ / "tavix.db").string());
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Exec(sql)) << sql;
  }
  CommitFile File(uint64_t id, std::vector<CommitBatch> batches) {
    CommitFile f;
    f.file_id = id;
    f.index_offset = 1000;
    f.index_length = 64;
    f.timestamp_nanos = 5'000'000'000 + id;
    f.bucket_url = "file:///data/bucket";
    f.batches = std::move(batches);
    return f;
  }
  CommitBatch Plain(uint32_t shard, uint64_t count) {
    CommitBatch b;
    b.stream_id = stream_;
    b.shard_id = shard;
    b.count = count;
    b.uncompressed_size = count * 100;
    return b;
  }
  CommitBatch Idem(uint32_t shard, int64_t pid, int32_t epoch, int32_t seq, uint64_t count) {
    CommitBatch b = Plain(shard, count);
    b.producer_id = pid;
    b.producer_epoch = epoch;
    b.first_sequence = seq;
    return b;
  }
  vt::core::testing::TempDir dir_{"vt_tavix_store"};
  std::unique_ptr<Store> store_;
  std::string vci_;
  uint32_t stream_ = 0;
};

TEST_F(StoreTest, AccountKeyIsStoredOnlyAsAHash) {
  auto again = store_->EnsureDefaultAccount();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->virtual_cluster_id, vci_);
  EXPECT_TRUE(again->new_agent_key.empty());
  ASSERT_FALSE(store_->AddAgentKey(vci_, "vak_testkey"));
  EXPECT_EQ(**store_->VirtualClusterForKey("vak_testkey"), vci_);
  EXPECT_FALSE(store_->VirtualClusterForKey("vak_wrong")->has_value());
  store_.reset();
  std::ifstream db(dir_ / "tavix.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  std::ifstream wal(dir_ / "tavix.db-wal", std::ios::binary);
  bytes.append((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("vak_testkey"), std::string::npos);
  EXPECT_NE(bytes.find(HashAgentKey("vak_testkey")), std::string::npos);
}

TEST_F(StoreTest, FileIDsNeverRepeatAcrossRestarts) {
  auto a = store_->AllocateFileIDs(vci_, 100);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 101u);
  Reopen();
  auto b = store_->AllocateFileIDs("vci_other", 100);
  EXPECT_EQ(*b, 201u);
  EXPECT_FALSE(store_->AllocateFileIDs(vci_, 0).ok());
}

// Every refusal of the commit path, in one run over one store: a refused file leaves no trace
// (the shard's next offset stays), an accepted one moves it forward, and nothing moves it back.
TEST_F(StoreTest, CommitRefusesBadFilesAndOffsetsNeverGoBack) {
  ASSERT_EQ(*store_->AllocateFileIDs("vci_other", 100), 101u);  // 101 to 200 are another's
  const uint64_t kMaxCount = INT32_MAX;
  struct Case {
    const char* name;
    CommitFile file;
    bool refused;
    uint64_t next_after;  // shard 0's next offset after the call
  };
  auto with_count = [&](uint64_t id, uint64_t count) { return File(id, {Plain(0, count)}); };
  std::vector<Case> cases;
  cases.push_back({"first file", with_count(1, 3), false, 3});
  cases.push_back({"a batch of no offsets", with_count(2, 0), true, 3});
  cases.push_back({"a batch above 2^31-1 offsets", with_count(3, kMaxCount + 1), true, 3});
  cases.push_back({"ID 0", with_count(0, 1), true, 3});
  cases.push_back({"an ID never handed out", with_count(5000, 1), true, 3});
  cases.push_back({"an ID handed to another cluster", with_count(150, 1), true, 3});
  cases.push_back({"the first file again, retried", with_count(1, 3), false, 3});
  cases.push_back({"the first file's ID reused for other batches", with_count(1, 4), true, 3});
  cases.push_back({"the largest batch", with_count(4, kMaxCount), false, 3 + kMaxCount});
  cases.push_back({"a good batch after a bad one in one file", File(6, {Plain(0, 1), Plain(0, 0)}),
                   true, 3 + kMaxCount});
  for (const Case& c : cases) {
    const uint64_t before = store_->Offsets(stream_, 0)->next_offset;
    auto r = store_->PutFileBatch(vci_, {c.file});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(static_cast<bool>((*r)[0].error), c.refused) << c.name;
    if (c.refused) {
      EXPECT_TRUE((*r)[0].batches.empty()) << c.name;
    }
    const uint64_t after = store_->Offsets(stream_, 0)->next_offset;
    EXPECT_EQ(after, c.next_after) << c.name;
    EXPECT_GE(after, before) << c.name;
  }
  // The retried file got the offsets of its first commit.
  auto retried = store_->PutFileBatch(vci_, {with_count(1, 3)});
  EXPECT_EQ((*retried)[0].batches.at(0).offset, 0u);

  // Near the end of the offset space: what would pass 2^63-1 is refused, what fits is taken.
  Poke("UPDATE shards SET next_offset = 9223372036854775800 WHERE shard_id = 1");
  const uint64_t top = 9223372036854775800u;
  auto near = store_->PutFileBatch(
      vci_, {File(7, {Plain(1, 8)}), File(8, {Plain(1, 7)}), File(9, {Plain(1, 1)})});
  ASSERT_TRUE(near.ok()) << near.error().message();
  EXPECT_TRUE((*near)[0].error);  // 9223372036854775808 is past the end
  ASSERT_FALSE((*near)[1].error) << (*near)[1].error.message();
  EXPECT_EQ((*near)[1].batches[0].offset, top);
  EXPECT_TRUE((*near)[2].error);  // nothing fits after INT64_MAX
  EXPECT_EQ(store_->Offsets(stream_, 1)->next_offset, static_cast<uint64_t>(INT64_MAX));
}

// Databases written before file and producer owners were recorded keep working: IDs handed out
// then may still be committed, and new producer IDs stay above the old ones.
TEST_F(StoreTest, OlderDatabasesKeepTheirIDsUsable) {
  store_.reset();
  Poke(
      "DROP TABLE file_allocations; DROP TABLE producer_ids;"
      "INSERT OR REPLACE INTO counters(name, value) VALUES('file_id', 50), ('producer_id', 4)");
  Reopen();
  auto r = store_->PutFileBatch(vci_, {File(30, {Plain(0, 1)}), File(60, {Plain(0, 1)})});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)[0].error) << (*r)[0].error.message();
  EXPECT_TRUE((*r)[1].error);
  // The old scheme handed out 1000 to 1003.
  auto p = store_->InitProducerID(vci_, {});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->producer_id, 1005);
}

TEST_F(StoreTest, DeletingATopicForgetsItsGroupOffsetsAndProducers) {
  ASSERT_TRUE(store_->PutFileBatch(vci_, {File(1, {Idem(0, 42, 0, 0, 5)})}).ok());
  Poke(
      "INSERT INTO group_offsets VALUES"
      " ('" +
      vci_ +
      "', 'g', 'orders', 0, 5, '', 1),"
      " ('" +
      vci_ +
      "', 'g', 'kept', 0, 9, '', 1),"
      " ('vci_other', 'g', 'orders', 0, 7, '', 1)");
  ASSERT_FALSE(store_->DeleteStream(vci_, stream_));
  auto db = Database::Open((dir_ / "tavix.db").string());
  ASSERT_TRUE(db.ok());
  auto rows = [&](const std::string& where) {
    Statement s((*db)->raw(), "SELECT count(*) FROM " + where);
    EXPECT_TRUE(*s.Step());
    return s.Int(0);
  };
  EXPECT_EQ(rows("group_offsets WHERE vci = '" + vci_ + "' AND topic = 'orders'"), 0);
  EXPECT_EQ(rows("group_offsets WHERE topic = 'kept'"), 1);
  EXPECT_EQ(rows("group_offsets WHERE vci = 'vci_other'"), 1);  // another cluster's topic
  EXPECT_EQ(rows("producers WHERE stream_id = " + std::to_string(stream_)), 0);
  EXPECT_EQ(store_->DeleteStream(vci_, stream_).kind(), vt::core::Kind::kNotFound);

  // The topic made again starts clean: new offsets from 0 for the same producer.
  auto again = store_->CreateStream(vci_, "orders", 1, {}, 3);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->stream_id, stream_);
  CommitBatch b = Idem(0, 42, 0, 0, 2);
  b.stream_id = again->stream_id;
  auto r = store_->PutFileBatch(vci_, {File(2, {b})});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].batches[0].outcome, O::kSuccess);
  EXPECT_EQ((*r)[0].batches[0].offset, 0u);
}

TEST_F(StoreTest, ProducerIDsAndEpochBumps) {
  using R = ProducerIDRefusal;
  struct Case {
    std::string vci, tid;
    int64_t id;
    int32_t epoch;
    R refused;
    int64_t want_id;
    int16_t want_epoch;
  } cases[] = {
      {vci_, "", -1, -1, R::kNone, 1, 0},  // an idempotent producer
      {vci_, "", -1, -1, R::kNone, 2, 0},  // another one
      {vci_, "", 1, 0, R::kNone, 1, 1},    // the first bumps its epoch
      {vci_, "", 1, 0, R::kNone, 1, 1},    // and asks again, the answer lost
      {vci_, "", 1, 1, R::kNone, 1, 2},
      {vci_, "", 1, 0, R::kStaleEpoch, 0, 0},  // two epochs back
      {vci_, "", 99, 0, R::kUnknownID, 0, 0},  // never handed out
      {"vci_other", "", 1, 2, R::kUnknownID, 0, 0},
      {vci_, "", 1, -1, R::kInvalid, 0, 0},
      {vci_, "tx", -1, -1, R::kNone, 3, 0},  // a transactional ID seen first
      {vci_, "tx", -1, -1, R::kNone, 3, 1},  // and again: same ID, next epoch
      {vci_, "tx", 3, 1, R::kNone, 3, 2},
      {vci_, "tx", 3, 1, R::kStaleEpoch, 0, 0},  // another instance may have moved it
      {vci_, "", 3, 2, R::kUnknownID, 0, 0},     // not under its transactional ID
      {vci_, "other-tx", -1, -1, R::kNone, 4, 0},
  };
  for (const auto& c : cases) {
    auto g = store_->InitProducerID(c.vci, {c.tid, c.id, c.epoch});
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(g->refused, c.refused) << c.tid << " " << c.id << "/" << c.epoch;
    if (c.refused == R::kNone) {
      EXPECT_EQ(g->producer_id, c.want_id) << c.tid << " " << c.id << "/" << c.epoch;
      EXPECT_EQ(g->epoch, c.want_epoch) << c.tid << " " << c.id << "/" << c.epoch;
    }
  }
  // An ID whose epochs are used up is replaced by a new one; the old ID is gone.
  Poke("UPDATE producer_ids SET epoch = " + std::to_string(kLastProducerEpoch) +
       " WHERE producer_id = 2");
  auto fresh = store_->InitProducerID(vci_, {"", 2, kLastProducerEpoch});
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->producer_id, 5);
  EXPECT_EQ(fresh->epoch, 0);
  EXPECT_EQ(store_->InitProducerID(vci_, {"", 2, kLastProducerEpoch})->refused, R::kUnknownID);
}

// A COMMIT that fails leaves no transaction open behind it: its changes are gone and the next
// transaction begins.
TEST(SqliteTest, FailedCommitRollsBack) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE(
      (*db)->Exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                  "CREATE TABLE child(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id)"
                  " DEFERRABLE INITIALLY DEFERRED)"));
  {
    Transaction tx(db->get());
    ASSERT_FALSE(tx.begin_error());
    ASSERT_FALSE((*db)->Exec("INSERT INTO child VALUES(1, 7)"));  // checked only at COMMIT
    EXPECT_TRUE(tx.Commit());
  }
  Transaction next(db->get());
  ASSERT_FALSE(next.begin_error()) << next.begin_error().message();
  Statement count((*db)->raw(), "SELECT count(*) FROM child");
  ASSERT_TRUE(*count.Step());
  EXPECT_EQ(count.Int(0), 0);
}

TEST_F(StoreTest, OffsetsAreContiguousPerShardInFileOrder) {
  auto r = store_->PutFileBatch(vci_, {File(1, {Plain(0, 3), Plain(0, 2), Plain(1, 4)}),
                                       File(2, {Plain(0, 1), Plain(1, 1)})});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  auto offsets = [](const FileCommit& f) {
    std::vector<uint64_t> o;
    for (auto& b : f.batches) o.push_back(b.offset);
    return o;
  };
  EXPECT_EQ(offsets((*r)[0]), (std::vector<uint64_t>{0, 3, 0}));
  EXPECT_EQ(offsets((*r)[1]), (std::vector<uint64_t>{5, 4}));
  EXPECT_EQ(store_->Offsets(stream_, 0)->next_offset, 6u);
}

TEST_F(StoreTest, RetriedCommitGetsTheSameAnswer) {
  auto first = store_->PutFileBatch(vci_, {File(7, {Plain(0, 3)})});
  auto again = store_->PutFileBatch(vci_, {File(7, {Plain(0, 3)})});
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ((*again)[0].batches[0].offset, (*first)[0].batches[0].offset);
  EXPECT_EQ(store_->Offsets(stream_, 0)->next_offset, 3u);  // not written twice
}

// Rows that carry no digest (a compaction output, recorded with an empty answer, and a commit
// from before digests) still refuse another file under their ID rather than answer it with
// their own batches, which would report the new batches committed with no offsets taken.
TEST_F(StoreTest, RowsWithoutDigestRefuseAnotherFile) {
  ASSERT_FALSE(store_->WithTransaction([&](Database& db) -> Error {
    auto bucket = store_->BucketIDInTransaction(vci_, "file:///data/bucket");
    if (!bucket.ok()) return bucket.error();
    Statement out(db.raw(),
                  "INSERT INTO files(file_id, vci, bucket_id, index_offset, index_length, "
                  "file_index, timestamp_nanos, answer) VALUES(9, ?1, ?2, 0, 0, 0, 0, '[]')");
    return out.Bind(1, vci_).Bind(2, int64_t{*bucket}).Run();
  }));
  ASSERT_FALSE((*store_->PutFileBatch(vci_, {File(3, {Plain(0, 2)})}))[0].error);
  Poke("UPDATE files SET digest = NULL WHERE file_id = 3");
  struct Case {
    const char* name;
    CommitFile file;
    bool refused;
  } cases[] = {
      {"a compaction output's ID", File(9, {Plain(0, 2), Plain(1, 1)}), true},
      {"an older commit's ID, other batches", File(3, {Plain(0, 1), Plain(0, 1)}), true},
      {"an older commit retried", File(3, {Plain(0, 2)}), false},
  };
  for (const Case& c : cases) {
    auto r = store_->PutFileBatch(vci_, {c.file});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(static_cast<bool>((*r)[0].error), c.refused) << c.name;
    if (!c.refused) {
      ASSERT_EQ((*r)[0].batches.size(), 1u) << c.name;
      EXPECT_EQ((*r)[0].batches[0].offset, 0u) << c.name;
    }
  }
  EXPECT_EQ(store_->Offsets(stream_, 0)->next_offset, 2u);
  EXPECT_EQ(store_->Offsets(stream_, 1)->next_offset, 0u);
}

TEST_F(StoreTest, IdempotentProducerOutcomesThroughCommits) {
  auto r =
      store_->PutFileBatch(vci_, {File(1, {Idem(0, 42, 0, 0, 5)}), File(2, {Idem(0, 42, 0, 0, 5)}),
                                  File(3, {Idem(0, 42, 0, 5, 5)}), File(4, {Idem(0, 42, 0, 20, 1)}),
                                  File(5, {Idem(0, 43, 0, 3, 1)})});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].batches[0].outcome, O::kSuccess);
  EXPECT_EQ((*r)[1].batches[0].outcome, O::kDuplicate);
  EXPECT_EQ((*r)[1].batches[0].offset, 0u);
  EXPECT_EQ((*r)[2].batches[0].outcome, O::kSuccess);
  EXPECT_EQ((*r)[2].batches[0].offset, 5u);
  EXPECT_EQ((*r)[3].batches[0].outcome, O::kOutOfSequenceSoft);
  EXPECT_EQ((*r)[4].batches[0].outcome, O::kProducerIdUnknown);
  EXPECT_EQ(store_->Offsets(stream_, 0)->next_offset, 10u);
}

// Sequences pass 2^31-1 and go on at 0. Each producer first takes sequences 0 to 2^31-9 on its
// own shard; the file after that holds its batches as files hold them, by ascending first
// sequence, so a batch that came after the wrap stands before the one that reached it.
TEST_F(StoreTest, ProducerSequencesWrapAtTheLargest) {
  constexpr int32_t kNext = INT32_MAX - 7;  // the sequence each producer is at
  constexpr uint64_t kAt = static_cast<uint64_t>(kNext);
  struct Case {
    const char* name;
    int64_t pid;
    std::vector<std::pair<int32_t, uint64_t>> batches;  // first sequence, count
    std::vector<O> want;
    std::vector<uint64_t> offsets;  // for successes
  } cases[] = {
      {"the run goes on past the wrap",
       42,
       {{3, 5}, {kNext, 11}},
       {O::kSuccess, O::kSuccess},
       {kAt + 11, kAt}},
      {"ahead past the wrap, a batch still on its way", 43, {{3, 5}}, {O::kOutOfSequenceSoft}, {0}},
      {"behind, before the wrap", 44, {{kNext - 100, 5}}, {O::kOutOfSequenceHard}, {0}},
  };
  uint64_t id = 1;
  uint32_t shard = 0;
  for (const Case& c : cases) {
    // Each case on a shard of its own, so that every shard is at kAt when its file comes.
    if (shard >= 2) {
      ASSERT_FALSE(store_->SetShardCount(vci_, stream_, shard + 1));
    }
    auto setup = store_->PutFileBatch(vci_, {File(id++, {Idem(shard, c.pid, 0, 0, kAt)})});
    ASSERT_TRUE(setup.ok() && !(*setup)[0].error) << c.name;
    ASSERT_EQ((*setup)[0].batches[0].outcome, O::kSuccess) << c.name;
    std::vector<CommitBatch> batches;
    for (auto [seq, count] : c.batches) batches.push_back(Idem(shard, c.pid, 0, seq, count));
    auto r = store_->PutFileBatch(vci_, {File(id++, batches)});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    ASSERT_FALSE((*r)[0].error) << c.name << ": " << (*r)[0].error.message();
    ASSERT_EQ((*r)[0].batches.size(), c.want.size()) << c.name;
    uint64_t taken = 0;
    for (size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ(static_cast<int>((*r)[0].batches[k].outcome), static_cast<int>(c.want[k]))
          << c.name << ", batch " << k;
      if (c.want[k] == O::kSuccess) {
        EXPECT_EQ((*r)[0].batches[k].offset, c.offsets[k]) << c.name << ", batch " << k;
        taken += c.batches[k].second;
      }
    }
    EXPECT_EQ(store_->Offsets(stream_, shard)->next_offset, kAt + taken) << c.name;
    ++shard;
  }
}

TEST_F(StoreTest, DeletedStreamsUnknownShardsAndFetchOffsets) {
  CommitBatch fetch = Plain(1, 2);
  fetch.shard_fetch_offset = 5;  // the shard is at 0
  auto r = store_->PutFileBatch(vci_, {File(1, {fetch}), File(2, {Plain(9, 1)})});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].batches[0].outcome, O::kUnexpectedFetchOffset);
  EXPECT_TRUE((*r)[1].error);  // shard 9 does not exist
  EXPECT_TRUE((*r)[1].batches.empty());
  ASSERT_FALSE(store_->DeleteStream(vci_, stream_));
  auto d = store_->PutFileBatch(vci_, {File(3, {Plain(0, 1)})});
  EXPECT_EQ((*d)[0].batches[0].outcome, O::kStreamDeleted);
}

TEST_F(StoreTest, PointersSurviveRestartAndRespectLimits) {
  std::vector<CommitFile> files;
  for (uint64_t id = 1; id <= 5; ++id) files.push_back(File(id, {Plain(0, 10)}));
  ASSERT_TRUE(store_->PutFileBatch(vci_, files).ok());
  auto before = store_->GetRecords(vci_, stream_, 0, 25, 1'000'000, 1 << 30, 1000);
  ASSERT_TRUE(before.ok()) << before.error().message();
  Reopen();
  auto after = store_->GetRecords(vci_, stream_, 0, 25, 1'000'000, 1 << 30, 1000);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->pointers.size(), 3u);  // batches starting 20, 30, 40
  EXPECT_EQ(after->pointers[0].offset, 20u);
  EXPECT_EQ(after->pointers[0].file_id, before->pointers[0].file_id);
  EXPECT_EQ(after->pointers[2].offset, 40u);
  EXPECT_EQ(after->offsets.next_offset, 50u);
  EXPECT_EQ(after->buckets.at(after->pointers[0].bucket_id), "file:///data/bucket");

  auto limited = store_->GetRecords(vci_, stream_, 0, 0, 15, 1 << 30, 1000);
  EXPECT_EQ(limited->pointers.size(), 2u);
  auto one = store_->GetRecords(vci_, stream_, 0, 0, 1'000'000, 1 << 30, 1);
  EXPECT_EQ(one->pointers.size(), 1u);
  auto end = store_->GetRecords(vci_, stream_, 0, 50, 1'000'000, 1 << 30, 1000);
  EXPECT_TRUE(end->pointers.empty());
  EXPECT_FALSE(store_->GetRecords(vci_, stream_, 7, 0, 1, 1, 1).ok());
  EXPECT_FALSE(store_->GetRecords("vci_other", stream_, 0, 0, 1, 1, 1).ok());
}

TEST_F(StoreTest, KeyValuePrefixIsNotAPattern) {
  ASSERT_FALSE(store_->KVPut(vci_, "pipelines/a", "1"));
  ASSERT_FALSE(store_->KVPut(vci_, "pipelines/b", "2"));
  ASSERT_FALSE(store_->KVPut(vci_, "pipelinesXc", "3"));
  ASSERT_FALSE(store_->KVPut(vci_, "p%", "4"));
  auto l = store_->KVList(vci_, "pipelines/");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->size(), 2u);
  EXPECT_EQ(store_->KVList(vci_, "p%")->size(), 1u);
  EXPECT_EQ(**store_->KVGet(vci_, "pipelines/b"), "2");
  ASSERT_FALSE(store_->KVDelete(vci_, "pipelines/b"));
  EXPECT_FALSE(store_->KVGet(vci_, "pipelines/b")->has_value());
}

TEST_F(StoreTest, StreamsByNameAndShardGrowth) {
  EXPECT_EQ(store_->CreateStream(vci_, "orders", 1, {}, 2).error().kind(),
            vt::core::Kind::kAlreadyExists);
  ASSERT_FALSE(store_->SetShardCount(vci_, stream_, 4));
  EXPECT_TRUE(store_->SetShardCount(vci_, stream_, 3));
  EXPECT_EQ((*store_->StreamByName(vci_, "orders"))->shard_count, 4u);
  EXPECT_TRUE(store_->Offsets(stream_, 3).ok());
  EXPECT_EQ((*store_->StreamByID(vci_, stream_))->config.at("cleanup.policy"), "delete");
  EXPECT_EQ(store_->ListStreams(vci_)->size(), 1u);
}

TEST(AccountPasswordTest, SaltedSlowHashChecksOnlyThePassword) {
  const std::string a = HashAccountPassword("correct horse");
  const std::string b = HashAccountPassword("correct horse");
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_TRUE(a.starts_with("pbkdf2-sha512$210000$")) << a;
  EXPECT_EQ(a.find("correct horse"), std::string::npos);
  EXPECT_TRUE(CheckAccountPassword("correct horse", a));
  EXPECT_TRUE(CheckAccountPassword("correct horse", b));
  EXPECT_FALSE(CheckAccountPassword("correct horsf", a));
  EXPECT_FALSE(CheckAccountPassword("", a));
  for (const std::string bad : {"", "pbkdf2-sha512", "md5$1$aa$bb", "pbkdf2-sha512$0$aa$bb",
                                "pbkdf2-sha512$x$aa$bb", "pbkdf2-sha512$99999999999$aa$bb"}) {
    EXPECT_FALSE(CheckAccountPassword("correct horse", bad)) << bad;
  }
}

}  // namespace
}  // namespace tavix::store
