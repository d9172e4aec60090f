#include "pkg/schemaregistry/schema_registry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"

namespace vt::schemaregistry {
namespace {

std::string Frame(uint32_t id, std::string_view payload) {
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(id >> shift));
  out.append(payload);
  return out;
}

class FixedValidator final : public Validator {
 public:
  explicit FixedValidator(std::pair<bool, core::Error> verdict) : verdict_(std::move(verdict)) {}
  std::optional<std::string> GetRecordName() const override { return std::nullopt; }
  std::pair<bool, core::Error> Validate(std::string_view payload) const override {
    seen = std::string(payload);
    return verdict_;
  }
  int64_t ApproxBytes() const override { return 64; }
  mutable std::string seen;

 private:
  std::pair<bool, core::Error> verdict_;
};

// Records the lookups it is asked for and answers with `answer`.
struct FakeLookup {
  core::Result<std::optional<SubjectValidator>> answer = std::optional<SubjectValidator>();
  std::vector<SubjectLookup> seen;

  GetValidatorFunc Func() {
    return [this](core::Context,
                  SubjectLookup l) -> core::Task<core::Result<std::optional<SubjectValidator>>> {
      seen.push_back(std::move(l));
      co_return answer;
    };
  }
};

ValidateRecordOutcome Validate(FakeLookup& f, std::string_view data, bool is_key = false) {
  return core::RunSync(ValidateRecord(core::Context::Background(), std::string(TopicNameStrategy),
                                      "orders", is_key, f.Func(), data));
}

TEST(ValidateRecordTest, FramingOutcomes) {
  struct Case {
    const char* name;
    std::string data;
    ValidationResult want;
    bool looked_up;
  } cases[] = {
      {"empty", "", NoSchemaID, false},
      {"four bytes", std::string("\0\0\0\1", 4), NoSchemaID, false},
      {"magic byte 1", std::string("\1\0\0\0\1", 5), InvalidMagicByte, false},
      {"no schema fits", Frame(7, "x"), SchemaNotFoundResult, true},
  };
  for (const Case& c : cases) {
    FakeLookup f;
    ValidateRecordOutcome out = Validate(f, c.data);
    EXPECT_EQ(out.Result, c.want) << c.name;
    EXPECT_FALSE(out.Err) << c.name;
    EXPECT_EQ(out.Subject, "") << c.name;
    EXPECT_EQ(f.seen.size(), c.looked_up ? 1u : 0u) << c.name;
  }
}

TEST(ValidateRecordTest, TheIdIsUnsignedBigEndianAndTheLookupCarriesTheRecordSide) {
  FakeLookup f;
  (void)Validate(f, Frame(0xFFFFFFFFu, ""), /*is_key=*/true);
  (void)Validate(f, Frame(0x01020304u, ""), /*is_key=*/false);
  ASSERT_EQ(f.seen.size(), 2u);
  EXPECT_EQ(f.seen[0], (SubjectLookup{4294967295LL, true, "TopicNameStrategy", "orders"}));
  EXPECT_EQ(f.seen[1], (SubjectLookup{0x01020304, false, "TopicNameStrategy", "orders"}));
}

TEST(ValidateRecordTest, VerdictsErrorsAndSubjects) {
  FakeLookup failing;
  failing.answer = core::Error("registry down");
  ValidateRecordOutcome down = Validate(failing, Frame(1, "x"));
  EXPECT_EQ(down.Result, SchemaRegistryRequestError);
  EXPECT_EQ(down.Err.message(), "registry down");
  EXPECT_EQ(down.Subject, "");

  for (bool valid : {true, false}) {
    auto v = std::make_shared<FixedValidator>(std::pair<bool, core::Error>{valid, {}});
    FakeLookup f;
    f.answer = std::optional<SubjectValidator>(SubjectValidator{"orders-value", v});
    ValidateRecordOutcome out = Validate(f, Frame(1, "payload"));
    EXPECT_EQ(out.Result, valid ? ValidRecord : InvalidRecord);
    EXPECT_FALSE(out.Err);
    EXPECT_EQ(out.Subject, "orders-value");
    EXPECT_EQ(v->seen, "payload");
  }

  auto broken =
      std::make_shared<FixedValidator>(std::pair<bool, core::Error>{false, core::Error("boom")});
  FakeLookup f;
  f.answer = std::optional<SubjectValidator>(SubjectValidator{"orders-value", broken});
  ValidateRecordOutcome out = Validate(f, Frame(1, "p"));
  EXPECT_EQ(out.Result, PlatformError);
  EXPECT_NE(out.Err.message().find("unexpected error when validating record: boom"),
            std::string::npos)
      << out.Err.message();
  EXPECT_EQ(out.Subject, "orders-value");
}

TEST(ValidateRecordTest, ARecordPastTheValidatorsLimitsIsInvalidWithItsOwnOutcome) {
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) many += i ? ",1" : "1";
  many += "]";
  ValidationLimits tight;
  tight.maxSteps = 100;
  struct Case {
    ValidationLimits limits;
    ValidationResult want;
  } cases[] = {{tight, ValidationLimitExceeded}, {ValidationLimits{}, ValidRecord}};
  for (const Case& c : cases) {
    auto v = SchemaToValidator(HydratedSchema{R"({"items":{"type":"integer"}})", {}},
                               SchemaType::TypeJSON, c.limits);
    ASSERT_TRUE(v.ok()) << v.error().message();
    FakeLookup f;
    f.answer = std::optional<SubjectValidator>(SubjectValidator{"orders-value", *v});
    ValidateRecordOutcome out = Validate(f, Frame(1, many));
    EXPECT_EQ(out.Result, c.want);
    // Not a platform error: the produce path counts it as an invalid record with this reason.
    EXPECT_FALSE(out.Err) << out.Err.message();
    EXPECT_EQ(out.Subject, "orders-value");
  }
}

