/*
 * Runs whole compaction jobs through a Handler, over a blob store and a fake stream client, and
 * checks the job's output message, the objects left in the output bucket and the error texts. A
 * test builds input files with a Committer, uploads them and lists them in a CompactionJobInput
 * with Put, wraps that into a JobInput with Job, and blocks in RunJob until the handler's
 * coroutine ends. The paced tests start jobs on the default executor instead and step a fake
 * clock, so that waits for write throughput take no real time. The sizing tests at the end call
 * KeySetBytes and PartSizeHint directly.
 */
#include "pkg/compaction/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <stdexcept>

#include "pkg/blob/test_util.h"
#include "pkg/core/executor.h"
#include "pkg/jobs/testing/fakes.h"
#include "pkg/stream/segment/merge_test_util.h"
#include "pkg/stream/segmentpath/segmentpath.h"

namespace vt::compaction {
namespace {

namespace seg = stream::segment;
using seg::testing::Committer;
using seg::testing::ReadRows;
using seg::testing::Row;
using seg::testing::Sorted;
using seg::testing::TBatch;
using seg::testing::TFile;
using seg::testing::TRecord;

// Inputs and outputs have separate buckets, so a count of the objects in kOut shows what the jobs
// uploaded, without the files that Put placed.
constexpr const char* kIngest = "mem://compaction-ingest";
constexpr const char* kOut = "mem://compaction-out";

// The last two fields are the same for all records, so tests tell records apart by key, value and
// offset.
TRecord R(std::string k, std::string v) {
  return TRecord{std::move(k), std::move(v), 1'750'000'000, {}};
}

// The store of the test, which fails to allocate when it opens an input or, after its header,
// while the merge reads one (or throws another error there).
class AllocFailingStore final : public blob::Store {
 public:
  // kRead and kReadLength fail at the same point of a stream but throw different types:
  // std::bad_alloc is expected to become the job's error, while std::length_error is expected to
  // leave the handler as an exception.
  enum Failure { kNone, kOpen, kRead, kReadLength };
  explicit AllocFailingStore(blob::StorePtr inner) : inner_(std::move(inner)) {}
  // A test changes this between jobs of one handler, so the same store can fail one job and serve
  // the next. It is atomic because opens may run on other threads than the test's.
  std::atomic<Failure> failure{kNone};

  // Returns the wrapper and not inner_, so a caller that goes through AsStore still meets the
  // injected failures.
  blob::Store& AsStore() override { return *this; }
  core::Result<blob::ObjectAttributes> Attributes(const core::Context& ctx, std::string_view b,
                                                  std::string_view k) override {
    return inner_->Attributes(ctx, b, k);
  }
  core::Error Delete(const core::Context& ctx, std::string_view b, std::string_view k) override {
    return inner_->Delete(ctx, b, k);
  }
  core::Result<std::string> GetBytes(const core::Context& ctx, std::string_view b,
                                     std::string_view k) override {
    return inner_->GetBytes(ctx, b, k);
  }
  core::Result<std::string> GetBytesRange(const core::Context& ctx, std::string_view b,
                                          std::string_view k, uint64_t off, uint64_t len) override {
    return inner_->GetBytesRange(ctx, b, k, off, len);
  }
  // Of the store's calls, this one alone injects failures; the others go straight to inner_. A
  // failed open is returned as it is, since there is then no stream to wrap.
  core::Result<blob::ReadStreamPtr> GetStream(const core::Context& ctx, std::string_view b,
                                              std::string_view k) override {
    if (failure == kOpen) throw std::bad_alloc();
    auto s = inner_->GetStream(ctx, b, k);
    if (!s.ok() || (failure != kRead && failure != kReadLength)) return s;
    // The kind of failure is fixed when the stream is opened. Setting failure back to kNone later
    // does not change a stream already handed out.
    return blob::ReadStreamPtr(std::make_unique<Failing>(std::move(*s), failure == kRead));
  }
  core::Result<blob::ReadStreamPtr> GetStreamRange(const core::Context& ctx, std::string_view b,
                                                   std::string_view k, uint64_t off,
                                                   uint64_t len) override {
    return inner_->GetStreamRange(ctx, b, k, off, len);
  }
  core::Result<blob::ListIteratorPtr> List(const core::Context& ctx, std::string_view b,
                                           std::string_view prefix) override {
    return inner_->List(ctx, b, prefix);
  }
  core::Error PutBytes(const core::Context& ctx, std::string_view b, std::string_view k,
                       blob::PooledBytesPtr v, const blob::PutStreamOptions& o) override {
    return inner_->PutBytes(ctx, b, k, std::move(v), o);
  }
  core::Result<blob::WriteStreamPtr> PutStream(const core::Context& ctx, std::string_view b,
                                               std::string_view k,
                                               const blob::PutStreamOptions& o) override {
    return inner_->PutStream(ctx, b, k, o);
  }
  core::Result<std::string> SignedURL(const core::Context& ctx, std::string_view b,
                                      std::string_view k,
                                      const blob::SignedURLOptions& o) override {
    return inner_->SignedURL(ctx, b, k, o);
  }

 private:
  // Reads the header, then fails to allocate.
  class Failing final : public blob::ReadCloseStream {
   public:
    Failing(blob::ReadStreamPtr in, bool alloc) : in_(std::move(in)), alloc_(alloc) {}
    stream::streamtypes::IOResult Read(char* p, size_t len) override {
      // Charged before the read and by the length asked for, not by the bytes that arrive, so one
      // large request can throw before anything is delivered.
      Charge(len);
      return in_->Read(p, len);
    }
    core::Result<uint8_t> ReadByte() override {
      Charge(1);
      return in_->ReadByte();
    }
    // Closing is not charged, so a stream whose reads have thrown can still be closed.
    core::Error Close() override { return in_->Close(); }

   private:
    void Charge(size_t n) {
      read_ += n;
      // The limit is on the running total: after 60 bytes a request for 4 more passes at 64, and
      // the next ReadByte throws at 65. The total is not reduced after a throw, so later nonempty
      // reads throw too.
      if (read_ <= 64) return;
      if (alloc_) throw std::bad_alloc();
      throw std::length_error("element too long");
    }
    blob::ReadStreamPtr in_;
    bool alloc_;
    size_t read_ = 0;
  };

  blob::StorePtr inner_;
};

// Handlers made within one test share the store, the client, the log and the shutdown context, so
// a second handler sees the objects and file IDs that an earlier one left behind.
class CompactionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = blob::NewStore(blob::testing::NoopScope());
    client_ = std::make_shared<jobs::testing::FakeStreamClient>(seg::testing::kTestVci);
    log_ = std::make_shared<instrumentation::testing::CaptureWriter>();
  }
  void TearDown() override {
    // The cancel comes before the wait: the handlers were built on this context, and its end is
    // what lets the allocator stop.
    shutdown_.second();
    EXPECT_TRUE(client_->AwaitAllocatorStopped());
  }

