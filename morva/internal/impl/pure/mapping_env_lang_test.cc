// The environment and file functions, the fake-data, identifier and slug plug-ins and the JSON
// path method through mappings, as the program's start-up registers them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "morva/internal/impl/lang/ids.h"
#include "morva/internal/impl/pure/mapping_testing.h"
#include "morva/internal/value/json.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::pure {
namespace {

using mapping_testing::Case;
using mapping_testing::ExpectCases;
using mapping_testing::RunSeq;
using mapping_testing::Shell;
using value::Value;

class MappingEnvLangTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since the mappings below can be parsed only
  // after the plug-ins have been registered.
  static void SetUpTestSuite() { mapping_testing::StartOnce(); }
};

// Parses and runs a mapping in one step, so a value cached at parse time is read anew on each
// call. Tests of caching keep a parsed mapping instead.
std::string Out(std::string_view mapping, std::string_view input = "{}") {
  return mapping_testing::Run(mapping, input);
}

TEST_F(MappingEnvLangTest, EnvironmentVariables) {
  ::unsetenv("MORVA_PLUGIN_TEST_UNSET");
  ::setenv("MORVA_PLUGIN_TEST_EMPTY", "", 1);
  // An unset variable resolves to null and not to an error, which is what lets .or supply the
  // fallback. In the last row the name comes from the message, so it is not known until the
  // mapping runs.
  ExpectCases({
      {"root = env(\"MORVA_PLUGIN_TEST_UNSET\")", "{}", "null"},
      {"root = env(\"MORVA_PLUGIN_TEST_UNSET\").or(\"fallback\")", "{}", "fallback"},
      {"root = env(\"MORVA_PLUGIN_TEST_EMPTY\").or(\"fallback\")", "{}", ""},
      {"root = env(this.name)", R"({"name":"MORVA_PLUGIN_TEST_EMPTY"})", ""},
  });
  // A literal name is read when the mapping is parsed; with no_cache at every run.
  ::setenv("MORVA_PLUGIN_TEST_VAR", "before", 1);
  // Both mappings have to be parsed between the two setenv calls, or the first could not have
  // picked up "before".
  auto cached = tarquish::parser::ParseMapping(tarquish::parser::GlobalContext(),
                                               "root = env(\"MORVA_PLUGIN_TEST_VAR\")");
  auto fresh =
      tarquish::parser::ParseMapping(tarquish::parser::GlobalContext(),
                                     "root = env(name: \"MORVA_PLUGIN_TEST_VAR\", no_cache: true)");
  // Checked before the variable changes, since the payloads are dereferenced below.
  ASSERT_TRUE(cached.ok() && fresh.ok());
  ::setenv("MORVA_PLUGIN_TEST_VAR", "after", 1);
  message::Batch batch({message::Part(value::Bytes("{}"))});
  // The two mappings run on the same message and differ in no_cache alone, so the differing
  // results show when each one read the variable.
  EXPECT_EQ((*cached.Payload->MapPart(0, batch))->AsBytes().str(), "before");
  EXPECT_EQ((*fresh.Payload->MapPart(0, batch))->AsBytes().str(), "after");
}

