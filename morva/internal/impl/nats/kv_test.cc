// The key-value cache, input, output and processor in streams against a nats-server of the
// test's own.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "morva/internal/impl/nats/testing.h"
#include "morva/public/service/testplugins/plugins.h"
#include "tests/e2e/process.h"

namespace morva::impl::nats::testing {
namespace {

using namespace std::chrono_literals;
namespace tp = morva::pub::service::testplugins;

// Holds a client connection, its JetStream context and the key-value store that the tests use to
// prepare and inspect a bucket apart from the component under test. A failed setup shows only as a
// null kv, so each test asserts on kv before using it. The connection stays open as long as the
// object lives.
struct Bucket {
  std::shared_ptr<natsConnection> nc;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  Bucket(const NatsServer& s, const char* name) : nc(Client(s.URL())) {
    // A constructor cannot use ASSERT, which returns a value-less result; leaving early keeps kv
    // null for the caller to check.
    if (!nc || natsConnection_JetStream(&js, nc.get(), nullptr) != NATS_OK) return;
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = name;
    // Five revisions are kept per key. The server's default is one, with which the older values
    // that the history and get_revision checks read back would be gone.
    cfg.History = 5;
    js_CreateKeyValue(&kv, js, &cfg);
  }
  // Store and context are released here, before the nc member drops its reference to the
  // connection they were made from.
  ~Bucket() {
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
  }
  // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
  // goes on.
  void Put(const char* key, const std::string& v) {
    uint64_t rev = 0;
    ASSERT_EQ(kvStore_Put(&rev, kv, key, v.data(), static_cast<int>(v.size())), NATS_OK);
  }
  // Any failing status gives "<missing>", not just an absent key, so a broken connection reads the
  // same way.
  std::string Get(const char* key) {
    kvEntry* e = nullptr;
    if (kvStore_Get(&e, kv, key) != NATS_OK) return "<missing>";
    // Copied by length while the entry still exists, as the value's memory belongs to the entry
    // destroyed below.
    std::string v(static_cast<const char*>(kvEntry_Value(e)),
                  static_cast<size_t>(kvEntry_ValueLen(e)));
    kvEntry_Destroy(e);
    return v;
  }
};

// Returns a snapshot copied under the record's lock, because a running stream may append while a
// test polls.
std::vector<std::string> Written(const std::string& name) {
  auto r = tp::RecordFor(name);
  std::lock_guard lock(r->mu);
  return r->written;
}

// Builds a stream that sends one message through the given processors. The closing mapping makes
// failures visible as output: a failed message becomes "ERR " and its error, any other an object
// with the content in "c" and the metadata in "m". The processors text must be indented by four
// spaces and end in a newline, since it is spliced in as it is; content sits inside a quoted
// mapping string, so it must hold no quotes.
std::string OneMessage(const std::string& content, const std::string& processors,
                       const std::string& record, const std::string& resources = "") {
  return resources +
         "input:\n  generate:\n    count: 1\n    interval: ''\n    mapping: 'root = \"" + content +
         "\"'\npipeline:\n  processors:\n" + processors +
         "    - mapping: 'root = if errored() { \"ERR \" + error() } else { "
         "{\"c\": content().string(), \"m\": @} }'\n"
         "output:\n  test_collect:\n    record: " +
         record + "\n";
}

TEST(NATSKVCache, MissesAndDuplicateAddsAndAMissingBucket) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  Bucket b(s, "cache");
  ASSERT_NE(b.kv, nullptr);
  b.Put("k", "old");
  std::string res = "cache_resources:\n  - label: kvc\n    nats_kv:\n      urls: [" + s.URL() +
                    "]\n      bucket: cache\n";
  // `want` is a substring of the one output. The first two cases fail in the cache, and the
  // failure travels on the message; the third leaves the message's own content "x" in place, since
  // an add writes only to the cache.
  struct Case {
    std::string processor;
    std::string want;
  } cases[] = {
      {"    - cache:\n        resource: kvc\n        operator: get\n        key: nope\n",
       "key does not exist"},
      {"    - cache:\n        resource: kvc\n        operator: add\n        key: k\n"
       "        value: new\n",
       "key already exists"},
      {"    - cache:\n        resource: kvc\n        operator: add\n        key: fresh\n"
       "        value: stored\n",
       "\"c\":\"x\""},
  };
  // Gives every case a record of its own, cache0 to cache2, so the size check below counts one
  // stream's output.
  int i = 0;
  for (const Case& c : cases) {
    std::string rec = "cache" + std::to_string(i++);
    RunningStream stream(OneMessage("x", c.processor, rec, res));
    ASSERT_EQ(stream.BuildError(), "");
    // Expected even for the failing cases: a processor error marks the message and does not end
    // the stream with an error.
    EXPECT_EQ(stream.EndError(20s), "");
    std::vector<std::string> got = Written(rec);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(c.want), std::string::npos) << got[0];
  }
  // Read through the test's own connection: the refused add must have left the old value, and the
  // accepted one must have reached the server.
  EXPECT_EQ(b.Get("k"), "old");
  EXPECT_EQ(b.Get("fresh"), "stored");

