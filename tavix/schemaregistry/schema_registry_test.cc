/*
 * Sends HTTP-style requests through Handle and checks status, error code and body text, against a
 * fresh in-memory database for each test. Call builds the request and parses the answer, and Body
 * wraps a schema text into a registration body. Within a test the calls build on each other: IDs
 * and version numbers are asserted exactly, so adding, removing or moving a registration changes
 * the numbers that later lines expect. The tables of cases carry either the expected body or the
 * expected error code beside the status.
 */
#include "tavix/schemaregistry/schema_registry.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tavix::schemaregistry {
namespace {

namespace json = boost::json;
const std::string kVci = "vc-1";

// GoogleTest makes a new fixture object for each test, so SetUp gives each one an empty registry.
// That is why tests can expect the first schema to get ID 1 and the first version of a subject to
// be 1.
class SchemaRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Database::Open(":memory:");
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    auto r = SchemaRegistry::Open(*db_);
    ASSERT_TRUE(r.ok());
    sr_ = std::move(*r);
  }
  // `raw` keeps the exact bytes next to the parsed form, for answers that must match a text
  // exactly and for failure messages.
  struct Reply {
    uint32_t status;
    json::value body;
    std::string raw;
  };
  Reply Call(const std::string& method, const std::string& url, const std::string& body = "",
             const std::string& vci = kVci) {
    streampb::SchemaRegistryRequest req;
    req.set_http_method(method);
    req.set_url(url);
    req.set_body(body);
    auto r = sr_->Handle(vci, req);
    // Refused requests must come back as ok results too, with the refusal in the HTTP status; an
    // error result would mean that the store failed.
    EXPECT_TRUE(r.ok());
    Reply out{r->http_status(), nullptr, r->body()};
    boost::system::error_code ec;
    // The overload with an error code does not throw: an answer that is not JSON leaves `body`
    // null, and the tests that need an object assert that themselves.
    out.body = json::parse(r->body(), ec);
    // Checked here so that it covers the answers of all tests, errors included.
    EXPECT_EQ(r->headers().at("Content-Type").value(0), "application/vnd.schemaregistry.v1+json");
    return out;
  }
  // Needs an object body with an integer error_code, so callers assert is_object() first.
  int64_t ErrorCode(const Reply& r) { return r.body.as_object().at("error_code").as_int64(); }
  // The schema travels as a JSON string inside the body, so serializing escapes its quotes.
  // `extra` is raw member text, spliced in before the closing brace: schema 42 with extra
  // "schemaType":"JSON" turns {"schema":"42"} into {"schema":"42","schemaType":"JSON"}.
  std::string Body(const std::string& schema, const std::string& extra = "") {
    json::object o;
    o["schema"] = schema;
    std::string s = json::serialize(o);
    if (!extra.empty()) s = s.substr(0, s.size() - 1) + "," + extra + "}";
    return s;
  }

  // The registry keeps a reference to the database, so db_ must stay declared before sr_: members
  // are destroyed in reverse order, and the registry has to go first.
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<SchemaRegistry> sr_;
};

// Written without spaces because the tests compare these texts byte for byte with what the
// registry returns. kV2 is kV1 plus a second field, which makes it a different schema with its own
// ID.
const std::string kV1 = R"({"type":"record","name":"r","fields":[{"name":"a","type":"int"}]})";
const std::string kV2 =
    R"({"type":"record","name":"r","fields":[{"name":"a","type":"int"},{"name":"b","type":"string","default":""}]})";

