// The protocol codec, the value conversions, the back-off and the reading of the settings.

#include "morva/internal/impl/cassandra/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "morva/internal/impl/cassandra/client.h"
#include "morva/internal/impl/cassandra/components.h"
#include "morva/internal/impl/cassandra/retry.h"
#include "morva/internal/impl/cassandra/testing/cql_fake.h"
#include "morva/internal/impl/cassandra/values.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/test_util.h"
#include "pkg/xcrypto/digest.h"

namespace morva::impl::cassandra {
namespace {

using namespace std::chrono_literals;
using testing::T;

// Text that does not parse marks the test as failed but does not stop it, and the caller carries
// on with a default-constructed value.
value::Value JSON(const std::string& text) {
  vt::core::Result<value::Value> v = value::DecodeJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : value::Value();
}

// A null marker prints as "null" while an empty but present value prints as "", so the two cannot
// be mistaken for each other in a comparison.
std::string Hex(const BoundValue& b) { return b ? vt::xcrypto::HexEncode(*b) : "null"; }

// The bound value of each marker type, from values as JSON documents hold them.
TEST(CassandraValues, MarshalByMarkerType) {
  struct Case {
    TypeInfo type;
    std::string json;  // the value, as JSON
    // A bare "error: " accepts whatever message follows, since the text is matched as a prefix.
    std::string hex;   // its encoding, or the error's beginning after "error: "
  };
  // Some encodings worked out: the varint -129 needs two bytes, ff7f, because one signed byte
  // stops at -128. The decimal -1.25 is a 4-byte scale of 2 followed by the unscaled -125, which
  // is 83. The list [1,2] is a count of 2, then for each element a 4-byte length of 4 and the
  // 4-byte int.
  const std::vector<Case> cases = {
      {T(TypeID::kInt), "42", "0000002a"},
      {T(TypeID::kBigint), "42", "000000000000002a"},
      {T(TypeID::kBigint), "-1", "ffffffffffffffff"},
      {T(TypeID::kDouble), "42", "4045000000000000"},
      {T(TypeID::kDouble), "0.5", "3fe0000000000000"},
      {T(TypeID::kFloat), "0.5", "3f000000"},
      {T(TypeID::kVarchar), "42", "3432"},
      {T(TypeID::kVarchar), "{\"a\":1}", "7b2261223a317d"},
      // 1605219406 s and the same instant as RFC 3339 text with an offset, in milliseconds.
      {T(TypeID::kTimestamp), "1605219406", "00000175be8850b0"},
      {T(TypeID::kTimestamp), "\"2020-11-12T23:16:46+01:00\"", "00000175be8850b0"},
      {T(TypeID::kTimestamp), "\"2020-11-12T22:16:46.5Z\"", "00000175be8852a4"},
      {T(TypeID::kBoolean), "true", "01"},
      {T(TypeID::kSmallint), "300", "012c"},
      {T(TypeID::kTinyint), "300", "error: marshal tinyint: value 300 out of range"},
      {T(TypeID::kInt), "2147483648", "error: marshal int: value 2147483648 out of range"},
      {T(TypeID::kInt), "\"12\"", "0000000c"},
      {T(TypeID::kInt), "true", "error: can not marshal bool into int"},
      {T(TypeID::kVarint), "-129", "ff7f"},
      {T(TypeID::kUUID), "\"00112233-4455-6677-8899-aabbccddeeff\"",
       "00112233445566778899aabbccddeeff"},
      {T(TypeID::kInet), "\"127.0.0.1\"", "7f000001"},
      {T(TypeID::kDecimal), "\"-1.25\"", "0000000283"},
      // A decimal keeps every digit of a JSON number.
      {T(TypeID::kDecimal), "123.456", "0000000301e240"},
      {testing::ListOf(T(TypeID::kInt)), "[1,2]", "0000000200000004000000010000000400000002"},
      {testing::MapOf(T(TypeID::kVarchar), T(TypeID::kBigint)), "{\"a\":1}",
       "0000000100000001610000000800000000000000"
       "01"},
      {T(TypeID::kInt), "null", "null"},
      {T(TypeID::kTimestamp), "\"yesterday\"", "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TypeName(c.type) + " " + c.json);
    genericValue g{JSON(c.json)};
    vt::core::Result<BoundValue> b = g.MarshalCQL(c.type);
    // The prefix chooses the branch: such rows must fail to marshal, all others must succeed and
    // match byte for byte.
    if (c.hex.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(b.ok());
      EXPECT_THAT("error: " + b.error().message(), ::testing::StartsWith(c.hex));
      // A failed result holds no value, so the checks below, which dereference b, must not be
      // reached.
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(Hex(*b), c.hex);
  }
}

// Cells decode to the message model and back to the same bytes.
TEST(CassandraValues, UnmarshalRoundTrips) {
  struct Case {
    TypeInfo type;
    std::string json;
  };
  // The JSON here has to be spelled exactly as EncodeJSON writes it, because the round trip is
  // compared as text. 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour
  // through floating point would come back as a different number.
  const std::vector<Case> cases = {
      {T(TypeID::kInt), "-7"},
      {T(TypeID::kBigint), "9007199254740993"},
      {T(TypeID::kDouble), "2.5"},
      {T(TypeID::kVarchar), "\"héllo\""},
      {T(TypeID::kBoolean), "false"},
      {T(TypeID::kTimestamp), "\"2020-11-12T22:16:46.5Z\""},
      {T(TypeID::kUUID), "\"00112233-4455-6677-8899-aabbccddeeff\""},
      {T(TypeID::kInet), "\"::1\""},
      {T(TypeID::kVarint), "-129"},
      {T(TypeID::kDecimal), "-1.25"},
      {testing::ListOf(T(TypeID::kVarchar)), "[\"a\",\"b\"]"},
      {testing::MapOf(T(TypeID::kVarchar), T(TypeID::kInt)), "{\"a\":1,\"b\":2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TypeName(c.type) + " " + c.json);
    genericValue g{JSON(c.json)};
    vt::core::Result<BoundValue> b = g.MarshalCQL(c.type);
    ASSERT_TRUE(b.ok()) << b.error().message();
    // This tests the optional inside the result: a null would pass the check above, yet leave
    // nothing for the second dereference in **b.
    ASSERT_TRUE(*b);
    vt::core::Result<value::Value> v = Unmarshal(c.type, **b);
    ASSERT_TRUE(v.ok()) << v.error().message();
    vt::core::Result<std::string> j = value::EncodeJSON(*v);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j, c.json);
  }
  // Wider than 64 bits: number text.
  vt::core::Result<value::Value> big =
      Unmarshal(T(TypeID::kVarint), std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9));
  // The cell is 0x01 followed by eight zero bytes, which is 2^64, one more than the largest
  // unsigned 64-bit integer. The length 9 is given explicitly because the literal contains NUL
  // bytes.
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*value::EncodeJSON(*big), "18446744073709551616");
  // Their text is made digit by digit over the whole magnitude, so a node's cell of a megabyte
  // would take hours: varints and decimals past kMaxVarintBytes are refused, the widest allowed
  // still read.
  const std::string widest = "\x01" + std::string(kMaxVarintBytes - 1, '\0');
  // The leading 0x01 keeps the sign bit clear, so the number is positive: 2 to the power of 8 *
  // (kMaxVarintBytes - 1). The exponent 32760 checked below corresponds to a limit of 4096 bytes.
  vt::core::Result<value::Value> wide = Unmarshal(T(TypeID::kVarint), widest);
  ASSERT_TRUE(wide.ok()) << wide.error().message();
  EXPECT_EQ(value::EncodeJSON(*wide)->size(), 9862u);  // 2^32760 has 9,862 digits
  // In the decimal cell the first four bytes are taken by the scale and the rest is the number, so
  // the width limit has to be applied in both decoders. Checking the message makes sure the
  // refusal is about width and not some other decoding error.
  for (TypeID id : {TypeID::kVarint, TypeID::kDecimal}) {
    vt::core::Result<value::Value> huge = Unmarshal(T(id), std::string(1 << 20, '\x11'));
    ASSERT_FALSE(huge.ok()) << TypeName(T(id));
    EXPECT_NE(huge.error().message().find("too wide"), std::string::npos) << huge.error().message();
  }
  // A cell of the wrong width is an error.
  EXPECT_FALSE(Unmarshal(T(TypeID::kInt), "abc").ok());
}

// Bodies that end early or announce more than they hold fail with an error.
TEST(CassandraProtocol, MalformedBodiesFail) {
  // A rows body is written in wire order: the result kind, the metadata, the row count, then the
  // cells as [bytes].
  Writer rows;
  rows.Int(static_cast<int32_t>(ResultKind::kRows));
  RowsMetadata m;
  m.columns.push_back(ColumnSpec{"ks", "t", "a", T(TypeID::kInt)});
  WriteRowsMetadata(rows, m);
  // This is a copy of the kind and metadata alone, made before the row count is appended, so that
  // other counts can be put after the same head further down.
  std::string head = rows.out();
  rows.Int(2);
  rows.Bytes(std::string("\0\0\0\1", 4));
  rows.NullBytes();
  std::string whole = rows.Take();
  vt::core::Result<QueryResult> ok = DecodeResult(whole);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->rows.count, 2u);
  EXPECT_FALSE(ok->rows.cells[1].has_value());
  // Each proper prefix is tried, from the empty body to one byte short, so a cut inside the kind,
  // the metadata, the count or a cell has to be noticed. The full length is left out because it
  // decodes.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_FALSE(DecodeResult(whole.substr(0, cut)).ok()) << cut;
  }
  // A row count far beyond the bytes present is refused before anything is reserved, also
  // when the rows announce no columns and so would take no bytes at all.
  Writer none;
  none.Int(static_cast<int32_t>(ResultKind::kRows));
  WriteRowsMetadata(none, RowsMetadata{});
  const std::string no_columns = none.Take();
  const struct {
    const char* name;
    std::string head;
  } cases[] = {{"one column", head}, {"no columns", no_columns}};
  for (const auto& c : cases) {
    Writer huge;
    huge.Raw(c.head);
    // This is the largest positive [int], 2147483647 rows, with not one byte of cells behind it.
    huge.Int(0x7fffffff);
    // The body is a temporary that dies with this statement, so cell views would dangle
    // afterwards. Only the status, the error and the row count are used below.
    vt::core::Result<QueryResult> h = DecodeResult(huge.Take());
    ASSERT_FALSE(h.ok()) << c.name << ": " << h->rows.count << " rows";
    EXPECT_THAT(h.error().message(), ::testing::HasSubstr("body ends inside a row")) << c.name;
  }
  // The refusal above must not reach too far: without columns, a count of zero is still a valid,
  // empty result.
  Writer empty;
  empty.Raw(no_columns);
  empty.Int(0);
  vt::core::Result<QueryResult> e = DecodeResult(empty.Take());
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->rows.count, 0u);
}