  // A bucket that does not exist fails the cache's construction and leaves no connection.
  std::string before = boost::json::serialize(boost::json::value_from(ConnectionNames(s)));
  RunningStream missing(OneMessage(
      "x", "    - cache:\n        resource: nob\n        operator: get\n        key: a\n", "nob",
      "cache_resources:\n  - label: nob\n    nats_kv:\n      urls: [" + s.URL() +
          "]\n      bucket: nosuchbucket\n"));
  EXPECT_NE(missing.BuildError().find("bucket not found"), std::string::npos)
      << missing.BuildError();
  // Polled because the server may notice a closed connection a little later. The one connection
  // left is that of b, which is still in scope.
  EXPECT_TRUE(vt::e2e::WaitUntil([&] { return ConnectionNames(s).size() == 1; }, 5s))
      << boost::json::serialize(boost::json::value_from(ConnectionNames(s))) << " was " << before;
}

TEST(NATSKVInput, HistoryDeletesAndMetadataOnly) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  Bucket b(s, "watch");
  ASSERT_NE(b.kv, nullptr);
  // The first writes to a new bucket, so these are revisions 1, 2 and 3, all made before any
  // stream watches.
  b.Put("k", "1");
  b.Put("k", "2");
  b.Put("k", "3");
  // opts is pasted under nats_kv and needs four spaces of indentation and a final newline; the
  // mapping stands in single quotes and so must hold none.
  auto input = [&](const std::string& opts, const std::string& rec, const std::string& mapping) {
    return "input:\n  nats_kv:\n    urls: [" + s.URL() + "]\n    bucket: watch\n" + opts +
           "pipeline:\n  processors:\n    - mapping: '" + mapping + "'\n" +
           "output:\n  test_collect:\n    record: " + rec + "\n";
  };
  const std::string plain = "root = content().string() + \":\" + @nats_kv_operation";
  RunningStream history(input("    key: k\n    include_history: true\n", "history", plain));
  // Without include_history a watch begins at the key's latest value, so this one starts with "3"
  // and never sees "1" or "2".
  RunningStream latest(input("    key: k\n    ignore_deletes: true\n", "nodeletes", plain));
  RunningStream meta(input("    key: k\n    meta_only: true\n", "meta",
                           "root = {\"len\": content().length(), \"meta\": @}"));
  for (RunningStream* r : {&history, &latest, &meta}) ASSERT_EQ(r->BuildError(), "");
  // All three must have seen the initial state before the key changes. A watch that began after
  // the delete would start from the marker and the "3" expected below would be missing.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return Written("history").size() == 3 && Written("nodeletes").size() == 1 &&
               Written("meta").size() == 1;
      },
      15s));
  ASSERT_EQ(kvStore_Delete(b.kv, "k"), NATS_OK);
  b.Put("k", "4");
  // Three puts, the delete and the new put make 5; without the delete and the history it is 2. The
  // metadata stream is not waited for, as only its first record is read.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Written("history").size() == 5 && Written("nodeletes").size() == 2; }, 15s));
  // A delete marker has no value, hence nothing before the colon in the fourth entry.
  EXPECT_EQ(Written("history"),
            (std::vector<std::string>{"1:KeyValuePutOp", "2:KeyValuePutOp", "3:KeyValuePutOp",
                                      ":KeyValueDeleteOp", "4:KeyValuePutOp"}));
  EXPECT_EQ(Written("nodeletes"), (std::vector<std::string>{"3:KeyValuePutOp", "4:KeyValuePutOp"}));
  boost::json::object m = boost::json::parse(Written("meta")[0]).as_object();
  EXPECT_EQ(m["len"], 0);
  boost::json::object md = m["meta"].as_object();
  for (const char* k : {"nats_kv_key", "nats_kv_bucket", "nats_kv_revision", "nats_kv_delta",
                        "nats_kv_operation", "nats_kv_created"}) {
    EXPECT_TRUE(md.contains(k)) << k;
  }
  EXPECT_EQ(md["nats_kv_revision"], 3);
}

