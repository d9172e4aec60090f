/*
 * Runs the validator cache against an in-memory registry and a fake clock, and judges caching by
 * counting the registry's calls. The fixture registers ID 1, a record with one int, under
 * orders-value, and Get runs one lookup to its end. Tests then add IDs, advance the clock or take
 * the registry down to tell hits, refreshes, absent answers and failures apart. The last two tests
 * are about weight: one fills both stores past a small bound, the other compares the charges of
 * hand-made futures.
 */
#include "pkg/schemaregistry/cache/validator_cache.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "pkg/cache/lru_cache.h"
#include "pkg/core/executor.h"

namespace vt::schemaregistry::cache {
namespace {

using namespace std::chrono_literals;

// Polls for at least five seconds before giving up, then tries once more. The condition may run
// thousands of times, so its side effects repeat too, which the refresh test relies on.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// A registry in memory that counts its calls; `down` fails every call.
class FakeRegistry final : public client::RegistryClient {
 public:
  core::Task<core::Result<std::optional<std::vector<std::string>>>> SubjectsByID(
      core::Context, int64_t id) override {
    // Counted before the outage check, so refused calls show up in the totals as well.
    subjects_calls.fetch_add(1);
    if (down) co_return core::Error("connection refused");
    // Guards the maps, which tests change while a background refresh may be reading them. The
    // method does not suspend, so the lock is not held across a co_await.
    std::lock_guard lock(mu);
    auto it = subjects.find(id);
    if (it == subjects.end()) co_return not_found;
    co_return std::optional<std::vector<std::string>>(it->second);
  }
  core::Task<core::Result<Schema>> SchemaByID(core::Context, int64_t id) override {
    schema_calls.fetch_add(1);
    if (down) co_return core::Error("connection refused");
    std::lock_guard lock(mu);
    auto it = by_id.find(id);
    if (it == by_id.end()) co_return not_found;
    co_return it->second;
  }
  // Serves references, looked up by subject and version. These calls are not counted, so
  // schema_calls stays at one per validator load.
  core::Task<core::Result<Schema>> SchemaByVersion(core::Context, std::string subject,
                                                   int64_t version) override {
    if (down) co_return core::Error("connection refused");
    std::lock_guard lock(mu);
    auto it = by_version.find({subject, version});
    if (it == by_version.end()) co_return not_found;
    co_return it->second;
  }

  std::mutex mu;
  std::map<int64_t, std::vector<std::string>> subjects;
  std::map<int64_t, Schema> by_id;
  std::map<std::pair<std::string, int64_t>, Schema> by_version;
  // Atomic because tests flip it while loads may run on other threads.
  std::atomic<bool> down{false};
  std::atomic<int> subjects_calls{0};
  std::atomic<int> schema_calls{0};
  // Set before the first load and left alone afterwards, as it is read by loaders without a change
  // being expected.
  core::Error not_found;
};

class ValidatorCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Carries the registry's own error code, which is what makes the cache treat it as "does not
    // exist" and not as a failure.
    reg_->not_found = client::testing::RegistryError(SchemaNotFound, "Schema not found");
    reg_->subjects[1] = {"orders-value"};
    reg_->by_id[1] = Schema{R"({"type":"record","name":"Order","namespace":"com.acme",)"
                            R"("fields":[{"name":"n","type":"int"}]})",
                            SchemaType::TypeAvro,
                            {}};
    cache_ = NewSchemaRegistryCache(scope_, reg_, clock_);
  }
  core::Result<std::optional<SubjectValidator>> Get(int64_t id, bool is_key,
                                                    std::string strategy = "TopicNameStrategy") {
    SubjectLookup l;
    l.SchemaId = id;
    l.IsKey = is_key;
    l.SubjectNameStrategy = strategy;
    l.Topic = "orders";
    // Blocks until the lookup is done, but not for a background refresh the lookup may have
    // started.
    return core::RunSync(cache_->GetValidator(core::Context::Background(), std::move(l)));
  }

  // The cache is given this clock by reference. Members are destroyed in reverse order, so cache_
  // lets go of its cache before the clock goes away.
  core::FakeClock clock_;
  instrumentation::Scope scope_{logging::Logger(), nullptr, nullptr};
  std::shared_ptr<FakeRegistry> reg_ = std::make_shared<FakeRegistry>();
  std::shared_ptr<SchemaRegistryCache> cache_;
};

TEST_F(ValidatorCacheTest, NoClientNoCache) {
  EXPECT_EQ(NewSchemaRegistryCache(scope_, nullptr), nullptr);
}