// Every single-byte change of a rows body decodes to rows whose cells lie inside the body, or
// to an error.
TEST(CassandraProtocol, MutatedRowsStayInBounds) {
  Writer w;
  w.Int(static_cast<int32_t>(ResultKind::kRows));
  RowsMetadata m;
  m.columns.push_back(ColumnSpec{"ks", "t", "a", T(TypeID::kInt)});
  m.columns.push_back(ColumnSpec{
      "ks", "t", "b", testing::MapOf(T(TypeID::kVarchar), testing::ListOf(T(TypeID::kInt)))});
  WriteRowsMetadata(w, m);
  w.Int(2);
  // Both rows hold the int 1 and the map {"k": [2]}. Each collection is built in a Writer of its
  // own because its [bytes] length goes in front of its content and is known only once that
  // content is complete.
  for (int i = 0; i < 2; ++i) {
    w.Bytes(std::string("\0\0\0\1", 4));
    Writer map;
    map.Int(1);
    map.Bytes("k");
    Writer list;
    list.Int(1);
    list.Bytes(std::string("\0\0\0\2", 4));
    map.Bytes(list.Take());
    w.Bytes(map.Take());
  }
  const std::string body = w.Take();
  size_t decoded = 0;
  // Eight variants are tried for each byte, each differing from the valid body in one flipped bit,
  // so lengths, counts, type ids and flags are all hit.
  for (size_t at = 0; at < body.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string b = body;
      b[at] = static_cast<char>(b[at] ^ (1 << bit));
      // The cells are views into b, so b has to stay alive and unchanged until the checks on r are
      // done.
      vt::core::Result<QueryResult> r = DecodeResult(b);
      // A flip in the leading kind can turn the body into another sort of result, which has no
      // cells to check.
      if (!r.ok() || r->kind != ResultKind::kRows) continue;
      ++decoded;
      size_t cols = r->rows.meta.columns.size();
      // With zero columns this forces the cell list to be empty, so the modulo by cols in the loop
      // below is never reached with zero.
      ASSERT_EQ(r->rows.cells.size(), r->rows.count * cols);
      for (size_t i = 0; i < r->rows.cells.size(); ++i) {
        const std::optional<std::string_view>& cell = r->rows.cells[i];
        if (!cell) continue;
        ASSERT_GE(cell->data(), b.data());
        // The end may equal the end of the body, as it does for a cell that finishes on the last
        // byte.
        ASSERT_LE(cell->data() + cell->size(), b.data() + b.size());
        (void)Unmarshal(r->rows.meta.columns[i % cols].type, *cell);
      }
    }
  }
  // Without this the test would also pass if every variant were rejected and no cell had ever been
  // looked at.
  EXPECT_GT(decoded, 0u);
}

