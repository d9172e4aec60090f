#include "pkg/blob/access_check.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/blob/test_util.h"
#include "pkg/core/sprintf.h"

namespace vt::blob {
namespace {

using testing::TestCtx;

// A store over memory whose listing is scripted and whose deletes of old files can fail.
class ScriptedStore final : public Store {
 public:
  explicit ScriptedStore(StorePtr inner) : inner_(std::move(inner)) {}

  std::vector<Result<ListEntry>> listing;  // returned in order, then end of input
  std::set<std::string> failing_deletes;
  std::vector<std::string> deleted;
  Error list_error;

  Store& AsStore() override { return *this; }
  Result<ObjectAttributes> Attributes(const Context& c, std::string_view u,
                                      std::string_view k) override {
    return inner_->Attributes(c, u, k);
  }
  Error Delete(const Context& c, std::string_view u, std::string_view k) override {
    deleted.emplace_back(k);
    if (failing_deletes.count(std::string(k))) return Error("delete refused");
    if (k.find("permissions_file_") != std::string_view::npos &&
        k.find("old") != std::string_view::npos) {
      return {};
    }
    return inner_->Delete(c, u, k);
  }
  Result<std::string> GetBytes(const Context& c, std::string_view u, std::string_view k) override {
    return inner_->GetBytes(c, u, k);
  }
  Result<std::string> GetBytesRange(const Context& c, std::string_view u, std::string_view k,
                                    uint64_t o, uint64_t l) override {
    return inner_->GetBytesRange(c, u, k, o, l);
  }
  Result<ReadStreamPtr> GetStream(const Context& c, std::string_view u,
                                  std::string_view k) override {
    return inner_->GetStream(c, u, k);
  }
  Result<ReadStreamPtr> GetStreamRange(const Context& c, std::string_view u, std::string_view k,
                                       uint64_t o, uint64_t l) override {
    return inner_->GetStreamRange(c, u, k, o, l);
  }
  Result<ListIteratorPtr> List(const Context&, std::string_view, std::string_view) override {
    if (list_error) return list_error;
    return ListIteratorPtr(std::make_unique<Iter>(listing));
  }
  Error PutBytes(const Context& c, std::string_view u, std::string_view k, PooledBytesPtr v,
                 const PutStreamOptions& o) override {
    written = std::string(k);
    return inner_->PutBytes(c, u, k, std::move(v), o);
  }
  Result<WriteStreamPtr> PutStream(const Context& c, std::string_view u, std::string_view k,
                                   const PutStreamOptions& o) override {
    return inner_->PutStream(c, u, k, o);
  }
  Result<std::string> SignedURL(const Context& c, std::string_view u, std::string_view k,
                                const SignedURLOptions& o) override {
    return inner_->SignedURL(c, u, k, o);
  }
  std::string written;

 private:
  class Iter final : public ListIterator {
   public:
    explicit Iter(std::vector<Result<ListEntry>> e) : e_(std::move(e)) {}
    Result<ListEntry> Next(const Context&) override {
      if (i_ >= e_.size()) return core::ErrEOF();
      return e_[i_++];
    }

   private:
    std::vector<Result<ListEntry>> e_;
    size_t i_ = 0;
  };
  StorePtr inner_;
};

class AccessCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<instrumentation::testing::CaptureWriter>();
    store_ = std::make_unique<ScriptedStore>(NewStore(testing::NoopScope()));
  }
  Error Check() {
    return CheckBucketAccess(TestCtx(), *store_, testing::CaptureScope(log_), "mem://", "vt/vci_1",
                             clock_);
  }
  ListEntry Entry(const std::string& name, core::Duration age) {
    ListEntry e;
    e.key = name;
    e.mod_time = clock_.WallNow() - age;
    return e;
  }
  std::vector<std::string> CleanupDeletes() const {
    std::vector<std::string> out(store_->deleted.begin() + 1, store_->deleted.end());
    return out;
  }

  core::FakeClock clock_;
  std::shared_ptr<instrumentation::testing::CaptureWriter> log_;
  std::unique_ptr<ScriptedStore> store_;
};

const std::string kDir = "vt/vci_1/permissions/";

TEST_F(AccessCheckTest, FreshBucketWritesReadsDeletesAndLeavesNothing) {
  ASSERT_FALSE(Check());
  EXPECT_EQ(store_->written.rfind(kDir + "permissions_file_", 0), 0u);
  EXPECT_EQ(store_->written.size(), kDir.size() + 17 + 36);
  EXPECT_EQ(store_->written[kDir.size() + 17 + 14], '4');  // a version 4 UUID
  EXPECT_EQ(store_->deleted, std::vector<std::string>{store_->written});
  EXPECT_FALSE(store_->GetBytes(TestCtx(), "mem://", store_->written).ok());
  EXPECT_EQ(log_->Matching("done verifying access to object storage").size(), 1u);
}