TEST(ValidateRecordTest, AnEmptyPayloadGetsTheSchemasVerdict) {
  for (auto [schema, want] : {std::pair{"\"null\"", ValidRecord}, {"\"int\"", InvalidRecord}}) {
    auto v = SchemaToValidator(HydratedSchema{schema, {}}, SchemaType::TypeAvro);
    ASSERT_TRUE(v.ok()) << v.error().message();
    FakeLookup f;
    f.answer = std::optional<SubjectValidator>(SubjectValidator{"orders-value", *v});
    EXPECT_EQ(Validate(f, Frame(1, "")).Result, want) << schema;
  }
}

// Record k holds two records k-1 (the second by name), down to an empty record: each level doubles
// the datums a payload of no bytes stands for, so an empty payload is 2^depth empty records.
std::string DoublingAvroSchema(int depth) {
  std::string schema = R"({"type":"record","name":"R0","fields":[]})";
  for (int k = 1; k <= depth; ++k) {
    schema = R"({"type":"record","name":"R)" + std::to_string(k) +
             R"(","fields":[{"name":"a","type":)" + schema + R"(},{"name":"b","type":"R)" +
             std::to_string(k - 1) + R"("}]})";
  }
  return schema;
}

TEST(ValidateRecordTest, AvroWorkOnBytesThatReadNothingIsBounded) {
  struct Case {
    int depth;
    ValidationResult want;
  } cases[] = {{10, ValidRecord}, {60, InvalidRecord}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    auto v =
        SchemaToValidator(HydratedSchema{DoublingAvroSchema(c.depth), {}}, SchemaType::TypeAvro);
    ASSERT_TRUE(v.ok()) << v.error().message();
    FakeLookup f;
    f.answer = std::optional<SubjectValidator>(SubjectValidator{"orders-value", *v});
    ValidateRecordOutcome out = Validate(f, Frame(1, ""));
    EXPECT_EQ(out.Result, c.want);
    EXPECT_FALSE(out.Err) << out.Err.message();
  }
}

