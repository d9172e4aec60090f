// The structured scanners (json_documents, csv, tar) and the ones that hand a prepared stream
// to a child (skip_bom, switch), built through the registry from their configuration.

#include "morva/internal/impl/scanner/structured.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kafkaproto/testing/alloc_tracker.h"
#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/pure/extended/zstd.h"
#include "morva/internal/impl/pure/testing/snappy_peer.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/impl/scanner/testing/sources.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::scanner {
namespace {

using component::scanner::CreatorPtr;
using component::scanner::NextResult;
using component::scanner::ScannerPtr;
using testing::FileSource;
using testing::SourceAcks;
using testing::Text;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

const std::string kEnd = component::ErrTypeClosed().message();

// The children of decompress, skip_bom and switch are built through the global registry;
// decompress finds its algorithms in the compression table as start-up fills it.
void RegisterOnce() {
  static const Error err = [] {
    pure::RegisterBaseAlgorithms();
    pure::extended::RegisterZstd();
    return RegisterScanners(*bundle::GlobalEnvironment());
  }();
  ASSERT_FALSE(err) << err.message();
}

// Through the table's streaming compressor, so that snappy gets its framing format.
std::string Compressed(const std::string& alg, const std::string& plain) {
  std::string out;
  Result<pure::CompressWriter> w = pure::strToCompressWriter(alg);
  EXPECT_TRUE(w.ok()) << alg;
  Result<pure::ByteWriterPtr> zw = (*w)(-1, std::make_shared<pure::StringWriter>(&out));
  EXPECT_TRUE(zw.ok()) << alg;
  EXPECT_FALSE((*zw)->Write(plain));
  EXPECT_FALSE((*zw)->Close());
  return out;
}

Result<CreatorPtr> Build(const std::string& name, const std::string& json) {
  RegisterOnce();
  Result<value::Value> v = value::DecodeJSON(json);
  EXPECT_TRUE(v.ok()) << json;
  component::scanner::Config conf;
  conf.Type = name;
  conf.Plugin = *v;
  return bundle::GlobalEnvironment()->scanners->Init(conf, manager::mock::NewManager());
}

struct Message {
  std::string content;  // JSON of the structured value, else the raw bytes
  std::string meta;     // csv_row or tar_name, "-" when absent
  std::string error;    // the message's error flag
  bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << "{" << m.content << " meta=" << m.meta << " err=" << m.error << "}";
}

struct ScanRun {
  std::vector<Message> messages;
  std::string end;
  std::vector<component::scanner::AckFn> acks;
};

ScanRun ReadAll(component::scanner::Scanner& s, bool structured, size_t limit = 100) {
  ScanRun out;
  for (size_t i = 0; i < limit; ++i) {
    Result<NextResult> r = vt::core::RunSync(s.Next(Context::Background()));
    if (!r.ok()) {
      out.end = r.error().message();
      break;
    }
    EXPECT_EQ(r->batch.Len(), 1u);
    message::Part p = r->batch.At(0);
    Message m;
    m.content = std::string(p.AsBytes().view());
    if (structured) {
      Result<const value::Value*> v = p.AsStructured();
      if (v.ok()) m.content = value::EncodeJSON(**v).value();
    }
    m.meta = p.MetaGet("csv_row")    ? p.MetaGetStr("csv_row")
             : p.MetaGet("tar_name") ? p.MetaGetStr("tar_name")
                                     : "-";
    m.error = p.ErrorGet() ? p.ErrorGet().message() : "";
    out.messages.push_back(m);
    out.acks.push_back(r->ack);
  }
  return out;
}

struct Case {
  std::string name;
  std::string scanner;
  std::string conf;
  std::string input;
  std::vector<Message> want;
  std::string end = kEnd;
  bool structured = true;
};

// Runs a case to its end, acknowledges every batch, closes, and checks what the source heard.
void RunCase(const Case& c, component::scanner::ReadCloserPtr source, std::string path = "x") {
  SCOPED_TRACE(c.name);
  Result<CreatorPtr> creator = Build(c.scanner, c.conf);
  ASSERT_TRUE(creator.ok()) << creator.error().message();
  SourceAcks acks;
  Result<ScannerPtr> s = (*creator)->Create(std::move(source), acks.Fn(), {path});
  ASSERT_TRUE(s.ok()) << s.error().message();
  ScanRun run = ReadAll(**s, c.structured, c.want.size() + 10);
  EXPECT_EQ(run.messages, c.want);
  EXPECT_EQ(run.end, c.end);
  // After the end, the end again.
  if (c.end == kEnd) {
    EXPECT_EQ(ReadAll(**s, c.structured).end, kEnd);
  }
  for (const auto& a : run.acks) EXPECT_FALSE(vt::core::RunSync(a(Context::Background(), {})));
  EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
  EXPECT_EQ(acks.Get(), std::vector<std::string>{c.end == kEnd ? "ok" : c.end});
}

TEST(StructuredScanners, CutStreamsByTheirFormat) {
  const std::string abc = "a,b\n1,2\n3,4\n";
  const Case cases[] = {
      {"json documents",
       "json_documents",
       "{}",
       "{\"a\":[1,{\"b\":\"}\"}]} \n [true,\"x\\\"]\"]null 5 \"s\"",
       {{R"({"a":[1,{"b":"}"}]})", "-", ""},
        {R"([true,"x\"]"])", "-", ""},
        {"null", "-", ""},
        {"5", "-", ""},
        {R"("s")", "-", ""}}},
      {"json document cut off",
       "json_documents",
       "{}",
       "{\"a\":1} {\"b\":",
       {{R"({"a":1})", "-", ""}},
       "unexpected EOF"},
      {"json beyond 2^53",
       "json_documents",
       "{}",
       "9007199254740993",
       {{"9007199254740992", "-", ""}}},
      {"json malformed", "json_documents", "{}", "[1,]", {}, ""},
      {"csv with header",
       "csv",
       "{}",
       abc,
       {{R"({"a":"1","b":"2"})", "0", ""}, {R"({"a":"3","b":"4"})", "1", ""}}},
      {"csv without header",
       "csv",
       R"({"parse_header_row":false})",
       abc,
       {{R"(["a","b"])", "0", ""}, {R"(["1","2"])", "1", ""}, {R"(["3","4"])", "2", ""}}},
      {"csv custom delimiter uses its first character",
       "csv",
       R"({"custom_delimiter":";|"})",
       "a;b|c\n1;2|3\n",
       {{R"({"a":"1","b|c":"2|3"})", "0", ""}}},
      {"csv quoted fields",
       "csv",
       "{}",
       "a,b\r\n\"x,\"\"y\"\"\",\" z\"\r\n\r\n",
       {{R"({"a":"x,\"y\"","b":" z"})", "0", ""}}},
      {"csv carriage return before the end",
       "csv",
       R"({"parse_header_row":false})",
       "\"a\"\r\n\r\nb\r",
       {{R"(["a"])", "0", ""}, {R"(["b"])", "1", ""}}},
      {"csv empty with header", "csv", "{}", "", {}},
      {"csv empty without header", "csv", R"({"parse_header_row":false})", "", {}},
      {"csv wrong field count",
       "csv",
       "{}",
       "a,b\n1,2,3\n",
       {},
       "record on line 2: wrong number of fields"},
      {"csv bare quote",
       "csv",
       "{}",
       "a,b\n1,x\"y\n",
       {},
       "parse error on line 2: bare \" in non-quoted-field"},
      {"csv lazy quotes",
       "csv",
       R"({"lazy_quotes":true})",
       "a,b\n1,x\"y\n",
       {{R"({"a":"1","b":"x\"y"})", "0", ""}}},
      {"csv continue on error",
       "csv",
       R"({"continue_on_error":true})",
       "a,b\n1,2,3\n4,5\n",
       {{R"({"a":"1","b":"2"})", "0", "record on line 2: wrong number of fields"},
        {R"({"a":"4","b":"5"})", "1", ""}}},
      {"csv bad delimiter",
       "csv",
       R"({"custom_delimiter":"\""})",
       "a\n",
       {},
       "csv: invalid field or comment delimiter"},
  };
  for (const Case& c : cases) {
    Case want = c;
    if (c.name == "json malformed") {
      // The decoder's own text; what matters is that the stream fails with it.
      Result<value::Value> v = value::DecodeJSON("[1,]");
      ASSERT_FALSE(v.ok());
      want.end = v.error().message();
    }
    RunCase(want, Text(c.input, 3));
  }
}

