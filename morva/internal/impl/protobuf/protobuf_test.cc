#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/protobuf/descriptors.h"
#include "morva/internal/impl/protobuf/processor.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::protobuf {
namespace {

namespace fs = std::filesystem;
using pure::testing::Outcome;
using pure::testing::RunResult;
using value::Value;

const std::string kSchema = std::string(PROTOBUF_TESTDATA) + "/schema";

std::string Hex(const std::string& b) { return absl::BytesToHexString(b); }

class ProtobufTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  vt::core::Result<component::processor::V1Ptr> Proc(const std::string& op,
                                                     const std::string& message,
                                                     const std::vector<std::string>& dirs,
                                                     const std::string& extra = "") {
    value::Array paths;
    for (const std::string& d : dirs) paths.push_back(Value::String(d));
    value::Object o;
    o.emplace(value::Bytes("operator"), Value::String(op));
    o.emplace(value::Bytes("message"), Value::String(message));
    o.emplace(value::Bytes("import_paths"), Value::MakeArray(std::move(paths)));
    std::string conf = *value::EncodeJSON(Value::MakeObject(std::move(o)));
    if (!extra.empty()) conf = conf.substr(0, conf.size() - 1) + "," + extra + "}";
    return NewProtobuf(pure::testing::Conf(ProtobufProcessorSpec(), conf), mgr_);
  }
  component::processor::V1Ptr MustProc(const std::string& op, const std::string& message,
                                       const std::string& extra = "") {
    auto p = Proc(op, message, {kSchema}, extra);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }

  // protoc as the reference encoder and decoder ("encode" or "decode"), given only the schema
  // directory and the runtime's include directory.
  std::string Protoc(const std::string& mode, const std::string& type, const std::string& in) {
    RunResult r =
        pure::testing::Run({"protoc", "-I" + kSchema, "-I/usr/include", "--" + mode + "=" + type,
                            "testing/person.proto", "testing/node.proto"},
                           in);
    EXPECT_EQ(r.status, 0) << "protoc --" << mode << " failed: " << r.err;
    return r.out;
  }
  std::string ProtocEncode(const std::string& type, const std::string& text) {
    return Protoc("encode", type, text);
  }
  std::string ProtocDecode(const std::string& type, const std::string& bytes) {
    return Protoc("decode", type, bytes);
  }

  vt::core::testing::TempDir dir_{"protobuf_test"};
  manager::mock::ManagerPtr mgr_ = manager::mock::NewManager();
};

const char* const kFullPersonText = R"(first_name: "Ada"
last_name: "Lovelace"
age: 36
id: 9007199254740993
email: "ada@example.com"
last_updated { seconds: 1700000000 nanos: 500000000 }
address { city: "London" street_name: "St James's Square" }
kind: KIND_COLLEAGUE
tags: "maths"
tags: "engines"
scores { key: "a" value: -3 }
inner { deep { v: "two levels" } }
blob: "\000\377"
nick: "Countess"
)";

