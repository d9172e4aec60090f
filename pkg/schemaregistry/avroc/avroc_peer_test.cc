// The validator against Avro C: datums Avro C writes are valid, and mutated datums get the
// verdict Avro C's decoder gives them. Avro C reads uuid strings as plain strings, so that
// comparison uses the schema without the logical type; it also reads a boolean from any byte and
// an enum from any index, which the comparison checks on the value it read.
#include <gtest/gtest.h>

#include <random>

#include "pkg/schemaregistry/avroc/avroc.h"
#include "pkg/schemaregistry/avrovalidator/avro_validator.h"

// Avro C's binary reader allocates a string or bytes value and returns on a short read without
// freeing it, so reading mutated datums leaks inside the library; only its own frames are
// excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libavro.so\n"; }

namespace vt::schemaregistry {
namespace {

std::unique_ptr<avrovalidator::ValidatorCollection> Ours(const std::string& schema) {
  auto c = std::make_unique<avrovalidator::ValidatorCollection>();
  auto r = c->CompileSchema(schema);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return c;
}

TEST(AvroCPeerTest, DatumsWrittenByAvroCAreValid) {
  auto ours = Ours(avroc::OrderSchemaJSON());
  auto peer = avroc::Schema::FromJSON(avroc::OrderSchemaJSON());
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  for (int variant = 0; variant < 60; ++variant) {
    SCOPED_TRACE(variant);
    auto d = avroc::WriteOrderDatum(variant);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_TRUE(ours->Validate(*d).first);
    EXPECT_TRUE((*peer)->ReadsWhole(*d));
    auto neg = avroc::WriteOrderDatumWithNegativeMapBlock(variant);
    ASSERT_TRUE(neg.ok()) << neg.error().message();
    EXPECT_TRUE(ours->Validate(*neg).first);
    EXPECT_TRUE((*peer)->ReadsWhole(*neg));
    // Truncated or with a trailing byte: invalid for both.
    std::string cut = d->substr(0, d->size() - 1);
    EXPECT_FALSE(ours->Validate(cut).first);
    EXPECT_FALSE((*peer)->ReadsWhole(cut));
    EXPECT_FALSE(ours->Validate(*d + "x").first);
    EXPECT_FALSE((*peer)->ReadsWhole(*d + "x"));
  }
}

TEST(AvroCPeerTest, MutatedDatumsGetAvroCsVerdict) {
  auto plain = Ours(avroc::OrderSchemaWithoutUuidJSON());
  auto with_uuid = Ours(avroc::OrderSchemaJSON());
  auto peer = avroc::Schema::FromJSON(avroc::OrderSchemaWithoutUuidJSON());
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  std::mt19937 rng(20240611);
  int compared = 0, invalid = 0, differ = 0;
  for (int variant = 0; variant < 40; ++variant) {
    auto d = avroc::WriteOrderDatum(variant);
    ASSERT_TRUE(d.ok());
    for (int m = 0; m < 500; ++m) {
      std::string x = *d;
      std::uniform_int_distribution<size_t> pos(0, x.size() - 1);
      switch (rng() % 4) {
        case 0:
          x[pos(rng)] = static_cast<char>(rng() & 0xFF);
          break;
        case 1:
          x.resize(pos(rng));
          break;
        case 2:
          x.insert(pos(rng), 1, static_cast<char>(rng() & 0xFF));
          break;
        default:
          x.erase(pos(rng), 1);
      }
      auto reading = (*peer)->Read(x);
      bool want = reading.whole && reading.in_range;
      bool got = plain->Validate(x).first;
      ++compared;
      if (!want) ++invalid;
      if (want != got) {
        ++differ;
        ADD_FAILURE() << "variant " << variant << " mutation " << m << ": Avro C says " << want
                      << ", ours " << got;
      }
      // The uuid check only ever narrows the verdict.
      if (with_uuid->Validate(x).first) {
        EXPECT_TRUE(got);
      }
    }
  }
  EXPECT_EQ(differ, 0);
  // The mutations reach both verdicts.
  EXPECT_GT(invalid, compared / 10);
  EXPECT_LT(invalid, compared);
}

// Where the encodings read differ on purpose: an int keeps its low 32 bits whatever the fifth
// byte holds, and a union's branch index is an int (at most 5 bytes).
TEST(AvroCPeerTest, EncodingWidthsThatDifferFromAvroC) {
  struct Case {
    std::string schema, datum;
    bool ours, avroc;
  };
  const Case cases[] = {
      {R"("int")", std::string("\x80\x80\x80\x80\x10", 5), true, false},
      {R"(["null","int"])", std::string("\x80\x80\x80\x80\x80\x00", 6), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(Ours(c.schema)->Validate(c.datum).first, c.ours);
    auto peer = avroc::Schema::FromJSON(c.schema);
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ((*peer)->ReadsWhole(c.datum), c.avroc);
  }
}

}  // namespace
}  // namespace vt::schemaregistry