// A failing source ends the csv scanner even with continue_on_error: only malformed rows are
// passed over.
TEST(StructuredScanners, CSVContinueOnErrorEndsOnAStreamFailure) {
  Case c{"stream failure", "csv", R"({"continue_on_error":true})", "", {{R"({"a":"1"})", "0", ""}},
         "disk gone"};
  RunCase(c, Text("a\n1\n", 2, Error("disk gone")));
}

// A source read that gives up at any offset: ErrTimeout once, then the same messages.
TEST(StructuredScanners, AReadThatGivesUpLosesNothing) {
  RegisterOnce();
  const std::string lines = "ab\ncd\n\nef";
  auto into_lines = [](const std::string& alg) {
    return R"({"algorithm":")" + alg + R"(","into":{"lines":{}}})";
  };
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"json_documents", "{}", "{\"a\":[1,\"x\"]} 5 [2]"},
      {"csv", "{}", "a,b\n\"1\n2\",3\n4,5\n"},
      {"skip_bom", "{}",
       "\xEF\xBB\xBF"
       "ab"},
      // Two gzip members, so that the decoder also gives up between them.
      {"decompress", into_lines("gzip"),
       Compressed("gzip", "ab\n") + Compressed("gzip", "cd\n\nef")},
      {"decompress", into_lines("zlib"), Compressed("zlib", lines)},
      {"decompress", into_lines("flate"), Compressed("flate", lines)},
      {"decompress", into_lines("zstd"), Compressed("zstd", lines)},
      {"decompress", into_lines("lz4"), Compressed("lz4", lines)},
      {"decompress", into_lines("snappy"), Compressed("snappy", lines)},
      {"decompress", R"({"algorithm":"gzip","into":{"csv":{}}})", Compressed("gzip", "a,b\n1,2\n")},
  };
  for (const auto& [name, conf, input] : cases) {
    Result<CreatorPtr> creator = Build(name, conf);
    ASSERT_TRUE(creator.ok());
    auto read = [&](std::optional<size_t> timeout_at, int* timeouts) {
      SourceAcks acks;
      auto src = std::make_unique<testing::TextSource>(input, 1);
      if (timeout_at) src->TimeOutAt(*timeout_at);
      Result<ScannerPtr> s = (*creator)->Create(std::move(src), acks.Fn(), {"x"});
      EXPECT_TRUE(s.ok());
      auto got = testing::ReadPastTimeouts(**s, timeouts);
      EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
      EXPECT_EQ(acks.Get(), std::vector<std::string>{"ok"}) << name;
      return got;
    };
    int none = 0;
    const auto want = read(std::nullopt, &none);
    EXPECT_FALSE(want.empty());
    // A zlib or raw DEFLATE stream ends by itself: whether the source is read once more after
    // its last byte (a read that could give up) depends on how far the reader has read ahead.
    const bool ends_itself =
        conf.find("zlib") != std::string::npos || conf.find("flate") != std::string::npos;
    for (size_t at = 0; at <= input.size(); ++at) {
      int timeouts = 0;
      EXPECT_EQ(read(at, &timeouts), want) << conf << " giving up at " << at;
      if (ends_itself && at == input.size()) {
        EXPECT_LE(timeouts, 1) << conf << " giving up at " << at;
      } else {
        EXPECT_EQ(timeouts, 1) << conf << " giving up at " << at;
      }
    }
  }
}

