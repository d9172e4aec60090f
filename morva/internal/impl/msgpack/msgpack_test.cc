#include <csignal>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/msgpack/codec.h"
#include "morva/internal/impl/msgpack/processor.h"
#include "morva/internal/impl/pure/mapping_testing.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"

namespace morva::impl::msgpack {
namespace {

using pure::testing::Outcome;
using pure::testing::RunResult;
using value::Value;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

// The MessagePack implementation Debian ships with python3-pip, as an independent reader and
// writer: the program gets `msgpack` in scope and the test's bytes on standard input.
RunResult Python(const std::string& program, const std::string& in = "") {
  RunResult r = pure::testing::Run(
      {"/usr/bin/python3", "-c", "import sys, json\nfrom pip._vendor import msgpack\n" + program},
      in);
  EXPECT_EQ(r.status, 0) << r.err;
  return r;
}

// @msgpack/msgpack through testdata/msgpack_peer.js: `read` prints the value on standard input
// (int 64 and uint 64 with a trailing n, bin and timestamps tagged), `write` emits its document.
RunResult Node(const std::string& mode, const std::string& in = "") {
  RunResult r =
      pure::testing::Run({"env", std::string("NODE_PATH=") + MSGPACK_PEERS + "/node_modules",
                          "node", std::string(MSGPACK_TESTDATA) + "/msgpack_peer.js", mode},
                         in);
  EXPECT_EQ(r.status, 0) << "@msgpack/msgpack peer failed: " << r.err;
  return r;
}

std::string J(const Value& v) {
  auto text = value::EncodeJSON(v);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

class MsgPackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pure::mapping_testing::StartOnce();
    // A peer that dies before reading its input fails its test instead of killing the binary.
    std::signal(SIGPIPE, SIG_IGN);
  }

  component::processor::V1Ptr Proc(const std::string& op) {
    auto p = NewMsgPackProcessor(
        pure::testing::Conf(MsgPackProcessorSpec(), R"({"operator":")" + op + R"("})"), mgr_);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }

  manager::mock::ManagerPtr mgr_ = manager::mock::NewManager();
};

// Byte vectors of the format's definition: what each reads as, and how it is written back.
TEST_F(MsgPackTest, EveryFamilyDecodesAndEncodesInItsWidth) {
  struct Case {
    const char* in;
    const char* json;
    const char* back;  // "" when the input comes back as it was
  };
  const std::vector<Case> cases = {
      {"01", "1", "d001"},  // a fixint is an 8-bit integer, written as int 8
      {"7f", "127", "d07f"},
      {"e0", "-32", "d0e0"},
      {"ff", "-1", "d0ff"},
      {"d080", "-128", ""},
      {"d0ff", "-1", ""},
      {"d1ff7f", "-129", ""},
      {"d10100", "256", ""},
      {"d2ffff7fff", "-32769", ""},
      {"d200010000", "65536", ""},
      {"d30000000000000005", "5", ""},  // int 64 stays nine bytes, however small
      {"d38000000000000000", "-9223372036854775808", ""},
      {"ccff", "255", "cf00000000000000ff"},  // unsigned integers are written as uint 64
      {"cd0100", "256", "cf0000000000000100"},
      {"ce00010000", "65536", "cf0000000000010000"},
      {"cfffffffffffffffff", "18446744073709551615", ""},
      {"ca3fc00000", "1.5", "cb3ff8000000000000"},
      {"cb3ff0000000000000", "1", ""},
      {"cbbff8000000000000", "-1.5", ""},
      {"c0", "null", ""},
      {"c2", "false", ""},
      {"c3", "true", ""},
      {"a0", R"("")", ""},
      {"a3666f6f", R"("foo")", ""},
      {"d903666f6f", R"("foo")", "a3666f6f"},
      {"da0003666f6f", R"("foo")", "a3666f6f"},
      {"db00000003666f6f", R"("foo")", "a3666f6f"},
      {"c403616263", R"("YWJj")", ""},  // bytes show as base64 in JSON
      {"c50003616263", R"("YWJj")", "c403616263"},
      {"c600000003616263", R"("YWJj")", "c403616263"},
      {"90", "[]", ""},
      {"9201a1", "", ""},  // truncated: see the hostile cases
      {"920102", "[1,2]", "92d001d002"},
      {"dc000101", "[1]", "91d001"},
      {"dd0000000101", "[1]", "91d001"},
      {"80", "{}", ""},
      {"81a3666f6fa3626172", R"({"foo":"bar"})", ""},
      {"de0001a161c0", R"({"a":null})", "81a161c0"},
      {"df00000001a161c3", R"({"a":true})", "81a161c3"},
      {"81c4016b01", R"({"k":1})", "81a16bd001"},  // a bin key becomes a string key
      {"82a162c2a161c3", R"({"a":true,"b":false})", "82a161c3a162c2"},
      // A repeated key keeps its last value, in maps nested in maps as well.
      {"83a162c2a161c3a162c0", R"({"a":true,"b":null})", "82a161c3a162c0"},
      {"82a17a82a179c0a178c3a17982a161c2a161c3", R"({"y":{"a":true},"z":{"x":true,"y":null}})",
       "82a17981a161c3a17a82a178c3a179c0"},
      {"d6ff00000000", R"("1970-01-01T00:00:00Z")", ""},
      {"d6ff6553f100", R"("2023-11-14T22:13:20Z")", ""},
      {"d7ff000000046553f100", R"("2023-11-14T22:13:20.000000001Z")", ""},
      {"d7ff0000000000000000", R"("1970-01-01T00:00:00Z")", "d6ff00000000"},
      {"c70cff00000001ffffffffffffffff", R"("1969-12-31T23:59:59.000000001Z")", ""},
      {"c70cff000000000000000400000000", R"("2514-05-30T01:53:04Z")", ""},
  };
  auto to = Proc("to_json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string in = Unhex(c.in);
    if (*c.json == 0) {
      EXPECT_FALSE(Decode(in).ok());
      continue;
    }
    EXPECT_EQ(Outcome(to, {in}), std::vector<std::string>{c.json});
    size_t used = 0;
    auto v = Decode(in + "\xc1trailing", &used);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(used, in.size());
    std::string out;
    ASSERT_FALSE(Encode(*v, &out));
    EXPECT_EQ(Hex(out), *c.back ? c.back : c.in);
  }
}

TEST_F(MsgPackTest, FromJSONUsesTheNumberRule) {
  struct Case {
    const char* json;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"1.0", "cb3ff0000000000000"},
      {"1", "01"},
      {"0", "00"},
      {"127", "7f"},
      {"128", "cc80"},
      {"255", "ccff"},
      {"256", "cd0100"},
      {"65536", "ce00010000"},
      {"4294967295", "ceffffffff"},
      {"4294967296", "cf0000000100000000"},
      {"9223372036854775807", "cf7fffffffffffffff"},
      {"18446744073709551615", "cfffffffffffffffff"},
      {"18446744073709551616", "cb43f0000000000000"},
      {"-1", "ff"},
      {"-32", "e0"},
      {"-33", "d0df"},
      {"-128", "d080"},
      {"-129", "d1ff7f"},
      {"-32769", "d2ffff7fff"},
      {"-2147483649", "d3ffffffff7fffffff"},
      {"-9223372036854775808", "d38000000000000000"},
      {"-9223372036854775809", "cbc3e0000000000000"},
      {"1e2", "cb4059000000000000"},
      {"null", "c0"},
      {"true", "c3"},
      {R"({"foo":"bar"})", "81a3666f6fa3626172"},
      {R"([1,[2,{}]])", "9201920280"},
  };
  auto from = Proc("from_json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<std::string> got = Outcome(from, {c.json});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Hex(got[0]), c.hex);
  }
  // String and container headers change form at their boundaries.
  for (size_t n : {31, 32, 255, 256, 65535, 65536}) {
    SCOPED_TRACE(n);
    std::vector<std::string> got = Outcome(from, {"\"" + std::string(n, 'x') + "\""});
    ASSERT_EQ(got.size(), 1u);
    const std::string head = Hex(got[0].substr(0, n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5));
    EXPECT_EQ(head, n < 32      ? "bf"
                    : n < 256   ? (n == 32 ? "d920" : "d9ff")
                    : n < 65536 ? (n == 256 ? "da0100" : "daffff")
                                : "db00010000");
    EXPECT_EQ(got[0].size() - head.size() / 2, n);
  }
  std::string arr = "[";
  for (int i = 0; i < 16; ++i) arr += i ? ",0" : "0";
  EXPECT_EQ(Hex(Outcome(from, {arr + "]"})[0]), "dc0010" + std::string(32, '0'));
  EXPECT_EQ(Hex(Outcome(from, {"[" + arr.substr(3) + "]"})[0]), "9f" + std::string(30, '0'));
}