// After the code and message, an Unavailable body carries the consistency, the required replicas
// and the alive ones, in that order: here 2 required and 1 alive. The payload must still be found
// once the error is wrapped with %w.
TEST(CassandraProtocol, ErrorBodies) {
  Writer w;
  w.Int(kErrUnavailable);
  w.String("Cannot achieve consistency level QUORUM");
  w.Short(static_cast<uint16_t>(Consistency::kQuorum));
  w.Int(2);
  w.Int(1);
  vt::core::Error err = ErrorOfBody(w.Take());
  EXPECT_EQ(err.message(), "Cannot achieve consistency level QUORUM");
  const ServerError* e = AsServerError(vt::core::Errorf("wrapped: %w", err));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, kErrUnavailable);
  EXPECT_EQ(e->required, 2);
  EXPECT_EQ(e->alive, 1);
  EXPECT_THAT(ErrorOfBody("\x00\x00").message(), ::testing::HasSubstr("malformed error"));
}

TEST(CassandraProtocol, Consistency) {
  EXPECT_EQ(*ParseConsistency("local_quorum"), Consistency::kLocalQuorum);
  EXPECT_EQ(*ParseConsistency("Each_Quorum"), Consistency::kEachQuorum);
  EXPECT_FALSE(ParseConsistency("most").ok());
}