// Covers what a path can lead to: a document, nothing, an endless device, a fifo, a directory and
// a file over the limit. It also covers when the read takes place, at parse time or at run time.
TEST_F(MappingEnvLangTest, Files) {
  const vt::core::testing::TempDir files("mapping_files");
  const std::string& dir = files.path();
  const std::string doc = files.Write("mapping_file.json", R"({"a":[1,2]})");
  const std::string missing = files.File("no_such_mapping_file");
  const std::string big = files.File("mapping_file_big");
  {
    // Sparse: one byte past the limit costs no disk.
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 64 << 20 is 67108864, the limit named in the error, so the file is 67108865 bytes long and
    // is refused by a margin of one byte.
    ASSERT_EQ(::ftruncate(fd, (off_t{64} << 20) + 1), 0);
    ::close(fd);
  }
  const std::string fifo = files.File("mapping_file_fifo");
  // Nothing ever writes to this fifo. An ordinary open for reading would wait for a writer, so a
  // function that did not look at the file type in time would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Parse~ rows fail while the mapping is parsed, because a literal path is read then. With
  // no_cache, or with the path taken from the message, the same fault shows up as Error~ when the
  // mapping runs. The c_str() pointers come from temporaries that live until this whole call has
  // returned.
  ExpectCases({
      {("root = file(\"" + doc + "\").parse_json()").c_str(), "{}", R"({"a":[1,2]})"},
      {("root = file(\"" + doc + "\").type()").c_str(), "{}", "bytes"},
      {("root = file_rel(\"" + doc + "\").parse_json().a").c_str(), "{}", "[1,2]"},
      {("root = file(\"" + missing + "\")").c_str(), "{}", "Parse~no such file or directory"},
      {("root = file(path: \"" + missing + "\", no_cache: true)").c_str(), "{}",
       "Error~no such file or directory"},
      {"root = file(\"/dev/zero\")", "{}", "Parse~open /dev/zero: not a regular file"},
      {("root = file(\"" + fifo + "\")").c_str(), "{}", "Parse~not a regular file"},
      {("root = file(\"" + dir + "\")").c_str(), "{}", "Parse~is a directory"},
      {("root = file(\"" + big + "\")").c_str(), "{}",
       "Parse~the file is larger than the limit of 67108864 bytes"},
      {"root = file(this.p)", R"({"p":"/dev/zero"})", "Error~not a regular file"},
  });
  // A cached file keeps the contents it had when the mapping was parsed.
  auto cached = tarquish::parser::ParseMapping(tarquish::parser::GlobalContext(),
                                               "root = file(\"" + doc + "\").string()");
  ASSERT_TRUE(cached.ok());
  // The temporary stream truncates the file, writes and closes it within this statement, so the
  // reads below find the new text complete.
  std::ofstream(doc) << "changed";
  message::Batch batch({message::Part(value::Bytes("{}"))});
  EXPECT_EQ((*cached.Payload->MapPart(0, batch))->AsBytes().str(), R"({"a":[1,2]})");
  // A new mapping with no_cache finds the new contents, which shows that the file did change and
  // that the old text above came from the cache.
  EXPECT_EQ(Out("root = file(path: \"" + doc + "\", no_cache: true).string()"), "changed");
}

