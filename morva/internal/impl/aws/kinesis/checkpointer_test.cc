#include "morva/internal/impl/aws/kinesis/checkpointer.h"

#include <future>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/kinesis/peers_test.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::aws::kinesis {
namespace {

namespace ddb = vt::blob::dynamodb;
using namespace std::chrono_literals;
using testing::ComponentTest;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;
namespace json = boost::json;

class CheckpointerTest : public ComponentTest {
 protected:
  std::shared_ptr<Checkpointer> New(const std::string& client, TableConfig t,
                                    vt::core::Duration lease = 2s) {
    return std::make_shared<Checkpointer>(client, std::move(t), lease,
                                          Checkpointer::NewClient(peers_->session()), clock_);
  }
  // A created table of the test's own, and its checkpointers for clients A and B.
  void Table() {
    table_.Table = Unique("leases");
    table_.Create = true;
    table_.BillingMode = "PAY_PER_REQUEST";
    a_ = New("A", table_);
    b_ = New("B", table_);
    Error err = RunSync(a_->EnsureTableExists(Context::Background()));
    ASSERT_FALSE(err) << err.message();
  }
  ddb::Item Row(const std::string& shard) {
    ddb::Item key{{"StreamID", ddb::AttributeValue::S("s")},
                  {"ShardID", ddb::AttributeValue::S(shard)}};
    Result<ddb::Item> item =
        RunSync(peers_->DynamoDB()->GetItem(Context::Background(), table_.Table, key, "", true));
    EXPECT_TRUE(item.ok()) << item.error().message();
    return item.ok() ? *item : ddb::Item();
  }
  Result<std::string> Claim(Checkpointer& c, const std::string& shard, const std::string& from) {
    return RunSync(c.Claim(Context::Background(), "s", shard, from));
  }
  Result<bool> Commit(Checkpointer& c, const std::string& shard, const std::string& seq,
                      bool final = false) {
    return RunSync(c.Checkpoint(Context::Background(), "s", shard, seq, final));
  }
  std::string Lease(vt::core::Duration d) {
    return vt::core::FormatRFC3339Nano(clock_.WallNow() + d);
  }

  vt::core::FakeClock clock_;
  TableConfig table_;
  std::shared_ptr<Checkpointer> a_, b_;
};

TEST_F(CheckpointerTest, TablesAreCheckedCreatedAndAwaited) {
  struct Case {
    bool create;
    std::string billing;
    int64_t wantRead;  // provisioned read units of the created table
  };
  const Case cases[] = {
      {false, "PAY_PER_REQUEST", -1}, {true, "PAY_PER_REQUEST", 0}, {true, "PROVISIONED", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.billing + (c.create ? " create" : ""));
    TableConfig t{Unique("table"), c.create, 3, 4, c.billing};
    Error err = RunSync(New("A", t)->EnsureTableExists(Context::Background()));
    if (!c.create) {
      EXPECT_EQ(err.message(), "target table " + t.Table + " does not exist");
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    Result<std::string> d = RunSync(peers_->DynamoDB()->Call(
        Context::Background(), "DescribeTable", "{\"TableName\":\"" + t.Table + "\"}"));
    ASSERT_TRUE(d.ok()) << d.error().message();
    json::object table = json::parse(*d).at("Table").as_object();
    // The table is active when EnsureTableExists returns, so claims can follow at once.
    EXPECT_EQ(table.at("TableStatus").as_string(), "ACTIVE");
    EXPECT_EQ(json::serialize(table.at("KeySchema")),
              R"([{"AttributeName":"StreamID","KeyType":"HASH"},)"
              R"({"AttributeName":"ShardID","KeyType":"RANGE"}])");
    EXPECT_EQ(table.at("ProvisionedThroughput").at("ReadCapacityUnits").to_number<int64_t>(),
              c.wantRead);
    // An existing table is left as it is.
    EXPECT_FALSE(RunSync(New("B", t)->EnsureTableExists(Context::Background())));
  }
}

// One row through the whole protocol: claim, renew, theft from a live holder (which yields),
// release, takeover of an abandoned lease, delete.
TEST_F(CheckpointerTest, LeaseProtocol) {
  ASSERT_NO_FATAL_FAILURE(Table());
  Result<std::string> seq = Claim(*a_, "sh-0", "");
  ASSERT_TRUE(seq.ok()) << seq.error().message();
  EXPECT_EQ(*seq, "");
  seq = Claim(*b_, "sh-0", "");
  ASSERT_FALSE(seq.ok());
  EXPECT_TRUE(vt::core::Is(seq.error(), ErrLeaseNotAcquired()));
  EXPECT_EQ(seq.error().message(), "the shard could not be leased due to a collision");

  Result<bool> held = Commit(*a_, "sh-0", "10");
  ASSERT_TRUE(held.ok() && *held);
  ddb::Item row = Row("sh-0");
  EXPECT_EQ(row["SequenceNumber"].s, "10");
  EXPECT_EQ(row["ClientID"].s, "A");
  EXPECT_EQ(row["LeaseTimeout"].s, Lease(2s));

  // B takes the shard from A while A's lease runs: the claim returns a lease period and a
  // second after A's lease timeout, with what A yielded meanwhile.
  std::future<Result<std::string>> theft =
      std::async(std::launch::async, [&] { return Claim(*b_, "sh-0", "A"); });
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return clock_.PendingTimers() > 0; }, 10s));
  EXPECT_EQ(*clock_.NextDue() - clock_.Now(), vt::core::Duration(5s));
  EXPECT_EQ(Row("sh-0")["ClientID"].s, "B");
  held = Commit(*a_, "sh-0", "11");
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);  // lost, and nothing written
  EXPECT_EQ(Row("sh-0")["SequenceNumber"].s, "10");
  ASSERT_FALSE(RunSync(a_->Yield(Context::Background(), "s", "sh-0", "11")));
  clock_.Advance(5s);
  seq = theft.get();
  ASSERT_TRUE(seq.ok()) << seq.error().message();
  EXPECT_EQ(*seq, "11");
  // The thief's lease, which ran out while it waited, runs again from the end of the wait.
  EXPECT_EQ(Row("sh-0")["LeaseTimeout"].s, Lease(2s));

  // A final checkpoint releases the row and keeps the sequence.
  held = Commit(*b_, "sh-0", "12", true);
  ASSERT_TRUE(held.ok() && *held);
  row = Row("sh-0");
  EXPECT_EQ(row.size(), 3u);
  EXPECT_EQ(row["SequenceNumber"].s, "12");
  seq = Claim(*a_, "sh-0", "");
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, "12");

  // A stops renewing; once its lease lies more than two periods back B takes over at once.
  clock_.Advance(7s);
  seq = Claim(*b_, "sh-0", "A");
  ASSERT_TRUE(seq.ok()) << seq.error().message();
  EXPECT_EQ(*seq, "12");
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  ASSERT_FALSE(RunSync(b_->Delete(Context::Background(), "s", "sh-0")));
  EXPECT_TRUE(Row("sh-0").empty());
}

