/*
 * Drives the Kinesis output and input against a service proxy that stands in for Kinesis and
 * DynamoDB, records the calls made to it and injects faults on request. Output tests run a whole
 * YAML stream to its end, then compare acknowledgements, PutRecords sizes and stored records. Most
 * input tests build the component directly on a fake clock, which they must step by hand while a
 * reader waits on another thread, and look at the checkpoint table's rows for progress and
 * ownership. The call log and component log only grow, so tests note a starting point or check for
 * absence before presence.
 */
#include <algorithm>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "gtest/gtest.h"
#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/aws/kinesis/api.h"
#include "morva/internal/impl/aws/kinesis/checkpointer.h"
#include "morva/internal/impl/aws/kinesis/input.h"
#include "morva/internal/impl/aws/kinesis/output.h"
#include "morva/internal/impl/aws/kinesis/peers_test.h"
#include "morva/internal/impl/aws/kinesis/register.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::aws::kinesis {
namespace {

namespace ddb = vt::blob::dynamodb;
namespace json = boost::json;
namespace svc = pub::service;
using namespace std::chrono_literals;
using testing::ComponentTest;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

// The plug-in environment of the YAML streams: the test plug-ins and the Kinesis components.
std::shared_ptr<svc::Environment> Env() {
  // Built on first use and then shared by all tests of the process; the initialisation of a
  // function's static runs once even when threads race for it.
  static bundle::EnvironmentPtr reg = [] {
    bundle::EnvironmentPtr r = bundle::Environment::New();
    EXPECT_FALSE(impl::scanner::RegisterScanners(*r));
    return r;
  }();
  // Initialised after reg because it is built over it.
  static std::shared_ptr<svc::Environment> env = [] {
    (void)impl::pure::testing::Env();
    auto e = std::make_shared<svc::Environment>(svc::EnvironmentOver(*reg));
    EXPECT_FALSE(impl::pure::RegisterPure(*e));
    EXPECT_FALSE(svc::testplugins::RegisterAll(*e));
    EXPECT_FALSE(RegisterKinesis(*e));
    return e;
  }();
  return env;
}

// Returns the first error of parsing, building or running. Run is waited for on this thread, so
// the stream has ended when this returns. A batch the output rejects is not an error here: it
// shows only in what Acks returns for the record.
Error BuildAndRun(const std::string& yaml) {
  svc::StreamBuilder b(Env());
  if (Error err = b.SetYAML(yaml)) return err;
  auto s = RunSync(b.Build());
  if (!s.ok()) return s.error();
  return RunSync((*s)->Run(Context::Background()));
}

// One entry per message, the error text it was acknowledged with, or an empty string for success.
// The list is copied under the record's mutex because the plug-in fills it from the stream's side.
std::vector<std::string> Acks(const std::string& record) {
  auto rec = svc::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->acks;
}

// The PutRecords calls the proxy saw after the first `from` calls: their record counts.
std::vector<int64_t> PutSizes(const json::array& calls, size_t from) {
  // The proxy's call log runs on across streams, so a caller takes its length before the run and
  // passes it as `from`. Calls other than PutRecords are skipped, and the sizes keep the order in
  // which the calls were made.
  std::vector<int64_t> out;
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].at("op").as_string() == "PutRecords") {
      // Holds for streams configured by name too: the output has to address its writes by ARN in
      // both cases.
      EXPECT_TRUE(calls[i].at("byArn").as_bool());
      out.push_back(calls[i].at("records").as_int64());
    }
  }
  return out;
}

// Builds output streams whose lines, target, batch size and extra output fields vary per test.
// Backoff is kept to a few milliseconds because these streams run in real time and resends wait
// for it.
class KinesisOutputTest : public ComponentTest {
 protected:
  // A stream of messages m0... (or the given lines) written to the stream `target`.
  std::string Yaml(const std::string& record, const std::vector<std::string>& lines,
                   const std::string& target, size_t batch, const std::string& extra = "") {
    // The lines become an unquoted YAML flow list, {"m0", "m1"} giving [m0, m1], so a line must
    // not hold characters with a meaning in YAML such as a comma or a bracket.
    std::string l = "[";
    for (size_t i = 0; i < lines.size(); ++i) l += (i ? ", " : "") + lines[i];
    l += "]";
    // `extra` lands directly after the backoff line inside aws_kinesis, so it must bring its own
    // four-space indent and closing newline, as the hash_key test does.
    return "input:\n  test_lines:\n    record: " + record + "\n    lines: " + l +
           "\noutput:\n  aws_kinesis:\n    stream: '" + target +
           "'\n    partition_key: 'k'\n    region: us-east-1\n    endpoint: '" +
           peers_->Endpoint() +
           "'\n    credentials: {id: KINESISKEY, secret: secret}\n    batching: {count: " +
           std::to_string(batch) + "}\n    backoff: {initial_interval: 5ms, max_interval: 10ms}\n" +
           extra;
  }
  // Gives m0 up to m(n-1), all different, so that a lost or repeated record can be told from the
  // others.
  static std::vector<std::string> Numbered(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("m" + std::to_string(i));
    return out;
  }
};

// All 1200 messages arrive as one batch, which the output must cut into calls of 500, 500 and 200
// while keeping their order in the single shard.
TEST_F(KinesisOutputTest, BatchesGoOutInRequestsOfAtMost500) {
  const std::string name = Unique("out-1200");
  const std::string arn = peers_->CreateStream(name, 1);
  const size_t from = peers_->Calls().size();
  Error err = BuildAndRun(Yaml(name, Numbered(1200), arn, 1200));
  ASSERT_FALSE(err) << err.message();
  // One acknowledgement per message, not per batch or request, and all of them successes.
  EXPECT_EQ(Acks(name), std::vector<std::string>(1200, ""));
  EXPECT_EQ(PutSizes(peers_->Calls(), from), (std::vector<int64_t>{500, 500, 200}));
  EXPECT_EQ(peers_->ReadAll(name), Numbered(1200));
}

TEST_F(KinesisOutputTest, ThrottledRecordsAreResentWithTheNextWaiting) {
  // Configured by name this time: described by StreamName, written by the ARN it learnt.
  const std::string name = Unique("out-throttle");
  peers_->CreateStream(name, 1);
  const size_t from = peers_->Calls().size();
  // Set before the stream starts, so the first PutRecords call meets it and has 10 of its 500
  // records refused.
  peers_->Faults(json::object{{"throttle", 10}});
  ASSERT_FALSE(BuildAndRun(Yaml(name, Numbered(1000), name, 1000)));
  EXPECT_EQ(Acks(name), std::vector<std::string>(1000, ""));
  // The second call is filled up to 500 again: 10 resent plus 490 of the 500 still waiting. That
  // leaves 10 for a third call.
  EXPECT_EQ(PutSizes(peers_->Calls(), from), (std::vector<int64_t>{500, 500, 10}));
  // The ten refused first go out again ahead of the 490 that waited; nothing twice.
  std::vector<std::string> got = peers_->ReadAll(name);
  // Order is not compared in full, since the refused records come later than their neighbours.
  // Equal sizes together with equal sets rule out both loss and duplicates.
  std::vector<std::string> want = Numbered(1000);
  ASSERT_EQ(got.size(), want.size());
  // The first call stored m10 to m499, which are 490 records at places 0 to 489. Place 490 is
  // therefore the first record of the second call, and it must be a resent one.
  EXPECT_EQ(got[490], "m0");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            std::set<std::string>(want.begin(), want.end()));
}

