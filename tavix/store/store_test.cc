#include "tavix/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
      {false, 0, 0, 5, O::kSuccess, 0},             // new producer starts at 0
      {false, 0, 7, 5, O::kProducerIdUnknown, 0},   // new producer mid-stream
      {true, 3, 10, 5, O::kSuccess, 0},             // next in line
      {true, 3, 5, 5, O::kDuplicate, 105},          // retried batch
      {true, 3, 0, 5, O::kDuplicate, 100},          // older retried batch still remembered
      {true, 3, 12, 5, O::kOutOfSequenceSoft, 0},   // gap: an earlier batch may still come
      {true, 3, 2, 3, O::kOutOfSequenceHard, 0},    // behind and not a remembered batch
      {true, 2, 10, 5, O::kInvalidProducerEpoch, 0},
      {true, 4, 0, 5, O::kSuccess, 0},              // new epoch restarts at 0
      {true, 4, 10, 5, O::kOutOfSequenceHard, 0},   // new epoch must restart at 0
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
    dir_ = fs::temp_directory_path() / ("vt_tavix_store_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Reopen();
    auto acc = store_->EnsureDefaultAccount();
    ASSERT_TRUE(acc.ok()) << acc.error().message();
    vci_ = acc->virtual_cluster_id;
    auto s = store_->CreateStream(vci_, "orders", 2, {{"cleanup.policy", "delete"}}, 1);
    ASSERT_TRUE(s.ok()) << s.error().message();
    stream_ = s->stream_id;
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void Reopen() {
    store_.reset();
    auto s = Store::Open((dir_ / "tavix.db").string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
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
  fs::path dir_;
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
  auto a = store_->AllocateFileIDs(100);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 1u);
  Reopen();
  auto b = store_->AllocateFileIDs(100);
  EXPECT_EQ(*b, 101u);
  EXPECT_FALSE(store_->AllocateFileIDs(0).ok());
}

TEST_F(StoreTest, OffsetsAreContiguousPerShardInFileOrder) {
  auto r = store_->PutFileBatch(
      vci_, {File(1, {Plain(0, 3), Plain(0, 2), Plain(1, 4)}), File(2, {Plain(0, 1), Plain(1, 1)})});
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

TEST_F(StoreTest, IdempotentProducerOutcomesThroughCommits) {
  auto r = store_->PutFileBatch(
      vci_, {File(1, {Idem(0, 42, 0, 0, 5)}), File(2, {Idem(0, 42, 0, 0, 5)}),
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
