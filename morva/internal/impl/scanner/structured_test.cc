// The structured scanners (json_documents, csv, tar) and the ones that hand a prepared stream
// to a child (skip_bom, switch), built through the registry from their configuration.

#include "morva/internal/impl/scanner/structured.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/impl/scanner/testing/sources.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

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

// The children of skip_bom and switch are built through the global registry.
void RegisterOnce() {
  static const Error err = RegisterScanners(*bundle::GlobalEnvironment());
  ASSERT_FALSE(err) << err.message();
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
  ScanRun run = ReadAll(**s, c.structured);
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
  const std::pair<std::string, std::string> cases[] = {
      {"json_documents", "{\"a\":[1,\"x\"]} 5 [2]"},
      {"csv", "a,b\n\"1\n2\",3\n4,5\n"},
      {"skip_bom",
       "\xEF\xBB\xBF"
       "ab"},
  };
  for (const auto& [name, input] : cases) {
    Result<CreatorPtr> creator = Build(name, "{}");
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
    for (size_t at = 0; at <= input.size(); ++at) {
      int timeouts = 0;
      EXPECT_EQ(read(at, &timeouts), want) << name << " giving up at " << at;
      EXPECT_EQ(timeouts, 1) << name << " giving up at " << at;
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

// Archives made by tar: ustar, GNU long names, PAX; the tar scanner names each entry.
TEST(StructuredScanners, TarReadsWhatTarWrites) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("structured_scanner_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "d");
  std::ofstream(dir / "d" / "f") << "hi";
  const std::string long_name(120, 'n');
  std::ofstream(dir / long_name) << "long";
  const std::string cd = "cd '" + dir.string() + "' && ";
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
  std::filesystem::remove_all(dir);
}

// An entry declaring more than the byte cap fails before its data is held.
TEST(StructuredScanners, TarEntryOverTheCapFails) {
  std::string h(512, '\0');
  h.replace(0, 3, "big");
  h.replace(100, 7, "0000644");
  h.replace(124, 11, "77777777777");  // 8 GiB - 1
  h[156] = '0';
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char ch : h) sum += ch;
  char chk[8];
  std::snprintf(chk, sizeof(chk), "%06o", sum);
  h.replace(148, 7, std::string(chk, 6) + '\0');
  Case c{"tar bomb", "tar", "{}",
         "",         {},    "stream exceeds the limit of 268435456 bytes held in memory",
         false};
  RunCase(c, Text(h, 512));
}

}  // namespace
}  // namespace morva::impl::scanner