TEST(StructuredScanners, SkipBOMDropsOneLeadingMark) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF"
       "ab",
       "ab"},
      {std::string("\xFE\xFF\x00"
                   "a",
                   4),
       std::string("\x00"
                   "a",
                   2)},
      {std::string("\xFF\xFE"
                   "a\x00",
                   4),
       std::string("a\x00", 2)},
      {std::string("\xFF\xFE\x00\x00"
                   "a",
                   5),
       "a"},
      {"\xFF\xFE", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},
      {"abcdef", "abcdef"},
      {"ab", "ab"},
      {"", ""},
  };
  for (const auto& [input, want] : cases) {
    for (size_t step : {1, 5}) {
      Case c{"skip_bom " + value::EncodeJSON(value::Value::String(input)).value(),
             "skip_bom",
             "{}",
             input,
             {{want, "-", ""}},
             kEnd,
             false};
      RunCase(c, Text(input, step));
    }
  }
  // A failure met while reading ahead reaches the child after the bytes read before it.
  Case failing{"skip_bom failing", "skip_bom", "{}", "", {}, "disk gone", false};
  RunCase(failing, Text("\xEF\xBB\xBF"
                        "a",
                        1, Error("disk gone")));
}

TEST(StructuredScanners, SwitchPicksTheFirstCandidateThatMatches) {
  const std::string conf = R"([
    {"re_match_name": "\\.gz$", "scanner": {"to_the_end": {}}},
    {"re_match_name": "csv", "scanner": {"csv": {}}},
    {"scanner": {"lines": {}}}
  ])";
  const Case csv{"csv", "switch", conf, "", {{R"({"a":"1"})", "0", ""}}};
  RunCase(csv, Text("a\n1\n"), "data.csv");
  RunCase(csv, Text("a\n1\n"), "my.csv.bak");
  const Case gz{"gz first", "switch", conf, "", {{"a\n1\n", "-", ""}}, kEnd, false};
  RunCase(gz, Text("a\n1\n"), "a.csv.gz");
  const Case other{"catch-all", "switch", conf, "", {{"a", "-", ""}, {"1", "-", ""}}, kEnd, false};
  RunCase(other, Text("a\n1\n"), "data.json");
  RunCase(other, Text("a\n1\n"), "");

  Result<CreatorPtr> no_catch_all =
      Build("switch", R"([{"re_match_name": "\\.csv$", "scanner": {"csv": {}}}])");
  ASSERT_TRUE(no_catch_all.ok());
  SourceAcks acks;
  auto closes = std::make_shared<int>(0);
  Result<ScannerPtr> s =
      (*no_catch_all)->Create(Text("x", 3, Error(), closes), acks.Fn(), {"data.json"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "source details did not match against any scanners");
  EXPECT_TRUE(acks.Get().empty());
}