  std::shared_ptr<Handler> NewHandler(HandlerConfig cfg = {}) {
    // Defaults go in just where the caller left a field unset, so an explicit
    // COMPRESSION_TYPE_NONE stays. Both test buckets are allowed as inputs, and a file in a third
    // one is refused.
    if (cfg.BucketURL.empty()) cfg.BucketURL = kOut;
    if (cfg.CompressionType == segmentpb::UNKNOWN_COMPRESSION_TYPE) {
      cfg.CompressionType = segmentpb::COMPRESSION_TYPE_ZSTD;
    }
    if (cfg.InputBucketURLs.empty()) cfg.InputBucketURLs = {kIngest, kOut};
    return Handler::New(shutdown_.first, ids::VirtualClusterID(seg::testing::kTestVci), cfg,
                        blob::testing::CaptureScope(log_), store_);
  }

  // Uploads the file where a committed produce file lives and adds it to the job.
  void Put(const TFile& f, agentpoolpb::CompactionJobInput* in, uint32_t level = 0) {
    // The key is derived from the cluster, the file ID and the bucket, and the handler has to
    // arrive at the same path to find the file. Two files with the same ID would overwrite each
    // other.
    std::string key = stream::segmentpath::Path(seg::testing::kTestVci, f.md.file_id(), kIngest);
    // PutBytes returns an error object that is false on success. A failed ASSERT leaves Put but
    // not the calling test, which then goes on with a job that lacks this file.
    ASSERT_FALSE(store_->PutBytes(blob::testing::TestCtx(), kIngest, key,
                                  blob::NewUnpooledBytes(f.bytes), {}));
    auto* md = in->add_files();
    *md = f.md;
    // Replaces the bucket and level that came with the metadata. The ID 1 matches the bucket entry
    // that Job adds when the input has none.
    md->set_bucket_id(1);
    md->set_level(level);
  }

  // Takes the input by value and puts the defaults into its own copy, so a test can pass the same
  // input to Job several times and find it unchanged.
  agentpoolpb::JobInput Job(agentpoolpb::CompactionJobInput in) {
    agentpoolpb::JobInput job;
    job.set_job_id("job-1");
    job.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE);
    job.set_job_priority(agentpoolpb::PRIORITY_MEDIUM);
    job.set_virtual_cluster_id(seg::testing::kTestVci);
    if (in.buckets_size() == 0) {
      auto* b = in.add_buckets();
      b->set_bucket_id(1);
      b->set_bucket_url(kIngest);
    }
    // A test of a job without lanes has to set keep_lanes_empty_, because an empty list would
    // otherwise become lane 0 here.
    if (in.output_lanes_size() == 0 && !keep_lanes_empty_) in.add_output_lanes(0);
    if (in.output_lane_mapping_type() == streampb::LANE_MAPPING_TYPE_UNKNOWN) {
      in.set_output_lane_mapping_type(streampb::LANE_MAPPING_TYPE_NONE);
    }
    *job.mutable_compaction_job() = in;
    return job;
  }

  core::Result<agentpoolpb::JobOutput> RunJob(Handler& h, const agentpoolpb::JobInput& job,
                                              core::Context ctx = blob::testing::TestCtx()) {
    // Blocks the calling thread until the coroutine ends. An exception that leaves the handler
    // comes out of this call, which the allocation failure test relies on.
    return core::RunSync(h.HandleStreamJob(ctx, job, client_));
  }