TEST_F(ValidatorCacheTest, OneCallPerKeyAndKeyAndValueShareTheSubjects) {
  for (int i = 0; i < 3; ++i) {
    auto v = Get(1, false);
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_TRUE(v->has_value());
    EXPECT_EQ((*v)->Subject, "orders-value");
    // One byte, 0x02, is the int 1 in zig-zag form and so a whole Order.
    EXPECT_TRUE((*v)->Validator->Validate(std::string("\x02", 1)).first);
  }
  // The key side of the same ID: registered only under orders-value, so no validator.
  auto key = Get(1, true);
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(key->has_value());
  // The key lookup is a validator entry of its own but reads the same subjects entry, hence one
  // subjects call against two schema calls.
  EXPECT_EQ(reg_->subjects_calls.load(), 1);
  EXPECT_EQ(reg_->schema_calls.load(), 2);  // one per validator entry
  // The record strategy names com.acme.Order, under which ID 1 is not registered.
  auto record = Get(1, false, "RecordNameStrategy");
  ASSERT_TRUE(record.ok());
  EXPECT_FALSE(record->has_value());
}

TEST_F(ValidatorCacheTest, DoesNotExistIsKeptUntilTheRefresh) {
  for (int i = 0; i < 3; ++i) {
    auto v = Get(99, false);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_FALSE(v->has_value());
  }
  // Three lookups and one call: the absent answer was served from the cache twice.
  EXPECT_EQ(reg_->subjects_calls.load(), 1);
  // One second short of the refresh age, so the read must not reach the registry.
  clock_.Advance(599s);
  (void)Get(99, false);
  EXPECT_EQ(reg_->subjects_calls.load(), 1);
  // Registered meanwhile: the first read after 600 s refreshes in the background.
  {
    // The lock is needed from here on, since refreshes read these maps in the background.
    std::lock_guard lock(reg_->mu);
    reg_->subjects[99] = {"orders-value"};
    reg_->by_id[99] = reg_->by_id[1];
  }
  // The first read after 600 s answers at once from the entry and refreshes it in the
  // background; the validator's reload reads the (equally old) subjects entry, whose own refresh
  // lands meanwhile, so a later refresh of the validator finds the registration.
  clock_.Advance(1s);
  auto stale = Get(99, false);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale->has_value());
  ASSERT_TRUE(Eventually([&] {
    // Each poll ages the entries by another full period, so every attempt is due a refresh and the
    // test does not hang on which of the two entries was refreshed first.
    clock_.Advance(600s);
    auto v = Get(99, false);
    return v.ok() && v->has_value();
  }));
  EXPECT_GE(reg_->subjects_calls.load(), 2);
}

TEST_F(ValidatorCacheTest, FailuresAreNotKeptAndHitsSurviveAnOutage) {
  ASSERT_TRUE(Get(1, false).ok());
  // From here the cached ID 1 has to be answered without the registry, while ID 2 has to ask it.
  reg_->down = true;
  for (int i = 0; i < 2; ++i) {
    auto cached = Get(1, false);
    ASSERT_TRUE(cached.ok());
    EXPECT_TRUE(cached->has_value());
    auto uncached = Get(2, false);
    ASSERT_FALSE(uncached.ok());
    // The message names the topic and ID and ends with the registry's own error text.
    EXPECT_EQ(uncached.error().message(),
              "failed to get validator for topic orders and schema ID: 2. Err: connection refused");
  }
  EXPECT_EQ(reg_->subjects_calls.load(), 3);  // 1, then 2 twice: failures are asked again
  reg_->down = false;
  EXPECT_TRUE(Get(1, false).ok());
}

// An unsupported schema type and a missing record name are errors, unlike a subject that does not
// match, which is an empty answer.
TEST_F(ValidatorCacheTest, CompileAndNamingFailuresFailTheLookup) {
  {
    std::lock_guard lock(reg_->mu);
    // Both IDs are given subjects because a load without them would end as "does not exist" before
    // reaching the step under test.
    reg_->subjects[3] = {"orders-value"};
    reg_->by_id[3] = Schema{"message M {}", SchemaType::TypeProtobuf, {}};
    reg_->subjects[4] = {"orders-value"};
    reg_->by_id[4] = Schema{"\"int\"", SchemaType::TypeAvro, {}};
  }
  auto proto = Get(3, false);
  ASSERT_FALSE(proto.ok());
  EXPECT_NE(proto.error().message().find("Unsupported schema type: PROTOBUF"), std::string::npos);
  // This strategy needs a record name, and a bare "int" has none.
  auto unnamed = Get(4, false, "TopicRecordNameStrategy");
  ASSERT_FALSE(unnamed.ok());
  EXPECT_NE(unnamed.error().message().find("no record name for schema"), std::string::npos);
}