TEST(StructuredScanners, ConstructionErrors) {
  RegisterOnce();
  pure::AddKnownCompressionAlgorithm(
      "compress-only",
      {[](int64_t, std::string_view d) -> Result<std::string> { return std::string(d); }, nullptr,
       nullptr, nullptr});
  const std::pair<std::string, std::string> decompress[] = {
      {R"({"algorithm":"rar"})", "compression type not recognised: rar"},
      {R"({"algorithm":"GZIP"})", "compression type not recognised: GZIP"},
      {R"({"algorithm":"compress-only"})", "decompression type not recognised: compress-only"},
      {R"({"into":{"lines":{}}})", "algorithm"},
      {R"({"algorithm":"gzip","into":{"chunker":{"size":0}}})",
       "chunker size must be at least 1, got 0"},
  };
  for (const auto& [conf, want] : decompress) {
    Result<CreatorPtr> c = Build("decompress", conf);
    ASSERT_FALSE(c.ok()) << conf;
    EXPECT_NE(c.error().message().find(want), std::string::npos) << c.error().message();
  }
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"re_match_name": "("}])",
       "field 'scanner' is required and was not present in the config"},
      {R"([{"re_match_name": "(", "scanner": {"lines": {}}}])",
       "error parsing regexp: missing ): ("},
      {R"([{"scanner": {"chunker": {"size": 0}}}])", "chunker size must be at least 1, got 0"},
  };
  for (const auto& [conf, want] : cases) {
    Result<CreatorPtr> c = Build("switch", conf);
    ASSERT_FALSE(c.ok()) << conf;
    EXPECT_NE(c.error().message().find(want), std::string::npos) << c.error().message();
  }
}