// Each case sends one batch, made as large as its number of lines, to the same stream. It checks
// the error the messages get and the calls that were made.
TEST_F(KinesisOutputTest, RecordLimitsAndRefusedRecords) {
  const std::string name = Unique("out-limits");
  peers_->CreateStream(name, 1);
  const std::string mib(1048576, 'x');
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    std::string code;  // refused records' error code, none when empty
    std::string ack;   // a prefix of the batch's acknowledgement; empty: success
    // Expected record counts of the PutRecords calls in order; empty when the batch must fail
    // before anything is sent.
    std::vector<int64_t> puts;
  };
  // The 1 MiB limit is on the data alone, since a full MiB passes with its one-byte key. For a
  // call the keys count too: five records come to 5 * (1048576 + 1) = 5242885 bytes, above 5 MiB =
  // 5242880, so six records go as 4 and 2. An oversized message fails its batch before any call,
  // so "small" is not sent either.
  const Case cases[] = {
      {"exactly 1 MiB", {mib}, "", "", {1}},
      {"one byte more",
       {"small", mib + "x"},
       "",
       "batch message 1 exceeds the maximum Kinesis payload limit of 1 MiB",
       {}},
      // Data and partition keys of one call stay within 5 MiB.
      {"5 MiB a call", {mib, mib, mib, mib, mib, mib}, "", "", {4, 2}},
      {"refused record",
       {"secret-payload", "other"},
       "InternalFailure",
       "record failed with code [InternalFailure] Refused: message 0 of 14 bytes",
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string record = Unique("limits");
    const size_t from = peers_->Calls().size();
    // Makes the next call refuse one record with this code instead of the throttling one. Such a
    // record is not resent: the case expects a single call of 2.
    if (!c.code.empty()) peers_->Faults(json::object{{"throttle", 1}, {"code", c.code}});
    ASSERT_FALSE(BuildAndRun(Yaml(record, c.lines, name, c.lines.size())));
    // Every message of a failed batch is rejected with the batch's error.
    std::vector<std::string> acks = Acks(record);
    ASSERT_EQ(acks.size(), c.lines.size());
    // Compared as a prefix, so the output may add detail after the expected text.
    for (const std::string& ack : acks) {
      if (c.ack.empty()) {
        EXPECT_EQ(ack, "");
      } else {
        EXPECT_EQ(ack.substr(0, c.ack.size()), c.ack);
      }
      // Errors must not carry the message's content. The refused record is named by its index and
      // length instead, "secret-payload" being the 14 bytes of the expected text.
      EXPECT_EQ(ack.find("secret-payload"), std::string::npos);
    }
    EXPECT_EQ(PutSizes(peers_->Calls(), from), c.puts);
  }
}

// An answer that counts failed records but holds no result for some of them (a short Records
// array, or none) confirms nothing about those: they are sent again like throttled ones, so
// that every acknowledged message is in the stream.
TEST_F(KinesisOutputTest, RecordsWithoutAResultAreSentAgain) {
  struct Case {
    std::string what;
    json::object faults;
    std::vector<int64_t> puts;
  };
  // With one record throttled and one left without a result, 1 + 1 = 2 records go again and the
  // third is settled. With no results at all, none of the three is settled and the whole batch is
  // repeated.
  const Case cases[] = {
      {"short Records", json::object{{"throttle", 1}, {"unconfirmed", 1}}, {3, 2}},
      {"no Records", json::object{{"unconfirmed", 3}}, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Unique("out-unconfirmed");
    peers_->CreateStream(name, 1);
    const size_t from = peers_->Calls().size();
    peers_->Faults(c.faults);
    ASSERT_FALSE(BuildAndRun(Yaml(name, Numbered(3), name, 3)));
    EXPECT_EQ(Acks(name), std::vector<std::string>(3, ""));
    EXPECT_EQ(PutSizes(peers_->Calls(), from), c.puts);
    std::vector<std::string> got = peers_->ReadAll(name);
    // Only the set is compared, not the number of records: one whose result was missing may have
    // been stored by the first call already and then appear twice after the resend.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"m0", "m1", "m2"}));
  }
}

// A failure count that is not a whole number of the answer's integer type is still a count of
// failures: the records' own results decide, and the throttled record goes again.
TEST_F(KinesisOutputTest, ACountThatIsNoWholeNumberStillNamesFailures) {
  // A fraction, a value far beyond 64 bits, and 2^64 - 1, which fits an unsigned but not a signed
  // 64-bit integer. Reading one of these as zero failures would acknowledge the throttled record
  // without its being stored.
  for (const char* count : {"1.5", "1e300", "18446744073709551615"}) {
    SCOPED_TRACE(count);
    const std::string name = Unique("out-count");
    peers_->CreateStream(name, 1);
    const size_t from = peers_->Calls().size();
    peers_->Faults(json::object{{"throttle", 1}, {"count", count}});
    ASSERT_FALSE(BuildAndRun(Yaml(name, Numbered(3), name, 3)));
    EXPECT_EQ(Acks(name), std::vector<std::string>(3, ""));
    // Only the record whose own result says it was throttled is repeated. Taking the count at its
    // word would not lead to a resend of exactly one.
    EXPECT_EQ(PutSizes(peers_->Calls(), from), (std::vector<int64_t>{3, 1}));
    std::vector<std::string> got = peers_->ReadAll(name);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"m0", "m1", "m2"}));
  }
}

TEST_F(KinesisOutputTest, HashKeysPickTheShard) {
  // Both records share the partition key; only their explicit hash keys part them.
  const std::string name = Unique("out-hash");
  // Two shards share the 128-bit hash range, so the second one starts at 2^127 =
  // 170141183460469231731687303715884105728.
  peers_->CreateStream(name, 2);
  // 2^127 + 1, just inside the upper shard, while "0" is the very bottom of the lower one. The
  // content serves as the hash key as well, which lets the read-back show where each record went.
  const std::string high = "170141183460469231731687303715884105729";
  ASSERT_FALSE(BuildAndRun(Yaml(name, {high, "0"}, name, 2, "    hash_key: '${! content() }'\n")));
  // The high record is written first but read back last, because the result runs shard by shard.
  // Had both gone to one shard, they would come back in the order written.
  EXPECT_EQ(peers_->ReadAll(name), (std::vector<std::string>{"0", high}));
}

// Gives each test its own checkpoint table and a clock that moves only when the test steps it.
// Waits for the components to react are in real time, so a test alternates between stepping and
// polling, which StepUntil and Commit do for it.
class KinesisInputTest : public ComponentTest {
 protected:
  void TearDown() override {
    // The logs are printed for failed tests alone, and before the inputs are closed, so that the
    // last calls shown are those around the failure and not those of closing.
    if (HasFailure()) {
      std::cerr << "component log:\n" << LogText() << "\nlast calls: ";
      json::array calls = peers_->Calls();
      // Starts 20 calls from the end: 25 calls begin at 5, 7 calls at 0. The test comes before the
      // subtraction because the sizes are unsigned and 7 - 20 would wrap to a huge index.
      for (size_t i = calls.size() > 20 ? calls.size() - 20 : 0; i < calls.size(); ++i) {
        std::cerr << json::serialize(calls[i]) << " ";
      }
      std::cerr << "\n";
    }
    // Closes what Connected registered. The 20 seconds are real time, so an input that never
    // finishes closing fails the test instead of hanging it.
    for (auto& in : inputs_) {
      std::pair<Context, vt::core::CancelFunc> c =
          vt::core::WithTimeout(Context::Background(), 20s);
      Error err = RunSync(in->Close(c.first));
      EXPECT_FALSE(err) << err.message();
      c.second();
    }
  }