TEST(SchemaToValidatorTest, WideAvroUnionsCompileWithoutAComparisonPerPair) {
  // 150000 distinct records in one union, about 6.5 MB: within a registry answer's cap. Compared
  // pair by pair they keep a thread for minutes; each member must be checked against the earlier
  // ones at once.
  constexpr int kMembers = 150000;
  std::string schema = "[";
  for (int i = 0; i < kMembers; ++i) {
    if (i > 0) schema += ",";
    schema += R"({"type":"record","name":"R)" + std::to_string(i) + R"(","fields":[]})";
  }
  auto v = SchemaToValidator(HydratedSchema{schema + "]", {}}, SchemaType::TypeAvro);
  ASSERT_TRUE(v.ok()) << v.error().message();
  FakeLookup f;
  f.answer = std::optional<SubjectValidator>(SubjectValidator{"orders-value", *v});
  // Zig-zag varints: the last branch is valid, one past it is not.
  auto branch = [](int64_t i) {
    uint64_t u = static_cast<uint64_t>(i) << 1;
    std::string out;
    for (; u >= 0x80; u >>= 7) out.push_back(static_cast<char>((u & 0x7F) | 0x80));
    out.push_back(static_cast<char>(u));
    return out;
  };
  EXPECT_EQ(Validate(f, Frame(1, branch(kMembers - 1))).Result, ValidRecord);
  EXPECT_EQ(Validate(f, Frame(1, branch(kMembers))).Result, InvalidRecord);
  // A repeated member is still refused, wherever it stands.
  auto dup = SchemaToValidator(HydratedSchema{schema + R"(,"R7"])", {}}, SchemaType::TypeAvro);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "union type must be unique");
}

// A JSON schema of a few kilobytes whose sub-schemas each carry an identifier holds a reference
// key per identifier above each sub-schema, megabytes in all: what a cache is charged for it
// covers them, and the references compiled beside it share one compile budget.
TEST(SchemaToValidatorTest, IdentifiedSubSchemasAreChargedWhatTheyHold) {
  auto identified = [](int depth, const std::string& tag) {
    std::string s = "true";
    for (int i = 0; i < depth; ++i) {
      s = R"({"$id":"x","definitions":{"d)" + tag + std::to_string(i) + std::string(40, 'p') +
          R"(":)" + s + "}}";
    }
    return s;
  };
  const std::string doc = identified(80, "");
  ASSERT_LT(doc.size(), 8000u);
  auto v = SchemaToValidator(HydratedSchema{doc, {}}, SchemaType::TypeJSON);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_GE((*v)->ApproxBytes(), int64_t{2} << 20);

  // Each referenced document fits the budget on its own; together they do not.
  HydratedSchema many{R"({"$ref":"r0"})", {}};
  for (int i = 0; i < 12; ++i) {
    SchemaReference ref;
    ref.Metadata.Name = "r" + std::to_string(i);
    ref.Schema = identified(80, std::to_string(i) + "_");
    many.References.push_back(std::move(ref));
  }
  auto refused = SchemaToValidator(many, SchemaType::TypeJSON);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("needs more work than its size allows"),
            std::string::npos)
      << refused.error().message();
}

// A "pattern" of a few bytes can compile to a regular-expression program of thousands of
// instructions: what a schema's patterns hold is charged to it like its other compiled parts.
TEST(SchemaToValidatorTest, PatternsAreChargedTheProgramsTheyCompileTo) {
  auto patterns = [](int n) {
    std::string s = R"({"properties":{)";
    for (int i = 0; i < n; ++i) {
      s += (i ? ",\"p" : "\"p") + std::to_string(i) + R"(":{"pattern":"[ab]{999}"})";
    }
    return s + "}}";
  };
  // Each pattern compiles to about 1000 instructions, which the regex library holds in some 24 kB.
  auto few = SchemaToValidator(HydratedSchema{patterns(20), {}}, SchemaType::TypeJSON);
  ASSERT_TRUE(few.ok()) << few.error().message();
  EXPECT_GE((*few)->ApproxBytes(), 20 * 24000);
  // 5000 of them in 160 kB of schema hold about 120 MB.
  const std::string many = patterns(5000);
  ASSERT_LT(many.size(), 200000u);
  auto refused = SchemaToValidator(HydratedSchema{many, {}}, SchemaType::TypeJSON);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("needs more work than its size allows"),
            std::string::npos)
      << refused.error().message();
}