// A directory of files the tools write from one text, removed at the end.
class ToolFiles : public vt::core::testing::TempDir {
 public:
  ToolFiles() : TempDir("morva_decompress_scanner") {}
  void Sh(const std::string& cmd) const {
    const std::string full = "cd '" + path() + "' && " + cmd;
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
};

// What gzip, pigz, bzip2, lz4, zstd and Python's zlib and snappy framing write, decompressed
// into lines and into the default to_the_end; larger than one read of the source, so that the
// decoder is fed several times.
TEST(StructuredScanners, DecompressReadsWhatTheToolsWrite) {
  ToolFiles f;
  std::string plain;
  uint32_t x = 12345;
  std::vector<Message> lines;
  for (int i = 0; i < 12000; ++i) {
    x = x * 1103515245u + 12345u;
    char line[64];
    std::snprintf(line, sizeof(line), "line %d %08x", i, x);
    plain += line;
    plain += '\n';
    lines.push_back({line, "-", ""});
  }
  std::ofstream(f.File("plain.txt"), std::ios::binary) << plain;
  std::ofstream(f.File("snappy_peer.py")) << pure::testing::kSnappyPeer;
  const std::pair<std::string, std::string> tools[] = {
      {"gzip", "gzip -c plain.txt > out"},
      {"gzip", "(head -c 1000 plain.txt | gzip -c; tail -c +1001 plain.txt | gzip -9 -c) > out"},
      {"pgzip", "pigz -p 4 -c plain.txt > out"},
      {"zlib",
       "/usr/bin/python3 -c 'import sys,zlib; "
       "sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))' < plain.txt > out"},
      {"flate",
       "/usr/bin/python3 -c 'import sys,zlib; c=zlib.compressobj(6,zlib.DEFLATED,-15); "
       "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())' "
       "< plain.txt > out"},
      {"bzip2", "bzip2 -c plain.txt > out"},
      {"bzip2", "(head -c 1000 plain.txt | bzip2 -c; tail -c +1001 plain.txt | bzip2 -c) > out"},
      {"lz4", "lz4 -q -c plain.txt > out"},
      {"lz4", "lz4 -q -9 --no-frame-crc -BD < plain.txt > out"},
      {"zstd", "zstd -q -c plain.txt > out"},
      {"zstd", "zstd -q -19 --no-check < plain.txt > out"},
      {"snappy", "/usr/bin/python3 snappy_peer.py frame-c plain.txt > out"},
  };
  for (const auto& [alg, cmd] : tools) {
    f.Sh(cmd);
    const std::string conf = R"({"algorithm":")" + alg + R"(","into":{"lines":{}}})";
    RunCase({alg + ": " + cmd, "decompress", conf, "", lines, kEnd, false},
            std::make_unique<FileSource>(f.File("out")));
    RunCase({alg + " to the end: " + cmd,
             "decompress",
             R"({"algorithm":")" + alg + R"("})",
             "",
             {{plain, "-", ""}},
             kEnd,
             false},
            std::make_unique<FileSource>(f.File("out")));
  }
  // A switch that picks decompress(gzip) into csv for a gzipped CSV file by its name.
  std::ofstream(f.File("x.csv")) << "a,b\n1,2\n3,4\n";
  f.Sh("gzip -k x.csv");
  const std::string by_name = R"([
    {"re_match_name": "\\.csv\\.gz$",
     "scanner": {"decompress": {"algorithm": "gzip", "into": {"csv": {}}}}},
    {"re_match_name": "\\.csv$", "scanner": {"csv": {}}},
    {"scanner": {"to_the_end": {}}}
  ])";
  const Case rows{"switch by name",
                  "switch",
                  by_name,
                  "",
                  {{R"({"a":"1","b":"2"})", "0", ""}, {R"({"a":"3","b":"4"})", "1", ""}}};
  RunCase(rows, std::make_unique<FileSource>(f.File("x.csv.gz")), f.File("x.csv.gz"));
  RunCase(rows, std::make_unique<FileSource>(f.File("x.csv")), f.File("x.csv"));
}