TEST_F(SchemaRegistryTest, RegisterLookupAndVersions) {
  auto r1 = Call("POST", "/subjects/orders-value/versions", Body(kV1));
  ASSERT_EQ(r1.status, 200u) << r1.raw;
  EXPECT_EQ(r1.body.at("id").as_int64(), 1);
  // The same schema again, even spaced differently, keeps its ID and adds no version.
  auto again =
      Call("POST", "/subjects/orders-value/versions",
           Body(R"({ "type": "record", "name": "r", "fields": [{"name": "a", "type": "int"}] })"));
  EXPECT_EQ(again.body.at("id").as_int64(), 1);
  auto r2 = Call("POST", "/subjects/orders-value/versions", Body(kV2));
  EXPECT_EQ(r2.body.at("id").as_int64(), 2);
  // Another subject with the same schema shares the ID.
  EXPECT_EQ(Call("POST", "/subjects/other/versions", Body(kV1)).body.at("id").as_int64(), 1);

  EXPECT_EQ(json::serialize(Call("GET", "/subjects").body), R"(["orders-value","other"])");
  EXPECT_EQ(json::serialize(Call("GET", "/subjects/orders-value/versions").body), "[1,2]");
  auto latest = Call("GET", "/subjects/orders-value/versions/latest");
  EXPECT_EQ(latest.body.at("version").as_int64(), 2);
  EXPECT_EQ(latest.body.at("id").as_int64(), 2);
  EXPECT_EQ(latest.body.at("schema").as_string(), kV2);
  // The /schema form returns the schema document itself as the body, while the calls around it
  // wrap it as a string in a "schema" member.
  EXPECT_EQ(Call("GET", "/subjects/orders-value/versions/1/schema").raw, kV1);
  EXPECT_EQ(Call("GET", "/schemas/ids/2").body.at("schema").as_string(), kV2);
  // ID 1 was registered under two subjects, so both lookups by ID must list both, while ID 2
  // belongs to orders-value alone.
  EXPECT_EQ(json::serialize(Call("GET", "/schemas/ids/1/versions").body),
            R"([{"subject":"orders-value","version":1},{"subject":"other","version":1}])");
  EXPECT_EQ(json::serialize(Call("GET", "/schemas/ids/1/subjects").body),
            R"(["orders-value","other"])");
  EXPECT_EQ(json::serialize(Call("GET", "/schemas/ids/2/subjects").body), R"(["orders-value"])");

  // A POST to the subject itself, without /versions, only looks the schema up: it answers with the
  // existing version and registers nothing.
  auto found = Call("POST", "/subjects/orders-value", Body(kV1));
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(found.body.at("version").as_int64(), 1);
  EXPECT_EQ(Call("GET", "/subjects", "", "vc-2").raw, "[]");  // clusters are apart
}

TEST_F(SchemaRegistryTest, ErrorsUseTheRestCodes) {
  // The table relies on this one version: `s` exists with version 1 and schema kV1, while `nope`
  // was never registered. So version 7 of `s` is a missing version (40402), but any version of
  // `nope` is a missing subject (40401).
  ASSERT_EQ(Call("POST", "/subjects/s/versions", Body(kV1)).status, 200u);
  struct Case {
    std::string method, url, body;
    uint32_t status;
    int64_t code;
  };
  // Status and code are checked apart because one does not follow from the other: the permanent
  // delete of a live subject answers 409 with code 40405. The rows also separate a request body
  // that is not JSON (400) from a valid body whose schema text is bad (42201). No row is meant to
  // succeed, so the order of the rows does not matter.
  const std::vector<Case> cases = {
      {"GET", "/subjects/nope/versions", "", 404, 40401},
      {"GET", "/subjects/nope/versions/1", "", 404, 40401},
      {"GET", "/subjects/s/versions/7", "", 404, 40402},
      {"GET", "/subjects/s/versions/zero", "", 422, 42202},
      {"GET", "/subjects/s/versions/0", "", 422, 42202},
      {"GET", "/schemas/ids/99", "", 404, 40403},
      {"GET", "/schemas/ids/abc", "", 404, 40403},
      {"GET", "/schemas/ids/99/subjects", "", 404, 40403},
      {"POST", "/subjects/s", Body(kV2), 404, 40403},
      {"POST", "/subjects/nope", Body(kV1), 404, 40401},
      {"POST", "/subjects/s/versions", Body("{not json"), 422, 42201},
      {"POST", "/subjects/s/versions", Body("42"), 422, 42201},
      {"POST", "/subjects/s/versions", R"({"schemaType":"AVRO"})", 422, 42201},
      {"POST", "/subjects/s/versions", Body(kV1, R"("schemaType":"XML")"), 422, 42201},
      {"POST", "/subjects/s/versions",
       Body(kV2, R"("references":[{"name":"x","subject":"nope","version":1}])"), 422, 42201},
      {"POST", "/subjects/s/versions", "garbage", 400, 400},
      {"PUT", "/config", R"({"compatibility":"SIDEWAYS"})", 422, 42203},
      {"GET", "/config/s", "", 404, 40408},
      {"DELETE", "/subjects/s?permanent=true", "", 409, 40405},
      {"GET", "/nowhere", "", 404, 404},
      {"PATCH", "/subjects", "", 405, 405},
      {"GET", "/subjects/%zz", "", 400, 400},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.url, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.url << " " << r.raw;
    ASSERT_TRUE(r.body.is_object()) << c.url << " " << r.raw;
    EXPECT_EQ(ErrorCode(r), c.code) << c.method << " " << c.url << " " << r.raw;
  }
}