  size_t ObjectsIn(const char* bucket) {
    auto it = store_->List(blob::testing::TestCtx(), bucket, "");
    EXPECT_TRUE(it.ok());
    size_t n = 0;
    for (;;) {
      auto e = (*it)->Next(blob::testing::TestCtx());
      // The end of the list arrives as a Next that is not ok, so that is what ends the count.
      if (!e.ok()) break;
      ++n;
    }
    return n;
  }

  std::string Output(uint64_t file_id) {
    auto b = store_->GetBytes(blob::testing::TestCtx(), kOut,
                              stream::segmentpath::Path(seg::testing::kTestVci, file_id, kOut));
    EXPECT_TRUE(b.ok()) << b.error().message();
    // A missing object is recorded as a test failure and gives an empty string, so a failed result
    // is not dereferenced.
    return b.ok() ? *b : "";
  }

  std::vector<Row> OutputRows(const streampb::FileMetadata& md) {
    // The offsets come from the metadata the job reported and not from the file, so a wrong offset
    // in the report shows up in the rows.
    return ReadRows(Output(md.file_id()), seg::testing::OffsetsOf(md));
  }

  blob::StorePtr store_;
  std::shared_ptr<jobs::testing::FakeStreamClient> client_;
  std::shared_ptr<instrumentation::testing::CaptureWriter> log_;
  bool keep_lanes_empty_ = false;
  // The first half is the context that handlers are created with; the second ends it in TearDown.
  std::pair<core::Context, core::CancelFunc> shutdown_ = core::WithCancel(core::Context());
};

TEST_F(CompactionHandlerTest, MergesInputsIntoOneOutputAndReportsWhereEveryBatchWent) {
  Committer c;
  std::vector<TFile> files = {
      c.Build(21, {{1, 0, -1, {R("a", "1"), R("b", "2")}}, {2, 0, -1, {R("c", "3")}}}),
      c.Build(22, {{1, 0, -1, {R("d", "4")}}, {1, 1, -1, {R("e", "5")}}}),
  };
  agentpoolpb::CompactionJobInput in;
  // File 22 is added before file 21, so getting 21, 22 back shows that the reported order is not
  // just the job's own.
  Put(files[1], &in, 3);
  Put(files[0], &in, 0);
  in.set_lane_generation(42);
  auto h = NewHandler();
  auto out = RunJob(*h, Job(in));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->job_id(), "job-1");
  EXPECT_EQ(out->job_type(), agentpoolpb::COMPACTION_JOB_TYPE);
  const auto& co = out->compaction_result().output();
  EXPECT_EQ(std::vector<uint64_t>(co.input_file_ids().begin(), co.input_file_ids().end()),
            (std::vector<uint64_t>{21, 22}));  // the planner's order
  EXPECT_EQ(co.bucket_url(), kOut);
  EXPECT_EQ(co.lane_generation(), 42);
  EXPECT_FALSE(co.empty_output());
  ASSERT_EQ(co.output_file_metadatas_size(), 1);
  const auto& md = co.output_file_metadatas(0);
  EXPECT_EQ(md.level(), 4u);  // levels 0 and 3 give 4
  // The output covers the index range of all its inputs, here the Committer's first two files with
  // indexes 1 and 2.
  EXPECT_EQ(md.file_index_min(), 1u);
  EXPECT_EQ(md.file_index_max(), 2u);
  EXPECT_EQ(md.lane_type(), streampb::LANE_TYPE_STANDARD);
  EXPECT_EQ(md.bucket_id(), 0u);
  EXPECT_GT(md.index_length(), 0u);
  // There is one entry for each input batch, not for each distinct stream: two batches from each
  // of two files make 4, though just streams 1 and 2 occur.
  EXPECT_EQ(co.stream_ids_size(), 4);
  for (int i = 0; i < co.new_file_ids_size(); ++i) EXPECT_EQ(co.new_file_ids(i), md.file_id());
  EXPECT_EQ(out->compaction_result().uncompressed_input_size(),
            files[0].md.uncompressed_size_hint() + files[1].md.uncompressed_size_hint());
  EXPECT_EQ(out->compaction_result().uncompressed_output_size(), md.uncompressed_size_hint());

  // The expected rows are read back from the inputs with the offsets they were committed at, so
  // the comparison also shows that the merge kept those offsets. Both sides are sorted because row
  // order is not what is tested here.
  std::vector<Row> want;
  for (const auto& f : files) {
    auto rows = ReadRows(f.bytes, seg::testing::OffsetsOf(f.md));
    want.insert(want.end(), rows.begin(), rows.end());
  }
  EXPECT_EQ(Sorted(OutputRows(md)), Sorted(want));
  // The footer the control plane is told about is the file's own.
  std::string bytes = Output(md.file_id());
  auto footer = seg::testing::FooterOf(bytes);
  // The index is the last thing in the file, so its offset plus its length must give the file's
  // size, with no bytes left over.
  EXPECT_EQ(md.index_offset() + md.index_length(), bytes.size());
  EXPECT_EQ(footer.counts_size(), md.counts_size());
}