// A stream the decoder cannot read rejects the source once, with the decoder's error; closing
// before the end rejects it with "service shutting down".
TEST(StructuredScanners, DecompressFailuresRejectTheSourceOnce) {
  ToolFiles f;
  f.Sh(
      "seq 1 20000 > plain.txt && zstd -q -c plain.txt > whole.zst && head -c 1000 whole.zst > "
      "cut.zst && zstd -q --long=30 -c < plain.txt > wide.zst && bzip2 -c plain.txt > p.bz2 && "
      "lz4 -q -c plain.txt > p.lz4");
  const std::string corrupt_lz4 = [&] {
    std::string s = f.Read("p.lz4");
    s[s.size() / 2] ^= 0x55;
    return s;
  }();
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"gzip", "not gzip at all\n", "gzip: incorrect header check"},
      {"zstd", f.Read("cut.zst"), "zstd: unexpected end of compressed data"},
      // The window of a frame is capped: 2^30 bytes asked for is refused, not allocated.
      {"zstd", f.Read("wide.zst"), "zstd: Frame requires too much memory for decoding"},
      {"bzip2", f.Read("p.bz2").substr(0, 2000), "bzip2: unexpected end of compressed data"},
      {"lz4", corrupt_lz4, "lz4: ERROR_"},
      {"snappy", "plain", "snappy: framed stream lacks its identifier"},
  };
  for (const auto& [alg, input, want] : cases) {
    SCOPED_TRACE(alg + " " + want);
    Result<CreatorPtr> creator =
        Build("decompress", R"({"algorithm":")" + alg + R"(","into":{"lines":{}}})");
    ASSERT_TRUE(creator.ok());
    SourceAcks acks;
    auto closes = std::make_shared<int>(0);
    Result<ScannerPtr> s = (*creator)->Create(Text(input, 512, Error(), closes), acks.Fn(), {"x"});
    ASSERT_TRUE(s.ok());
    ScanRun run = ReadAll(**s, false, 100000);
    EXPECT_EQ(run.end.substr(0, want.size()), want);
    // The failure again, not an end.
    EXPECT_EQ(ReadAll(**s, false).end, run.end);
    for (const auto& a : run.acks) EXPECT_FALSE(vt::core::RunSync(a(Context::Background(), {})));
    EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
    EXPECT_EQ(*closes, 1);
    EXPECT_EQ(acks.Get(), std::vector<std::string>{run.end});
  }

  Result<CreatorPtr> creator = Build("decompress", R"({"algorithm":"zstd","into":{"lines":{}}})");
  ASSERT_TRUE(creator.ok());
  SourceAcks acks;
  auto closes = std::make_shared<int>(0);
  Result<ScannerPtr> s =
      (*creator)->Create(Text(f.Read("whole.zst"), 512, Error(), closes), acks.Fn(), {"x"});
  ASSERT_TRUE(s.ok());
  Result<NextResult> first = vt::core::RunSync((*s)->Next(Context::Background()));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->batch.At(0).AsBytes().view(), "1");
  EXPECT_FALSE(vt::core::RunSync(first->ack(Context::Background(), {})));
  EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
  EXPECT_EQ(*closes, 1);
  EXPECT_EQ(acks.Get(), std::vector<std::string>{"service shutting down"});
}

// Decompression bombs into the default to_the_end stop at the process-wide byte cap.
TEST(StructuredScanners, DecompressBombsStopAtTheCap) {
  ToolFiles f;
  f.Sh(
      "head -c 67108864 /dev/zero > zeros && gzip -c zeros > z.gz && zstd -q -c zeros > z.zst "
      "&& bzip2 -c zeros > z.bz2 && lz4 -q -c zeros > z.lz4 && rm zeros");
  const int64_t before = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(1 << 20);
  const std::string too_large = codec::ErrStreamTooLarge(1 << 20).message();
  for (const auto& [alg, file] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", "z.gz"}, {"zstd", "z.zst"}, {"bzip2", "z.bz2"}, {"lz4", "z.lz4"}}) {
    RunCase({alg + " bomb",
             "decompress",
             R"({"algorithm":")" + alg + R"("})",
             "",
             {},
             too_large,
             false},
            std::make_unique<FileSource>(f.File(file)));
  }
  codec::SetMaxStreamBytes(before);
}

