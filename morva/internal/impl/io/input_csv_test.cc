// The `csv` input over files written by python3's csv module (and by printf where a file must
// be malformed), read against what that module reads back.

#include "morva/internal/impl/io/input_csv.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::io {
namespace {

namespace fs = std::filesystem;
using pure::testing::Conf;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

// Runs a command and returns what it wrote to standard output. A failed start or a nonzero exit is
// recorded without ending the test, because the fatal ASSERT macros cannot be used in a function
// that returns a value.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and a
// glob in it sees just that test's files.
class CSVInput : public ::testing::Test {
 protected:
  // Writes the rows (a Python list of lists) with python3's csv writer.
  std::string PyCSV(const std::string& name, const std::string& rows) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before Python runs it. The rows are pasted in as source, so any Python expression will
    // do, including a comprehension.
    std::ofstream(dir_ / "w.py") << "import csv, sys\n"
                                 << "with open(sys.argv[1], 'w', newline='') as f:\n"
                                 << "    csv.writer(f).writerows(" << rows << ")\n";
    Shell("/usr/bin/python3 " + (dir_ / "w.py").string() + " " + path);
    return path;
  }
  // Writes the bytes as given, which allows malformed quotes, ragged rows and empty files. Writing
  // the same name again replaces the content, as the case loops do.
  std::string Raw(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Builds the reader through the same spec and parsing as the real input. On failure it returns
  // null, so callers must check the result before using it.
  std::shared_ptr<csvReader> Make(const std::string& json) {
    Result<std::shared_ptr<csvReader>> in =
        csvReaderFromParsed(Conf(CSVInputSpec(), json), manager::mock::NewManager());
    EXPECT_TRUE(in.ok()) << in.error().message();
    return in.ok() ? *in : nullptr;
  }

  vt::core::testing::TempDir dir_{"morva_csv_input"};
};

// What one run over the input produced. The acknowledgements line up with the batches by index, so
// acks[1] belongs to batches[1].
struct Read {
  std::vector<std::vector<std::string>> batches;  // each message as JSON, then " header=" meta
  std::vector<std::string> errors;                // read errors other than reconnections
  std::vector<component::input::AsyncAckFn> acks;
  std::string end;
};

// Connects and reads as the runtime does, until the input ends, keeping the acknowledgements.
Read ReadAll(csvReader& in, bool with_header_meta = true) {
  Read out;
  Error err = vt::core::RunSync(in.Connect(Context::Background()));
  // The bound turns a reader that never finishes into the end text "no end" instead of a hang.
  // Each batch, error and reconnection uses up one pass.
  for (int i = 0; i < 200; ++i) {
    if (err) {
      out.end = err.message();
      return out;
    }
    Result<component::input::ReadResult> r = vt::core::RunSync(in.ReadBatch(Context::Background()));
    if (!r.ok()) {
      // ErrNotConnected marks the end of one file, so it leads to a new Connect and is not
      // recorded. Any other error is noted and reading goes on, which shows whether the reader
      // recovers after a bad record.
      if (!vt::core::Is(r.error(), component::ErrNotConnected())) {
        out.errors.push_back(r.error().message());
        continue;
      }
      err = vt::core::RunSync(in.Connect(Context::Background()));
      continue;
    }
    std::vector<std::string> msgs;
    for (size_t j = 0; j < r->batch.Len(); ++j) {
      message::Part p = r->batch.At(j);
      std::string s(p.AsBytes().view());
      // Array messages carry no header metadata, so they get no suffix, and the expected texts can
      // tell both shapes apart.
      if (with_header_meta && p.MetaGet("header") != nullptr) {
        s += " header=" + p.MetaGetStr("header");
      }
      msgs.push_back(s);
    }
    out.batches.push_back(msgs);
    // Nothing is acknowledged during the run; a test that cares calls these later, in the order it
    // wants.
    out.acks.push_back(r->ack);
  }
  out.end = "no end";
  return out;
}

// Joins the batches in order, for tests where the grouping does not matter.
std::vector<std::string> Flat(const Read& r) {
  std::vector<std::string> all;
  for (const auto& b : r.batches) all.insert(all.end(), b.begin(), b.end());
  return all;
}

// A glob of two files becomes what python3's csv.DictReader reads from them, in order.
TEST_F(CSVInput, AGlobOfFilesReadsAsPythonsDictReader) {
  // In the raw string the backslashes reach Python unchanged, and Python turns them into quotes
  // and a line break inside the values. The rows cover a comma, quotes, an empty value, a record
  // over two lines and a leading space.
  std::string a = PyCSV("a.csv",
                        R"([["id", "text", "n"], ["1", "with, comma", "7"],
                            ["2", "a \"quoted\" word", ""], ["3", "two\nlines", " x"]])");
  std::string b = PyCSV("b.csv", R"([["k", "v"], ["é", "ü"], ["", "last"]])");
  // The script w.py lies in the same directory but does not match the pattern. The two files have
  // different headers, so names left over from a.csv would show up in the messages of b.csv.
  std::shared_ptr<csvReader> in = Make("{\"paths\": [\"" + (dir_ / "*.csv").string() + "\"]}");
  ASSERT_TRUE(in);
  Read got = ReadAll(*in, false);
  EXPECT_EQ(got.end, "type was closed");
  EXPECT_TRUE(got.errors.empty());
  // Sorted keys, compact separators and unescaped UTF-8 make Python print the same JSON text as
  // the messages, so both sides can be compared as plain strings.
  std::ofstream(dir_ / "r.py")
      << "import csv, json, sys\n"
      << "for p in sys.argv[1:]:\n"
      << "    with open(p, newline='') as f:\n"
      << "        for row in csv.DictReader(f):\n"
      << "            print(json.dumps(row, sort_keys=True, separators=(',', ':'),"
      << " ensure_ascii=False))\n";
  std::string want = Shell("/usr/bin/python3 " + (dir_ / "r.py").string() + " " + a + " " + b);
  std::string have;
  for (const std::string& m : Flat(got)) have += m + "\n";
  EXPECT_EQ(have, want);
}