// Nested records and objects are ordinary schemas: the depth a registered document may reach is
// the one validation accepts, and only a document beyond it is refused.
TEST_F(SchemaRegistryTest, NestedSchemasRegister) {
  // Builds from the inside out: avro(2) starts with "int", wraps it in record r2 and then wraps
  // that in r1. The number in the name is needed because Avro does not allow a named type to be
  // defined twice in one schema.
  auto avro = [](int records) {
    std::string s = R"("int")";
    for (int i = records; i > 0; --i) {
      s = R"({"type":"record","name":"r)" + std::to_string(i) +
          R"(","fields":[{"name":"f","type":)" + s + "}]}";
    }
    return s;
  };
  // Each round adds two levels, the object and its "properties", around the innermost string type.
  auto json_schema = [](int objects) {
    std::string s = R"({"type":"string"})";
    for (int i = 0; i < objects; ++i) s = R"({"type":"object","properties":{"p":)" + s + "}}";
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
    uint32_t status;
  };
  // The accepted depths lie above 32, the default nesting limit of a Boost.JSON parse. An Avro
  // record adds three levels (object, fields array, field object), so 12 records reach 36; 20 JSON
  // Schema objects reach 2 * 20 + 1 = 41. A parse with default options anywhere on the
  // registration path would therefore fail these rows.
  const std::vector<Case> cases = {
      {"Avro, 12 nested records", Body(avro(12)), 200},
      {"Avro, 100 nested records", Body(avro(100)), 200},
      {"JSON Schema, 20 nested objects", Body(json_schema(20), R"("schemaType":"JSON")"), 200},
      {"beyond any schema's depth", Body(std::string(5000, '[') + std::string(5000, ']')), 422},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/subjects/nested/versions", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.raw;
  }
  // Three numbers for four requests: the refused document must not use up a version.
  EXPECT_EQ(Call("GET", "/subjects/nested/versions").raw, "[1,2,3]");
  // Compared as raw text, since the parse in Call uses the default depth and leaves `body` null
  // for a document this deep.
  EXPECT_EQ(Call("GET", "/subjects/nested/versions/1/schema").raw, avro(12));
}

TEST_F(SchemaRegistryTest, SoftAndPermanentDeletion) {
  ASSERT_EQ(Call("POST", "/subjects/s/versions", Body(kV1)).status, 200u);
  ASSERT_EQ(Call("POST", "/subjects/s/versions", Body(kV2)).status, 200u);
  // Permanent deletion is a second step: a version that is still live is refused until a soft
  // delete has come first.
  EXPECT_EQ(Call("DELETE", "/subjects/s/versions/2?permanent=true").status, 409u);
  EXPECT_EQ(Call("DELETE", "/subjects/s/versions/2").raw, "2");
  EXPECT_EQ(Call("GET", "/subjects/s/versions").raw, "[1]");
  EXPECT_EQ(Call("GET", "/subjects/s/versions?deleted=true").raw, "[1,2]");
  // The answer lists only the versions this call deleted. Version 2 was soft-deleted above, so
  // just 1 is left to report, whereas the permanent delete below removes both and reports [1,2].
  EXPECT_EQ(Call("DELETE", "/subjects/s").raw, "[1]");
  EXPECT_EQ(Call("GET", "/subjects").raw, "[]");
  EXPECT_EQ(Call("GET", "/subjects?deleted=true").raw, R"(["s"])");
  EXPECT_EQ(Call("DELETE", "/subjects/s?permanent=true").raw, "[1,2]");
  EXPECT_EQ(Call("GET", "/subjects?deleted=true").raw, "[]");
  // The schema IDs stay valid after their subject is gone, and a new version does not take an
  // old number back.
  EXPECT_EQ(Call("GET", "/schemas/ids/1").status, 200u);
  auto again = Call("POST", "/subjects/s/versions", Body(kV1));
  EXPECT_EQ(again.body.at("id").as_int64(), 1);
  EXPECT_EQ(Call("GET", "/subjects/s/versions").raw, "[3]");
}

