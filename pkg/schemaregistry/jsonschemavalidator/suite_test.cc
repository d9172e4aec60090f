// The JSON Schema test suite (Debian's json-schema-test-suite) with the draft forced: every case
// whose schema compiles gets the suite's verdict, except the cases of the checked-in deviation
// list, each with the rule that decides it. A schema this validator refuses must be on the
// checked-in refusal list with the error it is refused with, so that a keyword refused by mistake
// cannot hide its cases. The remotes are registered under their http://localhost:1234/ URLs.
//
// Draft 2019-09 has no suite here; it runs the draft-7 files whose keywords keep their meaning
// (none of definitions, $ref, $id or dependencies), with the draft forced to 2019-09.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/schemaregistry/jsonschemavalidator/json_schema.h"

namespace vt::schemaregistry::jsonschemavalidator {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path kSuite = "/usr/share/json-schema-test-suite";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CaseId {
  std::string draft, file, group, test;
  auto operator<=>(const CaseId&) const = default;
};

// The entries of a list kept beside the suite in testdata/ (none when it is missing, which fails
// the test).
json::array LoadList(const std::string& name) {
  fs::path p = fs::path(VT_SOURCE_DIR) / "pkg/schemaregistry/jsonschemavalidator/testdata" / name;
  std::string text = ReadFile(p);
  EXPECT_FALSE(text.empty()) << "missing " << p;
  if (text.empty()) return {};
  return json::parse(text).as_array();
}

std::map<CaseId, std::string> LoadDeviations() {
  std::map<CaseId, std::string> out;
  for (const auto& e : LoadList("suite_deviations.json")) {
    const auto& o = e.as_object();
    CaseId id{std::string(o.at("draft").as_string()), std::string(o.at("file").as_string()),
              std::string(o.at("group").as_string()), std::string(o.at("test").as_string())};
    EXPECT_FALSE(o.at("rule").as_string().empty()) << id.file << " " << id.test;
    out[id] = std::string(o.at("rule").as_string());
  }
  return out;
}

struct GroupId {
  std::string draft, file, group;
  auto operator<=>(const GroupId&) const = default;
};

// The refused schemas and the compile error of each (its beginning, where a schema has several
// faults of which any may be reported).
std::map<GroupId, std::string> LoadRefusals() {
  std::map<GroupId, std::string> out;
  for (const auto& e : LoadList("suite_refusals.json")) {
    const auto& o = e.as_object();
    GroupId id{std::string(o.at("draft").as_string()), std::string(o.at("file").as_string()),
               std::string(o.at("group").as_string())};
    out[id] = std::string(o.at("error").as_string());
  }
  return out;
}

struct Expected {
  std::map<CaseId, std::string> deviations;
  std::map<GroupId, std::string> refusals;
};

struct Met {
  std::set<CaseId> deviated;
  std::set<GroupId> refused;
};

struct Tally {
  int cases = 0, passed = 0, refused = 0, deviations = 0;
};

struct Remote {
  std::string url, text;
};

std::vector<Remote> Remotes() {
  std::vector<Remote> out;
  fs::path root = kSuite / "remotes";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    out.push_back({"http://localhost:1234/" + fs::relative(e.path(), root).generic_string(),
                   ReadFile(e.path())});
  }
  return out;
}

bool KeepsItsMeaningIn2019(const std::string& text) {
  for (const char* k : {"\"definitions\"", "\"$ref\"", "\"$id\"", "\"id\"", "\"dependencies\""}) {
    if (text.find(k) != std::string::npos) return false;
  }
  return true;
}