TEST_F(MappingEnvLangTest, HostName) {
  char host[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a name that it cuts short. The zeroed array and the length of
  // one less than its size keep a terminator in either case.
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(Out("root = [hostname(), hostname()]"),
            std::string("[\"") + host + "\",\"" + host + "\"]");
}

// An environment restricted to pure functions knows none of the four.
TEST_F(MappingEnvLangTest, PureEnvironmentsLackTheImpureFunctions) {
  // Restricts the global environment, so functions are looked up among the same plug-ins with the
  // impure ones taken away.
  auto pure = pub::tarquish::GlobalEnvironment()->OnlyPure();
  for (const char* m : {"root = hostname()", "root = env(\"HOME\")", "root = file(\"/etc/hosts\")",
                        "root = file_rel(path: \"x\", no_cache: true)"}) {
    auto r = pure->Parse(m);
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_NE(r.error().message().find("unrecognised function"), std::string::npos)
        << m << ": " << r.error().message();
    // The same text parses in the full environment, so the refusal above is due to the restriction
    // and not to a mistake in the mapping.
    EXPECT_TRUE(pub::tarquish::GlobalEnvironment()->Parse(m).ok()) << m;
  }
  // counter keeps a count between runs and is still available in the restricted environment.
  EXPECT_TRUE(pure->Parse("root = counter()").ok());
}

TEST_F(MappingEnvLangTest, FakeData) {
  auto exec = [](const char* m) { return pub::tarquish::GlobalEnvironment()->Parse(m); };
  // Returns the value itself and not its text, so that the kind can be checked. Text alone would
  // not tell a float from a string of digits.
  auto value_of = [&](const char* m) {
    auto e = exec(m);
    EXPECT_TRUE(e.ok()) << m;
    auto v = (*e)->Query(Value::Null());
    EXPECT_TRUE(v.ok()) << m;
    return v.ok() ? *v : Value::Null();
  };
  EXPECT_TRUE(value_of("root = fake(\"latitude\")").is(value::Kind::kFloat));
  EXPECT_TRUE(value_of("root = fake(\"unix_time\")").is(value::Kind::kInt));
  // The capital letter is deliberate: the list below has the same name in lower case, and both
  // spellings have to work.
  EXPECT_NE(value_of("root = fake(\"Email\")").str().view().find('@'), std::string_view::npos);
  EXPECT_TRUE(value_of("root = fake()").is(value::Kind::kString));
  EXPECT_EQ(value_of("root = fake(\"uuid_digit\")").str().size(), 32u);
  // The constructor takes any name: an unknown one fails when the call runs.
  auto bad = exec("root = fake(\"nope\")");
  ASSERT_TRUE(bad.ok());
  auto v = (*bad)->Query(Value::Null());
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message().find("invalid faker function: nope"), std::string::npos);
  // The values are random, so for these names the check is just that running them gives no error
  // text.
  for (const char* name : {"latitude",
                           "longitude",
                           "unix_time",
                           "date",
                           "time_string",
                           "month_name",
                           "year_string",
                           "day_of_week",
                           "day_of_month",
                           "timestamp",
                           "century",
                           "timezone",
                           "time_period",
                           "email",
                           "mac_address",
                           "domain_name",
                           "url",
                           "username",
                           "ipv4",
                           "ipv6",
                           "password",
                           "jwt",
                           "word",
                           "sentence",
                           "paragraph",
                           "cc_type",
                           "cc_number",
                           "currency",
                           "amount_with_currency",
                           "title_male",
                           "title_female",
                           "first_name",
                           "first_name_male",
                           "first_name_female",
                           "last_name",
                           "name",
                           "gender",
                           "chinese_first_name",
                           "chinese_last_name",
                           "chinese_name",
                           "phone_number",
                           "toll_free_phone_number",
                           "e164_phone_number",
                           "uuid_hyphenated",
                           "uuid_digit"}) {
    const std::string got = Out(std::string("root = fake(\"") + name + "\")");
    EXPECT_EQ(got.find("Error("), std::string::npos) << name << ": " << got;
  }
  // hh:mm:ss on a 24-hour clock.
  const std::string time = Out("root = fake(\"time_string\")");
  // The length is tested first, so the indexes that follow exist. Comparing text is enough for the
  // hour once both characters are digits: "23" sorts before "24", while "24" does not. 23:59:07
  // passes and 24:00:00 fails.
  const bool clock_shaped = time.size() == 8 && time[2] == ':' && time[5] == ':' &&
                            std::isdigit(time[0]) && std::isdigit(time[1]) &&
                            std::isdigit(time[3]) && std::isdigit(time[4]) &&
                            std::isdigit(time[6]) && std::isdigit(time[7]) &&
                            time.compare(0, 2, "24") < 0 && time[3] < '6' && time[6] < '6';
  EXPECT_TRUE(clock_shaped) << time;
}