TEST_F(MsgPackTest, MessageErrorsKeepTheContent) {
  auto from = Proc("from_json");
  auto to = Proc("to_json");
  EXPECT_EQ(Outcome(from, {"1e400"}),
            std::vector<std::string>{"1e400 !failed to convert JSON to MsgPack: unable to parse "
                                     "1e400 neither as int nor as float"});
  EXPECT_EQ(Outcome(from, {R"({"a":[1e400]})"}),
            std::vector<std::string>{R"({"a":[1e400]} !failed to convert JSON to MsgPack: )"
                                     "unable to parse 1e400 neither as int nor as float"});
  std::vector<std::string> bad = Outcome(from, {"not json"});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].rfind("not json !failed to parse message as JSON: ", 0), 0u) << bad[0];
  EXPECT_EQ(Outcome(to, {Unhex("c0")}), std::vector<std::string>{"null"});
  // Floats JSON has no form for fail the message, rather than leaving it a value that no later
  // step can serialise.
  for (const char* hex : {"cb7ff8000000000000", "91ca7f800000", "81a161cbfff0000000000000"}) {
    std::vector<std::string> got = Outcome(to, {Unhex(hex)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind(Unhex(hex) + " !failed to convert MsgPack document to JSON: MessagePack "
                                        "float at offset ",
                           0),
              0u)
        << hex << ": " << got[0];
    EXPECT_NE(got[0].find(" has no JSON form"), std::string::npos) << got[0];
  }
  EXPECT_EQ(Outcome(to, {Unhex("8101a161")}),
            std::vector<std::string>{Unhex("8101a161") +
                                     " !failed to convert MsgPack document to JSON: MessagePack "
                                     "map key at offset 1 is of type int, expected a string"});
}

// JSON text written straight across gives the bytes the value read from it encodes to, and every
// document outside the plain form is left to the value (so its errors stay the reader's).
TEST_F(MsgPackTest, PlainJSONWritesWhatTheValueWould) {
  std::string wide_array = "[";
  std::string wide_object = "{";
  for (int i = 0; i < 70000; ++i) {
    wide_array += (i ? "," : "") + std::to_string(i % 300 - 150);
    // Keys out of order, some of them twice.
    wide_object +=
        (i ? ",\"k" : "\"k") + std::to_string((i * 7919) % 65600) + "\":" + std::to_string(i);
  }
  wide_array += "]";
  wide_object += "}";
  std::string deepest, too_deep;
  for (int i = 0; i < 64; ++i) deepest = "[" + deepest + "]";
  too_deep = "[" + deepest + "]";
  struct Case {
    std::string json;
    bool plain;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":2,"c":{"z":[3,{"y":1,"x":2}],"a":null}})", true},
      {R"({"b":1,"a":2,"b":3,"a":{"q":1,"q":[2]},"c":4})", true},
      {" \t\r\n{ \"a\" : [ 1 , true , false , null , \"\" ] , \"\" : { } } \n", true},
      {R"([0,-0,1,-1,127,128,-32,-33,-129,65536,-2147483649,9223372036854775807,)"
       R"(-9223372036854775808,9223372036854775808,18446744073709551615,18446744073709551616,)"
       R"(-9223372036854775809,123456789012345678901234567890])",
       true},
      {R"([1.0,-0.0,0.5,1e2,1E-2,-1.5e+300,0.1,3.141592653589793238462643,1234567890.123456789,)"
       R"(5e-324,2.2250738585072014e-308])",
       true},
      {"\"" + std::string(40, 'x') + "\"", true},
      {"[\"" + std::string(300, 'y') + "\",\"" + std::string(70000, 'z') + "\"]", true},
      {"\"~\x7f\"", true},
      {wide_array, true},
      {wide_object, true},
      {deepest, true},
      {"7", true},
      {"null", true},
      {too_deep, false},
      {R"({"s":"h\u00e9"})", false},
      {R"({"s":"a\nb"})", false},
      {"{\"s\":\"h\xc3\xa9\"}", false},
      {"{\"s\":\"bad \xff\"}", false},
      {"\"tab\there\"", false},
      {"1e400", false},
      {"[1e-400]", false},
      {"", false},
      {"  ", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"tru", false},
      {"nul", false},
      {"truex", false},
      {"[1] [2]", false},
      {"{} x", false},
      {"[1", false},
      {"{\"a\":", false},
      {"\"open", false},
      {"{1:2}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 60));
    std::string plain = "left over";
    const bool taken = EncodePlainJSON(c.json, &plain);
    EXPECT_EQ(taken, c.plain);
    auto v = value::DecodeJSON(c.json);
    std::string general;
    if (!v.ok() || Encode(*v, &general)) {
      EXPECT_FALSE(taken) << "the general way fails here";
      EXPECT_EQ(plain, "");
      continue;
    }
    if (taken) {
      EXPECT_EQ(Hex(plain), Hex(general));
    } else {
      EXPECT_EQ(plain, "");
    }
  }
}