  // `streams` is a list of JSON strings with their quotes, and `extra` must begin with a comma.
  // Because `extra` comes last, a key repeated there replaces the default, which the construction
  // tests use for the periods. Two tests look for the exact text "create":true in the result and
  // swap it, so keep its spelling.
  std::string Fields(const std::string& streams, const std::string& extra = "",
                     const std::string& lease = "1s") {
    return "{\"streams\":[" + streams + "],\"dynamodb\":{\"table\":\"" + table_ +
           "\",\"create\":true},\"commit_period\":\"1s\",\"lease_period\":\"" + lease +
           "\",\"rebalance_period\":\"2s\"," + SessionJSON() + extra + "}";
  }
  // Only builds the input: it is neither connected nor registered for closing, which suits tests
  // that expect construction or Connect to fail.
  Result<std::shared_ptr<svc::BatchInput>> New(const std::string& fields) {
    return newKinesisInput(Parsed(kinesisInputSpec(), fields), Res(), clock_);
  }
  // Returns null when construction fails, so callers assert on the result before using it. A
  // failed Connect is recorded as a test failure, but the input is still returned and closed by
  // TearDown.
  std::shared_ptr<svc::BatchInput> Connected(const std::string& fields) {
    Result<std::shared_ptr<svc::BatchInput>> in = New(fields);
    EXPECT_TRUE(in.ok()) << in.error().message();
    if (!in.ok()) return nullptr;
    Error err = RunSync((*in)->Connect(Context::Background()));
    EXPECT_FALSE(err) << err.message();
    inputs_.push_back(*in);
    return *in;
  }
  // The next batch, waiting at most `limit` of real time; an already ended wait with zero.
  Result<svc::BatchReadResult> Read(svc::BatchInput& in, vt::core::Duration limit = 20s) {
    // This deadline runs on real time although the input lives on clock_. A read that needs batch
    // periods or polls to pass will not succeed by waiting alone; something must step the clock
    // meanwhile.
    std::pair<Context, vt::core::CancelFunc> c =
        vt::core::WithTimeout(Context::Background(), limit);
    Result<svc::BatchReadResult> r = RunSync(in.ReadBatch(c.first));
    c.second();
    return r;
  }
  // Joins a batch with commas, so two messages in one batch ("p1,p2") differ from two batches of
  // one.
  static std::string Text(const svc::BatchReadResult& r) {
    std::string out;
    for (const svc::Message& m : r.batch)
      out += (out.empty() ? "" : ",") + std::string(m.AsBytes());
    return out;
  }
  // Acknowledges with an empty error, meaning delivered. Until this is called the batch holds back
  // the shard's stored sequence.
  static void Ack(svc::BatchReadResult& r) {
    EXPECT_FALSE(RunSync(r.ack(Context::Background(), Error())));
  }

  // A failed request gives an empty item just as a missing row does. The item is a copy, so
  // indexing it for an absent attribute yields an empty value and leaves the table as it is.
  ddb::Item Row(const std::string& stream, const std::string& shard) {
    ddb::Item key{{"StreamID", ddb::AttributeValue::S(stream)},
                  {"ShardID", ddb::AttributeValue::S(shard)}};
    Result<ddb::Item> item =
        RunSync(peers_->DynamoDB()->GetItem(Context::Background(), table_, key, "", true));
    return item.ok() ? *item : ddb::Item();
  }
  // The checkpoint table made ahead of the input, for rows written before it starts.
  void CreateTable() {
    // Uses the input's own code to create the table, so its key layout is the one the input
    // expects. This is also called when the table exists already, as in the second round of the
    // abandoned-shard test, and must succeed then.
    Checkpointer cp("setup", TableConfig{table_, true, 0, 0, "PAY_PER_REQUEST"}, 1s,
                    Checkpointer::NewClient(peers_->session()), clock_);
    ASSERT_FALSE(RunSync(cp.EnsureTableExists(Context::Background())));
  }
  // Writes a row as another client would have left it. The table must exist, so CreateTable or a
  // connected input comes first.
  void PutRow(const ddb::Item& item) {
    ASSERT_FALSE(RunSync(peers_->DynamoDB()->PutItem(Context::Background(), table_, item)));
  }
  // The stream's rows in the checkpoint table, by shard.
  std::map<std::string, ddb::Item> Rows(const std::string& stream) {
    ddb::QueryRequest q;
    q.table = table_;
    // Selects on the stream alone, the first part of the key, which brings back rows of all its
    // shards whether they are held or not.
    q.key_condition = "StreamID = :s";
    q.values[":s"] = ddb::AttributeValue::S(stream);
    std::map<std::string, ddb::Item> out;
    Result<ddb::Page> p = RunSync(peers_->DynamoDB()->Query(Context::Background(), q));
    if (!p.ok()) return out;
    for (ddb::Item& item : p->items) {
      // Copied out before the item is moved into the map, as it serves as the key there.
      std::string shard = item["ShardID"].s;
      out[shard] = std::move(item);
    }
    return out;
  }
  // Shards held per client.
  std::map<std::string, int> Holders(const std::string& stream) {
    // Rows without a ClientID belong to nobody and are not counted. With three rows, two held by
    // one client and one released, the result is a single entry of 2.
    std::map<std::string, int> out;
    for (auto& [shard, item] : Rows(stream)) {
      auto it = item.find("ClientID");
      if (it != item.end()) ++out[it->second.s];
    }
    return out;
  }
  // The LeaseTimeout a commit would write at this moment. The one second is the default lease of
  // Fields, so this and Commit suit only inputs built with that default.
  std::string LeaseFromNow() { return vt::core::FormatRFC3339Nano(clock_.WallNow() + 1s); }
  // Steps the clock until cond holds, giving the components time to react after each step.
  bool StepUntil(const std::function<bool()>& cond, vt::core::Duration step, int steps = 120) {
    // The condition is tried before each step, so one that holds already moves no time. A step
    // allows up to 100 ms of real time: the default 120 steps of 500ms are a minute on the clock
    // and about 12 seconds of waiting at most.
    for (int i = 0; i < steps; ++i) {
      if (vt::e2e::WaitUntil(cond, 100ms)) return true;
      clock_.Advance(step);
    }
    return cond();
  }
  // Commit periods pass until the shard's lease is renewed from the clock's time, which shows
  // that a commit ran. The consumer arms its next commit timer only once it is back in its loop,
  // so a step taken before that fires nothing: step again rather than wait on it.
  void Commit(const std::string& stream, const std::string& shard) {
    for (int i = 0; i < 10; ++i) {
      clock_.Advance(1s);
      // Taken after the step, since the renewed lease is counted from the time the commit ran at.
      // The clock stands still until the next round, so an exact comparison of the text is enough.
      const std::string want = LeaseFromNow();
      if (vt::e2e::WaitUntil([&] { return Row(stream, shard)["LeaseTimeout"].s == want; }, 3s))
        return;
    }
    FAIL() << "no commit renewed the lease: " << ddb::ItemToJSON(Row(stream, shard));
  }

  // Inputs keep using this clock until they are gone. It is declared before inputs_, and members
  // are destroyed in reverse order, so it outlives them.
  vt::core::FakeClock clock_;
  // Initialised from clock_ and therefore declared after it. It lets a test measure how much fake
  // time has passed since the start.
  const vt::core::TimePoint start_ = clock_.Now();
  // A table per test keeps leases and sequences of one test out of the next, though all of them
  // talk to the same proxy.
  std::string table_ = Unique("kinesis");
  // Inputs that TearDown closes. A test that closes one itself must take it out, or it would be
  // closed a second time.
  std::vector<std::shared_ptr<svc::BatchInput>> inputs_;
};