TEST_F(CompactionHandlerTest, AJobWithoutSuccessfulBatchesUploadsNothing) {
  Committer c;
  TFile f = c.Build(31, {{1, 0, -1, {R("a", "1")}}});
  // The file has one batch, and this one outcome marks it expired, which leaves the job nothing to
  // merge.
  f.md.add_outcomes(streampb::OUTCOME_EXPIRED);
  agentpoolpb::CompactionJobInput in;
  Put(f, &in);
  const uint64_t next_id = client_->NextFileID();
  auto out = RunJob(*NewHandler(), Job(in));
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto& co = out->compaction_result().output();
  EXPECT_TRUE(co.empty_output());
  EXPECT_EQ(co.input_file_ids_size(), 1);
  EXPECT_EQ(co.output_file_metadatas_size(), 0);
  EXPECT_EQ(co.stream_ids_size(), 0);
  EXPECT_EQ(client_->NextFileID(), next_id);  // no file ID taken (the queue was never made)
  EXPECT_EQ(ObjectsIn(kOut), 0u);

  // The inputs are still opened and their headers read.
  TFile broken = f;
  // The new ID gives the broken file its own path, so the upload does not overwrite file 31.
  broken.md.set_file_id(32);
  // Without its first 13 bytes the file no longer starts with a header. Its one batch is still
  // expired, so the job can fail here just because it reads the header of an input it will take
  // nothing from.
  broken.bytes = f.bytes.substr(13);
  agentpoolpb::CompactionJobInput in2;
  Put(broken, &in2);
  auto bad = RunJob(*NewHandler(), Job(in2));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("expected to read SegmentHeader at index 0"),
            std::string::npos);
}

TEST_F(CompactionHandlerTest, LanesMovesAndLaneTypes) {
  Committer c;
  TFile f = c.Build(41, {{1, 0, -1, {R("a", "1")}}, {2, 0, -1, {R("b", "2")}}});
  agentpoolpb::CompactionJobInput in;
  Put(f, &in);
  // As lanes are given, Job does not add lane 0. It does set the mapping type NONE, under which
  // the stream that is not moved goes to the first lane, 7.
  in.add_output_lanes(7);
  in.add_output_lanes(9);
  in.mutable_compacted_topics_move()->set_compacted_topics_output_lane_id(5);
  in.mutable_compacted_topics_move()->add_compacted_topics_stream_ids(2);
  auto out = RunJob(*NewHandler(), Job(in));
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto& co = out->compaction_result().output();
  // Lane 7 gets stream 1, lane 9 nothing, the move's lane 5 stream 2 (a plain copy).
  ASSERT_EQ(co.output_file_metadatas_size(), 2);
  EXPECT_EQ(co.output_file_metadatas(0).lane_id(), 7);
  EXPECT_EQ(co.output_file_metadatas(0).lane_type(), streampb::LANE_TYPE_STANDARD);
  EXPECT_EQ(co.output_file_metadatas(1).lane_id(), 5);
  EXPECT_EQ(co.output_file_metadatas(1).lane_type(), streampb::LANE_TYPE_COMPACTED);
  auto moved = OutputRows(co.output_file_metadatas(1));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].key, "b");
  EXPECT_EQ(ObjectsIn(kOut), 2u);

  // An empty output_lane_types is filled with the job's kind.
  agentpoolpb::CompactionJobInput compacted;
  Put(c.Build(42, {{1, 0, -1, {R("k", "1"), R("k", "2")}}}), &compacted);
  compacted.set_compaction_type(agentpoolpb::COMPACTION_TYPE_COMPACTED);
  auto cout = RunJob(*NewHandler(), Job(compacted));
  ASSERT_TRUE(cout.ok()) << cout.error().message();
  const auto& cmd = cout->compaction_result().output().output_file_metadatas(0);
  EXPECT_EQ(cmd.lane_type(), streampb::LANE_TYPE_COMPACTED);
  auto kept = OutputRows(cmd);
  // Both records have the key "k", and the compacted merge keeps the later one. File 41 took
  // offset 0 of this shard, so the two records here have offsets 1 and 2, and the value "2"
  // survives at offset 2.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].value, "2");
  EXPECT_EQ(kept[0].offset, 2u);  // after the record of file 41 in the same shard
}

TEST_F(CompactionHandlerTest, OutputLevelWrapsInEightBits) {
  Committer c;
  agentpoolpb::CompactionJobInput in;
  // The output's level is one above its highest input: 255 + 1 is 256, which becomes 0 in eight
  // bits.
  Put(c.Build(51, {{1, 0, -1, {R("a", "1")}}}), &in, 255);
  auto out = RunJob(*NewHandler(), Job(in));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->compaction_result().output().output_file_metadatas(0).level(), 0u);
}