// A schema outlives its versions and names its references by subject and version, so a number
// once handed out in a subject is never handed out again, whichever versions were permanently
// deleted: the reference of an old schema must not come to name another document.
TEST_F(SchemaRegistryTest, VersionNumbersAreNeverReused) {
  // Differs from kV1 and kV2, so registering it must create a new version and cannot match an
  // existing one.
  const std::string kV3 = R"({"type":"record","name":"q","fields":[{"name":"c","type":"long"}]})";
  ASSERT_EQ(Call("POST", "/subjects/base/versions", Body(kV1)).status, 200u);
  auto w = Call("POST", "/subjects/w/versions",
                Body(R"({"type":"record","name":"w","fields":[{"name":"r","type":"r"}]})",
                     R"("references":[{"name":"r","subject":"base","version":1}])"));
  ASSERT_EQ(w.status, 200u) << w.raw;
  ASSERT_EQ(Call("POST", "/subjects/t/versions", Body(kV1)).status, 200u);
  ASSERT_EQ(Call("POST", "/subjects/t/versions", Body(kV2)).status, 200u);
  // The order matters: `w` refers to version 1 of `base`, so `w` has to be deleted first at each
  // stage, and each permanent delete needs the soft one before it. This leaves two situations:
  // `base` has lost all its versions, and `t` has lost its highest one while version 1 stays.
  for (const char* url : {"/subjects/w", "/subjects/base", "/subjects/w?permanent=true",
                          "/subjects/base?permanent=true", "/subjects/t/versions/2",
                          "/subjects/t/versions/2?permanent=true"}) {
    ASSERT_EQ(Call("DELETE", url).status, 200u) << url;
  }
  ASSERT_EQ(Call("POST", "/subjects/base/versions", Body(kV3)).status, 200u);
  ASSERT_EQ(Call("POST", "/subjects/t/versions", Body(kV3)).status, 200u);
  struct Case {
    std::string url;
    uint32_t status;
    std::string body_or_code;
  };
  // Numbering by the highest remaining version plus one would give 1 for `base` and 2 for `t`; the
  // expected numbers are 2 and 3. The removed numbers must answer as missing versions of an
  // existing subject.
  const std::vector<Case> cases = {
      {"/subjects/base/versions", 200, "[2]"},
      {"/subjects/base/versions/1", 404, "40402"},
      {"/subjects/t/versions", 200, "[1,3]"},
      {"/subjects/t/versions/2", 404, "40402"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", c.url);
    EXPECT_EQ(r.status, c.status) << c.url << " " << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.raw, c.body_or_code) << c.url;
    } else if (r.status == c.status) {
      ASSERT_TRUE(r.body.is_object()) << c.url << " " << r.raw;
      EXPECT_EQ(std::to_string(ErrorCode(r)), c.body_or_code) << c.url;
    }
  }
  // The old schema still names version 1 of its base, which no longer exists.
  auto old = Call("GET", "/schemas/ids/" + std::to_string(w.body.at("id").as_int64()));
  EXPECT_EQ(json::serialize(old.body.at("references")),
            R"([{"name":"r","subject":"base","version":1}])");
}