// The retry decisions by error.
TEST(CassandraRetry, Decisions) {
  // The alive count matters for Unavailable and the received count for the timeouts, so each case
  // sets just the one its decision depends on.
  auto server = [](int32_t code, int alive, int received) {
    ServerError e;
    e.code = code;
    e.message = "m";
    e.alive = alive;
    e.received = received;
    return ServerErrorValue(e);
  };
  decorator d;
  EXPECT_EQ(d.GetRetryType(vt::core::Error()), RetryType::kRethrow);
  // With replicas alive the next host is tried, while with none alive the plain retry is chosen.
  EXPECT_EQ(d.GetRetryType(server(kErrUnavailable, 2, 0)), RetryType::kRetryNextHost);
  EXPECT_EQ(d.GetRetryType(server(kErrUnavailable, 0, 0)), RetryType::kRetry);
  // A write timeout is retried only while no replica has acknowledged the write; a single
  // acknowledgement makes it final. A read timeout is passed on even with nothing received.
  EXPECT_EQ(d.GetRetryType(server(kErrWriteTimeout, 0, 0)), RetryType::kRetry);
  EXPECT_EQ(d.GetRetryType(server(kErrWriteTimeout, 0, 1)), RetryType::kRethrow);
  EXPECT_EQ(d.GetRetryType(server(kErrReadTimeout, 0, 0)), RetryType::kRethrow);
  EXPECT_EQ(d.GetRetryType(vt::core::Error("connection reset")), RetryType::kRethrow);
  decorator none{0, 1s, 5s};
  EXPECT_FALSE(none.Attempt(1));
  // The limit is inclusive and counts from 1: a default decorator allows attempt 3 and refuses
  // attempt 4, and a limit of 0 refuses even the first.
  EXPECT_TRUE(d.Attempt(3));
  EXPECT_FALSE(d.Attempt(4));
}

