// Where a produce's batches are decoded and what the decoded bytes of all requests may hold: the
// decode pool and the agent-wide decode budget.

#include <gtest/gtest.h>

#include <random>

#include "kafkaproto/generated/produce_response.h"
#include "pkg/compression/compression.h"
#include "pkg/core/executor.h"
#include "pkg/kafka/agent/produce/decode_budget.h"
#include "pkg/kafka/agent/produce/fakes.h"
#include "pkg/kafka/agent/produce/produce.h"
#include "pkg/logging/logger.h"

namespace vt::kafka::agent::produce {
namespace {

namespace asio = boost::asio;

constexpr const char* kVCI = "vci_0123abcd_4567_89ab_cdef_0123456789ab";

ProduceRequest Request(const std::string& topic, std::vector<std::string> batches,
                       int16_t acks = 1) {
  auto r = std::make_shared<kafkaproto::ProduceRequest>();
  r->SetVersion(9);
  r->Acks = acks;
  r->TimeoutMs = 30000;
  auto& td = r->TopicData.emplace_back();
  td.Name = topic;
  for (size_t i = 0; i < batches.size(); ++i) {
    auto& pd = td.PartitionData.emplace_back();
    pd.Index = static_cast<int32_t>(i);
    pd.Records = kafkaproto::Bytes(batches[i]);
  }
  ProduceRequest req;
  req.Request = r;
  req.AclPrincipal = "User:alice";
  req.ConnectionRemoteAddress = "127.0.0.1:53124";
  req.VirtualClusterID = kVCI;
  return req;
}

// `n` records of `size` bytes each, random so that the codec cannot shrink them much.
std::string RandomBatch(int n, size_t size, uint8_t codec, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string values(static_cast<size_t>(n) * size, '\0');
  for (char& ch : values) ch = static_cast<char>(rng());
  std::vector<kafkaproto::Record> recs;
  recs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    recs.push_back(fakes::Rec("k", std::string_view(values).substr(i * size, size)));
  }
  return fakes::MakeBatch(recs, {.codec = codec});
}

// One byte repeated: a few hundred bytes of zstd that decompress to `size`.
std::string Bomb(size_t size) {
  return fakes::MakeBatch({fakes::Rec("k", std::string(size, 'z'))}, {.codec = 4});
}

core::Task<void> RunOne(ProduceHandler* h, ProduceRequest req, ProduceResult* out,
                        core::Event done) {
  instrumentation::Scope scope(logging::Logger(), nullptr, nullptr);
  core::Task<ProduceResult> call =
      h->HandleProduce(core::Context::Background(), scope, std::nullopt, std::move(req));
  *out = co_await std::move(call);
  done.Set();
}

// Sends `n` small requests one after the other, each once the last was answered, and counts
// the answers without an error.
core::Task<void> PacedProducer(ProduceHandler* h, int n, ProduceRequest req, int* ok,
                               core::Event done) {
  instrumentation::Scope scope(logging::Logger(), nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    core::Task<ProduceResult> call =
        h->HandleProduce(core::Context::Background(), scope, std::nullopt, req);
    ProduceResult r = co_await std::move(call);
    if (!r.Error && r.Response) ++*ok;
  }
  done.Set();
}

std::unique_ptr<ProduceHandler> NewHandler(std::shared_ptr<ProduceBatcher> batcher,
                                           std::shared_ptr<fakes::Topics> topics,
                                           ProduceConfig config,
                                           asio::thread_pool* pool = nullptr) {
  ProduceHandler::Deps d;
  d.Batcher = std::move(batcher);
  d.Topics = std::move(topics);
  d.VirtualClusterID = ids::VirtualClusterID(kVCI);
  d.DecodePool = pool;
  return std::make_unique<ProduceHandler>(d, config);
}

// On an executor with a single event-loop thread, a 64 MiB lz4 produce does not hold up a paced
// producer of 1 KiB records on the same loop: its decoding waits for the decode pool (whose
// only thread the test holds), and every paced request is answered meanwhile. Decoded on the
// loop, the large request would finish before the paced producer could send its second
// request.
TEST(ProduceDecodePoolTest, LargeBatchIsDecodedOffTheEventLoop) {
  core::Executor ex(1, 1);
  asio::thread_pool decode_pool(1);
  core::Event pool_held;
  core::Event release_pool;
  asio::post(decode_pool, [pool_held, release_pool] {
    pool_held.Set();
    release_pool.WaitBlocking();
  });
  pool_held.WaitBlocking();

  auto batcher = std::make_shared<fakes::Batcher>();
  auto topics = std::make_shared<fakes::Topics>();
  topics->Add("orders", 11, 3);
  topics->Add("large", 12, 1);
  ProduceConfig cfg;
  cfg.MaxInflightDecodedBytes = size_t{512} << 20;
  auto handler = NewHandler(batcher, topics, cfg, &decode_pool);

  constexpr int kLargeRecords = 64 * 1024;  // 1 KiB each: 64 MiB decoded
  std::string large = RandomBatch(kLargeRecords, 1024, compression::Type::kLz4, 1);
  ASSERT_GT(large.size(), size_t{64} << 20);
  ProduceResult large_result;
  core::Event large_done;
  ex.Spawn(RunOne(handler.get(), Request("large", {large}), &large_result, large_done));

  constexpr int kPaced = 20;
  int paced_ok = 0;
  core::Event paced_done;
  ProduceRequest small = Request("orders", {RandomBatch(1, 1024, compression::Type::kLz4, 2)});
  ex.Spawn(PacedProducer(handler.get(), kPaced, small, &paced_ok, paced_done));
  paced_done.WaitBlocking();
  EXPECT_EQ(paced_ok, kPaced);
  EXPECT_FALSE(large_done.IsSet()) << "the large request did not wait for the decode pool";

  release_pool.Set();
  large_done.WaitBlocking();
  ASSERT_FALSE(large_result.Error) << large_result.Error->Error();
  std::lock_guard lock(batcher->mu);
  size_t large_records = 0;
  for (const SubmitBatch& sb : batcher->submissions) {
    if (sb.MetadataCacheTokens.contains(12)) large_records += sb.Records.size();
  }
  EXPECT_EQ(large_records, static_cast<size_t>(kLargeRecords));
  ex.Shutdown();
}

TEST(DecodeBudgetTest, TakesUpToItsTotalUnlessTheHolderIsAlone) {
  DecodeBudget budget(100);
  {
    DecodeCharge a(&budget);
    DecodeCharge b(&budget);
    EXPECT_TRUE(a.TakeTo(60));
    EXPECT_FALSE(b.TakeTo(50));  // 110 would pass the total
    EXPECT_EQ(b.Held(), 0u);
    EXPECT_TRUE(b.TakeTo(40));
    EXPECT_FALSE(a.TakeTo(61));
    b.TrimTo(10);
    EXPECT_EQ(budget.InUse(), 70u);
    EXPECT_TRUE(a.TakeTo(90));
    b.TrimTo(0);
    // Alone, a holder may pass the total: its request's own cap bounds it.
    EXPECT_TRUE(a.TakeTo(250));
    EXPECT_FALSE(b.TakeTo(1));
    EXPECT_EQ(budget.InUse(), 250u);
  }
  EXPECT_EQ(budget.InUse(), 0u);  // both given back whole when they end
  DecodeCharge unbounded(nullptr);
  EXPECT_TRUE(unbounded.TakeTo(size_t{1} << 40));
}

// Completes the submission only once the test opens the gate, so that the request holds its
// share of the decode budget meanwhile.
class GatedBatcher : public ProduceBatcher {
 public:
  std::pair<bool, int> ShouldBackpressure() override { return {false, 0}; }
  core::Task<core::Result<SubmitResult>> SubmitForKafka(core::Context ctx, SubmitBatch batch,
                                                        std::optional<SequencingPromise>) override {
    entered.Set();
    core::Error err = co_await core::WaitEvent(gate, ctx);
    if (err) co_return err;
    if (fail) co_return fail;
    SubmitResult r;
    for (size_t i = 0; i < batch.Records.size(); ++i) {
      r.Offsets.push_back(i);
      r.FirstOffsets.push_back(0);
      r.Outcomes.push_back(1);
    }
    co_return r;
  }
  core::Event entered;
  core::Event gate;
  core::Error fail;
};

class DecodeBudgetHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    topics->Add("orders", 11, 8);
    cfg.MaxInflightDecodedBytes = size_t{2} << 20;
    cfg.MaxDecodedRequestBytes = size_t{8} << 20;
    handler = NewHandler(batcher, topics, cfg);
  }
  ProduceResult Run(ProduceRequest req) {
    instrumentation::Scope scope{logging::Logger(), nullptr, nullptr};
    return core::RunSync(
        handler->HandleProduce(core::Context::Background(), scope, std::nullopt, std::move(req)));
  }
  size_t InUse() const { return handler->Budget()->InUse(); }

  std::shared_ptr<GatedBatcher> batcher = std::make_shared<GatedBatcher>();
  std::shared_ptr<fakes::Topics> topics = std::make_shared<fakes::Topics>();
  ProduceConfig cfg;
  std::unique_ptr<ProduceHandler> handler;
};

