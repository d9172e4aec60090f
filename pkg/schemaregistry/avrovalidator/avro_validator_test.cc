/*
 * Compiles small Avro schemas from JSON text and checks the verdicts, compile errors and record
 * names they give, then the forms of UUID text the parser takes. Payloads are put together by hand
 * with Bytes, Long and Str, so the expectations do not lean on an encoder from the code under
 * test. Compile gives a fresh collection for a schema, and Valid runs a payload through it while
 * insisting that no invariant violation comes back beside the verdict. Later tests cover the
 * bounds on depth and item counts, references between documents, and one collection shared by
 * several threads.
 */
#include "pkg/schemaregistry/avrovalidator/avro_validator.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/schemaregistry/utils/uuid.h"

namespace vt::schemaregistry::avrovalidator {
namespace {

// Takes ints because a value such as 0xFF would be a narrowing error in a braced list of signed
// chars. Zero bytes are kept as well, where a plain C string would end at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Zig-zag varint of a long.
std::string Long(int64_t v) {
  // The right shift of a negative v yields all ones, so 0, -1, 1, -2 map to 0, 1, 2, 3. The left
  // shift is done unsigned so that INT64_MIN stays well defined: it becomes 2^64-1 and takes ten
  // bytes.
  uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  std::string s;
  // Low groups go first: 64 maps to 128 and is written 0x80 0x01, while 3 maps to 6 and fits in
  // one byte.
  while (u >= 0x80) {
    s.push_back(static_cast<char>((u & 0x7F) | 0x80));
    u >>= 7;
  }
  s.push_back(static_cast<char>(u));
  return s;
}

// The length counts bytes and is itself a zig-zag long, so "hi" becomes 0x04 'h' 'i'.
std::string Str(std::string_view text) {
  return Long(static_cast<int64_t>(text.size())) + std::string(text);
}

// Holds the collection by pointer: its copy operations are deleted, which leaves it without a move
// too, and the pointer lets Compile return this struct by value.
struct Compiled {
  std::unique_ptr<ValidatorCollection> c = std::make_unique<ValidatorCollection>();
  bool Valid(const std::string& payload) const {
    auto [ok, violation] = c->Validate(payload);
    // A bad payload has to come back as false with an empty error; an error here fails the test
    // whatever the verdict was.
    EXPECT_FALSE(violation) << violation.message();
    return ok;
  }
};

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
Compiled Compile(std::string_view schema) {
  Compiled out;
  auto r = out.c->CompileSchema(schema);
  EXPECT_TRUE(r.ok()) << schema << ": " << r.error().message();
  return out;
}

// An empty string means the schema compiled, which is how a test asks for "no error".
std::string CompileError(std::string_view schema) {
  ValidatorCollection c;
  auto r = c.CompileSchema(schema);
  return r.ok() ? "" : r.error().message();
}

TEST(AvroValidatorTest, VerdictsOnPayloads) {
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  std::string moved = uuid;
  // Swaps the first dash with the digit after it: the text keeps its 36 characters and its
  // character set, so a check of the length alone would still accept it.
  std::swap(moved[8], moved[9]);
  struct Case {
    std::string schema;
    std::string payload;
    bool valid;
  };
  // Several rows fail later than they seem to. In the map row without an end, the last 0 is read
  // as the int value of "k", and it is the next block count that is missing. The five-byte int
  // carries 2^32-1, which is INT32_MIN after zig-zag. The ten-byte long fails because its tenth
  // byte still has the high bit set. A block count of INT64_MIN is refused since its negation does
  // not fit in a long.
  const std::vector<Case> cases = {
      {R"("int")", Bytes({0x02}), true},
      {R"("int")", Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false},  // overflow
      {R"("int")", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true},         // 5 bytes
      {R"("int")", "", false},
      {R"("int")", Bytes({0x02, 0x00}), false},  // trailing byte
      {R"("long")", Long(INT64_MIN), true},
      {R"("long")", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}), false},
      {R"("boolean")", Bytes({0x01}), true},
      {R"("boolean")", Bytes({0x02}), false},
      {R"("null")", "", true},
      {R"("null")", Bytes({0x00}), false},
      {R"("float")", "abcd", true},
      {R"("float")", "abc", false},
      {R"("double")", "abcdefgh", true},
      {R"("string")", Bytes({0x06, 0xFF, 0xFE, 0x00}), true},  // content not checked
      {R"("string")", Bytes({0x06, 'a', 'b'}), false},
      {R"("string")", Bytes({0x01}), false},  // length -1
      {R"("bytes")", Long(int64_t{1} << 62), false},
      {R"({"type":"string","logicalType":"uuid"})", Str(uuid), true},
      {R"({"type":"string","logicalType":"uuid"})", Str(moved), false},
      {R"({"type":"string","logicalType":"other"})", Str("anything"), true},
      {R"({"type":"fixed","name":"F","size":3})", "abc", true},
      {R"({"type":"fixed","name":"F","size":3})", "ab", false},
      {R"({"type":"enum","name":"E","symbols":["A","B"]})", Long(1), true},
      {R"({"type":"enum","name":"E","symbols":["A","B"]})", Long(2), false},
      {R"({"type":"enum","name":"E","symbols":["A","B"]})", Long(-1), false},
      {R"({"type":"array","items":"int"})", Bytes({0x04, 0x02, 0x04, 0x00}), true},
      {R"({"type":"array","items":"int"})", Bytes({0x04, 0x02, 0x04}), false},
      // A negative count -2, the block's byte size, two items, the end.
      {R"({"type":"array","items":"int"})", Bytes({0x03, 0x04, 0x02, 0x04, 0x00}), true},
      {R"({"type":"array","items":"int"})", Long(INT64_MIN) + Long(0) + Bytes({0x00}), false},
      {R"({"type":"map","values":"int"})", Long(1) + Str("k") + Long(7) + Long(0), true},
      {R"({"type":"map","values":"int"})", Long(1) + Str("k") + Long(0), false},
      {R"(["null","string"])", Bytes({0x00}), true},
      {R"(["null","string"])", Bytes({0x02, 0x02, 'x'}), true},
      {R"(["null","string"])", Bytes({0x04}), false},
      {R"(["null","string"])", Bytes({0x01}), false},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"},{"name":"b","type":"string"}]})",
       Long(3) + Str("hi"), true},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"},{"name":"b","type":"string"}]})",
       Long(3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + " / " + std::to_string(c.payload.size()) + " bytes");
    // A new collection for each row keeps the names F, E and R, which recur in the table, from
    // meeting in one collection.
    Compiled v = Compile(c.schema);
    EXPECT_EQ(v.Valid(c.payload), c.valid);
  }
}