// A version that another registered schema refers to stays readable: readers of the referring
// schema fetch it by subject and version without asking for deleted ones.
TEST_F(SchemaRegistryTest, ReferencedVersionsAreNotDeleted) {
  ASSERT_EQ(Call("POST", "/subjects/base/versions", Body(kV1)).status, 200u);
  ASSERT_EQ(Call("POST", "/subjects/s/versions",
                 Body(R"({"type":"record","name":"w","fields":[{"name":"r","type":"r"}]})",
                      R"("references":[{"name":"r","subject":"base","version":1}])"))
                .status,
            200u);
  struct Case {
    std::string method, url;
    uint32_t status;
    std::string body_or_code;
  };
  // One sequence, not independent cases: each row depends on the state the rows before it left. A
  // status of 200 is compared with the raw body, any other with the error code.
  const std::vector<Case> steps = {
      {"DELETE", "/subjects/base/versions/1", 422, "42206"},
      {"DELETE", "/subjects/base/versions/latest", 422, "42206"},
      {"DELETE", "/subjects/base", 422, "42206"},
      {"GET", "/subjects/base/versions", 200, "[1]"},
      // Once the referring subject is soft-deleted the base may be too, but it is kept on disk
      // until the referring versions are gone for good.
      {"DELETE", "/subjects/s", 200, "[1]"},
      {"DELETE", "/subjects/base/versions/1", 200, "1"},
      {"DELETE", "/subjects/base/versions/1?permanent=true", 422, "42206"},
      {"DELETE", "/subjects/base?permanent=true", 422, "42206"},
      {"GET", "/subjects/base/versions?deleted=true", 200, "[1]"},
      {"DELETE", "/subjects/s?permanent=true", 200, "[1]"},
      {"DELETE", "/subjects/base?permanent=true", 200, "[1]"},
      {"GET", "/subjects?deleted=true", 200, "[]"},
  };
  for (const auto& c : steps) {
    auto r = Call(c.method, c.url);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.url << " " << r.raw;
    if (r.status == 200) {
      EXPECT_EQ(r.raw, c.body_or_code) << c.method << " " << c.url;
    } else {
      ASSERT_TRUE(r.body.is_object()) << c.url << " " << r.raw;
      EXPECT_EQ(std::to_string(ErrorCode(r)), c.body_or_code) << c.method << " " << c.url;
    }
  }
}

TEST_F(SchemaRegistryTest, ReferencesTypesAndConfig) {
  ASSERT_EQ(Call("POST", "/subjects/base/versions", Body(kV1)).status, 200u);
  auto ref = Call("POST", "/subjects/s/versions",
                  Body(R"({"type":"record","name":"w","fields":[{"name":"r","type":"r"}]})",
                       R"("references":[{"name":"r","subject":"base","version":1}])"));
  ASSERT_EQ(ref.status, 200u) << ref.raw;
  // The answer of referencedby below lists schema IDs, not subjects or versions, so the ID is kept
  // from the registration.
  const int64_t id = ref.body.at("id").as_int64();
  auto got = Call("GET", "/subjects/s/versions/1");
  ASSERT_TRUE(got.body.as_object().contains("references"));
  EXPECT_EQ(got.body.at("references").as_array().at(0).at("subject").as_string(), "base");
  EXPECT_EQ(Call("GET", "/subjects/base/versions/1/referencedby").raw,
            "[" + std::to_string(id) + "]");

  auto js =
      Call("POST", "/subjects/j/versions", Body(R"({"type":"object"})", R"("schemaType":"JSON")"));
  ASSERT_EQ(js.status, 200u);
  EXPECT_EQ(Call("GET", "/subjects/j/versions/latest").body.at("schemaType").as_string(), "JSON");
  EXPECT_EQ(Call("GET", "/schemas/types").raw, R"(["JSON","PROTOBUF","AVRO"])");

  // No level has been stored yet, so this is the built-in default.
  EXPECT_EQ(Call("GET", "/config").body.at("compatibilityLevel").as_string(), "BACKWARD");
  // The PUT answer names the level "compatibility", as the request does, while GET and DELETE
  // answers use "compatibilityLevel".
  EXPECT_EQ(
      Call("PUT", "/config", R"({"compatibility":"FULL"})").body.at("compatibility").as_string(),
      "FULL");
  EXPECT_EQ(Call("GET", "/config").body.at("compatibilityLevel").as_string(), "FULL");
  // Subject `s` has no level of its own yet, so the flag makes the answer fall back to the global
  // FULL.
  EXPECT_EQ(Call("GET", "/config/s?defaultToGlobal=true").body.at("compatibilityLevel").as_string(),
            "FULL");
  ASSERT_EQ(Call("PUT", "/config/s", R"({"compatibility":"NONE"})").status, 200u);
  EXPECT_EQ(Call("GET", "/config/s").body.at("compatibilityLevel").as_string(), "NONE");
  // Deleting answers with the level that was removed; after that the subject has none and a plain
  // GET finds nothing.
  EXPECT_EQ(Call("DELETE", "/config/s").body.at("compatibilityLevel").as_string(), "NONE");
  EXPECT_EQ(Call("GET", "/config/s").status, 404u);
}

}  // namespace
}  // namespace tavix::schemaregistry