TEST_F(CheckpointerTest, ReleasesAndForeignCheckpoints) {
  ASSERT_NO_FATAL_FAILURE(Table());
  ASSERT_TRUE(Claim(*a_, "sh-1", "").ok());
  // A final checkpoint without a sequence leaves the two keys alone.
  Result<bool> held = Commit(*a_, "sh-1", "", true);
  ASSERT_TRUE(held.ok() && *held);
  ddb::Item row = Row("sh-1");
  EXPECT_EQ(row.size(), 2u);
  // A client that does not hold the row changes nothing.
  held = Commit(*b_, "sh-1", "99");
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
  EXPECT_EQ(Row("sh-1"), row);
  // Taken from a live holder before anything was acknowledged: the thief starts like a new
  // reader rather than failing on the missing sequence.
  ASSERT_TRUE(Claim(*a_, "sh-2", "").ok());
  std::future<Result<std::string>> theft =
      std::async(std::launch::async, [&] { return Claim(*b_, "sh-2", "A"); });
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return clock_.PendingTimers() > 0; }, 10s));
  clock_.Advance(*clock_.NextDue() - clock_.Now());
  Result<std::string> seq = theft.get();
  ASSERT_TRUE(seq.ok()) << seq.error().message();
  EXPECT_EQ(*seq, "");
  EXPECT_EQ(Row("sh-2")["ClientID"].s, "B");

  // The sequence of a row without one reads as missing.
  Result<std::optional<StoredCheckpoint>> cp =
      RunSync(a_->GetCheckpoint(Context::Background(), "s", "sh-1"));
  ASSERT_FALSE(cp.ok());
  EXPECT_EQ(cp.error().message(), "sequence ID was not found in checkpoint");
}

TEST_F(CheckpointerTest, AllClaimsByClient) {
  ASSERT_NO_FATAL_FAILURE(Table());
  ASSERT_TRUE(Claim(*a_, "sh-a", "").ok());
  ASSERT_TRUE(Claim(*b_, "sh-b", "").ok());
  ASSERT_TRUE(Claim(*b_, "sh-c", "").ok());
  ASSERT_TRUE(Claim(*a_, "sh-free", "").ok());
  ASSERT_TRUE(Commit(*a_, "sh-free", "1", true).ok());
  // Rows of another stream are not counted.
  ASSERT_TRUE(RunSync(a_->Claim(Context::Background(), "other", "sh-x", "")).ok());

  Result<std::map<std::string, std::vector<ClientClaim>>> claims =
      RunSync(a_->AllClaims(Context::Background(), "s"));
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  ASSERT_EQ(claims->size(), 2u);
  ASSERT_EQ(claims->at("A").size(), 1u);
  EXPECT_EQ(claims->at("A")[0].ShardID, "sh-a");
  EXPECT_EQ(claims->at("A")[0].LeaseTimeout, clock_.WallNow() + 2s);
  ASSERT_EQ(claims->at("B").size(), 2u);

  // One held row without a lease fails the whole call.
  ddb::Item bad{{"StreamID", ddb::AttributeValue::S("s")},
                {"ShardID", ddb::AttributeValue::S("sh-bad")},
                {"ClientID", ddb::AttributeValue::S("X")}};
  ASSERT_FALSE(RunSync(peers_->DynamoDB()->PutItem(Context::Background(), table_.Table, bad)));
  claims = RunSync(a_->AllClaims(Context::Background(), "s"));
  ASSERT_FALSE(claims.ok());
  EXPECT_EQ(claims.error().message(), "failed to extract lease timeout from claim");
}

}  // namespace
}  // namespace morva::impl::aws::kinesis