TEST_F(KinesisInputTest, ConstructionErrors) {
  struct Case {
    std::string streams, extra, want;
  };
  const std::string mixing =
      "it is not currently possible to include balanced and explicit shard streams in the same "
      "kinesis input";
  // Mixing is tried in both orders because the conflict shows only at the second stream. An ARN's
  // error names just the part from its last slash, and a list of blanks and commas counts as
  // empty. For the periods only the fixed start of the message is given, as the parser's own text
  // follows it.
  const Case cases[] = {
      {R"("foo","bar:1")", "", mixing},
      {R"("bar:1","foo")", "", mixing},
      {R"("foo:0:1")", "",
       "stream 'foo:0:1' is invalid, only one shard should be specified and the same stream can "
       "be listed multiple times, e.g. use `foo:0,foo:1` not `foo:0:1`"},
      {R"("arn:aws:kinesis:us-east-1:1:stream/foo:0:1")", "", "stream '/foo:0:1' is invalid"},
      {R"(" , ")", "", "at least one stream must be listed in streams"},
      {R"("foo")", R"(,"commit_period":"soon")", "failed to parse commit period string: "},
      {R"("foo")", R"(,"lease_period":"1x")", "failed to parse lease period string: "},
      {R"("foo")", R"(,"rebalance_period":"")", "failed to parse rebalance period string: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streams + c.extra);
    Result<std::shared_ptr<svc::BatchInput>> in = New(Fields(c.streams, c.extra));
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().message().substr(0, c.want.size()), c.want);
  }
}

TEST_F(KinesisInputTest, DisabledReplayIsWarnedAbout) {
  // The log is never cleared, so the input that must not warn has to be built before the one that
  // must.
  ASSERT_TRUE(New(Fields(R"("foo")")).ok());
  EXPECT_EQ(LogText().find("auto_replay_nacks is false"), std::string::npos);
  ASSERT_TRUE(New(Fields(R"("foo")", R"(,"auto_replay_nacks":false)")).ok());
  EXPECT_NE(LogText().find("level=warning msg=\"auto_replay_nacks is false: batches rejected "
                           "downstream are acknowledged as delivered"),
            std::string::npos)
      << LogText();
}

TEST_F(KinesisInputTest, StreamIdentifiers) {
  struct Case {
    std::string id, stream, shard;
  };
  // Blanks around both parts are dropped. The colons within an ARN do not start a shard; only one
  // after the stream's name does.
  const Case cases[] = {
      {"foo", "foo", ""},
      {"foo:0", "foo", "0"},
      {" foo : 1 ", "foo", "1"},
      {"arn:aws:kinesis:us-east-1:123:stream/foo", "arn:aws:kinesis:us-east-1:123:stream/foo", ""},
      {"arn:aws:kinesis:us-east-1:123:stream/foo:0", "arn:aws:kinesis:us-east-1:123:stream/foo",
       "0"},
  };
  for (const Case& c : cases) {
    Result<ParsedStreamID> id = parseStreamID(c.id);
    ASSERT_TRUE(id.ok()) << c.id;
    EXPECT_EQ(id->stream, c.stream) << c.id;
    EXPECT_EQ(id->shard, c.shard) << c.id;
  }
}