// A message that holds a value goes through the value even when its text is cached beside it:
// the text would not show that 5 is an int64.
TEST_F(MsgPackTest, FromJSONKeepsTheKindsOfAHeldValue) {
  auto from = Proc("from_json");
  message::Part held;
  held.SetStructured(Value::MakeArray({Value::Int(5), Value::NativeInt(1)}));
  ASSERT_EQ(held.AsBytes().view(), "[5,1]");
  message::Part text{value::Bytes("[5,1]")};
  auto got = vt::core::RunSync(from->ProcessBatch(
      vt::core::Context(), message::Batch(std::vector<message::Part>{held, text})));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(Hex((*got)[0].At(0).AsBytes().view()), "92d30000000000000005d001");
  EXPECT_EQ(Hex((*got)[0].At(1).AsBytes().view()), "920501");
}

// Hostile and broken inputs fail with an error of their own, before any allocation their
// declared sizes would ask for.
TEST_F(MsgPackTest, HostileInputsAreErrors) {
  struct Case {
    std::string in;
    const char* error;
  };
  std::string deep(kMaxDepth + 1, '\x91');
  deep += '\xc0';
  const std::vector<Case> cases = {
      {"", "MessagePack data ends early: 0 bytes read"},
      {Unhex("c1"), "unknown MessagePack code 0xc1 at offset 0"},
      {Unhex("91c1"), "unknown MessagePack code 0xc1 at offset 1"},
      {Unhex("ddffffffff"),
       "MessagePack array at offset 0 declares 4294967295 entries but 0 bytes remain"},
      {Unhex("dfffffffff") + "abcd",
       "MessagePack map at offset 0 declares 4294967295 entries but 4 bytes remain"},
      {Unhex("de0002a161c0"), "MessagePack map at offset 0 declares 2 entries but 3 bytes remain"},
      {Unhex("dbffffffff61"), "MessagePack str at offset 0 declares 4294967295 bytes but 1 remain"},
      {Unhex("c6ffffffff"), "MessagePack bin at offset 0 declares 4294967295 bytes but 0 remain"},
      {Unhex("c9ffffffff01"), "MessagePack ext at offset 0 declares 4294967295 bytes but 0 remain"},
      {Unhex("d40500"), "unknown MessagePack extension id 5 at offset 0"},
      {Unhex("c70180ff"), "unknown MessagePack extension id -128 at offset 0"},
      {Unhex("d5ff0000"), "MessagePack timestamp at offset 0 has 2 bytes, expected 4, 8 or 12"},
      {Unhex("d7ffeeeeeeee00000000"),
       "MessagePack timestamp at offset 0 has 1002159035 nanoseconds"},
      {Unhex("c70cff3b9aca00") + std::string(8, '\0'),
       "MessagePack timestamp at offset 0 has 1000000000 nanoseconds"},
      {Unhex("8190c0"), "MessagePack map key at offset 1 is of type array, expected a string"},
      {deep, "MessagePack array at offset 1000 nests deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.in.substr(0, 16)));
    auto v = Decode(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.error);
  }
  // One level less is fine, and so is a count that exactly fills what is left.
  EXPECT_TRUE(Decode(deep.substr(1)).ok());
  EXPECT_TRUE(Decode(Unhex("dc0003c0c0c0")).ok());
  EXPECT_EQ(Decode(Unhex("dc0003c0c0")).error().message(),
            "MessagePack array at offset 0 declares 3 entries but 2 bytes remain");

  // Every cut of a document fails: no prefix of a value is read as a value.
  std::string doc;
  ASSERT_FALSE(Encode(pure::testing::JSON(R"({"a":[1,-200,70000,5000000000,1.5,"xyz",null,
      true,{"b":18446744073709551615}],"c":""})"),
                      &doc));
  auto ts = Value::Time(value::Timestamp::FromUnix(-5, 7));
  auto bin = Value::ByteString(value::Bytes(std::string_view("\x00\x01", 2)));
  value::Object extra{{value::Bytes("t"), ts}, {value::Bytes("u"), bin}};
  std::string tail;
  ASSERT_FALSE(
      Encode(Value::MakeArray({Value::MakeObject(extra), Value::NativeInt(-70000)}), &tail));
  for (const std::string& whole : {doc, tail}) {
    ASSERT_TRUE(Decode(whole).ok());
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_FALSE(Decode(whole.substr(0, n)).ok());
    }
  }
}