TEST_F(AccessCheckTest, OldFilesRemovedYoungAndForeignKept) {
  using std::chrono::minutes;
  store_->listing.push_back(Entry(kDir + "permissions_file_old1", minutes(16)));
  store_->listing.push_back(Entry(kDir + "permissions_file_young", minutes(14)));
  store_->listing.push_back(Entry("elsewhere/x", minutes(60)));
  store_->listing.push_back(Entry(kDir + "permissions_file_old2", minutes(30)));
  ASSERT_FALSE(Check());
  EXPECT_EQ(CleanupDeletes(), (std::vector<std::string>{kDir + "permissions_file_old1",
                                                        kDir + "permissions_file_old2"}));
  EXPECT_EQ(log_->Matching("encountered file without correct prefix").size(), 1u);
  EXPECT_EQ(log_->Matching("Cleaning up an old permission file").size(), 2u);
}

TEST_F(AccessCheckTest, CleanupAndListingFailures) {
  using std::chrono::minutes;
  struct Case {
    std::string name;
    std::vector<Result<ListEntry>> listing;
    std::set<std::string> failing;
    std::string err;   // "" for success
    std::string warn;  // logged warning expected on success
  };
  std::vector<Case> cases;
  cases.push_back({"first cleanup fails",
                   {Entry(kDir + "permissions_file_old1", minutes(20))},
                   {kDir + "permissions_file_old1"},
                   "error performing delete request: delete refused",
                   ""});
  cases.push_back({"later cleanup fails",
                   {Entry(kDir + "permissions_file_old1", minutes(20)),
                    Entry(kDir + "permissions_file_old2", minutes(20))},
                   {kDir + "permissions_file_old2"},
                   "",
                   "failed to perform cleanup, starting anyway"});
  cases.push_back({"first next fails",
                   {Result<ListEntry>(Error("list broke"))},
                   {},
                   "error performing initial list request: list broke",
                   ""});
  cases.push_back(
      {"next fails after a cleanup",
       {Entry(kDir + "permissions_file_old1", minutes(20)), Result<ListEntry>(Error("list broke"))},
       {},
       "",
       "failed to list more files, starting anyway"});
  for (auto& c : cases) {
    SetUp();
    store_->listing = c.listing;
    store_->failing_deletes = c.failing;
    Error err = Check();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(log_->Matching(c.warn).size(), 1u) << c.name;
    } else {
      EXPECT_EQ(err.message(), c.err) << c.name;
    }
  }
}

TEST_F(AccessCheckTest, ExaminesAtMostAThousandEntries) {
  for (int i = 0; i < 1005; ++i) {
    store_->listing.push_back(
        Entry(core::Sprintf("%spermissions_file_old%04d", kDir, i), std::chrono::hours(1)));
  }
  ASSERT_FALSE(Check());
  EXPECT_EQ(CleanupDeletes().size(), 1000u);
}

TEST_F(AccessCheckTest, StepFailuresAreWrapped) {
  store_->list_error = Error("no list permission");
  EXPECT_EQ(Check().message(), "error performing initial list request: no list permission");
  Error err = CheckBucketAccess(TestCtx(), *store_, testing::NoopScope(), "nosuch://x", "p");
  EXPECT_EQ(
      err.message().rfind("error performing initial create request: error creating bucket: ", 0),
      0u)
      << err.message();
}

TEST(VerifyObjectStorageAccess, ChecksEachDistinctBucketOnce) {
  auto store = NewStore(testing::NoopScope());
  auto scope = testing::NoopScope();
  EXPECT_EQ(VerifyObjectStorageAccess(TestCtx(), *store, scope, "", "mem://", "mem://").message(),
            "virtualClusterID cannot be empty for checkBucketAccess");
  EXPECT_FALSE(VerifyObjectStorageAccess(TestCtx(), *store, scope, "vci_x", "mem://a", "mem://a"));
  EXPECT_EQ(VerifyObjectStorageAccess(TestCtx(), *store, scope, "vci_x", "mem://a", "nosuch://b")
                .message()
                .rfind("error verifying access to object storage for bucket URL: nosuch://b, err: "
                       "error performing initial create request: ",
                       0),
            0u);
}

}  // namespace
}  // namespace vt::blob