void RunDraft(const std::string& label, const std::string& dir, DraftVersion draft,
              bool only_stable_keywords, const Expected& expected, Met& met, Tally& tally) {
  const std::map<CaseId, std::string>& deviations = expected.deviations;
  const std::vector<Remote> remotes = Remotes();
  fs::path root = kSuite / "tests" / dir;
  ASSERT_TRUE(fs::is_directory(root)) << root << " is missing: scripts/setup installs the suite";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    std::string rel = fs::relative(path, root).generic_string();
    std::string text = ReadFile(path);
    if (only_stable_keywords && !KeepsItsMeaningIn2019(text)) continue;
    json::value groups = json::parse(text);
    for (const auto& g : groups.as_array()) {
      const auto& group = g.as_object();
      std::string gname(group.at("description").as_string());
      ValidatorCollection c;
      for (const Remote& r : remotes) (void)c.RegisterSchemaWithDraftVersion(r.url, r.text, draft);
      std::string schema = json::serialize(group.at("schema"));
      auto compiled = c.CompileSchemaWithDraftVersion(schema, draft);
      const GroupId gid{label, rel, gname};
      auto listed = expected.refusals.find(gid);
      if (!compiled.ok()) {
        met.refused.insert(gid);
        if (listed == expected.refusals.end()) {
          ADD_FAILURE() << "{\"draft\": \"" << label << "\", \"file\": \"" << rel
                        << "\", \"group\": " << json::serialize(json::string(gname))
                        << ", \"error\": "
                        << json::serialize(json::string(compiled.error().message())) << "},";
        } else {
          // Properties resolve in no fixed order: of several bad references, any may be named.
          EXPECT_TRUE(compiled.error().message().starts_with(listed->second))
              << label << " " << rel << " / " << gname << ": " << compiled.error().message();
        }
      } else {
        EXPECT_TRUE(listed == expected.refusals.end())
            << "listed as refused but compiles: " << label << " " << rel << " / " << gname;
      }
      for (const auto& t : group.at("tests").as_array()) {
        const auto& test = t.as_object();
        CaseId id{label, rel, gname, std::string(test.at("description").as_string())};
        ++tally.cases;
        if (!compiled.ok()) {
          ++tally.refused;
          continue;
        }
        bool want = test.at("valid").as_bool();
        auto [got, violation] = c.Validate(json::serialize(test.at("data")));
        EXPECT_FALSE(violation) << violation.message();
        if (got == want) {
          ++tally.passed;
          EXPECT_EQ(deviations.count(id), 0u)
              << "listed as a deviation but agrees with the suite: " << label << " " << rel << " / "
              << gname << " / " << id.test;
          continue;
        }
        if (deviations.count(id)) {
          ++tally.deviations;
          met.deviated.insert(id);
          continue;
        }
        ADD_FAILURE() << "{\"draft\": \"" << label << "\", \"file\": \"" << rel
                      << "\", \"group\": " << json::serialize(json::string(gname))
                      << ", \"test\": " << json::serialize(json::string(id.test))
                      << ", \"rule\": \"\"},  // suite says " << want;
      }
    }
  }
}

TEST(JsonSchemaSuiteTest, DraftsAgreeWithTheSuiteOutsideTheDeviationList) {
  Expected expected{LoadDeviations(), LoadRefusals()};
  Met met;
  struct Draft {
    std::string label, dir;
    DraftVersion draft;
    bool stable_only;
  };
  const Draft drafts[] = {
      {"draft4", "draft4", DraftVersion::draft4, false},
      {"draft6", "draft6", DraftVersion::draft6, false},
      {"draft7", "draft7", DraftVersion::draft7, false},
      {"draft2019-09", "draft7", DraftVersion::draft2019, true},
  };
  for (const Draft& d : drafts) {
    Tally t;
    RunDraft(d.label, d.dir, d.draft, d.stable_only, expected, met, t);
    std::cout << d.label << ": " << t.cases << " cases, " << t.passed << " pass ("
              << (t.cases ? 100.0 * t.passed / t.cases : 0) << "%), " << t.refused
              << " refused schemas, " << t.deviations << " listed deviations\n";
  }
  for (const auto& [id, rule] : expected.deviations) {
    EXPECT_TRUE(met.deviated.count(id)) << "deviation not met: " << id.draft << " " << id.file
                                        << " / " << id.group << " / " << id.test;
  }
  for (const auto& [id, error] : expected.refusals) {
    EXPECT_TRUE(met.refused.count(id))
        << "refusal not met: " << id.draft << " " << id.file << " / " << id.group;
  }
}

}  // namespace
}  // namespace vt::schemaregistry::jsonschemavalidator