TEST_F(MsgPackTest, MappingMethods) {
  using pure::mapping_testing::Run;
  EXPECT_EQ(Run(R"(root = content().decode("hex").parse_msgpack())", "81a3666f6fa3626172"),
            R"({"foo":"bar"})");
  EXPECT_EQ(Run(R"(root = this.encoded.decode("base64").parse_msgpack())",
                R"({"encoded":"gaNmb2+jYmFy"})"),
            R"({"foo":"bar"})");
  EXPECT_EQ(Run(R"(root = this.format_msgpack().encode("hex"))", R"({"foo":"bar"})"),
            "81a3666f6fa3626172");
  EXPECT_EQ(Run(R"(root.encoded = this.format_msgpack().encode("base64"))", R"({"foo":"bar"})"),
            R"({"encoded":"gaNmb2+jYmFy"})");
  // A decoded fixint is an 8-bit integer; a 64-bit one keeps its nine bytes.
  EXPECT_EQ(Run(R"(root = content().parse_msgpack().format_msgpack().encode("hex"))", "\x01"),
            "d001");
  EXPECT_EQ(Run(R"(root = 5.int64().format_msgpack().encode("hex"))"), "d30000000000000005");
  EXPECT_EQ(Run(R"(root = this.n.format_msgpack().encode("hex"))", R"({"n":-33})"), "d0df");
  EXPECT_EQ(Run(R"(root = content().parse_msgpack())", "\xc0"), "null");
  // Codec errors come as they are, without the processor's wording.
  EXPECT_EQ(Run(R"(root = content().parse_msgpack())", "\xc1"),
            "Error(failed assignment (line 1): unknown MessagePack code 0xc1 at offset 0)");
  EXPECT_EQ(Run(R"(root = this.n.format_msgpack())", R"({"n":1e400})"),
            "Error(failed assignment (line 1): unable to parse 1e400 neither as int nor as "
            "float)");
  std::string type_error = Run(R"(root = this.n.parse_msgpack())", R"({"n":5})");
  EXPECT_NE(type_error.find("expected bytes value, got number"), std::string::npos) << type_error;
}

TEST_F(MsgPackTest, ConstructionFailures) {
  auto p = NewMsgPackProcessor(
      pure::testing::Conf(MsgPackProcessorSpec(), R"({"operator":"to_yaml"})"), mgr_);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "operator not recognised: to_yaml");
  std::pair<docs::ParsedConfig, vt::core::Error> missing =
      docs::ParsedConfigFromAny(MsgPackProcessorSpec().Config, pure::testing::JSON("{}"));
  EXPECT_TRUE(missing.second || !NewMsgPackProcessor(missing.first, mgr_).ok());
}

