// pymongo, a client of its own, against the OP_MSG fake, so that the fake answers as a server
// does and not only as libmongoc expects: what the script saw at each step, and the commands the
// fake recorded, field by field.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/mongodb/testing/op_msg_fake.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::mongodb {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::OpMsgFake;

// The "step: value" lines the script printed, in order.
std::vector<std::pair<std::string, std::string>> steps(const std::string& log) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return out;
}

json::object body(const OpMsgFake::Command& c) { return json::parse(c.json).as_object(); }

TEST(PymongoPeer, ReadsAndWritesThroughTheFakeAsAServer) {
  OpMsgFake fake;
  fake.UniqueIndex("shop", "users", "email");
  const vt::core::testing::TempDir dir("morva_pymongo");
  bool started = false, ended = false;
  int status = 0;
  {
    vt::e2e::Child py(
        {"/usr/bin/python3", std::string(MONGODB_TESTDATA) + "/pymongo_peer.py", fake.URL()}, {},
        dir / "py.out");
    started = py.Started();
    if (started) ended = py.Stop(0, std::chrono::milliseconds(60000), &status);
  }
  const std::string log = vt::e2e::ReadFile(dir / "py.out");
  ASSERT_TRUE(started) << "/usr/bin/python3 cannot be started";
  ASSERT_TRUE(ended) << "the script did not end within 60 s:\n" << log;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;

  // What pymongo made of the answers. The cursor it closed early is checked against the
  // killCursors command below.
  std::vector<std::pair<std::string, std::string>> got = steps(log);
  std::string openCursor;
  std::erase_if(got, [&](const auto& s) {
    if (s.first != "open_cursor") return false;
    openCursor = s.second;
    return true;
  });
  const std::vector<std::pair<std::string, std::string>> want = {
      {"insert_many", "[true, 10]"},
      {"find", "[9, 8, 7, 6, 5, 4, 3]"},
      {"batches", R"(["find:3", "getMore:3", "getMore:1"])"},
      {"aggregate", "[6, 4, 2]"},
      {"batches", R"(["aggregate:2", "getMore:1"])"},
      {"round_trip",
       R"([true, ["_id=str", "arr=list", "at=datetime", "bin=bytes", "dbl=float", )"
       R"("dec=Decimal128", "doc=dict", "i32=int", "i64=Int64", "nil=NoneType", "oid=ObjectId", )"
       R"("str=str", "user_bin=Binary", "yes=bool"]])"},
      {"update_one", "[1, 1]"},
      {"update_unchanged", "[1, 0]"},
      {"update_many", "[5, 5]"},
      {"upsert", "[0, 0, true]"},
      {"replace_one", "[1, 1]"},
      {"updated", R"([103, "int", 1, "int"])"},
      {"replaced", R"(["_id", "n", "name"])"},
      {"promoted", R"([2147483648, "Int64", 0.5])"},
      {"unacknowledged", "[false, [70]]"},
      {"delete_one", "1"},
      {"delete_many", "5"},
      {"left", "[2, 4, 6, 8, 50, 70]"},
      {"duplicate", "11000"},
      {"duplicate_ordered", "[1, [[1, 11000]]]"},
      {"duplicate_unordered", "[2, [[1, 11000]]]"},
      {"duplicate_update", "11000"},
      {"emails", R"(["a@x", "b@x", "d@x", "e@x"])"},
      {"done", "true"},
  };
  EXPECT_EQ(got, want) << log;

  // Every command pymongo sent is one the fake serves.
  const std::set<std::string> served = {"find",   "getMore", "aggregate", "killCursors",
                                        "insert", "update",  "delete",    "endSessions"};
  for (const OpMsgFake::Command& c : fake.Commands()) {
    EXPECT_TRUE(served.count(c.name)) << c.name << ": " << c.json;
    EXPECT_EQ(c.db, "shop") << c.json;
  }

  // The ten documents arrived as one document sequence, with the ids pymongo made.
  std::vector<OpMsgFake::Command> inserts = fake.Commands("insert");
  ASSERT_GE(inserts.size(), 1u);
  json::object first = body(inserts[0]);
  EXPECT_EQ(first.at("insert"), "items");
  EXPECT_EQ(first.at("ordered"), true);
  const json::array& docs = first.at("documents").as_array();
  ASSERT_EQ(docs.size(), 10u);
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].at("n"), static_cast<int64_t>(i));
    EXPECT_TRUE(docs[i].at("_id").as_object().contains("$oid"));
  }

  // find with its sort, limit and batch size; the getMores continue its cursor in the batch
  // sizes pymongo asks for, three and then the one left of the limit.
  std::vector<OpMsgFake::Command> finds = fake.Commands("find");
  ASSERT_GE(finds.size(), 1u);
  json::object find = body(finds[0]);
  EXPECT_EQ(find.at("filter"), json::parse(R"({"n":{"$gte":1}})"));
  EXPECT_EQ(find.at("sort"), json::parse(R"({"n":-1})"));
  EXPECT_EQ(find.at("limit"), 7);
  EXPECT_EQ(find.at("batchSize"), 3);
  std::vector<OpMsgFake::Command> getMores = fake.Commands("getMore");
  ASSERT_EQ(getMores.size(), 3u);
  json::object g0 = body(getMores[0]), g1 = body(getMores[1]), g2 = body(getMores[2]);
  EXPECT_EQ(g0.at("collection"), "items");
  EXPECT_EQ(g0.at("batchSize"), 3);
  EXPECT_EQ(g1.at("batchSize"), 1);
  EXPECT_EQ(g0.at("getMore"), g1.at("getMore"));
  EXPECT_NE(g0.at("getMore"), 0);

  // The aggregate's pipeline as given, its cursor in twos, continued by a cursor of its own.
  std::vector<OpMsgFake::Command> aggregates = fake.Commands("aggregate");
  ASSERT_EQ(aggregates.size(), 1u);
  json::object agg = body(aggregates[0]);
  EXPECT_EQ(agg.at("aggregate"), "items");
  EXPECT_EQ(agg.at("pipeline"), json::parse(R"([{"$match":{"tag":"even"}},{"$sort":{"n":-1}},)"
                                            R"({"$skip":1},{"$limit":3}])"));
  EXPECT_EQ(agg.at("cursor"), json::parse(R"({"batchSize":2})"));
  EXPECT_EQ(g2.at("batchSize"), 2);
  EXPECT_NE(g2.at("getMore"), g0.at("getMore"));

  // The cursor closed after its first batch is killed by the id the fake handed out.
  std::vector<OpMsgFake::Command> kills = fake.Commands("killCursors");
  ASSERT_EQ(kills.size(), 1u);
  json::object kill = body(kills[0]);
  EXPECT_EQ(kill.at("killCursors"), "items");
  EXPECT_EQ(kill.at("cursors"), json::parse("[" + openCursor + "]"));

  // The unacknowledged insert carried its write concern; the unordered one its order.
  bool unacknowledged = false, unordered = false;
  for (const OpMsgFake::Command& c : inserts) {
    json::object b = body(c);
    if (b.contains("writeConcern")) {
      EXPECT_EQ(b.at("writeConcern"), json::parse(R"({"w":0})"));
      unacknowledged = true;
    }
    if (b.at("ordered") == false) {
      EXPECT_EQ(b.at("insert"), "users");
      EXPECT_EQ(b.at("documents").as_array().size(), 3u);
      unordered = true;
    }
  }
  EXPECT_TRUE(unacknowledged);
  EXPECT_TRUE(unordered);

  // update_many is multi, the upsert says so; delete_one deletes at most one, delete_many all.
  bool multi = false, upsert = false;
  for (const OpMsgFake::Command& c : fake.Commands("update")) {
    json::object st = body(c).at("updates").as_array().at(0).as_object();
    if (st.at("multi") == true) {
      EXPECT_EQ(st.at("q"), json::parse(R"({"tag":"odd"})"));
      multi = true;
    }
    if (st.at("upsert") == true) {
      EXPECT_EQ(st.at("q"), json::parse(R"({"n":50})"));
      upsert = true;
    }
  }
  EXPECT_TRUE(multi);
  EXPECT_TRUE(upsert);
  std::vector<std::pair<std::string, int64_t>> deletes;
  for (const OpMsgFake::Command& c : fake.Commands("delete")) {
    json::object st = body(c).at("deletes").as_array().at(0).as_object();
    deletes.emplace_back(json::serialize(st.at("q")), st.at("limit").to_number<int64_t>());
  }
  const std::vector<std::pair<std::string, int64_t>> wantDeletes = {
      {R"({"_id":"typed"})", 1}, {R"({"tag":"even"})", 1}, {R"({"tag":"odd"})", 0}};
  EXPECT_EQ(deletes, wantDeletes);

  // What the fake keeps agrees with what pymongo was told.
  EXPECT_EQ(fake.Count("shop", "items"), 6u);
  std::vector<std::string> emails;
  for (const std::string& d : fake.Documents("shop", "users")) {
    emails.push_back(json::parse(d).at("email").as_string().c_str());
  }
  EXPECT_EQ(emails, (std::vector<std::string>{"a@x", "b@x", "d@x", "e@x"}));
}

}  // namespace
}  // namespace morva::impl::mongodb