TEST_F(KinesisInputTest, ConnectFailsOnMissingTableAndCloseWaitsForTheReader) {
  const std::string name = Unique("no-table");
  peers_->CreateStream(name, 1);
  std::string fields = Fields("\"" + name + "\"");
  // The 13 characters are the length of "create":true with its quotes. The replacement sits inside
  // the dynamodb object, where `extra` cannot reach.
  fields.replace(fields.find("\"create\":true"), 13, "\"create\":false");
  // Uses New and not Connected, since Connect is meant to fail here and TearDown would then wait
  // its full limit for an input that cannot finish closing.
  Result<std::shared_ptr<svc::BatchInput>> in = New(fields);
  ASSERT_TRUE(in.ok()) << in.error().message();
  Error err = RunSync((*in)->Connect(Context::Background()));
  EXPECT_EQ(err.message(), "target table " + table_ + " does not exist");
  // A failed Connect leaves the input unconnected, and reading from it answers at once instead of
  // waiting for a batch.
  Result<svc::BatchReadResult> r = Read(**in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not connected");
  // Never connected: Close waits until its context ends.
  std::pair<Context, vt::core::CancelFunc> c = vt::core::WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(vt::core::Is(RunSync((*in)->Close(c.first)), vt::core::ErrDeadlineExceeded()));
}

TEST_F(KinesisInputTest, TheTableIsCreatedWithTheConfiguredThroughput) {
  const std::string name = Unique("provisioned");
  peers_->CreateStream(name, 1);
  std::string fields = Fields("\"" + name + "\"");
  // Puts the billing fields next to "create", within the dynamodb object; through `extra` they
  // would end up at the top level.
  fields.replace(fields.find("\"create\":true"), 13,
                 R"("create":true,"billing_mode":"PROVISIONED","read_capacity_units":3,)"
                 R"("write_capacity_units":4)");
  ASSERT_TRUE(Connected(fields));
  // Asks the table service itself, as the configured units can be seen only in the table that was
  // really created.
  Result<std::string> d = RunSync(peers_->DynamoDB()->Call(Context::Background(), "DescribeTable",
                                                           "{\"TableName\":\"" + table_ + "\"}"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  const json::value table = json::parse(*d);
  const json::value& throughput = table.at("Table").at("ProvisionedThroughput");
  EXPECT_EQ(throughput.at("ReadCapacityUnits").to_number<int64_t>(), 3);
  EXPECT_EQ(throughput.at("WriteCapacityUnits").to_number<int64_t>(), 4);
}

TEST_F(KinesisInputTest, StartPositionsAndMetadata) {
  struct Case {
    std::string what;
    bool oldest;
    bool stored;  // a stored sequence: the first record's
    std::string want;
  };
  // Records a and b exist before the input starts. From the oldest, a comes first; with the
  // sequence of a stored, reading goes on after it at b; from the latest, both are passed over and
  // only c, put later, is seen.
  const Case cases[] = {
      {"oldest", true, false, "a"},
      {"stored sequence", true, true, "b"},
      {"latest", false, false, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Unique("start");
    peers_->CreateStream(name, 1);
    const std::string shard = peers_->ShardIDs(name)[0];
    const std::string seqA = peers_->Put(name, "a", "pk-a");
    peers_->Put(name, "b", "pk-b");
    // The row has a sequence but no client and no lease: a shard that was released, free to be
    // claimed at once.
    if (c.stored) {
      ASSERT_NO_FATAL_FAILURE(CreateTable());
      PutRow(ddb::Item{{"StreamID", ddb::AttributeValue::S(name)},
                       {"ShardID", ddb::AttributeValue::S(shard)},
                       {"SequenceNumber", ddb::AttributeValue::S(seqA)}});
    }
    std::shared_ptr<svc::BatchInput> in =
        Connected(Fields("\"" + name + "\"", c.oldest ? "" : R"(,"start_from_oldest":false)"));
    ASSERT_TRUE(in);
    if (!c.oldest) {
      // Reading starts at records that arrive once the shard is open.
      ASSERT_TRUE(vt::e2e::WaitUntil([&] { return !Row(name, shard)["ClientID"].s.empty(); }, 20s));
      // A GetRecords call proves that the shard's iterator has been obtained. Were c put before
      // that, it would lie in front of the latest position and never be delivered.
      ASSERT_TRUE(StepUntil(
          [&] {
            json::array calls = peers_->Calls();
            return calls.back().at("op").as_string() == "GetRecords";
          },
          100ms));
      peers_->Put(name, "c", "pk-c");
    }
    // The read waits on another thread because this one has to step the clock for it; reading here
    // would block with the time standing still.
    std::future<Result<svc::BatchReadResult>> next =
        std::async(std::launch::async, [&] { return Read(*in); });
    ASSERT_TRUE(StepUntil([&] { return next.wait_for(0s) == std::future_status::ready; }, 500ms));
    Result<svc::BatchReadResult> r = next.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Without a batching policy a batch is a single record, so b does not come along with a in the
    // first case.
    ASSERT_EQ(r->batch.size(), 1u);
    EXPECT_EQ(Text(*r), c.want);
    const svc::Message& m = r->batch[0];
    EXPECT_EQ(m.MetaGet("kinesis_stream").first, name);
    EXPECT_EQ(m.MetaGet("kinesis_shard").first, shard);
    EXPECT_EQ(m.MetaGet("kinesis_partition_key").first, "pk-" + c.want);
    EXPECT_FALSE(m.MetaGet("kinesis_sequence_number").first.empty());
    Ack(*r);
  }
}

TEST_F(KinesisInputTest, CheckpointLimitOneProcessesInLockStep) {
  const std::string name = Unique("lockstep");
  peers_->CreateStream(name, 1);
  const std::string shard = peers_->ShardIDs(name)[0];
  peers_->Put(name, "r1", "k");
  const std::string seq2 = peers_->Put(name, "r2", "k");
  std::shared_ptr<svc::BatchInput> in =
      Connected(Fields("\"" + name + "\"", R"(,"checkpoint_limit":1)"));
  ASSERT_TRUE(in);
  Result<svc::BatchReadResult> b1 = Read(*in);
  ASSERT_TRUE(b1.ok()) << b1.error().message();
  EXPECT_EQ(Text(*b1), "r1");
  // A commit runs while r2 waits for room: nothing is acknowledged, so nothing is offered.
  ASSERT_NO_FATAL_FAILURE(Commit(name, shard));
  // The lease was renewed, yet no sequence was written: a commit does not store the position of a
  // record that was only read.
  EXPECT_EQ(Row(name, shard).count("SequenceNumber"), 0u);
  // The wait is over before it starts, so this would get a batch only if one were ready to be
  // taken.
  Result<svc::BatchReadResult> none = Read(*in, 0s);
  EXPECT_FALSE(none.ok());
  // Makes the room r2 was waiting for, which is why the next read needs no step of the clock.
  Ack(*b1);
  Result<svc::BatchReadResult> b2 = Read(*in);
  ASSERT_TRUE(b2.ok()) << b2.error().message();
  EXPECT_EQ(Text(*b2), "r2");
  Ack(*b2);
  ASSERT_NO_FATAL_FAILURE(Commit(name, shard));
  EXPECT_EQ(Row(name, shard)["SequenceNumber"].s, seq2);
  // Closing releases the shard with a final checkpoint that keeps the sequence.
  std::pair<Context, vt::core::CancelFunc> c = vt::core::WithTimeout(Context::Background(), 20s);
  ASSERT_FALSE(RunSync(in->Close(c.first)));
  // The input is closed already, so TearDown must not find it.
  inputs_.clear();
  ddb::Item row = Row(name, shard);
  // The row itself remains after closing. Without client and lease, the next claimant need not
  // wait for a lease to run out, and the sequence tells it where to go on.
  EXPECT_EQ(row.count("ClientID"), 0u);
  EXPECT_EQ(row.count("LeaseTimeout"), 0u);
  EXPECT_EQ(row["SequenceNumber"].s, seq2);
}

TEST_F(KinesisInputTest, PartialBatchesGoWhenThePeriodHasPassed) {
  const std::string name = Unique("period");
  peers_->CreateStream(name, 1);
  peers_->Put(name, "p1", "k");
  peers_->Put(name, "p2", "k");
  std::shared_ptr<svc::BatchInput> in =
      Connected(Fields("\"" + name + "\"", R"(,"batching":{"count":10,"period":"5s"})"));
  // Two records never fill a count of ten, so only the period can release this batch.
  ASSERT_TRUE(in);
  std::future<Result<svc::BatchReadResult>> next =
      std::async(std::launch::async, [&] { return Read(*in); });
  // Steps of one second against a period of five, so the batch appears after several steps and not
  // after one jump over the whole period.
  ASSERT_TRUE(StepUntil([&] { return next.wait_for(0s) == std::future_status::ready; }, 1s));
  // Nothing is offered before the period is over.
  EXPECT_GE(clock_.Now() - start_, vt::core::Duration(4s));
  Result<svc::BatchReadResult> r = next.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Text(*r), "p1,p2");
  Ack(*r);
  // Connected already: a second Connect asks nothing of anyone.
  const size_t from = peers_->Calls().size();
  EXPECT_FALSE(RunSync(in->Connect(Context::Background())));
  json::array calls = peers_->Calls();
  // The shard's consumer keeps polling, so other calls may show up here. Only DescribeStream would
  // tell of a new connection attempt.
  for (size_t i = from; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].at("op").as_string(), "DescribeStream");
  }
}

TEST_F(KinesisInputTest, OutOfOrderAcknowledgementsHoldTheSequence) {
  const std::string name = Unique("ooo");
  peers_->CreateStream(name, 1);
  const std::string shard = peers_->ShardIDs(name)[0];
  peers_->Put(name, "r1", "k");
  peers_->Put(name, "r2", "k");
  const std::string seq3 = peers_->Put(name, "r3", "k");
  std::shared_ptr<svc::BatchInput> in = Connected(Fields("\"" + name + "\""));
  ASSERT_TRUE(in);
  // The three reads run one after another from left to right, so b1 holds the oldest record. None
  // is acknowledged in between, which leaves all three open at once.
  Result<svc::BatchReadResult> b1 = Read(*in), b2 = Read(*in), b3 = Read(*in);
  ASSERT_TRUE(b1.ok() && b2.ok() && b3.ok());
  EXPECT_EQ(Text(*b1) + Text(*b2) + Text(*b3), "r1r2r3");
  Ack(*b3);
  Ack(*b2);
  ASSERT_NO_FATAL_FAILURE(Commit(name, shard));
  // r2 and r3 are done but r1 is not. Storing the sequence of r3 now would skip r1 for whoever
  // resumes the shard after a crash.
  EXPECT_EQ(Row(name, shard).count("SequenceNumber"), 0u);
  Ack(*b1);
  ASSERT_NO_FATAL_FAILURE(Commit(name, shard));
  // Acknowledging r1 closes the gap, and the position moves over all three at once to r3, not just
  // to r1.
  EXPECT_EQ(Row(name, shard)["SequenceNumber"].s, seq3);
}

TEST_F(KinesisInputTest, ExpiredIteratorIsRefreshedFromTheAcknowledgedSequence) {
  const std::string name = Unique("expire");
  peers_->CreateStream(name, 1);
  peers_->Put(name, "r1", "k");
  // Set before connecting, so that the iterator expires before r1 has been delivered. With nothing
  // acknowledged, the refreshed one must again begin where r1 can be seen.
  peers_->Faults(json::object{{"expire", 1}});
  std::shared_ptr<svc::BatchInput> in = Connected(Fields("\"" + name + "\""));
  ASSERT_TRUE(in);
  std::future<Result<svc::BatchReadResult>> next =
      std::async(std::launch::async, [&] { return Read(*in); });
  ASSERT_TRUE(StepUntil([&] { return next.wait_for(0s) == std::future_status::ready; }, 500ms));
  Result<svc::BatchReadResult> r = next.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Text(*r), "r1");
  Ack(*r);
  EXPECT_NE(LogText().find("Shard iterator expired, attempting to refresh"), std::string::npos);
}