TEST(AvroValidatorTest, CompileErrors) {
  struct Case {
    std::string schema, err;
  };
  // Fixed types clash in a union even when name and size differ, and a uuid string clashes with a
  // plain one; named records and enums do not, as the last check shows.
  const Case cases[] = {
      {R"([{"type":"fixed","name":"A","size":1},{"type":"fixed","name":"B","size":2}])",
       "union type must be unique"},
      {R"(["string",{"type":"string","logicalType":"uuid"}])", "union type must be unique"},
      {R"(["null",["int"]])", "unions may not immediately contain other unions"},
      {R"({"type":"record","name":"R","fields":[{"name":"self","type":"R"}]})", "recursive schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(CompileError(c.schema), c.err);
  }
  // Records and enums that differ in their names are distinct branches.
  EXPECT_EQ(CompileError(R"([{"type":"enum","name":"A","symbols":["X"]},
                              {"type":"enum","name":"B","symbols":["X"]},
                              {"type":"record","name":"C","fields":[]},
                              {"type":"record","name":"D","fields":[]}])"),
            "");
}

// A top level without a name gives an empty optional, not an empty string, so callers can tell the
// two apart.
TEST(AvroValidatorTest, RecordNameOfTheTopLevel) {
  ValidatorCollection c;
  auto r =
      c.CompileSchema(R"({"type":"record","name":"Order","namespace":"com.acme","fields":[]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "com.acme.Order");
  ValidatorCollection p;
  auto n = p.CompileSchema(R"("int")");
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->has_value());
}