// A JSON document or CSV row that grows past the process-wide byte cap ends the stream; what
// came before it is delivered.
TEST(StructuredScanners, DocumentsAndRowsStopAtTheCap) {
  const int64_t before = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(64);
  const std::string too_large = codec::ErrStreamTooLarge(64).message();
  const std::string long_text(200, 'x');
  const Case cases[] = {
      {"json document over the cap",
       "json_documents",
       "{}",
       "[1] [\"" + long_text + "\"]",
       {{"[1]", "-", ""}},
       too_large},
      {"csv row over the cap",
       "csv",
       R"({"parse_header_row":false})",
       "a,b\n\"" + long_text + "\",c\n",
       {{R"(["a","b"])", "0", ""}},
       too_large},
      // Every field costs room of its own, an empty one too.
      {"csv row of delimiters over the cap",
       "csv",
       R"({"parse_header_row":false})",
       std::string(200, ',') + "\n",
       {},
       too_large},
      // The rest of a malformed line is held while it is skipped.
      {"csv malformed line over the cap",
       "csv",
       R"({"parse_header_row":false,"continue_on_error":true})",
       "a,b\nx\"" + long_text + "\n1,2\n",
       {{R"(["a","b"])", "0", ""}},
       too_large},
      // Empty lines are skipped, not held.
      {"csv empty lines within the cap",
       "csv",
       R"({"parse_header_row":false})",
       "a,b\n" + std::string(200, '\n') + "1,2\n",
       {{R"(["a","b"])", "0", ""}, {R"(["1","2"])", "1", ""}}},
  };
  for (const Case& c : cases) RunCase(c, Text(c.input, 16));
  codec::SetMaxStreamBytes(before);
}

// Blank lines are passed over as they are read: a long run of them, before the header row or
// between rows, is not gathered in the reader's buffer.
TEST(StructuredScanners, BlankLinesAreNotHeld) {
  std::string crlf;
  for (int i = 0; i < (1 << 19); ++i) crlf += "\r\n";
  const std::string lf(1 << 20, '\n');
  const Case cases[] = {
      {"line feeds before the header",
       "csv",
       "{}",
       lf + "a,b\n1,2\n",
       {{R"({"a":"1","b":"2"})", "0", ""}}},
      {"carriage returns and line feeds between rows",
       "csv",
       R"({"parse_header_row":false})",
       "a,b\r\n" + crlf + "1,2",
       {{R"(["a","b"])", "0", ""}, {R"(["1","2"])", "1", ""}}},
  };
  for (const Case& c : cases) {
    component::scanner::ReadCloserPtr source = Text(c.input, 4096);
    kafkaproto::testing::Armed armed;
    RunCase(c, std::move(source));
    EXPECT_LT(kafkaproto::testing::LargestAllocation(), size_t{64} << 10) << c.name;
  }
}

// Archives made by tar: ustar, GNU long names, PAX; the tar scanner names each entry.
TEST(StructuredScanners, TarReadsWhatTarWrites) {
  const vt::core::testing::TempDir dir("structured_scanner_test");
  std::filesystem::create_directories(dir / "d");
  std::ofstream(dir / "d" / "f") << "hi";
  const std::string long_name(120, 'n');
  std::ofstream(dir / long_name) << "long";
  const std::string cd = "cd '" + dir.path() + "' && ";
  for (const std::string fmt : {"ustar", "gnu", "pax"}) {
    std::string cmd = cd + "tar --format=" + fmt + " -cf " + fmt + ".tar d";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Case c{"tar " + fmt, "tar", "{}", "", {{"", "d/", ""}, {"hi", "d/f", ""}}, kEnd, false};
    RunCase(c, std::make_unique<FileSource>((dir / (fmt + ".tar")).string()));
  }
  for (const std::string fmt : {"gnu", "pax"}) {
    std::string cmd = cd + "tar --format=" + fmt + " -cf long_" + fmt + ".tar " + long_name;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Case c{"tar long " + fmt, "tar", "{}", "", {{"long", long_name, ""}}, kEnd, false};
    RunCase(c, std::make_unique<FileSource>((dir / ("long_" + fmt + ".tar")).string()));
  }
  // Cut off inside an entry's data.
  std::ifstream in(dir / "ustar.tar", std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Case cut{"tar cut off", "tar", "{}", "", {{"", "d/", ""}}, "unexpected end of tar archive",
           false};
  RunCase(cut, Text(whole.substr(0, 512 * 2 + 1), 100));
  // A read that gives up inside the archive ends it with a failure, once.
  Case gave_up{"tar read gave up",
               "tar",
               "{}",
               "",
               {{"", "d/", ""}},
               "tar archive read gave up: action timed out",
               false};
  auto src = std::make_unique<testing::TextSource>(whole, 100);
  src->TimeOutAt(612);  // inside the second header
  RunCase(gave_up, std::move(src));
}

// The ustar header of an entry named "big" whose 12-byte size field is `size`, with the other
// fields given set at their offsets.
std::string TarHeader(const std::string& size, char type = '0',
                      const std::vector<std::pair<size_t, std::string>>& fields = {}) {
  std::string h(512, '\0');
  h.replace(0, 3, "big");
  h.replace(100, 7, "0000644");
  h.replace(124, size.size(), size);
  h[156] = type;
  for (const auto& [at, text] : fields) h.replace(at, text.size(), text);
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char ch : h) sum += ch;
  char chk[8];
  std::snprintf(chk, sizeof(chk), "%06o", sum);
  h.replace(148, 7, std::string(chk, 6) + '\0');
  return h;
}