TEST_F(MappingEnvLangTest, SnowflakeIdentifiers) {
  ExpectCases({
      {"root = snowflake_id(1024)", "{}", "Parse~Node number must be between 0 and 1023"},
      {"root = snowflake_id(-1)", "{}", "Parse~Node number must be between 0 and 1023"},
      {"root = snowflake_id(this.n)", R"({"n":1024})",
       "Error~Node number must be between 0 and 1023"},
  });
  // The lowest and the highest node number are accepted. The identifiers are strings: as JSON
  // numbers, values this large would lose digits in readers that use doubles.
  EXPECT_EQ(Out("root = [snowflake_id(0), snowflake_id(1023)].map_each(i -> i.type())"),
            R"(["string","string"])");
  // The clock stands still: identifiers of one millisecond differ in their sequence only.
  const int64_t wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              mapping_testing::Clock().WallNow().time_since_epoch())
                              .count();
  // Collects the runs of digits in a JSON array: ["12","34"] gives 12 and 34. A run is stored when
  // a character other than a digit follows it, so the text must not end in a digit; the closing
  // bracket sees to that.
  auto ids = [](const std::string& json) {
    std::vector<int64_t> out;
    std::string digits;
    for (char c : json) {
      if (c >= '0' && c <= '9') {
        digits += c;
      } else if (!digits.empty()) {
        out.push_back(std::stoll(digits));
        digits.clear();
      }
    }
    return out;
  };
  const std::vector<int64_t> two = ids(Out("root = [snowflake_id(2), snowflake_id(2)]"));
  ASSERT_EQ(two.size(), 2u);
  // The low 12 bits are the sequence, the next 10 the node and the rest the milliseconds since the
  // epoch constant. Node 2 with sequence 1 has 2 * 4096 + 1 = 8193 in its low 22 bits; shifting by
  // 12 gives back 2, and the mask 4095 gives back 1.
  for (int64_t id : two) {
    EXPECT_EQ((id >> 12) & 1023, 2);
    EXPECT_EQ((id >> 22) + lang::kSnowflakeEpochMs, wall_ms);
  }
  // Two separate call sites drew these, so consecutive sequence numbers show that they share one
  // generator for node 2.
  EXPECT_EQ((two[1] & 4095) - (two[0] & 4095), 1);
  // Call sites naming one node share it, also when the number comes from the message.
  const std::vector<std::string> dynamic =
      RunSeq("root = snowflake_id(this.n)", {R"({"n":3})", R"({"n":3})"});
  EXPECT_NE(dynamic[0], dynamic[1]);
  // More than a millisecond's 4,096 identifiers go on into the next one, never repeating.
  std::set<int64_t> seen;
  int64_t last = 0;
  // The clock does not move during this run, so after at most 4096 identifiers the generator has
  // to go on to a later millisecond by itself, and at least 904 of the 5000 carry one.
  for (int64_t id : ids(Out("root = range(0, 5000).map_each(i -> snowflake_id(5))"))) {
    EXPECT_GT(id, last);
    last = id;
    seen.insert(id);
  }
  // The rising order above already rules out repeats; the count adds that none of the 5000 is
  // missing.
  EXPECT_EQ(seen.size(), 5000u);
  // Node 2 is used again because it has drawn just two identifiers, while node 5 has run ahead of
  // the clock. In a new millisecond the sequence starts again at 0.
  mapping_testing::Clock().Advance(std::chrono::milliseconds(7));
  const std::vector<int64_t> later = ids(Out("root = [snowflake_id(2)]"));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ((later[0] >> 22) + lang::kSnowflakeEpochMs, wall_ms + 7);
  EXPECT_EQ(later[0] & 4095, 0);
}

TEST_F(MappingEnvLangTest, Ulids) {
  // Both arguments are literals, so a bad encoding or randomness source is reported while the
  // mapping is parsed.
  ExpectCases({
      {"root = ulid(\"base64\")", "{}", "Parse~invalid ulid encoding: base64"},
      {"root = ulid(\"crockford\", \"urandom\")", "{}", "Parse~invalid randomness source: urandom"},
  });
  const std::string a = Out("root = ulid()");
  const std::string b = Out("root = ulid(\"crockford\", \"fast_random\")");
  const std::string h = Out("root = ulid(\"hex\")");
  // 26 characters of the Crockford alphabet, which leaves out I, L, O and U. The default and the
  // spelled-out encoding have to give the same form.
  for (const std::string& u : {a, b}) {
    ASSERT_EQ(u.size(), 26u) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << u;
  }
  // The hex form writes the same 16 bytes with two digits each, hence 32 characters.
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  // Both identifiers carry the same millisecond, so the difference has to come from the random
  // part.
  EXPECT_NE(a, Out("root = ulid()"));
  // The npm package decodes our identifiers to the clock's milliseconds.
  const int64_t wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              mapping_testing::Clock().WallNow().time_since_epoch())
                              .count();
  // Decoding with an independent implementation shows that the layout is the standard one and not
  // merely consistent with itself. The hex form is left out because the package reads the
  // Crockford form.
  const std::string decoded =
      Shell("cd " + std::string(VT_SOURCE_DIR) +
            "/tests/peers && node -e \"const {decodeTime}=require('ulid');"
            "for (const u of process.argv.slice(1)) console.log(decodeTime(u))\" " +
            a + " " + b);
  EXPECT_EQ(decoded, std::to_string(wall_ms) + "\n" + std::to_string(wall_ms) + "\n");
  // The time takes up the first 48 bits, which are 12 hex digits.
  EXPECT_EQ(std::stoll(h.substr(0, 12), nullptr, 16), wall_ms);
}