TEST_F(CSVInput, HeadersObjectsAndArrays) {
  struct Case {
    std::string text;
    bool header;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", true, {R"({"a":"1","b":"2"} header=["a","b"])"}},
      // Ragged rows are used as they are: more values than names make an array without the
      // header, fewer an object of the leading names.
      {"a,b\n1,2,3\n4\n", true, {R"(["1","2","3"])", R"({"a":"4"} header=["a","b"])"}},
      // A repeated name keeps the later value.
      {"a,a\n1,2\n", true, {R"({"a":"2"} header=["a","a"])"}},
      {"a,b\n1,2\n", false, {R"(["a","b"])", R"(["1","2"])"}},
      {"a,b\n", true, {}},
      {"", true, {}},
      {"", false, {}},
  };
  // A file with just a header and an empty file both finish with no message and no error, whether
  // or not a header is expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string p = Raw("h.csv", c.text);
    std::shared_ptr<csvReader> in =
        Make("{\"paths\": [\"" + p + "\"], \"parse_header_row\": " + (c.header ? "true" : "false") +
             "}");
    ASSERT_TRUE(in);
    Read got = ReadAll(*in);
    EXPECT_EQ(Flat(got), c.want);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.end, "type was closed");
  }
}

TEST_F(CSVInput, QuotesStrictAndLazy) {
  struct Case {
    std::string text;
    bool lazy;
    std::vector<std::string> want;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"a,b\n1,x\"y\n2,z\n",
       false,
       {R"({"a":"2","b":"z"} header=["a","b"])"},
       {"parse error on line 2: bare \" in non-quoted-field"}},
      {"a,b\n1,x\"y\n2,z\n",
       true,
       {R"({"a":"1","b":"x\"y"} header=["a","b"])", R"({"a":"2","b":"z"} header=["a","b"])"},
       {}},
      {"a,b\n\"q\"w\",1\n",
       false,
       {},
       {"parse error on line 2: extraneous or missing \" in quoted-field"}},
      {"a,b\n\"q\"w\",1\n", true, {R"({"a":"q\"w","b":"1"} header=["a","b"])"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.lazy ? " lazy" : ""));
    std::string p = Raw("q.csv", c.text);
    std::shared_ptr<csvReader> in =
        Make("{\"paths\": [\"" + p + "\"], \"lazy_quotes\": " + (c.lazy ? "true" : "false") + "}");
    ASSERT_TRUE(in);
    Read got = ReadAll(*in);
    EXPECT_EQ(Flat(got), c.want);
    // With the default batch count of 1 a bad record meets an empty batch, so its failure is
    // returned by that same read.
    EXPECT_EQ(got.errors, c.errors);
    EXPECT_EQ(got.end, "type was closed");
  }
}