// protoc's encodings through to_json give the proto3 JSON mapping: lowerCamelCase or declared
// names, 64-bit integers as strings, enums by name, the imported timestamp in RFC 3339, defaults
// left out.
TEST_F(ProtobufTest, ToJSONOfProtocEncodings) {
  struct Case {
    const char* text;
    const char* extra;
    const char* want;
  } cases[] = {
      {kFullPersonText, "",
       R"({"firstName":"Ada","lastName":"Lovelace","age":36,"id":"9007199254740993",)"
       R"("email":"ada@example.com","lastUpdated":"2023-11-14T22:13:20.500Z",)"
       R"("address":{"city":"London","streetName":"St James's Square"},"kind":"KIND_COLLEAGUE",)"
       R"("tags":["maths","engines"],"scores":{"a":-3},"inner":{"deep":{"v":"two levels"}},)"
       R"("blob":"AP8=","alias":"Countess"})"},
      {kFullPersonText, R"("use_proto_names":true)",
       R"({"first_name":"Ada","last_name":"Lovelace","age":36,"id":"9007199254740993",)"
       R"("email":"ada@example.com","last_updated":"2023-11-14T22:13:20.500Z",)"
       R"("address":{"city":"London","street_name":"St James's Square"},)"
       R"("kind":"KIND_COLLEAGUE","tags":["maths","engines"],"scores":{"a":-3},)"
       R"("inner":{"deep":{"v":"two levels"}},"blob":"AP8=","nick":"Countess"})"},
      {"", "", "{}"},
      {"age: 0 first_name: \"\" kind: KIND_UNSPECIFIED", "", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SCOPED_TRACE(c.extra);
    auto p = MustProc("to_json", "testing.Person", c.extra);
    ASSERT_TRUE(p);
    std::string bytes = ProtocEncode("testing.Person", c.text);
    EXPECT_EQ(Outcome(p, {bytes}), std::vector<std::string>{c.want});
  }
  // A target nested two levels deep is found by to_json.
  auto deep = MustProc("to_json", "testing.Person.Inner.Deep");
  ASSERT_TRUE(deep);
  EXPECT_EQ(Outcome(deep, {ProtocEncode("testing.Person.Inner.Deep", "v: \"x\"")}),
            std::vector<std::string>{R"({"v":"x"})"});
}

// from_json's bytes decode in protoc and protobufjs to the same message, and back through
// to_json to the same document; both JSON and declared names are accepted.
TEST_F(ProtobufTest, FromJSONReadByPeers) {
  auto from = MustProc("from_json", "testing.Person");
  auto to = MustProc("to_json", "testing.Person");
  ASSERT_TRUE(from && to);
  const std::string doc =
      R"({"firstName":"Ada","last_name":"Lovelace","age":36,"id":"9007199254740993",)"
      R"("lastUpdated":"2023-11-14T22:13:20.500Z","address":{"city":"London"},)"
      R"("kind":"KIND_FRIEND","tags":["maths"],"blob":"AP8=","alias":"Countess"})";
  std::vector<std::string> bytes = Outcome(from, {doc});
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(ProtocDecode("testing.Person", bytes[0]),
            "first_name: \"Ada\"\nlast_name: \"Lovelace\"\nage: 36\nid: 9007199254740993\n"
            "last_updated {\n  seconds: 1700000000\n  nanos: 500000000\n}\n"
            "address {\n  city: \"London\"\n}\nkind: KIND_FRIEND\ntags: \"maths\"\n"
            "blob: \"\\000\\377\"\nnick: \"Countess\"\n");
  RunResult js =
      pure::testing::Run({"env", std::string("NODE_PATH=") + PROTOBUF_PEERS + "/node_modules",
                          "node", std::string(PROTOBUF_TESTDATA) + "/protobufjs_peer.js", kSchema,
                          "testing/person.proto", "testing.Person"},
                         Hex(bytes[0]));
  ASSERT_EQ(js.status, 0) << "protobufjs peer failed: " << js.err;
  EXPECT_EQ(js.out,
            R"({"first_name":"Ada","last_name":"Lovelace","age":36,"id":"9007199254740993",)"
            R"("last_updated":{"seconds":"1700000000","nanos":500000000},)"
            R"("address":{"city":"London"},"kind":"KIND_FRIEND","tags":["maths"],"blob":"AP8=",)"
            R"("nick":"Countess"})");
  EXPECT_EQ(Outcome(to, bytes),
            std::vector<std::string>{
                R"({"firstName":"Ada","lastName":"Lovelace","age":36,"id":"9007199254740993",)"
                R"("lastUpdated":"2023-11-14T22:13:20.500Z","address":{"city":"London"},)"
                R"("kind":"KIND_FRIEND","tags":["maths"],"blob":"AP8=","alias":"Countess"})"});
}

// One processor of each direction used from several threads at once gives every thread the
// same answers (the registries are shared and read only).
TEST_F(ProtobufTest, ConcurrentConversions) {
  auto from = MustProc("from_json", "testing.Person");
  auto to = MustProc("to_json", "testing.Person");
  ASSERT_TRUE(from && to);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string doc = R"({"firstName":"t)" + std::to_string(t) + R"(","age":)" +
                                std::to_string(i + 1) +
                                R"(,"lastUpdated":"2020-01-01T00:00:00Z","scores":{"k":1}})";
        if (Outcome(to, Outcome(from, {doc})) != std::vector<std::string>{doc}) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Unknown keys fail from_json unless discarded, which leaves an empty message (zero bytes);
// malformed JSON, wrong value kinds and missing required fields fail with the message's name,
// and a failed message keeps its content.
TEST_F(ProtobufTest, FromJSONErrors) {
  auto strict = MustProc("from_json", "testing.Person");
  auto lax = MustProc("from_json", "testing.Person", R"("discard_unknown":true)");
  auto ticket = MustProc("from_json", "testing.Ticket");
  ASSERT_TRUE(strict && lax && ticket);
  std::vector<std::string> got = Outcome(strict, {R"({"nope":1})", R"({"age":"x"})", "{"});
  ASSERT_EQ(got.size(), 3u);
  const std::string prefix = " !failed to unmarshal JSON message 'testing.Person': ";
  EXPECT_EQ(got[0].rfind(std::string(R"({"nope":1})") + prefix, 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind(std::string(R"({"age":"x"})") + prefix, 0), 0u) << got[1];
  EXPECT_EQ(got[2].rfind("{" + prefix, 0), 0u) << got[2];
  EXPECT_EQ(Outcome(lax, {R"({"nope":1})"}), std::vector<std::string>{""});
  std::vector<std::string> t = Outcome(ticket, {R"({"note":"x"})", R"({"id":"a"})"});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].rfind(R"({"note":"x"} !failed to unmarshal JSON message 'testing.Ticket': )", 0),
            0u)
      << t[0];
  EXPECT_NE(t[0].find("id"), std::string::npos) << t[0];
  EXPECT_EQ(ProtocDecode("testing.Ticket", t[1]), "id: \"a\"\n");
}

// Bytes that are not the message fail to_json naming the configured message and keep their
// content; hostile input (nesting past the limit, a length prefix far past the end, truncation,
// a missing required field) is an error of that message, never a crash or a large allocation.
TEST_F(ProtobufTest, ToJSONRejectsBadAndHostileBytes) {
  auto person = MustProc("to_json", "testing.Person");
  auto node = MustProc("to_json", "testing.Node");
  auto ticket = MustProc("to_json", "testing.Ticket");
  ASSERT_TRUE(person && node && ticket);
  // depth messages, each the only child of the one around it, the innermost holding v: 1.
  auto nested = [](int depth) {
    auto varint = [](std::string* out, uint64_t n) {
      for (; n >= 0x80; n >>= 7) out->push_back(static_cast<char>((n & 0x7f) | 0x80));
      out->push_back(static_cast<char>(n));
    };
    std::vector<uint64_t> sizes = {2};  // the size of each level's content, innermost first
    for (int i = 0; i < depth; ++i) {
      std::string len;
      varint(&len, sizes.back());
      sizes.push_back(sizes.back() + 1 + len.size());
    }
    std::string m;
    for (int i = depth - 1; i >= 0; --i) {
      m.push_back('\x0a');
      varint(&m, sizes[i]);
    }
    return m + std::string("\x10\x01", 2);
  };
  // Within the limit decodes.
  std::vector<std::string> ok = Outcome(node, {nested(50)});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].rfind(R"({"child":{"child":)", 0), 0u) << ok[0];
  EXPECT_NE(ok[0].find(R"({"v":1})"), std::string::npos);

  const std::string full = ProtocEncode("testing.Person", "email: \"ada@example.com\"");
  struct Case {
    component::processor::V1Ptr p;
    std::string name;
    std::string bytes;
  } cases[] = {
      {person, "testing.Person", "\xff\xff\xff"},
      {person, "testing.Person", std::string("\x0a\xff\xff\xff\xff\x0f", 6) + "abc"},
      {person, "testing.Person", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
      {person, "testing.Person", full.substr(0, full.size() - 1)},
      {person, "testing.Person", full.substr(0, 3)},
      {person, "testing.Person", std::string("\x0c", 1)},  // an end of group with none open
      {node, "testing.Node", nested(101)},
      {node, "testing.Node", nested(100000)},
      {ticket, "testing.Ticket", std::string("\x12\x01x", 3)},  // note only, id required
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes.substr(0, 32)));
    std::vector<std::string> got = Outcome(c.p, {c.bytes});
    ASSERT_EQ(got.size(), 1u);
    const std::string want = c.bytes + " !failed to unmarshal protobuf message '" + c.name + "': ";
    EXPECT_EQ(got[0].rfind(want, 0), 0u) << got[0].substr(c.bytes.size());
  }
  // Deep JSON for from_json is refused too.
  auto from_node = MustProc("from_json", "testing.Node");
  ASSERT_TRUE(from_node);
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"child":)";
  deep += "{}" + std::string(5000, '}');
  std::vector<std::string> got = Outcome(from_node, {deep});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" !failed to unmarshal JSON message 'testing.Node': "), std::string::npos);
}

