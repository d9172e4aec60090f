// The agent's own control-plane client against the real tavix-local executable: registration,
// heartbeats, discovery, file IDs, commits and record pointers, across a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/servicediscovery/heartbeater.h"
#include "pkg/streamclient/http_stream_client.h"
#include "tests/e2e/process.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Lets the heartbeater use the agent-pool client and counts the beats that reached the server.
class CountingBeats : public servicediscovery::HeartbeatClient {
 public:
  explicit CountingBeats(std::shared_ptr<streamclient::HTTPStreamClient> c) : c_(std::move(c)) {}
  core::Task<core::Result<servicediscoverypb::HeartbeatResponse>> Heartbeat(
      core::Context ctx, const servicediscoverypb::HeartbeatRequest& req) override {
    auto r = co_await c_->Heartbeat(ctx, req);
    // Counted only after a successful answer, so a count of 3 means three beats the server
    // accepted, not three attempts.
    if (r.ok()) ++beats;
    co_return r;
  }
  // Atomic because the test's thread polls it while the heartbeater's task increments it.
  std::atomic<int> beats{0};

 private:
  std::shared_ptr<streamclient::HTTPStreamClient> c_;
};

// Blocks the calling thread until the task is done, which lets the test body stay an ordinary
// function.
template <class T>
T Await(core::Task<T> t) {
  return core::RunSync(std::move(t));
}

class ControlPlaneE2ETest : public ::testing::Test {
 protected:
  // Uses EXPECT and a null return because ASSERT cannot be used in a function that returns a
  // value; callers must assert that the client is not null. The ID and key are dereferenced only
  // once both have parsed.
  std::shared_ptr<streamclient::HTTPStreamClient> Client(const e2e::TavixLocal& tavix) {
    EXPECT_TRUE(tavix.Started()) << "cannot start " << TAVIX_LOCAL_BINARY;
    auto vci = ids::NewVirtualClusterIDFromUntrusted(tavix.ClusterID());
    auto key = ids::NewAPIKeySecretFromUntrusted(tavix.AgentKey());
    EXPECT_TRUE(vci.ok() && key.ok()) << "credentials the agent refuses";
    if (!vci.ok() || !key.ok()) return nullptr;
    auto c = streamclient::HTTPStreamClient::New(
        instrumentation::Scope(logging::Logger(), nullptr, nullptr), tavix.URL(), *key, *vci,
        ids::AgentPoolName(""), {});
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }
  static core::Context Budget() {
    // Static, so the two minutes start at the first call and are shared by all later ones, not
    // granted afresh to each. It also keeps the cancel function alive alongside the context.
    static auto p = core::WithTimeout(core::Context(), std::chrono::minutes(2));
    return p.first;
  }
  // Asks for shard 0 from offset 0, with limits far above the ten records the test commits. Both
  // reads use the same request, so their answers can be compared.
  streampb::GetRecordsBatchRequest Pointers(uint32_t stream_id) {
    streampb::GetRecordsBatchRequest req;
    req.set_extended(true);
    req.set_pointer_limit(256000);
    auto* s = req.add_streams();
    s->set_stream_id(stream_id);
    auto* sh = s->add_shards();
    sh->set_shard_id(0);
    sh->set_offset(0);
    sh->set_limit(1000000);
    sh->set_uncompressed_bytes_limit(1 << 20);
    sh->set_pointer_limit(1000);
    return req;
  }
  // tavix-local's folder, fresh for each test and removed after it.
  const core::testing::TempDir tmp_{"vt_e2e_cp"};
  // Must stay declared after tmp_, since members are initialised in that order and this one reads
  // its path.
  const fs::path dir_ = tmp_.path();
};