TEST(SubjectNameTest, Strategies) {
  struct Case {
    const char* strategy;
    bool is_key;
    std::optional<std::string> record;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {"TopicNameStrategy", true, std::nullopt, "orders-key", true},
      {"TopicNameStrategy", false, "com.acme.Order", "orders-value", true},
      {"RecordNameStrategy", false, "com.acme.Order", "com.acme.Order", true},
      {"RecordNameStrategy", false, std::nullopt, "no record name for schema", false},
      {"TopicRecordNameStrategy", true, "com.acme.Order", "orders-com.acme.Order", true},
      {"TopicRecordNameStrategy", false, std::nullopt, "no record name for schema", false},
      {"topicnamestrategy", false, "x", "unexpected subject name strategy", false},
      {"", false, "x", "unexpected subject name strategy", false},
  };
  for (const Case& c : cases) {
    SubjectLookup l{1, c.is_key, c.strategy, "orders"};
    core::Result<std::string> got = l.SubjectName(c.record);
    ASSERT_EQ(got.ok(), c.ok) << c.strategy;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.strategy;
  }
}

TEST(SchemaTypeTest, TextForms) {
  EXPECT_EQ(String(SchemaType::TypeProtobuf), "PROTOBUF");
  EXPECT_EQ(String(static_cast<SchemaType>(7)), "");
  EXPECT_EQ(*MarshalText(SchemaType::TypeJSON), "JSON");
  EXPECT_EQ(MarshalText(static_cast<SchemaType>(7)).error().message(), "unknown schema type 7");
  struct Case {
    const char* text;
    std::optional<SchemaType> want;
  } cases[] = {{"json", SchemaType::TypeJSON},
               {"", SchemaType::TypeAvro},
               {"Avro", SchemaType::TypeAvro},
               {"protobuf", SchemaType::TypeProtobuf},
               {"xml", std::nullopt}};
  for (const Case& c : cases) {
    core::Result<SchemaType> got = UnmarshalText(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  EXPECT_EQ(UnmarshalText("xml").error().message(), "unknown schema type \"XML\"");
}

// A registry of subject versions. A fetch of `hang` waits until its context ends.
class FakeRegistry {
 public:
  void Put(std::string subject, int64_t version, std::string doc, std::vector<SchemaRef> refs) {
    docs_[{subject, version}] = Schema{std::move(doc), SchemaType::TypeAvro, std::move(refs)};
  }
  SchemaByVersionFunc Func() {
    return [this](core::Context ctx, std::string subject,
                  int64_t version) -> core::Task<core::Result<Schema>> {
      {
        std::lock_guard lock(mu_);
        fetched_.push_back(subject);
      }
      if (subject == hang) {
        core::Error err = co_await core::WaitDone(ctx);
        hung_ended.fetch_add(1);
        co_return err;
      }
      auto it = docs_.find({subject, version});
      if (it == docs_.end()) co_return core::Error("Subject not found");
      served.fetch_add(static_cast<int64_t>(it->second.Schema.size()));
      co_return it->second;
    };
  }
  std::vector<std::string> Fetched() {
    std::lock_guard lock(mu_);
    return fetched_;
  }
  std::string hang;
  std::atomic<int> hung_ended{0};
  std::atomic<int64_t> served{0};  // document bytes answered

 private:
  std::map<std::pair<std::string, int64_t>, Schema> docs_;
  std::mutex mu_;
  std::vector<std::string> fetched_;
};

core::Result<HydratedSchema> Hydrate(FakeRegistry& r, Schema top) {
  return core::RunSync(HydrateSchema(core::Context::Background(), r.Func(), std::move(top)));
}

constexpr const char* kC =
    R"({"type":"record","name":"C","namespace":"com.acme","fields":[{"name":"c","type":"int"}]})";
constexpr const char* kA =
    R"({"type":"record","name":"A","namespace":"com.acme","fields":[{"name":"c","type":"C"}]})";
constexpr const char* kB = R"({"type":"enum","name":"B","namespace":"com.acme","symbols":["X"]})";
constexpr const char* kTop =
    R"({"type":"record","name":"Order","namespace":"com.acme","fields":[{"name":"a","type":"A"},{"name":"b","type":"B"}]})";

TEST(HydrateSchemaTest, ReferencesOfReferencesAreResolvedAndCompiledFirst) {
  FakeRegistry r;
  r.Put("c", 1, kC, {});
  r.Put("a", 2, kA, {{"com.acme.C", "c", 1}});
  r.Put("b", 3, kB, {});
  core::Result<HydratedSchema> h = Hydrate(
      r, Schema{kTop, SchemaType::TypeAvro, {{"com.acme.A", "a", 2}, {"com.acme.B", "b", 3}}});
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->Schema, kTop);
  ASSERT_EQ(h->References.size(), 2u);
  EXPECT_EQ(h->References[0].Metadata, (SchemaRef{"com.acme.A", "a", 2}));
  EXPECT_EQ(h->References[0].Schema, kA);
  ASSERT_EQ(h->References[0].References.size(), 1u);
  EXPECT_EQ(h->References[0].References[0].Schema, kC);
  EXPECT_EQ(h->References[1].Schema, kB);

  // C must be known before A compiles, and both before the top level.
  auto v = SchemaToValidator(*h, SchemaType::TypeAvro);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)->GetRecordName(), "com.acme.Order");
  EXPECT_TRUE((*v)->Validate(std::string("\x06\x00", 2)).first);   // c=3, b=X
  EXPECT_FALSE((*v)->Validate(std::string("\x06\x02", 2)).first);  // enum index 1 of 1
}