// Construction: the import walk, the built-in well-known types, a later directory replacing an
// earlier one's file, files that are not ".proto" exactly, and each construction error.
TEST_F(ProtobufTest, ConstructionAndImports) {
  // An import of the well-known timestamp, with no such file under the import directory.
  Write("a/svc/event.proto",
        "syntax = \"proto3\";\npackage svc;\nimport \"google/protobuf/timestamp.proto\";\n"
        "import \"google/protobuf/struct.proto\";\n"
        "message Event { string name = 1; google.protobuf.Timestamp at = 2;"
        " google.protobuf.Struct extra = 3; }\nenum Colour { RED = 0; }\n"
        "service S { rpc Get(Event) returns (Event); }\n");
  Write("a/svc/version.proto", "syntax = \"proto3\";\npackage svc;\nmessage V { int32 a = 1; }\n");
  Write("b/svc/version.proto", "syntax = \"proto3\";\npackage svc;\nmessage V { int32 b = 1; }\n");
  // Not loaded: if they were, their text would fail construction.
  Write("a/svc/broken.proto.bak", "not a proto file");
  Write("a/svc/LOUD.PROTO", "not a proto file");
  ASSERT_FALSE(fs::exists(dir_.File("a/google")));
  {
    auto p = Proc("from_json", "svc.Event", {dir_.File("a"), dir_.File("b")});
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto to = Proc("to_json", "svc.Event", {dir_.File("a/"), dir_.File("b")});
    ASSERT_TRUE(to.ok()) << to.error().message();
    const std::string doc = R"({"name":"n","at":"2020-01-01T00:00:00Z","extra":{"k":[1,"x"]}})";
    EXPECT_EQ(Outcome(*to, Outcome(*p, {doc})), std::vector<std::string>{doc});
  }
  {
    auto later = Proc("to_json", "svc.V", {dir_.File("a"), dir_.File("b")});
    ASSERT_TRUE(later.ok()) << later.error().message();
    EXPECT_EQ(Outcome(*later, {std::string("\x08\x05", 2)}),
              std::vector<std::string>{R"({"b":5})"});
    auto earlier = Proc("to_json", "svc.V", {dir_.File("b"), dir_.File("a")});
    ASSERT_TRUE(earlier.ok()) << earlier.error().message();
    EXPECT_EQ(Outcome(*earlier, {std::string("\x08\x05", 2)}),
              std::vector<std::string>{R"({"a":5})"});
  }

  Write("bad/x.proto", "syntax = \"proto3\";\nmessage X { int32 a = ; }\n");
  Write("missing/y.proto", "syntax = \"proto3\";\nimport \"nowhere/z.proto\";\nmessage Y {}\n");
  Write("dup/one.proto", "syntax = \"proto3\";\npackage d;\nmessage M {}\n");
  Write("dup/two.proto", "syntax = \"proto3\";\npackage d;\nmessage M {}\n");
  struct Case {
    std::string op, message;
    std::vector<std::string> dirs;
    std::string want;    // the whole error, or
    std::string within;  // a part of it
  } cases[] = {
      {"to_json",
       "testing.Person",
       {},
       "unable to find message 'testing.Person' definition within '[]'",
       ""},
      {"from_json",
       "testing.Person",
       {},
       "unable to find message 'testing.Person' definition within '[]'",
       ""},
      {"to_json", "", {kSchema}, "message field must not be empty", ""},
      {"from_json", "", {kSchema}, "message field must not be empty", ""},
      {"to_yaml", "testing.Person", {kSchema}, "operator not recognised: to_yaml", ""},
      {"to_json",
       "testing.Nobody",
       {kSchema, dir_.File("a")},
       "unable to find message 'testing.Nobody' definition within '[" + kSchema + " " +
           dir_.path() + "/a]'",
       ""},
      {"from_json",
       "testing.Person.Inner.Deep",
       {kSchema},
       "unable to find message 'testing.Person.Inner.Deep' definition within '[" + kSchema + "]'",
       ""},
      {"to_json",
       "svc.Colour",
       {dir_.File("a")},
       "message descriptor svc.Colour was unexpected type *EnumDescriptor",
       ""},
      {"to_json",
       "svc.S",
       {dir_.File("a")},
       "message descriptor svc.S was unexpected type *ServiceDescriptor",
       ""},
      {"to_json",
       "svc.Event.name",
       {dir_.File("a")},
       "message descriptor svc.Event.name was unexpected type *FieldDescriptor",
       ""},
      {"to_json", "X", {dir_.File("bad")}, "", "x.proto:2:"},
      {"to_json", "Y", {dir_.File("missing")}, "", "nowhere/z.proto"},
      {"to_json", "d.M", {dir_.File("dup")}, "", "already defined"},
      {"to_json", "X", {dir_.File("none")}, "", "none"},
      {"to_json", "X", {dir_.File("a/svc/version.proto")}, "", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.message);
    auto p = Proc(c.op, c.message, c.dirs);
    ASSERT_FALSE(p.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(p.error().message(), c.want);
    }
    if (!c.within.empty()) {
      EXPECT_NE(p.error().message().find(c.within), std::string::npos) << p.error().message();
    }
  }
  // A file too large to be a schema, and one that is not a regular file, are refused.
  Write("big/huge.proto", std::string(kMaxProtoFileBytes + 1, ' '));
  auto big = Proc("to_json", "X", {dir_.File("big")});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(
      big.error().message().find("failed to read import " + dir_.File("big/huge.proto") + ": "),
      std::string::npos)
      << big.error().message();
  fs::create_directories(dir_.File("fifo"));
  ASSERT_EQ(mkfifo(dir_.File("fifo/p.proto").c_str(), 0600), 0);
  auto fifo = Proc("to_json", "X", {dir_.File("fifo")});
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(),
            "failed to read import " + dir_.File("fifo/p.proto") + ": not a regular file");
}