TEST(AvroValidatorTest, ReferencesAreCompiledUnderTheirNames) {
  ValidatorCollection c;
  // The reference has to be registered before the document that uses it is compiled. Order then
  // names it as plain "Item", which resolves inside its own namespace, com.acme.
  ASSERT_FALSE(c.RegisterSchema(
      "com.acme.Item",
      R"({"type":"record","name":"Item","namespace":"com.acme","fields":[{"name":"n","type":"int"}]})"));
  auto r = c.CompileSchema(
      R"({"type":"record","name":"Order","namespace":"com.acme","fields":[{"name":"item","type":"Item"}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Records add no bytes of their own, so an Order holding an Item is just the one int.
  EXPECT_TRUE(c.Validate(Long(5)).first);
  EXPECT_FALSE(c.Validate("").first);
  EXPECT_EQ(c.RegisterSchema("", "\"int\"").message(), "schema name cannot be empty");
  EXPECT_FALSE(c.RegisterSchema("1bad", "\"int\"").message().empty());
}

TEST(AvroValidatorTest, NestingIsBoundedWithAVerdict) {
  Compiled list = Compile(
      R"({"type":"record","name":"Node","fields":[{"name":"v","type":"int"},{"name":"next","type":["null","Node"]}]})");
  // Encodes a list of n nodes: chain(1) is 00 00, and chain(2) is 00 02 02 00, where the first 02
  // picks the Node branch and the second is the value 1.
  auto chain = [](int n) {
    std::string p;
    for (int i = 0; i < n; ++i) {
      p += Long(i);
      p += Long(i + 1 < n ? 1 : 0);  // union branch: Node, or null at the end
    }
    return p;
  };
  // 251 elements is the longest list accepted; one more crosses the depth bound.
  EXPECT_TRUE(list.Valid(chain(251)));
  // Each element adds two levels; past 500 the datum is invalid and nothing is reported.
  EXPECT_FALSE(list.Valid(chain(252)));
  // The bound has to stop the descent early here, since recursion through 100000 elements could
  // exhaust the stack.
  EXPECT_FALSE(list.Valid(chain(100000)));
}

TEST(AvroValidatorTest, BlockCountsAreBoundedByTheBytesLeft) {
  // 2^62 null items in one block: refused at once by the per-datum cap.
  Compiled nulls = Compile(R"({"type":"array","items":"null"})");
  EXPECT_FALSE(nulls.Valid(Long(int64_t{1} << 62) + Long(0)));
  EXPECT_TRUE(nulls.Valid(Long(1000) + Long(0)));
  EXPECT_TRUE(nulls.Valid(Long(kMaxZeroByteItemsPerDatum) + Long(0)));
  // The allowance belongs to the whole datum: the first block uses it up, so a single null in a
  // second block is already too many.
  EXPECT_FALSE(nulls.Valid(Long(kMaxZeroByteItemsPerDatum) + Long(1) + Long(0)));
  // Items of at least one byte cannot claim more than the bytes left.
  Compiled ints = Compile(R"({"type":"array","items":"int"})");
  EXPECT_FALSE(ints.Valid(Long(int64_t{1} << 62) + Long(0)));
  EXPECT_FALSE(ints.Valid(Long(3) + Long(1) + Long(1)));
  // Empty records read nothing; records of doubles at least 8 bytes.
  Compiled empty = Compile(R"({"type":"array","items":{"type":"record","name":"E","fields":[]}})");
  EXPECT_TRUE(empty.Valid(Long(5) + Long(0)));
  EXPECT_FALSE(empty.Valid(Long(int64_t{1} << 40) + Long(0)));
  Compiled doubles = Compile(
      R"({"type":"array","items":{"type":"record","name":"D","fields":[{"name":"a","type":"double"}]}})");
  // The count passes, because 15 bytes and the end marker make the 16 that two doubles need. The
  // second double then swallows the marker, and no block count is left to read.
  EXPECT_FALSE(doubles.Valid(Long(2) + std::string(15, 'x') + Long(0)));
  EXPECT_TRUE(doubles.Valid(Long(2) + std::string(16, 'x') + Long(0)));
  // Map keys always read a byte.
  Compiled map = Compile(R"({"type":"map","values":"null"})");
  // The single byte left can serve as one empty key at most, far short of the claimed count.
  EXPECT_FALSE(map.Valid(Long(int64_t{1} << 62) + Long(0)));
}

// A record that names itself directly is refused at compile time, but this cycle through B
// compiles. Going from A to B to A reaches no field that reads a byte, so the payload makes no
// difference.
TEST(AvroValidatorTest, RecordsThatContainThemselvesWithoutAUnionNeverValidate) {
  // Item's field names the enclosing record directly: no finite datum exists.
  Compiled c = Compile(R"({"type":"record","name":"A","fields":[{"name":"b","type":
      {"type":"record","name":"B","fields":[{"name":"a","type":"A"}]}}]})");
  EXPECT_FALSE(c.Valid(""));
  EXPECT_FALSE(c.Valid(std::string(1000, '\0')));
}

TEST(AvroValidatorTest, ConcurrentValidationsKeepTheirOwnPosition) {
  Compiled c = Compile(R"({"type":"array","items":"string"})");
  std::string good = Long(2) + Str("aaaa") + Str("bb") + Long(0);
  // The 0 is taken as the second item, an empty string, which leaves no count to end the list.
  std::string bad = Long(2) + Str("aaaa") + Long(0);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Alternates the two payloads and puts neighbouring threads out of step, so a position
        // shared between calls would soon show up as a wrong verdict.
        bool want = (i + t) % 2 == 0;
        if (c.c->Validate(want ? good : bad).first != want) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Distinguishes misuse from a bad payload: both give false, but only misuse comes with an error.
TEST(AvroValidatorTest, UncompiledCollectionReportsAViolation) {
  ValidatorCollection c;
  auto [ok, violation] = c.Validate("x");
  EXPECT_FALSE(ok);
  EXPECT_NE(violation.message().find("no compiled validator"), std::string::npos);
}

TEST(UuidTest, TextForms) {
  struct Case {
    std::string text, err;
  };
  // Length picks the form: 32 bare digits, 36 with dashes, 38 in braces, 45 with the urn prefix.
  // The prefix is matched without regard to case, and its error quotes the text that was found.
  const Case cases[] = {
      {"123E4567-E89B-12D3-A456-426614174000", ""},
      {"urn:UUID:123e4567-e89b-12d3-a456-426614174000", ""},
      {"urx:uuid:123e4567-e89b-12d3-a456-426614174000", "invalid urn prefix: \"urx:uuid:\""},
      {"{123e4567-e89b-12d3-a456-426614174000}", ""},
      {"123e4567e89b12d3a456426614174000", ""},
      {"123e4567e89b12d3a45642661417400g", "invalid UUID format"},
      {"123e4567-e89b-12d3-a456-42661417400", "invalid UUID length: 35"},
      {"123e4567xe89b-12d3-a456-426614174000", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::ParseUuidBytes(c.text).message(), c.err);
  }
}

}  // namespace
}  // namespace vt::schemaregistry::avrovalidator