// The server killed and started again on its store: a key published while it was down (held by
// the publisher's client until it reconnects) and keys put after it came back arrive once each,
// and the entries already seen are not delivered again: the watch goes on after the last
// revision it saw.
TEST(NATSKVInput, RedeliveryOnReconnect) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  {
    // Scoped so that this connection is gone before the server is killed.
    Bucket b(s, "redeliver");
    ASSERT_NE(b.kv, nullptr);
    b.Put("a", "1");
    b.Put("b", "1");
  }
  // Each record reads key=value@revision, for example a=1@1, so the final comparison checks order,
  // content and revision together.
  RunningStream stream("input:\n  nats_kv:\n    urls: [" + s.URL() +
                       "]\n    bucket: redeliver\npipeline:\n  processors:\n    - mapping: 'root = "
                       "@nats_kv_key + \"=\" + content().string() + \"@\" + "
                       "@nats_kv_revision.string()'\noutput:\n  test_collect:\n    record: "
                       "redeliver\n");
  ASSERT_EQ(stream.BuildError(), "");
  // Both entries must have arrived before the kill; otherwise their delivery after the restart
  // would not count as a repeat.
  ASSERT_TRUE(vt::e2e::WaitUntil([] { return Written("redeliver").size() == 2; }, 15s));

  std::shared_ptr<natsConnection> writer = Client(s.URL());
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(s.Kill());
  // Publishing sooner could hand the message to a socket that is already dying, where it would be
  // lost instead of buffered.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return natsConnection_Status(writer.get()) == NATS_CONN_STATUS_RECONNECTING; }, 10s));
  // Held in the client's reconnect buffer and sent once it is connected again.
  ASSERT_EQ(natsConnection_PublishString(writer.get(), "$KV.redeliver.c", "down"), NATS_OK);
  ASSERT_TRUE(s.Restart()) << s.Log();
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return natsConnection_Status(writer.get()) == NATS_CONN_STATUS_CONNECTED; }, 20s));
  // The flush is a round trip, so the server has received "c" before another connection writes
  // "d"; this is what puts "c" at revision 3.
  ASSERT_EQ(natsConnection_FlushTimeout(writer.get(), 5000), NATS_OK);
  // The same name and configuration as before, so this opens the stored bucket and its revisions
  // continue.
  Bucket after(s, "redeliver");
  ASSERT_NE(after.kv, nullptr);
  after.Put("d", "2");
  after.Put("a", "2");
  // At least 5, not exactly 5: with a duplicate the size could jump past the number and the wait
  // would time out instead of reaching the comparison that shows it.
  ASSERT_TRUE(vt::e2e::WaitUntil([] { return Written("redeliver").size() >= 5; }, 30s))
      << ::testing::PrintToString(Written("redeliver"));
  // A last put: anything delivered twice would have come before it.
  after.Put("e", "3");
  ASSERT_TRUE(vt::e2e::WaitUntil([] { return Written("redeliver").size() >= 6; }, 15s));
  EXPECT_EQ(Written("redeliver"), (std::vector<std::string>{"a=1@1", "b=1@2", "c=down@3", "d=2@4",
                                                            "a=2@5", "e=3@6"}));
}

TEST(NATSKVOutput, KeyIsComputedPerMessage) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  Bucket b(s, "out");
  ASSERT_NE(b.kv, nullptr);
  // The key is interpolated from the message itself: meta.type is "a", so "foo.${...}" becomes
  // foo.a, and the whole document is stored as the value.
  RunningStream stream(
      "input:\n  generate:\n    count: 1\n    interval: ''\n"
      "    mapping: 'root = {\"meta\": {\"type\": \"a\"}, \"v\": 1}'\n"
      "output:\n  nats_kv:\n    urls: [" +
      s.URL() + "]\n    bucket: out\n    key: 'foo.${! json(\"meta.type\") }'\n");
  ASSERT_EQ(stream.BuildError(), "");
  EXPECT_EQ(stream.EndError(20s), "");
  EXPECT_EQ(b.Get("foo.a"), R"({"meta":{"type":"a"},"v":1})");
}

