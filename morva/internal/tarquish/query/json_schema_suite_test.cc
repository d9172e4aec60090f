// The validator against the required cases of the JSON Schema test suite (Debian's
// json-schema-test-suite) for drafts 4, 6 and 7, with the draft forced; the optional cases and the
// remote references (which are never fetched) are left out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "morva/internal/tarquish/query/json_schema.h"
#include "morva/internal/value/json.h"

namespace morva::tarquish::query::jsonschema {
namespace {

namespace fs = std::filesystem;
using value::Kind;
using value::Value;

// A fixed absolute path, so the suite test fails at its first directory check on a machine without
// the package instead of passing with nothing run.
const fs::path kSuite = "/usr/share/json-schema-test-suite/tests";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns a copy of the member, or a default Value when the key is absent. The argument has to be
// an object.
Value Get(const Value& o, std::string_view key) {
  auto it = o.object().find(key);
  return it == o.object().end() ? Value() : it->second;
}

TEST(JSONSchemaSuite, RequiredCasesOfDrafts4To7) {
  const std::pair<const char*, Draft> drafts[] = {
      {"draft4", Draft::k4}, {"draft6", Draft::k6}, {"draft7", Draft::k7}};
  for (const auto& [dir, draft] : drafts) {
    ASSERT_TRUE(fs::is_directory(kSuite / dir)) << "json-schema-test-suite is not installed";
    int cases = 0;
    for (const auto& entry : fs::directory_iterator(kSuite / dir)) {
      // The iterator does not descend, so dropping entries that are not regular files is what
      // leaves out the optional subdirectory.
      if (!entry.is_regular_file() || entry.path().filename() == "refRemote.json") continue;
      const std::string file = entry.path().filename().string();
      vt::core::Result<Value> groups = value::DecodeJSON(ReadFile(entry.path()));
      ASSERT_TRUE(groups.ok()) << file;
      for (const Value& group : groups->array()) {
        const std::string description = Get(group, "description").str().str();
        // Compile takes text, so the schema is encoded again from the decoded group.
        vt::core::Result<std::string> schema_text = value::EncodeJSON(Get(group, "schema"));
        ASSERT_TRUE(schema_text.ok());
        auto schema = Schema::Compile(*schema_text, draft);
        ASSERT_TRUE(schema.ok()) << dir << "/" << file << " " << description << ": "
                                 << schema.error().message();
        for (const Value& test : Get(group, "tests").array()) {
          const bool want = Get(test, "valid").bool_value();
          vt::core::Result<std::vector<Violation>> result = (*schema)->Validate(Get(test, "data"));
          // A failed result means that validation could not finish. An invalid document is a
          // successful result with a non-empty list of violations.
          ASSERT_TRUE(result.ok())
              << dir << "/" << file << " | " << description << ": " << result.error().message();
          const std::vector<Violation>& got = *result;
          // EXPECT rather than ASSERT lets one run list every mismatch. The first violation is
          // read only when the list is not empty.
          EXPECT_EQ(got.empty(), want)
              << dir << "/" << file << " | " << description << " | "
              << Get(test, "description").str().view()
              << (got.empty() ? std::string() : " | " + got[0].field + " " + got[0].description);
          ++cases;
        }
      }
    }
    // Guards against a pass over empty or misread files: each draft must have run at least 201
    // cases.
    EXPECT_GT(cases, 200) << dir;
  }
}

TEST(JSONSchema, ReferencesAreNeverFetched) {
  // The refusal comes from Compile, before any document is validated.
  auto remote = Schema::Compile(R"({"$ref": "http://example.com/schema.json"})");
  ASSERT_FALSE(remote.ok());
  EXPECT_NE(remote.error().message().find("never fetched"), std::string::npos);
  // This address compiles although nothing is fetched. The pair of documents shows that the
  // meta-schema is really applied: a minLength of 1 conforms and -1 does not.
  auto meta = Schema::Compile(R"({"$ref": "http://json-schema.org/draft-07/schema#"})");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_TRUE((*meta)->Validate(value::DecodeJSON(R"({"minLength": 1})").value()).value().empty());
  EXPECT_FALSE(
      (*meta)->Validate(value::DecodeJSON(R"({"minLength": -1})").value()).value().empty());
  // A dangling local pointer, a malformed pattern and truncated JSON are all reported at compile
  // time, so no Schema exists to validate with.
  EXPECT_FALSE(Schema::Compile(R"({"$ref": "#/definitions/missing"})").ok());
  EXPECT_FALSE(Schema::Compile(R"({"pattern": "("})").ok());
  EXPECT_FALSE(Schema::Compile("{").ok());
}

}  // namespace
}  // namespace morva::tarquish::query::jsonschema