TEST_F(MappingEnvLangTest, Slugs) {
  // The language decides the word for a symbol: & becomes "et" in French, and the unknown code
  // "xx" falls back to the English "and". The code may be in either case. German writes ü as "ue".
  // Dashes at the ends are trimmed, while underscores stay.
  ExpectCases({
      {"root = this.slug(\"fr\")", R"("Gaufre & Poisson d'Eau Profonde")",
       "gaufre-et-poisson-deau-profonde"},
      {"root = this.slug(\"FR\")", R"("Gaufre & Poisson d'Eau Profonde")",
       "gaufre-et-poisson-deau-profonde"},
      {"root = this.slug(\"xx\")", R"("Gaufre & Poisson d'Eau Profonde")",
       "gaufre-and-poisson-deau-profonde"},
      {"root = this.slug()", R"("  Fish @ home  ")", "fish-at-home"},
      {"root = this.slug(\"de\")", R"("Grüße aus Köln")", "gruesse-aus-koeln"},
      // A dash is kept, so the blanks around one make a dash each.
      {"root = this.slug()", R"("Crème brûlée — “déjà vu”")", "creme-brulee---deja-vu"},
      {"root = this.slug()", R"("--a__b--")", "a__b"},
      {"root = this.slug()", R"("Привет мир")", "privet-mir"},
      {"root = this.slug()", "5", "Error~expected string value, got number"},
  });
}

TEST_F(MappingEnvLangTest, JSONPath) {
  // A path that can match several places, such as $..name, yields an array, empty if nothing
  // matches; one that names a single place yields the value itself or an error. In the filter on
  // n, && binds before ||: 1 fails n > 1, 2 passes, 5 fails as 10 < 10 is false, and 0 passes
  // through its s, giving [2,0].
  ExpectCases({
      {"root = this.json_path(\"$..name\")", R"({"name":"alice","foo":{"name":"bob"}})",
       R"(["alice","bob"])"},
      {"root = this.json_path(\"$..name\")", R"({"a":[1,{"b":2}]})", "[]"},
      {"root = this.json_path(\"$.name\")", R"({"name":"alice"})", "alice"},
      {"root = this.json_path(\"$.name\")", "{}", "Error~unknown key name"},
      {"root = this.json_path(\"$.a[5]\")", R"({"a":[1]})", "Error~index 5 out of bounds"},
      {"root = this.json_path(\"$.a.b\")", R"({"a":"x"})", "Error~string"},
      {"root = this.json_path(\"$.a[-1]\")", R"({"a":[1,2,3]})", "3"},
      {"root = this.json_path(\"$.a[0:2]\")", R"({"a":[1,2,3]})", "[1,2]"},
      {"root = this.json_path(\"$.a[::-1]\")", R"({"a":[1,2,3]})", "[3,2,1]"},
      {"root = this.json_path(\"$.a[0,2]\")", R"({"a":[1,2,3]})", "[1,3]"},
      {"root = this.json_path(\"$['a','b']\")", R"({"a":1,"b":2,"c":3})", "[1,2]"},
      {"root = this.json_path(\"$.*\")", R"({"a":1,"b":[2]})", "[1,[2]]"},
      {"root = this.json_path(\"$.body[?(@.type=='text')]\")",
       R"({"body":[{"type":"image","id":"foo"},{"type":"text","id":"bar"}]})",
       R"([{"id":"bar","type":"text"}])"},
      {"root = this.json_path(\"$[?(@.n > 1 && @.n * 2 < 10 || @.s == 'x')].n\")",
       R"([{"n":1},{"n":2},{"n":5},{"n":0,"s":"x"}])", "[2,0]"},
      {"root = this.json_path(\"$[?(!@.off)].id\")", R"([{"id":1,"off":true},{"id":2}])", "[2]"},
      {"root = this.json_path(\"$..[?(@.k == $.want)].v\")",
       R"({"want":"b","xs":[{"k":"a","v":1},{"k":"b","v":2}]})", "[2]"},
      {"root = this.json_path(\"$.a[\")", "{}", "Parse~failed to evaluate json path expression: "},
      {"root = this.json_path(\"name\")", "{}", "Parse~failed to evaluate json path expression: "},
      {"root = this.json_path(this.e)", R"({"e":"$.e"})", "$.e"},
  });
  // Filters nested beyond the limit are refused, not followed down the stack.
  std::string deep = "$[?(";
  for (int i = 0; i < 200; ++i) deep += "(";
  deep += "1";
  // The parentheses are balanced, so the expression is well formed and its depth is the one reason
  // to refuse it.
  for (int i = 0; i < 200; ++i) deep += ")";
  deep += ")]";
  EXPECT_NE(Out("root = this.json_path(\"" + deep + "\")").find("nested too deeply"),
            std::string::npos);
}