TEST_F(CSVInput, BatchCountGroupsRecordsWithinAFile) {
  // One header row and the values 0 to 6 make seven records. The header is not counted towards a
  // batch.
  std::string p = PyCSV("seven.csv", "[['n']] + [[str(i)] for i in range(7)]");
  std::shared_ptr<csvReader> in = Make("{\"paths\": [\"" + p + "\"], \"batch_count\": 3}");
  ASSERT_TRUE(in);
  Read got = ReadAll(*in, false);
  std::vector<size_t> sizes;
  for (const auto& b : got.batches) sizes.push_back(b.size());
  // The third batch reads 6, meets the end of the file and is handed out short: 3 + 3 + 1 = 7.
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 1}));
  EXPECT_EQ(got.batches.back(), (std::vector<std::string>{R"({"n":"6"})"}));
}

// A malformed record inside a batch ends that batch early; the record's failure, with its line,
// is still reported, by the next read, which then goes on after it.
TEST_F(CSVInput, AMalformedRecordWithinABatchIsStillReported) {
  std::string p = Raw("mid.csv", "n\n1\nx\"y\n3\n4\n");
  std::shared_ptr<csvReader> in = Make("{\"paths\": [\"" + p + "\"], \"batch_count\": 3}");
  ASSERT_TRUE(in);
  Read got = ReadAll(*in, false);
  EXPECT_EQ(got.batches, (std::vector<std::vector<std::string>>{{R"({"n":"1"})"},
                                                                {R"({"n":"3"})", R"({"n":"4"})"}}));
  EXPECT_EQ(got.errors,
            (std::vector<std::string>{"parse error on line 3: bare \" in non-quoted-field"}));
  EXPECT_EQ(got.end, "type was closed");
}