TEST_F(CompactionHandlerTest, RefusesUnsoundJobsBeforeAnythingIsOpened) {
  Committer c;
  // Two batches are needed so that dropping one entry of counts leaves 1 entry for 2 batches.
  TFile f = c.Build(61, {{1, 0, -1, {R("a", "1")}}, {1, 1, -1, {R("b", "2")}}});
  struct Case {
    const char* name;
    // Applied to a job that is otherwise valid, so each case has the one defect that its error
    // text names.
    std::function<void(agentpoolpb::CompactionJobInput&)> edit;
    std::string error;
    bool empty_lanes = false;
  } cases[] = {
      {"no input files", [](auto& in) { in.clear_files(); },
       "cannot perform compaction with zero input files"},
      {"lane types shorter than lanes",
       [](auto& in) {
         // Two lanes with one type are refused, whereas an empty type list would be accepted and
         // filled in by the handler.
         in.add_output_lanes(3);
         in.add_output_lanes(4);
         in.add_output_lane_types(streampb::LANE_TYPE_STANDARD);
       },
       "output_lane_types has 1 entries for 2 output lanes"},
      {"no output lane to map to", [](auto&) {}, "lane mapping NONE with no output lane", true},
      {"per-batch arrays shorter",
       [](auto& in) { in.mutable_files(0)->mutable_counts()->RemoveLast(); },
       "counts has 1 entries for 2 batches"},
      {"input in a foreign bucket",
       [](auto& in) { in.mutable_buckets(0)->set_bucket_url("mem://someone-else"); },
       "which is not one of the agent's buckets"},
      {"input in no bucket", [](auto& in) { in.mutable_files(0)->set_bucket_id(7); },
       "compaction FindBucketURL failed for BucketID 7"},
      {"more than 65,536 inputs",
       [&](auto& in) {
         // Put has already added one file, so 65,536 more make 65,537, one above the limit. The
         // copies get their own IDs and indexes, so they are not duplicates of each other.
         for (uint64_t i = 1; i <= 65536; ++i) {
           auto* extra = in.add_files();
           *extra = f.md;
           extra->set_file_id(1000 + i);
           extra->set_file_index_min(100 + i);
           extra->set_file_index_max(100 + i);
           extra->set_bucket_id(1);
         }
       },
       "above the limit of 65536"},
  };
  for (const auto& cs : cases) {
    agentpoolpb::CompactionJobInput in;
    Put(f, &in);
    // Job would add this bucket entry too, but only after the edit has run, and the foreign bucket
    // case changes the URL of buckets(0).
    auto* b = in.add_buckets();
    b->set_bucket_id(1);
    b->set_bucket_url(kIngest);
    // This is fixture state and outlives a round of the loop, so each case sets it anew, whichever
    // value it needs.
    keep_lanes_empty_ = cs.empty_lanes;
    cs.edit(in);
    const uint64_t next_id = client_->NextFileID();
    auto out = RunJob(*NewHandler(), Job(in));
    ASSERT_FALSE(out.ok()) << cs.name;
    EXPECT_NE(out.error().message().find(cs.error), std::string::npos)
        << cs.name << ": " << out.error().message();
    EXPECT_EQ(ObjectsIn(kOut), 0u) << cs.name;
    // An unchanged next ID shows that the refusal came before the job took a file ID for an
    // output.
    EXPECT_EQ(client_->NextFileID(), next_id) << cs.name;
  }
}

TEST_F(CompactionHandlerTest, AFailedMergeAbortsItsUploads) {
  Committer c;
  TFile good = c.Build(71, {{1, 0, -1, {R("a", "1")}}});
  TFile torn = c.Build(72, {{1, 0, -1, {R("b", "2")}}});
  // The header stays whole and the metadata is unchanged, so the job opens both files and fails
  // only once the merge reads the batch. The empty output bucket then shows that no upload was
  // completed.
  torn.bytes.resize(torn.bytes.size() - torn.md.index_length() - 5);  // cut inside its batch
  agentpoolpb::CompactionJobInput in;
  Put(good, &in);
  Put(torn, &in);
  auto out = RunJob(*NewHandler(), Job(in));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("compaction Merge failed"), std::string::npos)
      << out.error().message();
  EXPECT_EQ(ObjectsIn(kOut), 0u);
}

TEST_F(CompactionHandlerTest, ACancelledJobFailsWithTheContextsError) {
  Committer c;
  agentpoolpb::CompactionJobInput in;
  for (uint64_t id = 81; id <= 84; ++id) Put(c.Build(id, {{1, 0, -1, {R("a", "1")}}}), &in);
  auto p = core::WithCancel(blob::testing::TestCtx());
  // The context ends before the job starts, so the result does not depend on how far the job got.
  p.second();
  auto out = RunJob(*NewHandler(), Job(in), p.first);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(core::Is(out.error(), core::ErrCanceled())) << out.error().message();
  EXPECT_EQ(ObjectsIn(kOut), 0u);
}

TEST_F(CompactionHandlerTest, ALowKeyBudgetKeepsBothSidesOfTheCut) {
  Committer c;
  agentpoolpb::CompactionJobInput in;
  Put(c.Build(91, {{1, 0, -1, {R("A", "1"), R("B", "2"), R("C", "3"), R("A", "4")}}}), &in);
  in.set_compaction_type(agentpoolpb::COMPACTION_TYPE_COMPACTED);
  // The job's size and the handler's minimum are both set to 72. With the minimum left at its
  // default, the job's small value would be raised and the buffer would not fill.
  in.set_max_compaction_buffer_size(72);
  HandlerConfig cfg;
  cfg.MinCompactionBufferBytes = 72;  // room for two keys per window: A and B, then C and A
  auto out = RunJob(*NewHandler(cfg), Job(in));
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto rows = OutputRows(out->compaction_result().output().output_file_metadatas(0));
  std::vector<std::string> kept;
  for (const auto& r : rows) kept.push_back(std::to_string(r.offset) + " " + *r.key + *r.value);
  // With room for all three keys, A1 would be dropped in favour of A4. Here A appears once in each
  // window, and a window cannot see the other's records, so both stay.
  EXPECT_EQ(kept, (std::vector<std::string>{"0 A1", "1 B2", "2 C3", "3 A4"}));
  EXPECT_EQ(log_->Matching("The compacted topics merge buffer is full").size(), 1u);
}