// Nothing is acknowledged yet while the iterator expires: a shard that started at its latest
// records must go on after the records it has read, not jump to what arrives from then on.
TEST_F(KinesisInputTest, ExpiredIteratorBeforeAnyAcknowledgementLosesNothing) {
  const std::string name = Unique("expire-latest");
  peers_->CreateStream(name, 1);
  const std::string shard = peers_->ShardIDs(name)[0];
  std::shared_ptr<svc::BatchInput> in =
      Connected(Fields("\"" + name + "\"", R"(,"start_from_oldest":false)"));
  ASSERT_TRUE(in);
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return !Row(name, shard)["ClientID"].s.empty(); }, 20s));
  // As in the test of start positions, r1 may be put only after the latest position has been
  // fixed, or it would be passed over.
  ASSERT_TRUE(StepUntil([&] { return peers_->Calls().back().at("op").as_string() == "GetRecords"; },
                        100ms));
  peers_->Put(name, "r1", "k");
  // Reads on a second thread while this one steps the clock, and hands back the finished result.
  auto read = [&] {
    std::future<Result<svc::BatchReadResult>> next =
        std::async(std::launch::async, [&] { return Read(*in); });
    EXPECT_TRUE(StepUntil([&] { return next.wait_for(0s) == std::future_status::ready; }, 500ms));
    return next.get();
  };
  Result<svc::BatchReadResult> b1 = read();
  ASSERT_TRUE(b1.ok()) << b1.error().message();
  EXPECT_EQ(Text(*b1), "r1");
  // r1 stays unacknowledged; r2 arrives, then the next pull finds its iterator expired.
  peers_->Faults(json::object{{"expire", 1}});
  peers_->Put(name, "r2", "k");
  // Waits for the log line so that r3 below is put only after the expired iterator was met.
  ASSERT_TRUE(StepUntil(
      [&] {
        return LogText().find("Shard iterator expired, attempting to refresh") != std::string::npos;
      },
      500ms));
  // Tells the right behaviour from the wrong one quickly: an input that went back to the latest
  // records would skip r2 and deliver r3 here.
  peers_->Put(name, "r3", "k");
  Result<svc::BatchReadResult> b2 = read();
  ASSERT_TRUE(b2.ok()) << b2.error().message();
  EXPECT_EQ(Text(*b2), "r2");
  Ack(*b1);
  Ack(*b2);
}

TEST_F(KinesisInputTest, AbandonedShardsAreTakenOverInBothModes) {
  // The same table serves both rounds; a new stream name keeps their rows apart.
  for (bool explicitMode : {false, true}) {
    SCOPED_TRACE(explicitMode ? "explicit" : "balanced");
    const std::string name = Unique("abandoned");
    peers_->CreateStream(name, 1);
    const std::string shard = peers_->ShardIDs(name)[0];
    // The ghost has acknowledged r1, so its successor must begin with r2. Reading r1 again would
    // mean the stored sequence was ignored in the takeover.
    const std::string seq1 = peers_->Put(name, "r1", "k");
    peers_->Put(name, "r2", "k");
    ASSERT_NO_FATAL_FAILURE(CreateTable());
    // A client that crashed: its lease ran out three lease periods ago.
    PutRow(ddb::Item{{"StreamID", ddb::AttributeValue::S(name)},
                     {"ShardID", ddb::AttributeValue::S(shard)},
                     {"SequenceNumber", ddb::AttributeValue::S(seq1)},
                     {"ClientID", ddb::AttributeValue::S("ghost")},
                     {"LeaseTimeout",
                      ddb::AttributeValue::S(vt::core::FormatRFC3339Nano(clock_.WallNow() - 3s))}});
    std::shared_ptr<svc::BatchInput> in =
        Connected(Fields("\"" + name + (explicitMode ? ":" + shard : "") + "\""));
    ASSERT_TRUE(in);
    std::future<Result<svc::BatchReadResult>> next =
        std::async(std::launch::async, [&] { return Read(*in); });
    ASSERT_TRUE(StepUntil([&] { return next.wait_for(0s) == std::future_status::ready; }, 500ms));
    Result<svc::BatchReadResult> r = next.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Text(*r), "r2");
    Ack(*r);
    EXPECT_NE(Row(name, shard)["ClientID"].s, "ghost");
  }
}

TEST_F(KinesisInputTest, SplitShardDrainsTheParentAndClaimsTheChildren) {
  const std::string name = Unique("split");
  peers_->CreateStream(name, 1);
  const std::string parent = peers_->ShardIDs(name)[0];
  peers_->Put(name, "before", "k");
  std::shared_ptr<svc::BatchInput> in = Connected(Fields("\"" + name + "\""));
  ASSERT_TRUE(in);
  // Left unacknowledged on purpose, as this is what must keep the parent's row alive after the
  // split.
  Result<svc::BatchReadResult> r = Read(*in);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Text(*r), "before");
  // Cuts the only shard's range in the middle, at 2^127. The parent stays in the listing beside
  // its two children, hence the three shards waited for below.
  json::object split = peers_->Kinesis(
      "SplitShard",
      json::object{{"StreamName", name},
                   {"ShardToSplit", parent},
                   {"NewStartingHashKey", "170141183460469231731687303715884105728"}});
  ASSERT_FALSE(split.contains("error")) << json::serialize(split);
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return peers_->ShardIDs(name).size() == 3; }, 20s));
  // The parent's row stays until its last batch is acknowledged.
  for (int i = 0; i < 4; ++i) clock_.Advance(500ms);
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return !Row(name, parent).empty(); }, 1s));
  Ack(*r);
  std::vector<std::string> shards = peers_->ShardIDs(name);
  ASSERT_TRUE(StepUntil(
      [&] {
        // With the parent's row gone, the two shards held by the single client can only be the
        // children.
        std::map<std::string, int> h = Holders(name);
        return Row(name, parent).empty() && h.size() == 1 && h.begin()->second == 2;
      },
      500ms))
      << ddb::ItemToJSON(Row(name, parent));
  // A child is read from its start.
  peers_->Put(name, "after", "k", "170141183460469231731687303715884105729");
  std::future<Result<svc::BatchReadResult>> next =
      std::async(std::launch::async, [&] { return Read(*in); });
  ASSERT_TRUE(StepUntil([&] { return next.wait_for(0s) == std::future_status::ready; }, 500ms));
  Result<svc::BatchReadResult> child = next.get();
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_EQ(Text(*child), "after");
  Ack(*child);
}