TEST_F(CSVInput, MetadataNamesTheFile) {
  std::string p = PyCSV("m.csv", "[['a'], ['1']]");
  // A fixed modification time makes the metadata predictable: 10:20:30 UTC on that day is
  // 1709634030 seconds since the Unix epoch.
  ASSERT_EQ(std::system(("touch -d '2024-03-05T10:20:30Z' " + p).c_str()), 0);
  std::shared_ptr<csvReader> in = Make("{\"paths\": [\"" + p + "\"]}");
  ASSERT_TRUE(in);
  // An Error converts to true when it holds a failure, so a successful Connect is asserted as
  // false.
  ASSERT_FALSE(vt::core::RunSync(in->Connect(Context::Background())));
  Result<component::input::ReadResult> r = vt::core::RunSync(in->ReadBatch(Context::Background()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  message::Part m = r->batch.At(0);
  EXPECT_EQ(m.MetaGetStr("path"), p);
  // The number must stay an integer in the metadata; the string comparison below would also pass
  // for text.
  EXPECT_EQ(m.MetaGet("mod_time_unix")->kind(), value::Kind::kInt);
  EXPECT_EQ(m.MetaGetStr("mod_time_unix"), "1709634030");
  EXPECT_EQ(m.MetaGetStr("mod_time"), "2024-03-05T10:20:30Z");
}

TEST_F(CSVInput, ConstructionErrors) {
  // This file is never created. A plain path is accepted unopened, so each failure below comes
  // from the configuration, and the glob case finds no match in the empty directory.
  std::string ok = (dir_ / "x.csv").string();
  const std::pair<std::string, std::string> cases[] = {
      {"{\"paths\": [\"" + ok + "\"], \"delimiter\": \"ab\"}",
       "delimiter value must be exactly one character"},
      {"{\"paths\": [\"" + ok + "\"], \"delimiter\": \"\"}",
       "delimiter value must be exactly one character"},
      {"{\"paths\": [\"" + (dir_ / "*.csv").string() + "\"]}",
       "requires at least one input file path"},
      {"{\"paths\": [\"" + ok + "\"], \"batch_count\": 0}", "batch_count must be at least 1"},
      {"{\"paths\": [\"" + (dir_ / "[x").string() + "\"]}",
       "failed to resolve path glob: syntax error in pattern"},
  };
  for (const auto& c : cases) {
    Result<std::shared_ptr<csvReader>> in =
        csvReaderFromParsed(Conf(CSVInputSpec(), c.first), manager::mock::NewManager());
    ASSERT_FALSE(in.ok()) << c.first;
    EXPECT_EQ(in.error().message(), c.second);
  }
  // One character of several bytes is one character.
  EXPECT_TRUE(csvReaderFromParsed(
                  Conf(CSVInputSpec(), "{\"paths\": [\"" + ok + "\"], \"delimiter\": \"§\"}"),
                  manager::mock::NewManager())
                  .ok());
}

TEST_F(CSVInput, AMissingFileFailsEachConnect) {
  std::string missing = (dir_ / "gone.csv").string();
  std::shared_ptr<csvReader> in = Make("{\"paths\": [\"" + missing + "\"]}");
  ASSERT_TRUE(in);
  // The second attempt fails with the same message and not with "type was closed", which shows
  // that a path that could not be opened stays in the list.
  for (int i = 0; i < 2; ++i) {
    Error err = vt::core::RunSync(in->Connect(Context::Background()));
    EXPECT_EQ(err.message(), "open " + missing + ": No such file or directory");
  }
}

// The end of a file is read with its last batch still undelivered: the file stays until that
// batch is acknowledged with success; a rejected batch or a close before the end keeps it.
TEST_F(CSVInput, DeleteOnFinishWaitsForTheLastAcknowledgement) {
  // A batch count of 5 is more than either file holds, so each file's end is read while its one
  // batch is being built. At that point ended is set and pending is still 1.
  std::string a = PyCSV("a.csv", "[['n'], ['1'], ['2']]");
  std::string b = PyCSV("b.csv", "[['n'], ['3']]");
  std::string e = Raw("c.csv", "");
  std::shared_ptr<csvReader> in = Make("{\"paths\": [\"" + a + "\", \"" + b + "\", \"" + e +
                                       "\"], \"delete_on_finish\": true, \"batch_count\": 5}");
  ASSERT_TRUE(in);
  Read got = ReadAll(*in, false);
  EXPECT_EQ(got.end, "type was closed");
  // The empty third file yields no batch; it is settled within the read that finds its end, hence
  // it is already gone before any acknowledgement.
  ASSERT_EQ(got.batches.size(), 2U);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_FALSE(fs::exists(e)) << "an empty file has nothing to deliver";
  // The second file is answered first, which checks that files are settled independently. The
  // rejection brings its count to 0 with failed set, so it is settled and kept, and the
  // acknowledgement itself returns no error.
  EXPECT_FALSE(vt::core::RunSync(got.acks[1](Context::Background(), Error("rejected"))));
  EXPECT_TRUE(fs::exists(b));
  // Now the first file's count drops from 1 to 0 with its end already read and no failure, so it
  // is removed.
  EXPECT_FALSE(vt::core::RunSync(got.acks[0](Context::Background(), Error())));
  EXPECT_FALSE(fs::exists(a));

  std::string open = PyCSV("open.csv", "[['n'], ['1'], ['2']]");
  // Here the batch count is the default of 1, so the single read below takes the first record and
  // does not reach the end.
  std::shared_ptr<csvReader> closing =
      Make("{\"paths\": [\"" + open + "\"], \"delete_on_finish\": true}");
  ASSERT_TRUE(closing);
  ASSERT_FALSE(vt::core::RunSync(closing->Connect(Context::Background())));
  Result<component::input::ReadResult> r =
      vt::core::RunSync(closing->ReadBatch(Context::Background()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The count returns to 0, but the end has not been read, so this success settles nothing.
  EXPECT_FALSE(vt::core::RunSync(r->ack(Context::Background(), Error())));
  // Close still finds an open handle and abandons the delivery, which keeps the file although its
  // one batch was accepted.
  EXPECT_FALSE(vt::core::RunSync(closing->Close(Context::Background())));
  EXPECT_TRUE(fs::exists(open)) << "closed before its end";
}

}  // namespace
}  // namespace morva::impl::io