// A sparse file is stored as its regions of data; the entry is the whole file, its holes as
// zeros, in each format tar writes it.
TEST(StructuredScanners, TarSparseFilesComeWhole) {
  const vt::core::testing::TempDir dir("structured_scanner_test");
  const std::string path = (dir / "s").string();
  {
    std::ofstream f(path, std::ios::binary);
    f << "head";
    f.seekp(256 << 10);
    f << "tail";
  }
  std::string whole = "head" + std::string((256 << 10) - 4, '\0') + "tail";
  const std::pair<std::string, std::string> formats[] = {
      {"gnu", "--format=gnu"},
      {"oldgnu", "--format=oldgnu"},
      {"pax 0.0", "--format=pax --sparse-version=0.0"},
      {"pax 0.1", "--format=pax --sparse-version=0.1"},
      {"pax 1.0", "--format=pax --sparse-version=1.0"},
  };
  for (const auto& [name, flags] : formats) {
    SCOPED_TRACE(name);
    std::string cmd = "cd '" + dir.path() + "' && tar -S " + flags + " -cf a.tar s";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Result<CreatorPtr> creator = Build("tar", "{}");
    ASSERT_TRUE(creator.ok());
    SourceAcks acks;
    Result<ScannerPtr> s = (*creator)->Create(
        std::make_unique<FileSource>((dir / "a.tar").string()), acks.Fn(), {"a.tar"});
    ASSERT_TRUE(s.ok());
    ScanRun run = ReadAll(**s, false);
    EXPECT_EQ(run.end, kEnd);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].meta, "s");
    EXPECT_EQ(run.messages[0].content.size(), whole.size());
    EXPECT_TRUE(run.messages[0].content == whole);
    EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
  }
  // A map that does not fit the file or its stored bytes fails the archive.
  auto sparse = [](const std::string& off, const std::string& len, const std::string& stored) {
    const std::string size =
        std::string(11 - std::to_string(stored.size()).size(), '0') + std::to_string(stored.size());
    return TarHeader(size, 'S', {{386, off}, {398, len}, {483, "00000000010"}}) + stored +
           std::string(512 - stored.size(), '\0') + std::string(1024, '\0');
  };
  const Case hostile[] = {
      {"region past the end",
       "tar",
       "{}",
       sparse("00000000006", "00000000004", "abcd"),
       {},
       "invalid tar header",
       false},
      {"stored bytes the map leaves over",
       "tar",
       "{}",
       sparse("00000000000", "00000000002", "abcd"),
       {},
       "invalid tar header",
       false},
  };
  for (const Case& c : hostile) RunCase(c, Text(c.input, 512));
}

// An entry declaring more than the byte cap fails before its data is held.
TEST(StructuredScanners, TarEntryOverTheCapFails) {
  const std::string h = TarHeader("77777777777");  // 8 GiB - 1
  Case c{"tar bomb", "tar", "{}",
         "",         {},    "stream exceeds the limit of 268435456 bytes held in memory",
         false};
  RunCase(c, Text(h, 512));
}

// An entry's data is held as it arrives, not as its header announces it: a header that claims far
// more than any memory, under a cap set as high, costs only the bytes that come.
TEST(StructuredScanners, TarEntryIsHeldAsItsBytesArrive) {
  const int64_t before = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(int64_t{1} << 50);
  std::string size(12, '\0');
  size[0] = static_cast<char>(0x80);  // base-256
  size[5] = 1;                        // 2^48 bytes
  Case c{"tar claims 256 TiB", "tar", "{}", "", {}, "unexpected end of tar archive", false};
  RunCase(c, Text(TarHeader(size) + "only these bytes", 512));
  codec::SetMaxStreamBytes(before);
}

}  // namespace
}  // namespace morva::impl::scanner