TEST_F(ValidatorCacheTest, ReferencesAreFetchedByVersion) {
  {
    std::lock_guard lock(reg_->mu);
    // The key matches the last two parts of the reference below, subject "item" and version 1; its
    // first part, com.acme.Id, is the name the schema's "Id" resolves to.
    reg_->by_version[{"item", 1}] =
        Schema{R"({"type":"fixed","name":"Id","namespace":"com.acme","size":2})",
               SchemaType::TypeAvro,
               {}};
    reg_->subjects[5] = {"orders-value"};
    reg_->by_id[5] = Schema{R"({"type":"record","name":"Order","namespace":"com.acme",)"
                            R"("fields":[{"name":"id","type":"Id"}]})",
                            SchemaType::TypeAvro,
                            {{"com.acme.Id", "item", 1}}};
  }
  auto v = Get(5, false);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(v->has_value());
  // Order holds just the two-byte fixed, so "ab" is a whole datum and "a" is one byte short.
  EXPECT_TRUE((*v)->Validator->Validate("ab").first);
  EXPECT_FALSE((*v)->Validator->Validate("a").first);
}

TEST_F(ValidatorCacheTest, LoadedJsonValidatorsJudgeWithinTheCachesLimits) {
  {
    std::lock_guard lock(reg_->mu);
    reg_->subjects[6] = {"orders-value"};
    reg_->by_id[6] = Schema{R"({"items":{"type":"integer"}})", SchemaType::TypeJSON, {}};
  }
  std::string many = "[";
  // Builds [1,1,...] with 1000 integers: valid under the schema, so a refusal can come from the
  // step limit alone.
  for (int i = 0; i < 1000; ++i) many += i ? ",1" : "1";
  many += "]";
  ValidationLimits tight;
  // Far below what 1000 items take, as judging each one costs work.
  tight.maxSteps = 100;
  for (bool limited : {false, true}) {
    // Limits are handed over when a cache is created, so the two cases need a cache each.
    auto cache = limited ? NewSchemaRegistryCache(scope_, reg_, clock_, kDefaultMaxBytes, tight)
                         : NewSchemaRegistryCache(scope_, reg_, clock_);
    SubjectLookup l{6, false, "TopicNameStrategy", "orders"};
    auto v = core::RunSync(cache->GetValidator(core::Context::Background(), std::move(l)));
    ASSERT_TRUE(v.ok() && v->has_value());
    auto [ok, err] = (*v)->Validator->Validate(many);
    EXPECT_EQ(ok, !limited);
    // Running out of steps is reported as its own error, which keeps it apart from an ordinary
    // invalid verdict.
    EXPECT_EQ(core::Is(err, jsonschemavalidator::ErrValidationLimit()), limited) << err.message();
  }
}