// The peer writes every family in its smallest form, floats of both widths, bin, strings of
// each header size and timestamps of the three layouts; we read them all.
TEST_F(MsgPackTest, WeReadThePeersOutput) {
  RunResult r = Python(R"(
doc = {"i": [0, 1, -1, -32, -33, 127, 128, 255, 256, -129, 65535, 65536, -32769,
             4294967295, 4294967296, -2147483649, 2**63 - 1, -2**63, 2**64 - 1],
       "f": 1.25, "s": "x" * 40, "l": "y" * 300, "b": b"\x00A", "n": None, "t": True,
       "ts": [msgpack.Timestamp(1700000000, 0), msgpack.Timestamp(1700000000, 5),
              msgpack.Timestamp(-1, 999999999), msgpack.Timestamp(2**34, 1)],
       "m": {"nested": [{"deep": []}]}}
sys.stdout.buffer.write(msgpack.packb(doc, use_bin_type=True))
sys.stdout.buffer.write(msgpack.packb(1.5, use_single_float=True))
)");
  auto v = Decode(r.out);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(J(*v),
            R"({"b":"AEE=","f":1.25,"i":[0,1,-1,-32,-33,127,128,255,256,-129,65535,)"
            R"(65536,-32769,4294967295,4294967296,-2147483649,9223372036854775807,)"
            R"(-9223372036854775808,18446744073709551615],"l":")" +
                std::string(300, 'y') + R"(","m":{"nested":[{"deep":[]}]},"n":null,"s":")" +
                std::string(40, 'x') +
                R"(","t":true,"ts":["2023-11-14T22:13:20Z","2023-11-14T22:13:20.000000005Z",)"
                R"("1969-12-31T23:59:59.999999999Z","2514-05-30T01:53:04.000000001Z"]})");
  size_t used = 0;
  ASSERT_TRUE(Decode(r.out, &used).ok());
  auto single = Decode(std::string_view(r.out).substr(used));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(J(*single), "1.5");
}

// The peer reads what we write, strictly (no trailing bytes, string keys only), and sees the
// widths we meant.
TEST_F(MsgPackTest, ThePeerReadsOurs) {
  auto from = Proc("from_json");
  std::vector<std::string> ours = Outcome(
      from, {R"({"a":[1,-33,200,70000,5000000000,-5000000000,18446744073709551615,1.5,1.0],)"
             R"("s":"héllo","z":{"k":[null,true,false]}})"});
  ASSERT_EQ(ours.size(), 1u);
  RunResult r = Python(R"(
d = msgpack.unpackb(sys.stdin.buffer.read(), raw=False, strict_map_key=True)
print(json.dumps(d, sort_keys=True, ensure_ascii=False), [type(x).__name__ for x in d["a"]])
)",
                       ours[0]);
  EXPECT_EQ(r.out,
            R"({"a": [1, -33, 200, 70000, 5000000000, -5000000000, 18446744073709551615, 1.5, )"
            R"(1.0], "s": "héllo", "z": {"k": [null, true, false]}})"
            " ['int', 'int', 'int', 'int', 'int', 'int', 'int', 'float', 'float']\n");

  // Decoded from the peer's bytes and written back: the peer reads an equal document, and the
  // integers in the forms our kinds record.
  RunResult made = Python(R"(
sys.stdout.buffer.write(msgpack.packb({"i": [1, -5, 300, -70000, 2**40, 200, 2**63],
    "b": b"\x01\x02", "t": msgpack.Timestamp(-3, 4), "x": 2.5}, use_bin_type=True))
)");
  auto v = Decode(made.out);
  ASSERT_TRUE(v.ok()) << v.error().message();
  std::string back;
  ASSERT_FALSE(Encode(*v, &back));
  RunResult check = Python(R"(
d = msgpack.unpackb(sys.stdin.buffer.read(), raw=False)
assert d == {"i": [1, -5, 300, -70000, 2**40, 200, 2**63], "b": b"\x01\x02",
             "t": msgpack.Timestamp(-3, 4), "x": 2.5}, d
print("ok")
)",
                           back);
  EXPECT_EQ(check.out, "ok\n");
  EXPECT_NE(Hex(back).find("97d001d0fbcf000000000000012cd2fffeee90cf0000010000000000"
                           "cf00000000000000c8cf8000000000000000"),
            std::string::npos)
      << Hex(back);
}

// Runs of one character longer than 16 as <c*n>, so long strings compare legibly.
std::string Squeeze(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && s[j] == s[i]) ++j;
    if (j - i > 16) {
      out += "<" + std::string(1, s[i]) + "*" + std::to_string(j - i) + ">";
    } else {
      out.append(s, i, j - i);
    }
    i = j;
  }
  return out;
}