TEST(HydrateSchemaTest, AFailedFetchCancelsTheOthers) {
  FakeRegistry r;
  r.hang = "slow";
  core::Result<HydratedSchema> h =
      Hydrate(r, Schema{kTop, SchemaType::TypeAvro, {{"S", "slow", 1}, {"M", "missing", 4}}});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(),
            "failed to fetch schema for subject missing and version 4. Err: Subject not found");
  EXPECT_EQ(r.hung_ended.load(), 1);
}

TEST(HydrateSchemaTest, NestedFailuresNameEveryLevel) {
  FakeRegistry r;
  r.Put("a", 1, kA, {{"com.acme.C", "c", 9}});
  core::Result<HydratedSchema> h = Hydrate(r, Schema{kTop, SchemaType::TypeAvro, {{"A", "a", 1}}});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(),
            "failed to hydrate schema for subject a and version 1. Err: failed to fetch schema for "
            "subject c and version 9. Err: Subject not found");
}

TEST(HydrateSchemaTest, HostileRegistriesAreBounded) {
  // A -> B -> A: refused when A comes round again, without fetching it twice.
  FakeRegistry cycle;
  cycle.Put("a", 1, kA, {{"B", "b", 1}});
  cycle.Put("b", 1, kB, {{"A", "a", 1}});
  core::Result<HydratedSchema> h =
      Hydrate(cycle, Schema{kTop, SchemaType::TypeAvro, {{"A", "a", 1}}});
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().message().find("schema references loop through subject a and version 1"),
            std::string::npos)
      << h.error().message();
  EXPECT_EQ(cycle.Fetched(), (std::vector<std::string>{"a", "b"}));

  // A chain of distinct versions deeper than the bound.
  FakeRegistry deep;
  for (int i = 0; i < kMaxReferenceDepth + 5; ++i) deep.Put("s", i, "\"int\"", {{"n", "s", i + 1}});
  h = Hydrate(deep, Schema{kTop, SchemaType::TypeAvro, {{"n", "s", 0}}});
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().message().find("schema references nest deeper than 32"), std::string::npos);
  EXPECT_LE(deep.Fetched().size(), static_cast<size_t>(kMaxReferenceDepth));

  // A wide tree: 40 references, each with 40 of its own.
  FakeRegistry wide;
  std::vector<SchemaRef> leaves, mids;
  for (int i = 0; i < 40; ++i) {
    wide.Put("leaf", i, "\"int\"", {});
    leaves.push_back({"l" + std::to_string(i), "leaf", i});
  }
  for (int i = 0; i < 40; ++i) {
    wide.Put("mid", i, "\"int\"", leaves);
    mids.push_back({"m" + std::to_string(i), "mid", i});
  }
  h = Hydrate(wide, Schema{kTop, SchemaType::TypeAvro, mids});
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().message().find("schema has more than 1000 references"), std::string::npos)
      << h.error().message();
}