TEST(NATSKVProcessor, EveryOperation) {
  NatsServer s;
  ASSERT_TRUE(s.Started()) << s.Log();
  tp::ResetRecords();
  Bucket b(s, "proc");
  ASSERT_NE(b.kv, nullptr);
  // Takes revision 1, so the first put below gets 2. It also lies outside foo.>, which the keys
  // check at the end relies on.
  b.Put("bar", "x");
  // The revision is written as a quoted string, which lets a case pass "abc"; an empty one leaves
  // the field out.
  auto proc = [&](const std::string& op, const std::string& key, const std::string& rev = "") {
    return "    - nats_kv:\n        urls: [" + s.URL() + "]\n        bucket: proc\n" +
           "        operation: " + op + "\n        key: " + key + "\n" +
           (rev.empty() ? "" : "        revision: '" + rev + "'\n");
  };
  // The cases share one bucket and depend on their order. Successful writes number on from bar:
  // put foo.a is 2, create foo.b is 3, update foo.a is 4, delete foo.b is 5. The refused writes
  // use no revision. update_stale fails because it expects 2 while foo.a is at 4. The delete's own
  // result reports revision 0; its real one, 5, appears in the history.
  struct Case {
    std::string name;
    std::string processor;
    std::vector<std::string> want;  // parts of the result
  } cases[] = {
      {"put",
       proc("put", "foo.a"),
       {R"("c":"v")", R"("nats_kv_operation":"KeyValuePutOp")", R"("nats_kv_revision":2)",
        R"("kept":"yes")"}},
      {"get", proc("get", "foo.a"), {R"("c":"v")", R"("nats_kv_delta":0)", "nats_kv_created"}},
      {"create_existing", proc("create", "foo.a"), {"ERR nats: key exists"}},
      {"create", proc("create", "foo.b"), {R"("nats_kv_revision":3)"}},
      {"update", proc("update", "foo.a", "2"), {R"("nats_kv_revision":4)"}},
      {"update_stale", proc("update", "foo.a", "2"), {"ERR", "wrong last sequence"}},
      {"update_bad", proc("update", "foo.a", "abc"), {"ERR", "invalid syntax"}},
      {"get_revision",
       proc("get_revision", "foo.a", "2"),
       {R"("c":"v")", R"("nats_kv_revision":2)"}},
      {"keys",
       proc("keys", "'foo.>'"),
       {R"(\"foo.a\")", R"(\"foo.b\")", R"("m":{"nats_kv_bucket":"proc"})"}},
      {"delete",
       proc("delete", "foo.b"),
       {R"("nats_kv_operation":"KeyValueDeleteOp")", R"("nats_kv_revision":0)"}},
      {"keys_after_delete", proc("keys", "'foo.>'"), {R"("c":"[\"foo.a\"]")"}},
      {"history",
       proc("history", "foo.b"),
       {R"(\"operation\":\"KeyValuePutOp\",\"revision\":3)",
        R"(\"operation\":\"KeyValueDeleteOp\",\"revision\":5,\"value\":\"\"}])"}},
      {"purge", proc("purge", "foo.a"), {R"("nats_kv_operation":"KeyValuePurgeOp")"}},
      {"keys_none", proc("keys", "'nothing.>'"), {R"("c":"[]")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "kept" metadata tells operations apart: put passes the message on with it, while get
    // replaces the metadata.
    RunningStream stream(
        "input:\n  generate:\n    count: 1\n    interval: ''\n    mapping: |\n      root = \"v\"\n"
        "      meta kept = \"yes\"\npipeline:\n  processors:\n" +
        c.processor +
        "    - mapping: 'root = if errored() { \"ERR \" + error() } else { "
        "{\"c\": content().string(), \"m\": @} }'\n"
        "output:\n  test_collect:\n    record: " +
        c.name + "\n");
    ASSERT_EQ(stream.BuildError(), "");
    EXPECT_EQ(stream.EndError(20s), "");
    std::vector<std::string> got = Written(c.name);
    ASSERT_EQ(got.size(), 1u);
    // Content that is itself JSON text is escaped once more within "c", hence the backslashes in
    // the expected parts for keys and history.
    for (const std::string& w : c.want)
      EXPECT_NE(got[0].find(w), std::string::npos) << w << " in " << got[0];
  }
  EXPECT_EQ(Written("keys")[0].find("bar"), std::string::npos) << Written("keys")[0];
  // A get result carries only the entry's metadata.
  EXPECT_EQ(Written("get")[0].find("kept"), std::string::npos) << Written("get")[0];
}

TEST(NATSKVProcessor, RevisionLint) {
  // This test starts no server: the missing revision has to be reported while the stream is being
  // built.
  RunningStream stream(
      "input:\n  generate:\n    count: 1\n    mapping: 'root = 1'\npipeline:\n  processors:\n"
      "    - nats_kv:\n        urls: [nats://127.0.0.1:1]\n        bucket: b\n"
      "        operation: update\n        key: k\noutput:\n  drop: {}\n");
  EXPECT_NE(stream.BuildError().find("'revision' must be set when operation is 'update'"),
            std::string::npos)
      << stream.BuildError();
}

}  // namespace
}  // namespace morva::impl::nats::testing