// A listing that the service keeps handing new page tokens for ends with an error once it is
// longer than any real stream's, rather than running on and growing the shard list.
TEST_F(KinesisInputTest, ShardListingsEndAtABound) {
  struct Case {
    int pages, perPage;
    std::string want;  // "" for the listing in full
  };
  // 1500 empty pages break the page bound, as counting shards alone would never stop them. 3 *
  // 4000 = 12000 shards break the shard bound on few pages, and 3 * 3000 = 9000 stay within both.
  const Case cases[] = {
      {1500, 0, "kinesis: ListShards: more than 1000 pages"},
      {3, 4000, "kinesis: ListShards: more than 10000 shards"},
      {3, 3000, ""},
  };
  API api(peers_->session());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages of " + std::to_string(c.perPage));
    peers_->Faults(json::object{{"listPages", c.pages}, {"listShards", c.perPage}});
    Result<std::vector<Shard>> shards = RunSync(api.ListShards(Context::Background(), "endless"));
    // Switched off before the results are checked, so that a failing case does not leave endless
    // listings to later calls.
    peers_->Faults(json::object{{"listPages", 0}});
    if (!shards.ok()) {
      EXPECT_EQ(shards.error().message(), c.want);
    } else {
      // Reached when the listing succeeded; a case that expected an error fails here with the
      // number of shards it got instead.
      EXPECT_EQ(c.want, "") << shards->size() << " shards listed";
      EXPECT_EQ(shards->size(), static_cast<size_t>(c.pages * c.perPage));
    }
  }
}

// Shards taken from a live holder resume after what it acknowledged: the records the first
// input read and acknowledged before the second took half its shards are not read again.
TEST_F(KinesisInputTest, TwoInputsConvergeToThreeShardsEach) {
  const std::string name = Unique("six");
  peers_->CreateStream(name, 6);
  json::object d = peers_->Kinesis("DescribeStream", json::object{{"StreamName", name}});
  std::vector<std::string> hashes;
  // A record put with a shard's own first hash key is sure to land in that shard, which gives
  // exactly one record per shard below.
  for (const json::value& shard : d.at("StreamDescription").at("Shards").as_array()) {
    hashes.emplace_back(shard.at("HashKeyRange").at("StartingHashKey").as_string());
  }
  ASSERT_EQ(hashes.size(), 6u);
  for (size_t i = 0; i < hashes.size(); ++i) {
    peers_->Put(name, "old" + std::to_string(i), "k", hashes[i]);
  }
  // ListShards answers come in pages of two, so all six are seen only when every page is read.
  // Leases outlast a commit period: with the two equal, a holder whose commit comes a step late
  // (the clock is stepped whatever the inputs' threads are doing) would lose its shard as
  // abandoned, and the balance would move on after it was reached.
  const std::string fields = Fields("\"" + name + "\"", "", "4s");
  std::shared_ptr<svc::BatchInput> first = Connected(fields);
  ASSERT_TRUE(first);
  // No step of the clock is needed: the first input, being alone, claims all six free shards by
  // itself.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        std::map<std::string, int> h = Holders(name);
        return h.size() == 1 && h.begin()->second == 6;
      },
      20s));
  std::set<std::string> old;
  for (int i = 0; i < 6; ++i) {
    std::future<Result<svc::BatchReadResult>> next =
        std::async(std::launch::async, [&] { return Read(*first); });
    ASSERT_TRUE(StepUntil([&] { return next.wait_for(0s) == std::future_status::ready; }, 250ms));
    Result<svc::BatchReadResult> r = next.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A set, so a record delivered twice leaves fewer than six entries and fails the check after
    // the loop.
    old.insert(Text(*r));
    Ack(*r);
  }
  EXPECT_EQ(old.size(), 6u);
  // The second input may start only when all six sequences are stored. A shard resumes from its
  // row, so one taken before its commit would deliver its old record again and spoil the final
  // comparison.
  ASSERT_TRUE(StepUntil(
      [&] {
        std::map<std::string, ddb::Item> rows = Rows(name);
        return rows.size() == 6 && std::all_of(rows.begin(), rows.end(), [](auto& row) {
                 return row.second.count("SequenceNumber") == 1;
               });
      },
      500ms));
  std::shared_ptr<svc::BatchInput> second = Connected(fields);
  ASSERT_TRUE(second);
  // A steal needs a lead of at least two: 6 to 0 becomes 5 to 1, then 4 to 2, then 3 to 3, where
  // it ends after three steals.
  auto balanced = [&] {
    std::map<std::string, int> h = Holders(name);
    return h.size() == 2 && h.begin()->second == 3 && std::next(h.begin())->second == 3;
  };
  ASSERT_TRUE(StepUntil(balanced, 250ms, 400)) << Holders(name).size();
  // 3 against 3 is left alone.
  for (int i = 0; i < 16; ++i) clock_.Advance(250ms);
  EXPECT_TRUE(vt::e2e::WaitUntil(balanced, 1s));
  // The thefts complete once each old holder has found its shard gone and the thief's claim
  // has waited out the old lease.
  auto count = [&](const std::string& text) {
    const std::string logs = LogText();
    int n = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  };
  // Equal numbers in the table are reached before the shards have really changed hands. Putting
  // the new records only after three steals and three departures avoids an old holder still
  // reading one of them.
  ASSERT_TRUE(StepUntil(
      [&] {
        return count("Successfully stole stream '" + name + "'") == 3 &&
               count("because the shard has been claimed by another client") == 3;
      },
      250ms))
      << LogText();

  // One new record in every shard: each is read once, by the input that now holds its shard,
  // and nothing acknowledged before the thefts comes again.
  for (size_t i = 0; i < hashes.size(); ++i) {
    peers_->Put(name, "new" + std::to_string(i), "k", hashes[i]);
  }
  // Guards got and per, which both drain threads write and this one reads while they run.
  std::mutex mu;
  std::vector<std::string> got;
  std::map<const svc::BatchInput*, int> per;
  std::atomic<bool> stop{false};
  // The short read limit lets the loop look at `stop` five times a second. A read that ends
  // without a batch is simply tried again, and the acknowledgement is made outside the lock so the
  // other reader is not held up.
  auto drain = [&](svc::BatchInput* in) {
    while (!stop) {
      Result<svc::BatchReadResult> r = Read(*in, 200ms);
      if (!r.ok()) continue;
      {
        std::lock_guard<std::mutex> l(mu);
        got.push_back(Text(*r));
        ++per[in];
      }
      Ack(*r);
    }
  };
  std::future<void> a = std::async(std::launch::async, drain, first.get());
  std::future<void> b = std::async(std::launch::async, drain, second.get());
  // Counts only new records, but got keeps everything: an old record delivered again does not end
  // the wait early and still fails the comparison below.
  auto allNew = [&] {
    std::lock_guard<std::mutex> l(mu);
    return std::count_if(got.begin(), got.end(),
                         [](const std::string& t) { return t.rfind("new", 0) == 0; }) == 6;
  };
  const bool arrived = StepUntil(allNew, 250ms, 200);
  // Both threads are stopped and joined before the assertion. Returning early with `stop` unset
  // would hang, since the futures of std::async wait in their destructors for loops that never
  // end.
  stop = true;
  a.get();
  b.get();
  ASSERT_TRUE(arrived);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"new0", "new1", "new2", "new3", "new4", "new5"}));
  // The threads have ended, so per is read without the lock. Three new records each confirm that
  // the shards are truly read by their holders and not just entered under their names.
  EXPECT_EQ(per[first.get()], 3);
  EXPECT_EQ(per[second.get()], 3);
}