// Each answer has a cap of its own, but one schema may reach a thousand of them: the documents
// of one schema are bounded as a whole, and the fetches stop once they pass the bound.
TEST(HydrateSchemaTest, OneSchemasDocumentsAreBoundedInBytesAsAWhole) {
  constexpr int64_t kDoc = 512 << 10;
  const std::string doc(kDoc, ' ');
  struct Case {
    const char* name;
    int64_t top;  // bytes of the top-level text
    int wide;     // references of the top level, each to a document of kDoc
    int chain;    // a chain of references, each document of kDoc
    bool fits;
  };
  constexpr int kFit = static_cast<int>(kMaxSchemaBytes / kDoc) - 1;
  const Case cases[] = {
      {"wide", 16, 64, 0, false},
      {"chain", 16, 0, 30, false},
      {"top level alone", kMaxSchemaBytes + 1, 0, 0, false},
      {"just inside", 16, kFit, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry r;
    Schema top{std::string(static_cast<size_t>(c.top), ' '), SchemaType::TypeAvro, {}};
    for (int i = 0; i < c.wide; ++i) {
      r.Put("w", i, doc, {});
      top.References.push_back({"w" + std::to_string(i), "w", i});
    }
    for (int i = 0; i < c.chain; ++i) {
      std::vector<SchemaRef> next;
      if (i + 1 < c.chain) next.push_back({"c", "c", i + 1});
      r.Put("c", i, doc, std::move(next));
    }
    if (c.chain > 0) top.References.push_back({"c", "c", 0});
    core::Result<HydratedSchema> h = Hydrate(r, std::move(top));
    EXPECT_EQ(h.ok(), c.fits) << (h.ok() ? "" : h.error().message());
    if (!c.fits && !h.ok()) {
      EXPECT_TRUE(core::Is(h.error(), ErrSchemaTooLarge())) << h.error().message();
      EXPECT_NE(h.error().message().find("exceed " + std::to_string(kMaxSchemaBytes) + " bytes"),
                std::string::npos)
          << h.error().message();
    }
    // At most the fetches in flight when the bound was passed come on top of it.
    EXPECT_LE(r.served.load(), kMaxSchemaBytes + kMaxParallelReferenceFetches * kDoc);
  }
}

TEST(SchemaToValidatorTest, LanguagesAndRefusals) {
  auto json = SchemaToValidator(
      HydratedSchema{R"({"title":"order","type":"object","properties":{"n":{"$ref":"n.json"}}})",
                     {SchemaReference{R"({"type":"integer"})", {}, SchemaRef{"n.json", "n", 1}}}},
      SchemaType::TypeJSON);
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ((*json)->GetRecordName(), "order");
  EXPECT_TRUE((*json)->Validate(R"({"n":1})").first);
  EXPECT_FALSE((*json)->Validate(R"({"n":"x"})").first);

  auto avro = SchemaToValidator(HydratedSchema{"\"string\"", {}}, SchemaType::TypeAvro);
  ASSERT_TRUE(avro.ok());
  EXPECT_EQ((*avro)->GetRecordName(), std::nullopt);

  EXPECT_EQ(SchemaToValidator(HydratedSchema{"syntax = \"proto3\";", {}}, SchemaType::TypeProtobuf)
                .error()
                .message(),
            "Unsupported schema type: PROTOBUF");
  // A reference that does not compile stops everything with its own error.
  auto bad = SchemaToValidator(
      HydratedSchema{"\"int\"", {SchemaReference{"{", {}, SchemaRef{"x.Y", "y", 1}}}},
      SchemaType::TypeAvro);
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace vt::schemaregistry