// The back-off's range at each attempt, with the jitter at both ends, and its cap.
TEST(CassandraRetry, BackOffRanges) {
  struct Case {
    vt::core::Duration min, max;
    int64_t attempts;
    double r;
    vt::core::Duration want;
  };
  // The wants follow min * 2^(attempts - 1) - min / 2 + r * min, capped at max. For 1s, attempt 3
  // and r = 0.99 that is 4s - 0.5s + 0.99s = 4.49s; attempt 4 starts at 7.5s and is cut to 5s.
  const std::vector<Case> cases = {
      {1s, 5s, 1, 0.0, 500ms},
      {1s, 5s, 1, 0.999999, 1499999us},
      {1s, 5s, 2, 0.0, 1500ms},
      {1s, 5s, 3, 0.0, 3500ms},
      {1s, 5s, 3, 0.99, 4490ms},
      {1s, 5s, 4, 0.0, 5s},
      // A ceiling below half the base: every wait is the ceiling.
      {10s, 4s, 1, 0.0, 4s},
  };
  for (const Case& c : cases) {
    vt::core::Duration got = getExponentialTime(c.min, c.max, c.attempts, c.r);
    // The small tolerance leaves room for rounding in the floating-point jitter.
    EXPECT_NEAR(static_cast<double>(got.count()), static_cast<double>(c.want.count()), 1e3)
        << c.attempts << " " << c.r;
  }
  // No r is passed here, so only the range can be checked: attempt 2 centres on 2s and the jitter
  // spans half of min to either side, with the upper end excluded.
  for (int i = 0; i < 200; ++i) {
    vt::core::Duration d = getExponentialTime(1s, 5s, 2);
    EXPECT_GE(d, 1500ms);
    EXPECT_LT(d, 2500ms);
  }
}

pub::service::ParsedConfig Parsed(const std::string& json) {
  (void)pub::service::StartMappingOnce();
  return pub::service::ParsedJSON(inputConfigSpec(), json);
}

// Address lists are split on commas with empty pieces dropped; the switches reach the cluster
// configuration as documented.
TEST(CassandraSettings, ClusterConfiguration) {
  struct Case {
    std::string json;
    std::vector<std::string> hosts;
  };
  // Pieces keep their order across entries, and an entry that is itself empty adds no host.
  const std::vector<Case> cases = {
      {R"({"addresses":["foo:9042,bar:9042,"],"query":"q"})", {"foo:9042", "bar:9042"}},
      {R"({"addresses":["foo:9042","bar:9042"],"query":"q"})", {"foo:9042", "bar:9042"}},
      {R"({"addresses":["a,,b",""],"query":"q"})", {"a", "b"}},
  };
  for (const Case& c : cases) {
    vt::core::Result<clientConf> conf = clientConfFromParsed(Parsed(c.json));
    ASSERT_TRUE(conf.ok()) << conf.error().message();
    EXPECT_EQ(conf->Create().hosts, c.hosts);
  }

  vt::core::Result<clientConf> d = clientConfFromParsed(Parsed(R"({"addresses":["a"],"query":"q",
      "password_authenticator":{"username":"u","password":"p"}})"));
  ASSERT_TRUE(d.ok());
  ClusterConfig cfg = d->Create();
  // A username and password do not switch authentication on by themselves. The remaining checks
  // pin the values that apply when the settings leave them out.
  EXPECT_FALSE(cfg.authenticate);
  EXPECT_FALSE(cfg.disable_initial_host_lookup);
  EXPECT_EQ(cfg.timeout, 600ms);
  EXPECT_EQ(cfg.retry.NumRetries, 3);
  EXPECT_EQ(cfg.retry.Min, 1s);
  EXPECT_EQ(cfg.retry.Max, 5s);
  EXPECT_EQ(cfg.consistency, Consistency::kQuorum);
  EXPECT_EQ(cfg.page_size, 5000);

  // With TLS on, the host lookup follows the certificate check alone.
  struct TLSCase {
    std::string tls;
    bool disable_lookup_field;
    bool want_disabled;
  };
  // The first two cases set the field to the opposite of the expected outcome, so they fail if it
  // is consulted while TLS is on: skipping verification disables the lookup, verifying keeps it.
  // In the third, TLS is present but not enabled, and the field decides.
  for (const TLSCase& t :
       std::vector<TLSCase>{{R"({"enabled":true,"skip_cert_verify":true})", false, true},
                            {R"({"enabled":true})", true, false},
                            {R"({"enabled":false})", true, true}}) {
    vt::core::Result<clientConf> c = clientConfFromParsed(Parsed(
        R"({"addresses":["a"],"query":"q","tls":)" + t.tls + R"(,"disable_initial_host_lookup":)" +
        (t.disable_lookup_field ? "true" : "false") + "}"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Create().disable_initial_host_lookup, t.want_disabled) << t.tls;
  }
}

}  // namespace
}  // namespace morva::impl::cassandra