// While one request holds most of the budget (waiting for its commit), another that needs more
// than is left is refused with THROTTLING_QUOTA_EXCEEDED, answered also with acks 0; the first
// gives everything back when it ends, and then the second fits.
TEST_F(DecodeBudgetHandlerTest, RequestOverTheBudgetIsRefusedWhileAnotherHoldsIt) {
  ProduceResult first;
  core::Event first_done;
  core::Spawn(RunOne(handler.get(), Request("orders", {Bomb(1536 << 10)}), &first, first_done));
  batcher->entered.WaitBlocking();
  EXPECT_GE(InUse(), size_t{1536} << 10);

  for (int16_t acks : {1, 0}) {
    ProduceResult r = Run(Request("orders", {Bomb(1 << 20)}, acks));
    ASSERT_TRUE(r.Error) << "acks " << acks;
    EXPECT_EQ(r.Error->Code(), types::ErrThrottlingQuotaExceeded.Code());
    EXPECT_FALSE(r.Error->IsNoOp()) << "a refusal for the budget is answered";
    EXPECT_NE(r.Error->Error().find("over the agent's budget of 2097152 bytes"), std::string::npos)
        << r.Error->Error();
  }
  batcher->gate.Set();
  first_done.WaitBlocking();
  ASSERT_FALSE(first.Error) << first.Error->Error();
  EXPECT_EQ(InUse(), 0u);
  ProduceResult again = Run(Request("orders", {Bomb(1 << 20)}));
  EXPECT_FALSE(again.Error) << again.Error->Error();
  EXPECT_EQ(InUse(), 0u);
}