TEST(ValidatorCacheBytesTest, BothCachesStayWithinTheirByteBoundAndDropTheOldestFirst) {
  constexpr int64_t kBound = 64 << 10;
  core::FakeClock clock;
  instrumentation::Scope scope{logging::Logger(), nullptr, nullptr};
  auto reg = std::make_shared<FakeRegistry>();
  reg->not_found = client::testing::RegistryError(SchemaNotFound, "Schema not found");
  // All IDs share one schema text and topic, so their validator entries weigh the same and one
  // entry's weight can serve as the unit below.
  const Schema order{R"({"type":"record","name":"Order","namespace":"com.acme",)"
                     R"("fields":[{"name":"n","type":"int"}]})",
                     SchemaType::TypeAvro,
                     {}};
  constexpr int kIDs = 200;
  for (int id = 1; id <= kIDs; ++id) {
    reg->subjects[id] = {"orders-value"};
    reg->by_id[id] = order;
  }
  auto cache = NewSchemaRegistryCache(scope, reg, clock, kBound);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->MaxBytes(), kBound);
  auto get = [&](int64_t id) {
    SubjectLookup l;
    l.SchemaId = id;
    l.SubjectNameStrategy = "TopicNameStrategy";
    l.Topic = "orders";
    return core::RunSync(cache->GetValidator(core::Context::Background(), std::move(l)));
  };

  // Each validator is charged well above its schema text, so a few dozen fill the bound.
  auto first = get(1);
  ASSERT_TRUE(first.ok() && first->has_value());
  // Read while the store holds a single entry, so this is the weight of one validator.
  const int64_t one = cache->ValidatorBytes();
  // The text is 92 bytes, so an entry weighs more than 1472 and at most 44 fit in the 65536-byte
  // bound; 200 IDs are sure to overflow it.
  EXPECT_GT(one, static_cast<int64_t>(order.Schema.size()) * 16);
  for (int id = 2; id <= kIDs; ++id) {
    auto v = get(id);
    ASSERT_TRUE(v.ok() && v->has_value()) << id;
    // Checked after each insertion, because a store that went over and shrank later would pass a
    // single check at the end.
    ASSERT_LE(cache->ValidatorBytes(), kBound) << id;
    ASSERT_LE(cache->SubjectsBytes(), kBound) << id;
  }
  // Room for up to two entries may be free; more would mean that eviction drops more than it has
  // to.
  EXPECT_GT(cache->ValidatorBytes(), kBound - 2 * one);  // full, not emptied

  // The newest validator is still kept; the oldest left and is loaded again.
  int calls = reg->schema_calls.load();
  ASSERT_TRUE(get(kIDs).ok());
  // An unchanged count proves a hit; the extra call for ID 1 below proves it had been evicted.
  EXPECT_EQ(reg->schema_calls.load(), calls);
  ASSERT_TRUE(get(1).ok());
  EXPECT_EQ(reg->schema_calls.load(), calls + 1);

  // "Does not exist" answers are charged too: unknown IDs push out the subjects of known ones
  // and their own oldest entries, and the bound holds throughout.
  for (int id = 1000; id < 3000; ++id) {
    auto v = get(id);
    ASSERT_TRUE(v.ok() && !v->has_value()) << id;
    ASSERT_LE(cache->SubjectsBytes(), kBound) << id;
    ASSERT_LE(cache->ValidatorBytes(), kBound) << id;
  }
  calls = reg->subjects_calls.load();
  ASSERT_TRUE(get(2999).ok());
  EXPECT_EQ(reg->subjects_calls.load(), calls);
  ASSERT_TRUE(get(1000).ok());
  // The extra call shows that ID 1000 left both caches: had its validator entry stayed, the
  // subjects would not have been asked for.
  EXPECT_EQ(reg->subjects_calls.load(), calls + 1);
}

TEST(ValidatorCacheBytesTest, EntriesAreChargedTheirKeyAndValue) {
  SubjectLookup small{1, false, "TopicNameStrategy", "t"};
  SubjectLookup big{1, false, "TopicNameStrategy", std::string(1000, 't')};
  // An unresolved future stands for a load under way, whose entry is charged for key and overhead.
  // It is the baseline for the differences below.
  SchemaRegistryCache::ValidatorCache::FutureT pending;
  // The topics have 1000 and 1 characters and the rest is equal, so the difference is exactly 999.
  EXPECT_EQ(ValidatorEntryBytes(big, pending) - ValidatorEntryBytes(small, pending), 999);

  SchemaRegistryCache::ValidatorCache::FutureT missing;
  // Resolved, but with the exists flag false: the weight has to equal that of the pending entry.
  missing.Resolve({SubjectValidator{}, core::WallTime{}, false});
  EXPECT_EQ(ValidatorEntryBytes(small, missing), ValidatorEntryBytes(small, pending));

  auto compiled =
      SchemaToValidator(HydratedSchema{R"({"type":"string"})", {}}, SchemaType::TypeAvro);
  ASSERT_TRUE(compiled.ok());
  SchemaRegistryCache::ValidatorCache::FutureT found;
  found.Resolve({SubjectValidator{"orders-value", *compiled}, core::WallTime{}, true});
  // The 12 is the length of "orders-value". The check is a lower bound because the size of the
  // value struct is charged on top.
  EXPECT_GE(ValidatorEntryBytes(small, found) - ValidatorEntryBytes(small, pending),
            (*compiled)->ApproxBytes() + 12);

  SchemaRegistryCache::SubjectsCache::FutureT subjects;
  subjects.Resolve({std::make_shared<const absl::flat_hash_set<std::string>>(
                        absl::flat_hash_set<std::string>{std::string(500, 's')}),
                    core::WallTime{}, true});
  SchemaRegistryCache::SubjectsCache::FutureT none;
  // The 500-character subject sets the minimum; the set and its slot add more.
  EXPECT_GE(SubjectsEntryBytes(1, subjects) - SubjectsEntryBytes(1, none), 500);
}

}  // namespace
}  // namespace vt::schemaregistry::cache