TEST_F(ControlPlaneE2ETest, RegisterBeatDiscoverCommitAndReadAcrossARestart) {
  // Declared outside the block below because they carry the first server's results over to the
  // check after the restart.
  uint32_t stream_id = 0;
  std::string first_pointers;
  {
    // Lives only as long as this block: the server is gone at its closing brace, before the second
    // one opens the same folder.
    e2e::TavixLocal tavix(TAVIX_LOCAL_BINARY, dir_);
    auto client = Client(tavix);
    ASSERT_NE(client, nullptr);

    agentpoolpb::InitRequest init;
    init.set_default_virtual_cluster_id(tavix.ClusterID());
    init.set_api_key(tavix.AgentKey());
    auto inited = Await(client->Init(Budget(), init));
    ASSERT_TRUE(inited.ok()) << inited.error().message();
    EXPECT_FALSE(inited->has_error()) << inited->DebugString();
    // Only the key changes from the accepted request, so a refusal can only be due to it. The
    // refusal may arrive as a failed call or as an error inside the answer, and either counts.
    init.set_api_key("vtk_not-the-key");
    auto refused = Await(client->Init(Budget(), init));
    EXPECT_TRUE(!refused.ok() || refused->has_error());

    // Beats every second with the agent's services and role tags.
    auto beats = std::make_shared<CountingBeats>(client);
    // Lives on this stack while the spawned task holds a plain pointer to it, so the task has to
    // end before the block does.
    servicediscovery::NodeHeartbeater hb(
        [] {
          servicediscoverypb::Heartbeat h;
          h.set_id("agent-e2e");
          h.set_host("127.0.0.1");
          h.set_num_vcpus(2);
          auto* kafka = h.add_services();
          kafka->set_port(19092);
          kafka->set_protocol(servicediscoverypb::Heartbeat::KAFKA);
          h.add_tags()->add_tag("proxy-role:proxy-all");
          h.mutable_connections_stats()->set_current_num_connections(3);
          return h;
        },
        beats, servicediscovery::NodeHeartbeaterOptions{seconds(1)}, logging::Logger());
    auto run = core::WithCancel(core::Context());
    // Shared with the task, which holds its own reference, so the flag stays valid whichever side
    // finishes last.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // Takes everything as parameters and captures nothing: a coroutine copies its parameters into
    // its own frame, whereas captures would stay in the lambda object.
    auto runner = [](servicediscovery::NodeHeartbeater* h, core::Context ctx,
                     std::shared_ptr<std::atomic<bool>> done) -> core::Task<void> {
      (void)co_await h->Run(ctx);
      *done = true;
    };
    // Three beats take at least two intervals; a loaded machine may take longer.
    const auto started = std::chrono::steady_clock::now();
    core::Spawn(runner(&hb, run.first, stopped));
    // Polls for at most 600 x 50 ms = 30 s and leaves as soon as the third beat is answered.
    for (int i = 0; i < 600 && beats->beats.load() < 3; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    run.second();
    // Cancelling only asks the loop to end; this waits up to 250 x 20 ms = 5 s for it to do so,
    // before `hb` goes out of scope.
    for (int i = 0; i < 250 && !*stopped; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(*stopped);
    EXPECT_GE(beats->beats.load(), 3);
    // With a beat at the start, the third comes after two one-second intervals, about 2000 ms; the
    // bound leaves 100 ms for timer inaccuracy.
    EXPECT_GE(took, milliseconds(1900)) << "beats are one interval apart";

    servicediscoverypb::DiscoverRequest disc;
    disc.add_availability_zones("");
    // The agent announced itself as proxy-all, not as proxy-consume, so finding it shows that the
    // server counts the general role as covering the specific one.
    disc.mutable_tags()->add_tag("proxy-role:proxy-consume");
    auto found = Await(client->Discover(Budget(), disc));
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->heartbeats_size(), 1);
    const auto& seen = found->heartbeats(0);
    EXPECT_EQ(seen.id(), "agent-e2e");
    ASSERT_EQ(seen.services_size(), 1);
    EXPECT_EQ(seen.services(0).port(), 19092u);
    EXPECT_EQ(seen.connections_stats().current_num_connections(), 3u);

    // A topic, a block of file IDs from the client's own queue, one committed file.
    streampb::CreateStreamRequest create;
    auto* cs = create.add_streams();
    cs->set_stream_name("e2e-orders");
    cs->set_shard_count(1);
    auto created = Await(client->CreateStreams(Budget(), create));
    ASSERT_TRUE(created.ok()) << created.error().message();
    ASSERT_EQ(created->descriptions_size(), 1);
    stream_id = created->descriptions(0).stream_id();

    // The queue's fill loop runs until its shutdown context ends: ended with this scope, as the
    // agent ends it at shutdown, so that no load is left running against the stopped server.
    auto queue_life = core::WithCancel(core::Context());
    // Also runs when an ASSERT below returns early. Being declared after the server and the
    // client, it is destroyed before them, so the loads are cancelled while both still exist.
    absl::Cleanup end_loads = queue_life.second;
    auto queue = client->FileIDAllocator(queue_life.first);
    auto file_id = Await(queue->Get(Budget()));
    ASSERT_TRUE(file_id.ok()) << file_id.error().message();
    EXPECT_GT(*file_id, 0u);

    streampb::PutFileBatchRequest put;
    auto* pr = put.add_requests();
    // Written now: the control plane's retention pass, which runs half a second after each
    // start, removes files older than the topic's retention.
    pr->set_timestamp_nanos(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()));
    pr->set_extended(true);
    pr->set_bucket_url("file:///tmp/vt-e2e-bucket");
    auto* md = pr->mutable_file_metadata();
    md->set_file_id(*file_id);
    md->set_index_offset(2048);
    md->set_index_length(96);
    // Describes two batches of 4 and 6 records for the same shard. The repeated fields are
    // parallel lists: each batch must add one entry to every one of them, or the later entries
    // would no longer line up.
    for (uint64_t count : {4, 6}) {
      md->add_stream_ids(stream_id);
      md->add_shard_ids(0);
      md->add_counts(count);
      md->add_uncompressed_size_hints(count * 100);
      // In Kafka, -1 in these three fields marks records from a producer that is not idempotent,
      // so no sequence check applies.
      md->add_kafka_producer_ids(-1);
      md->add_kafka_producer_epochs(-1);
      md->add_kafka_first_sequences(-1);
      // The size is read before the entry is added, giving positions 0 and 1.
      md->add_positions(md->positions_size());
      md->add_shard_fetch_offset(-1);
    }
    auto committed = Await(client->PutFileBatch(Budget(), put));
    ASSERT_TRUE(committed.ok()) << committed.error().message();
    ASSERT_EQ(committed->responses_size(), 1);
    ASSERT_EQ(committed->responses(0).offsets_size(), 2);
    // Each answer is the offset of a batch's first record: the topic is new, so the first batch
    // takes 0 to 3 and the second starts at 4.
    EXPECT_EQ(committed->responses(0).offsets(0), 0u);
    EXPECT_EQ(committed->responses(0).offsets(1), 4u);

    auto pointers = Await(client->GetRecordsBatch(Budget(), Pointers(stream_id)));
    ASSERT_TRUE(pointers.ok()) << pointers.error().message();
    ASSERT_EQ(pointers->batches_size(), 1);
    // One pointer for each committed batch, although both lie in the same file.
    ASSERT_EQ(pointers->batches(0).pointers_size(), 2);
    EXPECT_TRUE(pointers->batches(0).has_extended_shard_info());
    EXPECT_EQ(pointers->batches(0).pointers(0).file_id(), *file_id);
    // Kept as bytes, so it outlives this block and the answer it was taken from.
    first_pointers = pointers->batches(0).SerializeAsString();
  }
  // The same pointers after a restart of the control plane.
  e2e::TavixLocal again(TAVIX_LOCAL_BINARY, dir_);
  auto client = Client(again);
  ASSERT_NE(client, nullptr);
  auto pointers = Await(client->GetRecordsBatch(Budget(), Pointers(stream_id)));
  ASSERT_TRUE(pointers.ok()) << pointers.error().message();
  ASSERT_EQ(pointers->batches_size(), 1);
  ASSERT_EQ(pointers->batches(0).pointers_size(), 2);
  streampb::GetRecordsResponse before;
  ASSERT_TRUE(before.ParseFromString(first_pointers));
  for (int i = 0; i < 2; ++i) {
    // Comparing the serialised bytes covers each field that is set in a pointer, including ones
    // this test does not name.
    EXPECT_EQ(pointers->batches(0).pointers(i).SerializeAsString(),
              before.pointers(i).SerializeAsString());
  }
}

}  // namespace
}  // namespace vt