TEST_F(CompactionHandlerTest, AJobLargerThanTheMemoryBudgetIsRefused) {
  Committer c;
  TFile f = c.Build(95, {{1, 0, -1, {R("a", "1")}}});
  struct Case {
    const char* name;
    bool compacted;
    uint32_t buffer;
    // Zero selects kDefaultMemoryBudgetBytes, and the expected error text below is built by the
    // same rule.
    int64_t budget;
    bool refused;
  } cases[] = {
      // The largest merge buffer gives a key set of gigabytes, over the default budget.
      {"largest buffer", true, 2'147'483'647, 0, true},
      {"default buffer", true, 0, 0, false},
      // The default buffer's key set takes several times its 128 MiB.
      {"default buffer, 256 MiB budget", true, 0, 256 << 20, true},
      {"standard job, 64 MiB budget", false, 0, 64 << 20, true},
      {"standard job", false, 0, 0, false},
  };
  for (const auto& cs : cases) {
    agentpoolpb::CompactionJobInput in;
    Put(f, &in);
    if (cs.compacted) in.set_compaction_type(agentpoolpb::COMPACTION_TYPE_COMPACTED);
    in.set_max_compaction_buffer_size(cs.buffer);
    HandlerConfig cfg;
    cfg.MemoryBudgetBytes = cs.budget;
    const uint64_t next_id = client_->NextFileID();
    auto out = RunJob(*NewHandler(cfg), Job(in));
    if (!cs.refused) {
      EXPECT_TRUE(out.ok()) << cs.name << ": " << out.error().message();
      continue;
    }
    ASSERT_FALSE(out.ok()) << cs.name;
    const int64_t budget = cs.budget > 0 ? cs.budget : kDefaultMemoryBudgetBytes;
    EXPECT_NE(out.error().message().find("more than the compaction memory budget of " +
                                         std::to_string(budget) + " bytes"),
              std::string::npos)
        << cs.name << ": " << out.error().message();
    // The memory check also comes before any file ID is taken.
    EXPECT_EQ(client_->NextFileID(), next_id) << cs.name;
  }
}

// An allocation that fails while a job opens or merges its inputs fails that job with an error,
// and the job gives back the merge slot and the memory it held: the handler's next job, which
// needs both, runs.
TEST_F(CompactionHandlerTest, AnAllocationFailureFailsOnlyItsJob) {
  // Wraps the fixture's own store, so what the handler uploads lands in store_, where ObjectsIn
  // and Output can read it without meeting the injected failures.
  auto failing = std::make_shared<AllocFailingStore>(store_);
  Committer c;
  agentpoolpb::CompactionJobInput in;
  Put(c.Build(131, {{1, 0, -1, {R("a", "1"), R("b", "2")}}}), &in);
  HandlerConfig cfg;
  cfg.BucketURL = kOut;
  cfg.CompressionType = segmentpb::COMPRESSION_TYPE_ZSTD;
  cfg.InputBucketURLs = {kIngest};
  // With a single merge thread and a budget for one job, a slot or memory that a failed job kept
  // would leave the next job waiting.
  cfg.MergeThreads = 1;
  cfg.MemoryBudgetBytes = int64_t{200} << 20;  // room for one such job at a time
  // NewHandler passes store_, so this handler is created directly to give it the failing store,
  // and the config fields that NewHandler would fill are set above.
  auto h = Handler::New(shutdown_.first, ids::VirtualClusterID(seg::testing::kTestVci), cfg,
                        blob::testing::CaptureScope(log_), failing);
  struct Case {
    const char* name;
    AllocFailingStore::Failure failure;
    const char* error;  // null: the job throws, and its runner reports that
  } cases[] = {
      {"opening", AllocFailingStore::kOpen, "could not prepare streams for first pass"},
      {"merging", AllocFailingStore::kRead, "compaction Merge failed"},
      {"another throw while merging", AllocFailingStore::kReadLength, nullptr},
  };
  // Counts the follow-up jobs that have succeeded, each of which leaves one object. A failing job
  // must leave the count as it was: 0, then 1, then 2.
  size_t outputs = 0;
  for (const auto& cs : cases) {
    failing->failure = cs.failure;
    // Starts as an error, so it still holds one if RunJob throws before assigning.
    core::Result<agentpoolpb::JobOutput> out = core::Error("not run");
    std::string thrown;
    try {
      out = RunJob(*h, Job(in));
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    if (cs.error == nullptr) {
      // The whole text is compared, not a part of it, so this also shows that the exception came
      // through without added wrapping.
      EXPECT_EQ(thrown, "element too long") << cs.name;
    } else {
      EXPECT_EQ(thrown, "") << cs.name;
      ASSERT_FALSE(out.ok()) << cs.name;
      EXPECT_NE(out.error().message().find(cs.error), std::string::npos)
          << cs.name << ": " << out.error().message();
    }
    EXPECT_EQ(ObjectsIn(kOut), outputs) << cs.name;

    failing->failure = AllocFailingStore::kNone;
    // If the failed job had kept what this one needs, the timeout turns an endless wait into a
    // failed assertion.
    auto ctx = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    auto next = RunJob(*h, Job(in), ctx.first);
    ASSERT_TRUE(next.ok()) << cs.name << ": " << next.error().message();
    const auto& md = next->compaction_result().output().output_file_metadatas(0);
    EXPECT_EQ(OutputRows(md).size(), 2u) << cs.name;
    ++outputs;
  }
}

class PacedCompactionTest : public CompactionHandlerTest {
 protected:
  // At this rate one second on the clock earns 1,000,000 tokens. The 24 MiB are 25,165,824 bytes,
  // of which 9,165,824 lie past the burst, so a job waits for about 9.2 seconds of fake time.
  static constexpr double kRate = 1'000'000;

  // Three inputs of eight 1 MiB records in one shard: 24 MiB of output, past the writers' burst
  // of 16,000,000 tokens.
  agentpoolpb::CompactionJobInput BigInput(uint64_t first_id) {
    agentpoolpb::CompactionJobInput in;
    for (uint64_t id = first_id; id < first_id + 3; ++id) {
      std::vector<TRecord> recs;
      for (int i = 0; i < 8; ++i) {
        recs.push_back(R("k" + std::to_string(id) + "-" + std::to_string(i),
                         std::string(1 << 20, static_cast<char>('a' + i))));
      }
      Put(committer_.Build(id, {{1, 0, -1, recs}}), &in);
    }
    in.set_max_write_throughput_compressed_bytes(kRate);
    return in;
  }

  std::shared_ptr<Handler> PacedHandler() {
    HandlerConfig cfg;
    cfg.MergeThreads = 1;
    // Passed by address, so jobs have to end before the fixture and its clock are destroyed.
    cfg.Clock = &clock_;
    // The values are runs of one letter, which zstd would shrink far below the burst.
    // Uncompressed, they keep their size and the job has to wait.
    cfg.CompressionType = segmentpb::COMPRESSION_TYPE_NONE;
    return NewHandler(cfg);
  }

  std::future<core::Result<agentpoolpb::JobOutput>> Start(Handler& h,
                                                          const agentpoolpb::JobInput& job,
                                                          core::Context ctx) {
    // Returns at once. The coroutine may still refer to job, so callers keep it in a named
    // variable until the future is ready.
    return boost::asio::co_spawn(core::Executor::Default().executor(),
                                 h.HandleStreamJob(std::move(ctx), job, client_),
                                 boost::asio::use_future);
  }

  // A job's context, with its deadline on the stepped clock far past the job's waits.
  std::pair<core::Context, core::CancelFunc> JobContext() {
    auto ctx = core::WithTimeout(core::Context::Background(), std::chrono::hours(24), clock_);
    // Counts the timers already pending, deadlines included, so that AwaitsTokens can take one
    // more as a wait for tokens. Contexts must therefore be made before the first Start, or a
    // token timer could be counted as a deadline.
    deadline_timers_ = clock_.PendingTimers();
    return ctx;
  }

  // Waits for the job's next known event: a wait for tokens armed on the clock (true), or its end.
  template <class T>
  bool AwaitsTokens(std::future<T>& job) {
    // Measured in real time, unlike the job's waits. It bounds the polling if the job neither arms
    // a timer nor ends, and the result is then false as well.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      if (clock_.PendingTimers() > deadline_timers_) return true;
      // The one millisecond wait also serves as the pause between two looks at the clock's timers.
      if (job.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return false;
    }
    return false;
  }

  Committer committer_;
  core::FakeClock clock_;
  size_t deadline_timers_ = 0;
};

// A compaction whose output is past the burst waits, by timer, for the tokens its writers
// reserved before its output is closed into the bucket, and holds neither the merge thread nor
// the slot meanwhile: on a handler of one merge thread another job runs to its end while it waits.
TEST_F(PacedCompactionTest, OutputWaitsForItsTokensWithoutHoldingTheMergeThread) {
  auto h = PacedHandler();
  const agentpoolpb::JobInput job = Job(BigInput(101));
  // Taken before the job starts, so the time passed at the end is the sum of the steps made below.
  const core::TimePoint start = clock_.Now();
  // Made before either job starts, though used later, because JobContext resets the count of
  // deadline timers.
  auto other_ctx = JobContext();
  auto ctx = JobContext();
  auto paced = Start(*h, job, ctx.first);
  if (!AwaitsTokens(paced)) {
    auto r = paced.get();
    FAIL() << "the job ended without waiting for throughput: "
           << (r.ok() ? std::string("ok") : r.error().message());
  }
  EXPECT_EQ(ObjectsIn(kOut), 0u);

  agentpoolpb::CompactionJobInput small;
  // This output is far below the burst, so the job can finish while the clock stands still.
  Put(committer_.Build(110, {{2, 0, -1, {R("s", "1")}}}), &small);
  const agentpoolpb::JobInput small_job = Job(small);
  auto other = Start(*h, small_job, other_ctx.first);
  if (other.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Both jobs use the handler and the job messages on this stack frame, so they are cancelled
    // and waited for before FAIL returns from the test.
    other_ctx.second();
    ctx.second();
    other.wait();
    paced.wait();
    FAIL() << "a job waiting for throughput held the only merge thread or slot";
  }
  auto small_out = other.get();
  ASSERT_TRUE(small_out.ok()) << small_out.error().message();
  EXPECT_EQ(ObjectsIn(kOut), 1u);
  EXPECT_EQ(paced.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Stepped from wake-up to wake-up, the clock must cover everything written past the burst
  // before the output reaches the bucket.
  while (AwaitsTokens(paced)) {
    // The one object is the small job's output.
    EXPECT_EQ(ObjectsIn(kOut), 1u) << "uploaded before its tokens were earned";
    // Steps exactly to the next timer due and no further, so the time passed equals what the
    // writers had to wait and can be compared with the bytes written.
    clock_.Advance(*clock_.NextDue() - clock_.Now());
  }
  auto out = paced.get();
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto& md = out->compaction_result().output().output_file_metadatas(0);
  const std::string bytes = Output(md.file_id());
  EXPECT_EQ(OutputRows(md).size(), 24u);
  // Only the element data is counted, not its framing: a few bytes per element.
  const double earned =
      std::chrono::duration<double>(clock_.Now() - start).count() * kRate + 16'000'000;
  EXPECT_NEAR(earned, static_cast<double>(bytes.size()), 200);
  EXPECT_EQ(ObjectsIn(kOut), 2u);
  ctx.second();
  other_ctx.second();
}

TEST_F(PacedCompactionTest, AContextEndingDuringTheWaitFailsTheJobAndUploadsNothing) {
  auto h = PacedHandler();
  const agentpoolpb::JobInput job = Job(BigInput(121));
  auto ctx = JobContext();
  auto paced = Start(*h, job, ctx.first);
  ASSERT_TRUE(AwaitsTokens(paced));
  // The clock is not stepped in this test, so the cancellation is what ends the wait.
  ctx.second();
  auto out = paced.get();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(core::Is(out.error(), core::ErrCanceled())) << out.error().message();
  EXPECT_NE(out.error().message().find("error acquiring throughput limiter to write"),
            std::string::npos)
      << out.error().message();
  EXPECT_EQ(ObjectsIn(kOut), 0u);
}

// A write rate from the job far below a byte a second still paces the output: the wait it asks
// for runs past the job's deadline, so the job fails before anything reaches the bucket.
TEST_F(PacedCompactionTest, ATinyWriteRateIsNotMistakenForNoLimit) {
  auto h = PacedHandler();
  agentpoolpb::CompactionJobInput in = BigInput(141);
  // Replaces the rate that BigInput set. Some 9,000,000 bytes past the burst at 1e-9 a second
  // would take about 9e15 seconds, while the deadline allows 86,400.
  in.set_max_write_throughput_compressed_bytes(1e-9);
  const agentpoolpb::JobInput job = Job(in);
  auto ctx = JobContext();
  // A wait the job does arm is stepped through below, so get does not block on a clock that stands
  // still.
  auto paced = Start(*h, job, ctx.first);
  while (AwaitsTokens(paced)) clock_.Advance(*clock_.NextDue() - clock_.Now());
  auto out = paced.get();
  EXPECT_FALSE(out.ok()) << "24 MiB written at 1e-9 bytes a second within a day";
  if (!out.ok()) {
    EXPECT_NE(out.error().message().find("would exceed context deadline"), std::string::npos)
        << out.error().message();
  }
  EXPECT_EQ(ObjectsIn(kOut), 0u);
  ctx.second();
}

TEST(CompactionSizesTest, TheKeySetIsChargedWithItsTableAndBitmaps) {
  // 2 keys in a table of capacity 3 (and the capacity-1 table it grew from), bitmaps' headers.
  EXPECT_EQ(KeySetBytes(72), (3 * 37 + 16) + (1 * 37 + 16) + 2 * (2 * 2 + 65536 * 16));
  // The 32 MiB floor: 932,067 keys need a table of 2^21 - 1 slots, since 2^20 - 1 holds only
  // 917,504 at its fullest.
  const int64_t keys = 33'554'432 / 36;
  // 917,504 is seven eighths of 2^20, and 932,067 keys are 14,563 more, so the table has to grow
  // once more. The old and the new table are both charged, as both exist while the keys are moved
  // over.
  EXPECT_EQ(KeySetBytes(33'554'432),
            (2'097'151 * 37 + 16) + (1'048'575 * 37 + 16) + 2 * (2 * keys + 65536 * 16));
  // Far more than 36 bytes a key.
  EXPECT_GT(KeySetBytes(int64_t{128} << 20), 3 * (int64_t{128} << 20));
}

TEST(CompactionSizesTest, PartSizeHint) {
  agentpoolpb::CompactionJobInput in;
  in.add_files()->set_index_offset(10'000'000);
  in.add_files()->set_index_offset(20'000'000);
  // The inputs total 30,000,000, which is 15,000,000 for each of two outputs, and a fifth more
  // gives 18,000,000.
  EXPECT_EQ(PartSizeHint(in, 2), 18'000'000);
  agentpoolpb::CompactionJobInput big;
  // 209,715,200 with a fifth added is 251,658,240, so the cap of 64 MiB applies.
  big.add_files()->set_index_offset(200 * 1024 * 1024);
  EXPECT_EQ(PartSizeHint(big, 1), 67'108'864);
}

}  // namespace
}  // namespace vt::compaction