// @msgpack/msgpack reads our `from_json` output strictly (one value, nothing after it) as the
// same document, with the 64-bit forms exactly where the number rule puts them.
TEST_F(MsgPackTest, TheNodePeerReadsOurs) {
  auto from = Proc("from_json");
  std::vector<std::string> ours = Outcome(
      from, {R"({"i":[0,1,127,128,255,256,65535,65536,4294967295,4294967296,)"
             R"(18446744073709551615,-1,-32,-33,-128,-129,-32768,-32769,-2147483648,)"
             R"(-2147483649,-9223372036854775808],"f":[1.5,-0.25,1e300],"s":["","héllo",")" +
             std::string(40, 'x') + R"(",")" + std::string(300, 'y') + R"(",")" +
             std::string(70000, 'z') +
             R"("],"n":null,"t":[true,false],"m":{"nested":[{"deep":[[],{}]},[1,[2]]],"":{}}})"});
  ASSERT_EQ(ours.size(), 1u);
  RunResult r = Node("read", ours[0]);
  EXPECT_EQ(Squeeze(r.out),
            R"({"f":[1.5,-0.25,1e+300],"i":[0,1,127,128,255,256,65535,65536,4294967295,)"
            R"(4294967296n,18446744073709551615n,-1,-32,-33,-128,-129,-32768,-32769,)"
            R"(-2147483648,-2147483649n,-9223372036854775808n],)"
            R"("m":{"":{},"nested":[{"deep":[[],{}]},[1,[2]]]},"n":null,)"
            R"("s":["","héllo","<x*40>","<y*300>","<z*70000>"],"t":[true,false]})");
}

// @msgpack/msgpack writes integers of every width, floats of both widths, strings and bin of
// each header size, nested containers and the three timestamp layouts; we read them all, and
// what we write back from them the peer reads as the same document.
TEST_F(MsgPackTest, WeReadTheNodePeersOutput) {
  RunResult r = Node("write");
  size_t used = 0;
  auto v = Decode(r.out, &used);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(Squeeze(J(*v)),
            R"({"b":["AP9B","","<A*400>"],"f":[1.25,-0.5,1e+300],)"
            R"("i":[0,1,127,-1,-32,128,255,256,65535,65536,4294967295,-33,-128,-129,-32768,)"
            R"(-32769,-2147483648,4294967296,18446744073709551615,-9223372036854775808,-5],)"
            R"("m":{"k y":{"":0},"nested":[{"deep":[[],{}]},[1,[2,[3]]]]},"n":null,)"
            R"("s":["","<x*31>","<y*32>","<z*256>","<w*65536>","héllo"],"t":[true,false],)"
            R"("ts":["2023-11-14T22:13:20Z","2023-11-14T22:13:20.005Z",)"
            R"("1969-12-31T23:59:59.999Z","2514-05-30T01:53:04.001Z"]})");
  auto single = Decode(std::string_view(r.out).substr(used));
  ASSERT_TRUE(single.ok()) << single.error().message();
  EXPECT_EQ(J(*single), "1.5");

  std::string back;
  ASSERT_FALSE(Encode(*v, &back));
  RunResult check = Node("read", back);
  EXPECT_EQ(Squeeze(check.out),
            R"({"b":[{"bin":"00ff41"},{"bin":""},{"bin":"<0*600>"}],"f":[1.25,-0.5,1e+300],)"
            R"("i":[0,1,127,-1,-32,128n,255n,256n,65535n,65536n,4294967295n,-33,-128,-129,)"
            R"(-32768,-32769,-2147483648,4294967296n,18446744073709551615n,)"
            R"(-9223372036854775808n,-5n],)"
            R"("m":{"k y":{"":0},"nested":[{"deep":[[],{}]},[1,[2,[3]]]]},"n":null,)"
            R"("s":["","<x*31>","<y*32>","<z*256>","<w*65536>","héllo"],"t":[true,false],)"
            R"("ts":[{"ts":"2023-11-14T22:13:20.000Z"},{"ts":"2023-11-14T22:13:20.005Z"},)"
            R"({"ts":"1969-12-31T23:59:59.999Z"},{"ts":"2514-05-30T01:53:04.001Z"}]})");
}

}  // namespace
}  // namespace morva::impl::msgpack