// Whichever way a request ends after charging the budget, it gives every byte back.
TEST_F(DecodeBudgetHandlerTest, EveryWayOutGivesTheBytesBack) {
  batcher->gate.Set();
  std::string short_batch = Bomb(1 << 20);
  fakes::PutBE(short_batch, 57, 2, 4);  // claims two records, holds one
  fakes::FixBatch(short_batch);
  std::string bad_second = RandomBatch(10, 100, compression::Type::kNone, 3);
  bad_second[bad_second.size() - 1] ^= 1;  // CRC mismatch
  struct Case {
    const char* name;
    std::vector<std::string> batches;
    core::Error submit_fail;
    int16_t code;
  } cases[] = {
      {"success", {Bomb(1 << 20), RandomBatch(100, 1000, compression::Type::kGzip, 4)}, {}, 0},
      {"alone past the total", {Bomb(3 << 20)}, {}, 0},
      {"records undecodable", {Bomb(512 << 10), short_batch}, {}, 87},
      {"corrupt second batch", {Bomb(1 << 20), bad_second}, {}, 2},
      {"submission failed", {Bomb(1 << 20)}, core::Error("upload failed"), 56},
      {"past the request cap", {Bomb(5 << 20), Bomb(5 << 20)}, {}, 87},
  };
  for (const Case& c : cases) {
    batcher->fail = c.submit_fail;
    ProduceResult r = Run(Request("orders", c.batches));
    EXPECT_EQ(r.Error ? r.Error->Code() : 0, c.code) << c.name;
    EXPECT_EQ(InUse(), 0u) << c.name;
  }
}

// The decompression buffers a request used go back to the handler's pool; one that grew to a
// large batch is freed there, so a burst of large compressed produces leaves nothing of that size
// resident, while the buffers of small batches are kept for the next requests.
TEST_F(DecodeBudgetHandlerTest, LargeDecompressionBuffersAreNotKeptIdle) {
  batcher->gate.Set();
  cfg.MaxInflightDecodedBytes = 0;
  cfg.MaxDecodedRequestBytes = size_t{256} << 20;
  handler = NewHandler(batcher, topics, cfg);
  // Eight partitions decompressing to 8 MiB each: eight buffers of that size at once.
  std::vector<std::string> large(8, Bomb(8 << 20));
  ProduceResult r = Run(Request("orders", large));
  ASSERT_FALSE(r.Error) << r.Error->Error();
  EXPECT_LT(handler->IdleDecompressBytes(), size_t{8} << 20);

  std::vector<std::string> small(8, Bomb(64 << 10));
  for (int i = 0; i < 4; ++i) {
    ProduceResult s = Run(Request("orders", small));
    ASSERT_FALSE(s.Error) << s.Error->Error();
  }
  EXPECT_GT(handler->IdleDecompressBytes(), 0u) << "small buffers are kept for reuse";
  EXPECT_LT(handler->IdleDecompressBytes(), size_t{8} << 20);
}

}  // namespace
}  // namespace vt::kafka::agent::produce