// Messages packed in google.protobuf.Any are bytes to the binary decoding but nest all the same
// when written as JSON: a chain of them counts against the nesting limit like any other, so a
// small message cannot make the conversion take time and memory that grow with its square.
TEST_F(ProtobufTest, ToJSONBoundsNestingThroughAny) {
  Write("any/w.proto",
        "syntax = \"proto3\";\npackage p;\nimport \"google/protobuf/any.proto\";\n"
        "message W { google.protobuf.Any a = 1; repeated W ws = 2; int32 v = 3; }\n");
  auto to = Proc("to_json", "p.W", {dir_.File("any")});
  ASSERT_TRUE(to.ok()) << to.error().message();
  auto varint = [](std::string* out, uint64_t n) {
    for (; n >= 0x80; n >>= 7) out->push_back(static_cast<char>((n & 0x7f) | 0x80));
    out->push_back(static_cast<char>(n));
  };
  // A W holding `levels` Anys, each packing a W (with `wrap` plain W levels around each Any),
  // the innermost W holding v: 1.
  auto chain = [&](int levels, int wrap) {
    std::string w("\x18\x01", 2);
    const std::string url = "type.googleapis.com/p.W";
    for (int i = 0; i < levels; ++i) {
      std::string any("\x0a", 1);
      varint(&any, url.size());
      any += url;
      any.push_back('\x12');
      varint(&any, w.size());
      any += w;
      w = "\x0a";
      varint(&w, any.size());
      w += any;
      for (int k = 0; k < wrap; ++k) {
        std::string outer("\x12", 1);
        varint(&outer, w.size());
        w = outer + w;
      }
    }
    return w;
  };
  struct Case {
    int levels, wrap;
    bool ok;
  };
  // Each Any level is two messages deep (the Any and the W it packs), plus the wrapping Ws.
  const Case cases[] = {
      {50, 0, true}, {51, 0, false}, {2000, 0, false}, {20, 3, true}, {21, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels, " + std::to_string(c.wrap) + " around each");
    const std::string in = chain(c.levels, c.wrap);
    std::vector<std::string> got = Outcome(*to, {in});
    ASSERT_EQ(got.size(), 1u);
    if (c.ok) {
      EXPECT_NE(got[0].find(R"("v":1})"), std::string::npos) << got[0].substr(0, 200);
      EXPECT_EQ(got[0].find(" !"), std::string::npos) << got[0].substr(0, 200);
    } else {
      EXPECT_EQ(got[0], in + " !failed to unmarshal protobuf message 'p.W': invalid wire-format "
                             "data, or messages nested deeper than 100")
          << got[0].substr(0, 200);
    }
  }
}

// The JSON text can be far larger than the binary input (each one-byte enum of a packed list
// becomes its quoted name): it is bounded like the input, and a message whose text would be
// larger keeps its bytes and is flagged.
TEST_F(ProtobufTest, ToJSONBoundsOutputSize) {
  const std::string name = "E_" + std::string(120, 'X');
  Write("big/e.proto", "syntax = \"proto3\";\npackage p;\nenum E { E_ZERO = 0; " + name +
                           " = 1; }\nmessage L { repeated E es = 1; }\n");
  auto to = Proc("to_json", "p.L", {dir_.File("big")});
  ASSERT_TRUE(to.ok()) << to.error().message();
  // A packed list of n ones.
  auto packed = [](size_t n) {
    std::string m("\x0a", 1);
    size_t len = n;
    for (; len >= 0x80; len >>= 7) m.push_back(static_cast<char>((len & 0x7f) | 0x80));
    m.push_back(static_cast<char>(len));
    return m + std::string(n, '\x01');
  };
  struct Case {
    size_t n;
    bool ok;
  } cases[] = {{3, true}, {200000, true}, {600000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string in = packed(c.n);
    std::vector<std::string> got = Outcome(*to, {in});
    ASSERT_EQ(got.size(), 1u);
    if (c.ok) {
      EXPECT_EQ(got[0].size(), 8 + c.n * (name.size() + 3)) << got[0].substr(0, 200);
      EXPECT_EQ(got[0].rfind("{\"es\":[\"" + name + "\",", 0), 0u) << got[0].substr(0, 200);
    } else {
      const std::string want = in + " !failed to unmarshal JSON protobuf message 'p.L': ";
      EXPECT_EQ(got[0].rfind(want, 0), 0u) << got[0].substr(0, 200);
      EXPECT_NE(got[0].find("more than the limit of 67108864"), std::string::npos)
          << got[0].substr(in.size(), 200);
    }
  }
}

}  // namespace
}  // namespace morva::impl::protobuf