// A stream built from YAML and running in the background until Stop.
class Running {
 public:
  // A constructor cannot return an error, so a failure is recorded for the test and stream_ stays
  // null. ok() then says false and Stop does nothing.
  explicit Running(const std::string& yaml) {
    svc::StreamBuilder b(Env());
    if (Error err = b.SetYAML(yaml)) {
      ADD_FAILURE() << err.message();
      return;
    }
    auto s = RunSync(b.Build());
    if (!s.ok()) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    stream_ = *s;
    // The task uses this object's members, so the object must stay in place until Stop has
    // collected the task.
    ran_ = std::async(std::launch::async, [this] { return RunSync(stream_->Run(run_.first)); });
  }
  ~Running() { Stop(); }
  bool ok() const { return stream_ != nullptr; }
  // Ends the run and closes the stream, its input's final checkpoints included.
  void Stop() {
    if (!stream_) return;
    // The order matters: cancel the run, wait until Run has returned, then stop the stream. Stop
    // gets a context of its own because the one of the run has just ended, and the final
    // checkpoints still need a live one.
    run_.second();
    ran_.get();
    std::pair<Context, vt::core::CancelFunc> stop =
        vt::core::WithTimeout(Context::Background(), 20s);
    Error err = RunSync(stream_->Stop(stop.first));
    EXPECT_FALSE(err) << err.message();
    stop.second();
    // Makes a second call harmless, as the destructor calls Stop again after a test has done so.
    stream_ = nullptr;
  }

 private:
  std::pair<Context, vt::core::CancelFunc> run_ = vt::core::WithCancel(Context::Background());
  std::shared_ptr<svc::Stream> stream_;
  std::future<Error> ran_;
};

// The messages the test_collect output received, in order of arrival, copied under the mutex since
// the stream may still be writing.
std::vector<std::string> Written(const std::string& record) {
  auto rec = svc::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->written;
}

// The input as a stream builds it from YAML, reading into a test output.
TEST_F(KinesisInputTest, BuildsFromYAMLAndDelivers) {
  const std::string name = Unique("yaml");
  peers_->CreateStream(name, 2);
  // Odd numbers go to the upper shard and even ones to the lower, so y1 and y3 arrive only if the
  // second shard is read too.
  for (int i = 0; i < 4; ++i) {
    peers_->Put(name, "y" + std::to_string(i), "k",
                i % 2 ? "170141183460469231731687303715884105729" : "0");
  }
  Running run("input:\n  aws_kinesis:\n    streams: [" + name +
              "]\n    dynamodb: {table: " + table_ +
              ", create: true}\n    region: us-east-1\n    endpoint: '" + peers_->Endpoint() +
              "'\n    credentials: {id: KINESISKEY, secret: secret}\n"
              "output:\n  test_collect:\n    record: " +
              name + "\n");
  ASSERT_TRUE(run.ok());
  // The stream is not built on clock_, so there is nothing to step, and the wait is plain real
  // time.
  EXPECT_TRUE(vt::e2e::WaitUntil([&] { return Written(name).size() == 4; }, 30s));
  run.Stop();
  std::vector<std::string> written = Written(name);
  // Compared as a set because two consumers feed one queue and their records may interleave in
  // different ways.
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()),
            (std::set<std::string>{"y0", "y1", "y2", "y3"}));
}

// Explicit shards of two streams: exactly the listed ones are read and checkpointed, under the
// shard names as configured, and nothing of the other shards.
TEST_F(KinesisInputTest, ExplicitShardsOfTwoStreams) {
  const std::string foo = Unique("foo"), bar = Unique("bar");
  // stream -> shard index -> the sequence of the one record put into that shard
  std::map<std::string, std::vector<std::string>> seqs;
  for (const std::string& stream : {foo, bar}) {
    peers_->CreateStream(stream, 3);
    json::object d = peers_->Kinesis("DescribeStream", json::object{{"StreamName", stream}});
    const json::array& shards = d.at("StreamDescription").at("Shards").as_array();
    ASSERT_EQ(shards.size(), 3u);
    for (size_t i = 0; i < shards.size(); ++i) {
      const std::string hash(shards[i].at("HashKeyRange").at("StartingHashKey").as_string());
      // Each record's text names its stream and shard index, foo#1 for instance, so the written
      // output shows which shard it came from.
      seqs[stream].push_back(peers_->Put(stream, stream + "#" + std::to_string(i), "k", hash));
    }
  }
  const std::string record = Unique("explicit");
  // Shows both ways of listing shards: two in one string parted by a comma, and one as an entry of
  // its own. The commit period of 100ms brings the sequences into the table soon, as this stream
  // runs in real time.
  Running run("input:\n  aws_kinesis:\n    streams: ['" + foo + ":0," + foo + ":1', '" + bar +
              ":2']\n    dynamodb: {table: " + table_ +
              ", create: true}\n    commit_period: 100ms\n    region: us-east-1\n"
              "    endpoint: '" +
              peers_->Endpoint() +
              "'\n    credentials: {id: KINESISKEY, secret: secret}\n"
              "pipeline:\n  processors:\n    - mapping: 'root = content().string() + \" \" + "
              "meta(\"kinesis_stream\") + \"/\" + meta(\"kinesis_shard\")'\n"
              "output:\n  test_collect:\n    record: " +
              record + "\n");
  ASSERT_TRUE(run.ok());
  // stream -> the shards read, with the sequence each must be checkpointed at
  const std::map<std::string, std::map<std::string, std::string>> want = {
      {foo, {{"0", seqs[foo][0]}, {"1", seqs[foo][1]}}}, {bar, {{"2", seqs[bar][2]}}}};
  // True when the table holds exactly the listed shards at the expected sequences. With `held`
  // each row must name a client, without it none may.
  auto checkpointed = [&](bool held) {
    for (const auto& [stream, shards] : want) {
      std::map<std::string, ddb::Item> rows = Rows(stream);
      // The number of rows must match too, so a claim on a shard that was not listed is caught
      // even when the listed ones are right.
      if (rows.size() != shards.size()) return false;
      for (const auto& [shard, seq] : shards) {
        // The row is keyed by the short name "0" as configured, not by the service's longer shard
        // ID.
        if (!rows.count(shard) || rows[shard]["SequenceNumber"].s != seq) return false;
        if (rows[shard].count("ClientID") != (held ? 1u : 0u)) return false;
      }
    }
    return true;
  };
  // Lists the rows of both streams for the failure message, as the comparison itself only says
  // true or false.
  auto dump = [&] {
    std::string out;
    for (const std::string& stream : {foo, bar}) {
      for (const auto& [shard, item] : Rows(stream)) out += ddb::ItemToJSON(item) + " ";
    }
    return out;
  };
  EXPECT_TRUE(vt::e2e::WaitUntil([&] { return checkpointed(true); }, 30s)) << dump();
  // One client holds all three.
  std::map<std::string, int> holders = Holders(foo);
  // Adds up per client across both streams: 2 shards of the first and 1 of the second give one
  // entry of 3. A second client would show as a second entry.
  for (const auto& [client, n] : Holders(bar)) holders[client] += n;
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders.begin()->second, 3);
  run.Stop();
  // Closing released the leases and kept the sequences.
  EXPECT_TRUE(checkpointed(false)) << dump();
  std::vector<std::string> written = Written(record);
  // Records of different shards arrive in no fixed order, so both lists are sorted before they are
  // compared.
  std::sort(written.begin(), written.end());
  // Text, then stream and shard from the metadata, as the mapping joins them. An unlisted shard's
  // record, such as that of index 2 in the first stream, would make the list too long.
  std::vector<std::string> expected = {foo + "#0 " + foo + "/0", foo + "#1 " + foo + "/1",
                                       bar + "#2 " + bar + "/2"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace morva::impl::aws::kinesis