// What the document and the expression could make unbounded is refused or bounded: a slice step
// at the end of int64, a chain of terms that would nest the evaluation as deep as it is long, and
// work or joined text that grows with a power of the document.
TEST_F(MappingEnvLangTest, JSONPathBounds) {
  std::string deep;  // 2000 arrays, each the only element of the one around it
  for (int i = 0; i < 2000; ++i) deep += "[";
  deep += "1" + std::string(2000, ']');
  // A flat sum of 200000 terms. It has no parentheses, so a limit on nesting in the text alone
  // would let it through.
  std::string chain = "$[?(@";
  for (int i = 0; i < 200000; ++i) chain += "+1";
  chain += " > 0)]";
  // 65 copies of @.s are joined. With the 65536 characters of s below, the full text would be 65 *
  // 65536 = 4259840 bytes, from an expression of a few hundred characters.
  std::string join = "$[?(@.s";
  for (int i = 0; i < 64; ++i) join += " + @.s";
  join += " == 'x')]";
  const std::string big = R"([{"s":")" + std::string(64 << 10, 'x') + R"("}])";
  // The expression comes from the message, so refusals show up as Error~ when the mapping runs and
  // not as Parse~.
  const std::string path = "root = this.v.json_path(this.e)";
  // NaN is neither below, above nor equal to a number.
  const std::string nan = "root = [1, \"nan\".number(), 9].json_path(this.e)";
  // The step 9223372036854775799 is 8 below the largest int64. From index 9 the next index would
  // be one past that limit, so advancing without care would overflow; the slice has to end after
  // element 9. In the nested case the filter walks the descendants of each level, about 2000 *
  // 2000 / 2 = 2000000 visits. mapping is a reference, so the strings it names have to outlive the
  // array.
  struct {
    const std::string& mapping;
    std::string expression, document, want;
  } cases[] = {
      {path, "$[9:20:9223372036854775799]", "[0,1,2,3,4,5,6,7,8,9,10,11]", "[9]"},
      {path, "$[1::9223372036854775799]", "[0,1,2]", "[1]"},
      {path, "$[2::-9223372036854775799]", "[0,1,2,3]", "[2]"},
      {nan, "$[?(@ <= 5)]", "0", "[1]"},
      {path, "$..*[?(@..* == 2)]", deep, "Error~exceeded its evaluation budget"},
      {path, join, big, "Error~exceeded its memory budget"},
      {path, chain, "[1]", "Error~too many terms"},
  };
  for (const auto& c : cases) {
    // The expression is pasted into a JSON string unescaped, so it must hold no double quote or
    // backslash; the filters use single quotes. The document is pasted as JSON and has to be valid
    // as it stands.
    const std::string input = R"({"e":")" + c.expression + R"(","v":)" + c.document + "}";
    ExpectCases({{c.mapping.c_str(), input.c_str(), c.want.c_str()}});
  }
}

}  // namespace
}  // namespace morva::impl::pure
