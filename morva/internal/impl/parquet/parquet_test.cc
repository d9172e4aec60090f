/*
 * Exercises the Parquet reader and writer and the processors, input and mapping method built on
 * them. Most round trips start from JSON documents that the fixture encodes into a file, which is
 * then decoded by our own reader, by outside implementations run under node, or by both, and
 * compared as JSON text. Refusal tests build small files by hand from page headers and footers
 * that claim more than their bytes hold, then compare the error text and, in places, the growth of
 * peak memory. The input tests write files to a temporary directory and follow batches, errors and
 * open descriptors across calls.
 */
#include "morva/internal/impl/parquet/parquet.h"

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/impl/parquet/codec.h"
#include "morva/internal/impl/parquet/format.h"
#include "morva/internal/impl/parquet/methods.h"
#include "morva/internal/impl/parquet/processors.h"
#include "morva/internal/impl/parquet/thrift.h"
#include "morva/internal/impl/pure/mapping_testing.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::parquet {
namespace {

using pure::testing::RunResult;
using value::Value;
using vt::core::Error;

// A value that cannot be encoded is recorded as a failure and gives an empty string, which also
// fails the caller's comparison, since the expected texts are not empty.
std::string J(const Value& v) {
  auto text = value::EncodeJSON(v);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// hyparquet and hyparquet-writer through testdata/parquet_peer.mjs.
RunResult Peer(const std::string& mode, const std::string& in) {
  // PARQUET_PEERS and PARQUET_TESTDATA are macros from the build; wrapping one side in std::string
  // is what makes the + a string concatenation.
  RunResult r = pure::testing::Run({"env", std::string("PARQUET_PEERS=") + PARQUET_PEERS, "node",
                                    std::string(PARQUET_TESTDATA) + "/parquet_peer.mjs", mode},
                                   in);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can be used in void functions only;
  // after a failure the caller still compares whatever output there is.
  EXPECT_EQ(r.status, 0) << "parquet peer failed: " << r.err;
  return r;
}

// Goes through DecodeRows, so the file is read whole under the default limits. A file without rows
// gives "[]", which keeps it apart from the empty string of a failed decode.
std::string Rows(const std::string& file) {
  auto rows = DecodeRows(value::Bytes(file));
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  return rows.ok() ? J(Value::MakeArray(*rows)) : "";
}

// Gives each test a fresh mock manager and the way from JSON documents to the bytes of a file. The
// suite setup runs once, before the first test of the suite.
class ParquetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pure::mapping_testing::StartOnce();
    // Input is handed to child processes. With SIGPIPE ignored, writing to a child that has
    // already exited gives an error from the write instead of ending the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
  }

  // A refused configuration is recorded as a failure and gives null, so callers have to test the
  // pointer before using it.
  component::processor::V1Ptr Encoder(const std::string& conf) {
    auto p = NewEncodeProcessor(pure::testing::Conf(EncodeProcessorSpec(), conf), mgr_);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }

  // The batch's first result message's bytes, or the error flagged on the first input.
  std::string Encode(const std::string& conf, const std::vector<std::string>& docs,
                     std::string* err = nullptr) {
    auto p = Encoder(conf);
    if (!p) return "";
    auto got =
        vt::core::RunSync(p->ProcessBatch(vt::core::Context(), component::testing::Msgs(docs)));
    EXPECT_TRUE(got.ok());
    // This returns an empty string without recording a failure of its own; callers notice it by
    // comparing the result or asserting that it is not empty.
    if (!got.ok() || got->size() != 1) return "";
    const message::Part& m = (*got)[0].At(0);
    if (m.ErrorGet()) {
      // err is written in this one case and left alone otherwise, so a caller that loops should
      // pass a fresh string each time.
      if (err) *err = m.ErrorGet().message();
      return "";
    }
    // All the documents of a batch become one message that holds one file, whatever their number.
    EXPECT_EQ((*got)[0].Len(), 1u);
    return std::string(m.AsBytes().view());
  }

  manager::mock::ManagerPtr mgr_ = manager::mock::NewManager();
};

// A format string: the first %s is the compression, the second the encoding. The columns are
// deliberately out of name order here, while the expected texts below list them by name. Between
// them they cover an optional group with an optional leaf, and a repeated group with a repeated
// leaf inside it, so lists nest two deep.
constexpr char kNested[] = R"({"schema":[
  {"name":"id","type":"INT64"},
  {"name":"score","type":"DOUBLE","optional":true},
  {"name":"name","type":"UTF8"},
  {"name":"flag","type":"BOOLEAN"},
  {"name":"small","type":"INT32"},
  {"name":"tags","type":"UTF8","repeated":true},
  {"name":"blob","type":"BYTE_ARRAY","optional":true},
  {"name":"inner","optional":true,"fields":[{"name":"b","type":"INT64"},{"name":"a","type":"UTF8","optional":true}]},
  {"name":"points","repeated":true,"fields":[{"name":"x","type":"INT64"},{"name":"ys","type":"DOUBLE","repeated":true}]}
  ],"default_compression":"%s","default_encoding":"%s"})";

// The second id is -(2^53 + 1), which a double cannot hold: a detour through floating point would
// give ...992 instead of ...993. Its small is the largest INT32. The score is null in the second
// document and absent in the third, and both must read back as null. The first document's extra
// has no column and is dropped.
const std::vector<std::string> kNestedDocs = {
    R"({"id":1,"score":1.5,"name":"one","flag":true,"small":-7,"tags":["a","b"],"blob":"xyz","inner":{"b":2,"a":"q"},"points":[{"x":1,"ys":[0.5,1.5]},{"x":2,"ys":[]}],"extra":"ignored"})",
    R"({"id":-9007199254740993,"score":null,"name":"","flag":false,"small":2147483647,"tags":[],"inner":null,"points":[]})",
    R"({"id":3,"name":"three","flag":true,"small":0,"tags":["c"],"inner":{"b":-1},"points":[{"x":3,"ys":[2.25]}]})",
};

// What both readers give for kNestedDocs, keys in the file's column order.
constexpr char kNestedOurs[] =
    R"([{"blob":"xyz","flag":true,"id":1,"inner":{"a":"q","b":2},"name":"one","points":[{"x":1,"ys":[0.5,1.5]},{"x":2,"ys":[]}],"score":1.5,"small":-7,"tags":["a","b"]},)"
    R"({"blob":null,"flag":false,"id":-9007199254740993,"inner":null,"name":"","points":[],"score":null,"small":2147483647,"tags":[]},)"
    R"({"blob":null,"flag":true,"id":3,"inner":{"a":null,"b":-1},"name":"three","points":[{"x":3,"ys":[2.25]}],"score":null,"small":0,"tags":["c"]}])";
// Differs from our own rows in one respect: the peer prints INT64 values as strings, so id 1 is
// "1" here, while the INT32 column small stays a number.
constexpr char kNestedPeer[] =
    R"([{"blob":"xyz","flag":true,"id":"1","inner":{"a":"q","b":"2"},"name":"one","points":[{"x":"1","ys":[0.5,1.5]},{"x":"2","ys":[]}],"score":1.5,"small":-7,"tags":["a","b"]},)"
    R"({"blob":null,"flag":false,"id":"-9007199254740993","inner":null,"name":"","points":[],"score":null,"small":2147483647,"tags":[]},)"
    R"({"blob":null,"flag":true,"id":"3","inner":{"a":null,"b":"-1"},"name":"three","points":[{"x":"3","ys":[2.25]}],"score":null,"small":0,"tags":["c"]}])";

// Every codec and both encodings, with nested groups, repeated columns and optional nulls: the
// peer reads back what was written, and so does our own reader.
TEST_F(ParquetTest, OurFilesReadBackWithThePeerForEveryCodecAndEncoding) {
  for (const char* codec : {"uncompressed", "snappy", "gzip", "brotli", "zstd", "lz4raw"}) {
    for (const char* enc : {"DELTA_LENGTH_BYTE_ARRAY", "PLAIN"}) {
      SCOPED_TRACE(std::string(codec) + " " + enc);
      std::string file = Encode(vt::core::Sprintf(kNested, codec, enc), kNestedDocs);
      // Encode gives an empty string on failure; stopping here keeps both readers from reporting
      // errors about a file that was not written.
      ASSERT_FALSE(file.empty());
      EXPECT_EQ(Rows(file), kNestedOurs);
      EXPECT_EQ(Peer("read", file).out, kNestedPeer);
    }
  }
}

// parquet-wasm reads our files and writes them again (dictionary pages, v1 and v2 pages, its
// three-level lists); we read its files back to the same rows.
TEST_F(ParquetTest, ParquetWasmRoundTripsOurFiles) {
  // ours is the codec of the file we write, theirs the codec of the rewritten file, and version
  // the last argument handed to the peer script.
  struct Case {
    const char* ours;
    const char* theirs;
    const char* version;
  };
  // Each of the six codecs appears once on either side and no case has the same codec on both.
  // Every case therefore has the peer decode one codec of ours and our reader decode a different
  // one of theirs.
  const std::vector<Case> cases = {
      {"uncompressed", "SNAPPY", "1"}, {"snappy", "GZIP", "2"}, {"gzip", "ZSTD", "1"},
      {"brotli", "LZ4_RAW", "2"},      {"zstd", "BROTLI", "2"}, {"lz4raw", "UNCOMPRESSED", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ours) + " " + c.theirs + " v" + c.version);
    std::string file =
        Encode(vt::core::Sprintf(kNested, c.ours, "DELTA_LENGTH_BYTE_ARRAY"), kNestedDocs);
    // Calls Run itself because the rewrite needs two arguments after the mode, which Peer does not
    // take.
    RunResult r = pure::testing::Run(
        {"env", std::string("PARQUET_PEERS=") + PARQUET_PEERS, "node",
         std::string(PARQUET_TESTDATA) + "/parquet_peer.mjs", "wasm-rewrite", c.theirs, c.version},
        file);
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected rows are the same as for a direct read, so the peer's different list layout
    // must not show in the result.
    EXPECT_EQ(Rows(r.out), kNestedOurs);
  }
}

// @dsnp/parquetjs files: nested groups, repeated leaves and groups, optional nulls, v1 and v2
// pages.
TEST_F(ParquetTest, ParquetjsFilesDecodeToTheirRows) {
  // stock is a repeated group with a repeated leaf, quantity, beside a plain one, so a row can
  // hold several lists of different lengths.
  const std::string schema =
      R"({"name":{"type":"UTF8"},"qty":{"type":"INT64","optional":true},"price":{"type":"DOUBLE"},)"
      R"("ok":{"type":"BOOLEAN","optional":true},"tags":{"type":"UTF8","repeated":true},)"
      R"("stock":{"repeated":true,"fields":{"quantity":{"type":"INT64","repeated":true},"warehouse":{"type":"UTF8"}}}})";
  // INT64 values are passed as strings ending in n, such as "10n", and are expected back as plain
  // integers. The second row leaves out qty and ok; the third has a stock entry with an empty
  // quantity list, which must not be confused with an empty stock.
  const std::string rows =
      R"([{"name":"apples","qty":"10n","price":2.5,"ok":true,"tags":["red","sweet"],"stock":[{"quantity":["10n"],"warehouse":"A"},{"quantity":["20n","5n"],"warehouse":"B"}]},)"
      R"({"name":"pears","price":1.25,"tags":[],"stock":[]},)"
      R"({"name":"kiwi","qty":"-3n","price":0.5,"ok":false,"tags":["green"],"stock":[{"quantity":[],"warehouse":"C"}]}])";
  // Keys are in name order, not in that of the schema above. The values missing from the pears row
  // come back as null, and its empty lists as [].
  const std::string want =
      R"([{"name":"apples","ok":true,"price":2.5,"qty":10,"stock":[{"quantity":[10],"warehouse":"A"},{"quantity":[20,5],"warehouse":"B"}],"tags":["red","sweet"]},)"
      R"({"name":"pears","ok":null,"price":1.25,"qty":null,"stock":[],"tags":[]},)"
      R"({"name":"kiwi","ok":false,"price":0.5,"qty":-3,"stock":[{"quantity":[],"warehouse":"C"}],"tags":["green"]}])";
  const vt::core::testing::TempDir dir("parquetjs");
  // The peer is given this scratch path as an argument; the finished file is still taken from its
  // output below.
  const std::string path = dir.File("out.parquet");
  for (const char* opts : {R"({})", R"({"useDataPageV2":true})"}) {
    for (const char* codec : {"UNCOMPRESSED", "SNAPPY", "GZIP", "BROTLI"}) {
      SCOPED_TRACE(std::string(opts) + " " + codec);
      std::string with_codec = schema;
      // Every field of the schema gets the codec.
      std::string marked;
      // Copies the schema and inserts the codec ahead of each "type": it meets. The seven
      // characters compared are that key with its quotes and colon, so {"type":"UTF8"} becomes
      // {"compression":"SNAPPY","type":"UTF8"}. The group stock has no type of its own and gets no
      // codec, while the two leaves inside it do. Near the end compare sees fewer than seven
      // characters and simply does not match.
      for (size_t i = 0; i < with_codec.size(); i++) {
        if (with_codec.compare(i, 7, R"("type":)") == 0)
          marked += std::string(R"("compression":")") + codec + R"(",)";
        marked += with_codec[i];
      }
      RunResult r = pure::testing::Run(
          {"env", std::string("PARQUET_PEERS=") + PARQUET_PEERS, "node",
           std::string(PARQUET_TESTDATA) + "/parquet_peer.mjs", "parquetjs", path},
          R"({"schema":)" + marked + R"(,"rows":)" + rows + R"(,"options":)" + opts + "}");
      // Without a finished file there is nothing to decode, so this ends the test instead of
      // moving on to the next codec.
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Rows(r.out), want);
    }
  }
}

// Columns of several pages each, read page by page: every row comes back, and the peer agrees.
TEST_F(ParquetTest, ManyPagesReadBackRowByRow) {
  // Four rows in five hold two tags and the fifth an empty list, so the number of tag entries
  // differs from the number of rows, and the pages of the two columns end at different rows. The
  // row number inside the second tag makes a shifted row show up.
  std::vector<std::string> docs;
  std::string want = "[", want_peer = "[";
  for (int i = 0; i < 120000; i++) {
    std::string tags = "[\"t" + std::to_string(i % 7) + "\",\"u" + std::to_string(i) +
                       "-padding-padding-padding\"]";
    if (i % 5 == 0) tags = "[]";
    docs.push_back(R"({"id":)" + std::to_string(i) + R"(,"tags":)" + tags + "}");
    // The document is written without spaces and with its keys in name order, so its own text is
    // also the text expected back.
    want += (i ? "," : "") + docs.back();
    // The same row as the peer prints it, with the INT64 id in quotes.
    want_peer +=
        std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"(","tags":)" + tags + "}";
  }
  want += "]";
  want_peer += "]";
  std::string file = Encode(
      R"({"schema":[{"name":"id","type":"INT64"},{"name":"tags","type":"UTF8","repeated":true}],"default_compression":"snappy","default_encoding":"PLAIN"})",
      docs);
  // A file ends with the footer, the footer's length in four bytes and the four-byte magic. The
  // length thus starts 8 bytes before the end, and the footer n bytes before that. The format
  // stores the length little-endian, so copying it straight into n relies on a little-endian host.
  uint32_t n;
  std::memcpy(&n, file.data() + file.size() - 8, 4);
  auto md = ParseFileMetaData(std::string_view(file).substr(file.size() - 8 - n, n), 64);
  // The columns are in name order, so index 1 is tags.
  ASSERT_TRUE(md.ok());
  // Several pages of a megabyte in the tags column.
  EXPECT_GT(md->row_groups[0].columns[1].meta.total_uncompressed_size, 3 << 20);
  auto r = OpenMemoryFile(value::Bytes(file));
  ASSERT_TRUE(r.ok());
  // The reader is driven directly here, seven rows at a time. 120000 is not a multiple of seven:
  // after 17142 full reads, six rows are left for the last one.
  std::vector<Value> rows;
  for (;;) {
    bool eof = false;
    ASSERT_FALSE((*r)->Read(7, &rows, &eof));
    // eof is set by the same call that appends the last rows, so leaving the loop here loses
    // nothing.
    if (eof) break;
  }
  // Comparing inside EXPECT_TRUE keeps several megabytes of text out of the failure message, which
  // EXPECT_EQ would print.
  EXPECT_TRUE(J(Value::MakeArray(rows)) == want);
  EXPECT_TRUE(Peer("read", file).out == want_peer);
}

TEST_F(ParquetTest, GroupFieldsAreWrittenInNameOrder) {
  // Two fields are called b, first INT64 and then UTF8. The document's "y" suits the UTF8 one
  // alone, so the encode would fail if the first definition were kept.
  std::string file = Encode(
      R"({"schema":[{"name":"b","type":"INT64"},{"name":"a","type":"UTF8"},{"name":"b","type":"UTF8"}]})",
      {R"({"a":"x","b":"y"})"});
  // The later b replaces the earlier one; a comes first in the file.
  EXPECT_EQ(Peer("read", file).out, R"([{"a":"x","b":"y"}])");
  auto r = OpenMemoryFile(value::Bytes(file));
  ASSERT_TRUE(r.ok());
  // Asserted before the index below; a count of two also shows that the duplicate left no column
  // behind.
  ASSERT_EQ((*r)->schema().children.size(), 2u);
  EXPECT_EQ((*r)->schema().children[0].name, "a");
}

// Files made by another writer: dictionary pages, v2 pages, delta encodings and nulls.
TEST_F(ParquetTest, PeerFilesDecodeToTheirRows) {
  // spec is the JSON the peer writes a file from, rows the text our reader must give for it.
  struct Case {
    const char* spec;
    const char* rows;
  };
  // The repeated "a" suits a dictionary. The long INT32 list makes delta packing cope with steps
  // of both signs: 5 to 4 is -1, 4 to 1000 is 996, the run of sevens is all zeros, and 7 to
  // -100000 is -100007. In the byte array case applesauce shares five leading bytes with apple,
  // and apply four with applesauce. The unsigned cases hold values above the signed range:
  // 4000000000 has the same 32 bits as -294967296, and 18446744073709551615 the same 64 bits as
  // -1, so reading them as signed would show at once.
  const std::vector<Case> cases = {
      {R"({"codec":"SNAPPY","columnData":[{"name":"s","type":"STRING","data":["a","b","a","a",null]},{"name":"n","type":"INT64","data":["1","-2","3","1",null]}]})",
       R"([{"n":1,"s":"a"},{"n":-2,"s":"b"},{"n":3,"s":"a"},{"n":1,"s":"a"},{"n":null,"s":null}])"},
      {R"({"codec":"UNCOMPRESSED","columnData":[{"name":"i","type":"INT32","encoding":"DELTA_BINARY_PACKED","data":[5,4,1000,-3,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,-100000]}]})",
       R"([{"i":5},{"i":4},{"i":1000},{"i":-3},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":7},{"i":-100000}])"},
      {R"({"codec":"SNAPPY","columnData":[{"name":"s","type":"STRING","encoding":"DELTA_BYTE_ARRAY","data":["apple","applesauce","apply",null,"b"]}]})",
       R"([{"s":"apple"},{"s":"applesauce"},{"s":"apply"},{"s":null},{"s":"b"}])"},
      {R"({"codec":"UNCOMPRESSED","columnData":[{"name":"s","type":"STRING","encoding":"DELTA_LENGTH_BYTE_ARRAY","data":["x","","yz"]},{"name":"d","type":"DOUBLE","data":[1.5,null,-2]},{"name":"b","type":"BOOLEAN","data":[true,false,null]}]})",
       R"([{"b":true,"d":1.5,"s":"x"},{"b":false,"d":null,"s":""},{"b":null,"d":-2,"s":"yz"}])"},
      // Unsigned columns read as unsigned whatever their encoding.
      {R"({"codec":"UNCOMPRESSED","schema":[{"name":"root","num_children":2},)"
       R"({"name":"u32","type":"INT32","converted_type":"UINT_32","repetition_type":"REQUIRED"},)"
       R"({"name":"u64","type":"INT64","logical_type":{"type":"INTEGER","bitWidth":64,"isSigned":false},"repetition_type":"OPTIONAL"}],)"
       R"("columnData":[{"name":"u32","encoding":"DELTA_BINARY_PACKED","data":[4000000000,1,2147483648]},)"
       R"({"name":"u64","bigint":true,"encoding":"DELTA_BINARY_PACKED","data":["18446744073709551615",null,"9223372036854775808"]}]})",
       R"([{"u32":4000000000,"u64":18446744073709551615},{"u32":1,"u64":null},{"u32":2147483648,"u64":9223372036854775808}])"},
      {R"({"codec":"UNCOMPRESSED","schema":[{"name":"root","num_children":2},)"
       R"({"name":"u32","type":"INT32","converted_type":"UINT_32","repetition_type":"REQUIRED"},)"
       R"({"name":"u64","type":"INT64","converted_type":"UINT_64","repetition_type":"OPTIONAL"}],)"
       R"("columnData":[{"name":"u32","encoding":"PLAIN","data":[4000000000,1,2147483648]},)"
       R"({"name":"u64","bigint":true,"encoding":"PLAIN","data":["18446744073709551615",null,"9223372036854775808"]}]})",
       R"([{"u32":4000000000,"u64":18446744073709551615},{"u32":1,"u64":null},{"u32":2147483648,"u64":9223372036854775808}])"},
  };
  for (const Case& c : cases) {
    // The whole spec is the trace, as the cases have no names.
    SCOPED_TRACE(c.spec);
    RunResult w = Peer("write", c.spec);
    EXPECT_EQ(Rows(w.out), c.rows);
  }
}

TEST_F(ParquetTest, EncodeRefusesValuesThatDoNotFit) {
  // n is required, while d and f are optional, so a missing d or f is no error and a missing n is.
  constexpr char kConf[] =
      R"({"schema":[{"name":"n","type":"INT64"},{"name":"d","type":"DOUBLE","optional":true},)"
      R"({"name":"f","type":"FLOAT","optional":true}]})";
  struct Case {
    const char* doc;
    const char* err;
  };
  // Numbers are not converted between kinds: 1.5 is refused for an integer column, and the integer
  // 7 for a DOUBLE one. A required column treats null like a missing value. 1e400 is beyond a
  // double altogether and fails with a message of its own, while -1e39 is a valid double that
  // exceeds a float's range of about 3.4e38.
  const std::vector<Case> cases = {
      {"[1,2]", "unable to encode message type array as parquet row"},
      {R"({"n":1.5})", "encoding panic: cannot write float64 value to INT64 column n"},
      {R"({"n":1,"d":7})", "encoding panic: cannot write int64 value to DOUBLE column d"},
      {R"({"d":1.5})", "encoding panic: required column n has no value"},
      {R"({"n":null})", "encoding panic: required column n has no value"},
      {R"({"n":1e400})", "number 1e400 does not fit a 64-bit float"},
      {R"({"n":1,"f":-1e39})", "encoding panic: value -1e+39 does not fit the FLOAT column f"},
  };
  for (const Case& c : cases) {
    std::string err;
    // The first document suits the schema and the second is the case's. Encode looks for the error
    // on the first message, so this also shows that one bad row fails the whole batch rather than
    // being left out.
    EXPECT_EQ(Encode(kConf, {R"({"n":1})", c.doc}, &err), "") << c.doc;
    EXPECT_EQ(err, c.err) << c.doc;
  }
  // Gives the error of a refused configuration, or an empty string when it is accepted, which then
  // fails the comparison.
  auto bad = [&](const std::string& conf) {
    auto p = NewEncodeProcessor(pure::testing::Conf(EncodeProcessorSpec(), conf), mgr_);
    return p.ok() ? std::string() : p.error().message();
  };
  EXPECT_EQ(bad(R"({"schema":[{"name":"n","type":"INT96"}]})"),
            "field n type of 'INT96' not recognised");
  EXPECT_EQ(bad(R"({"schema":[{"name":"n","type":"INT64","repeated":true,"optional":true}]})"),
            "column n cannot be both repeated and optional");
}

// Unsigned integers (as other processors leave them) go into the signed integer columns only
// when they fit; one beyond the column's range fails the batch instead of wrapping to a negative.
TEST_F(ParquetTest, EncodeKeepsUnsignedIntegersExactOrRefusesThem) {
  auto p = Encoder(R"({"schema":[{"name":"n","type":"INT64"},{"name":"s","type":"INT32"}]})");
  // The processor is used in every case below, so a null one ends the test here.
  ASSERT_TRUE(p);
  auto decoder = NewDecodeProcessor(pure::testing::Conf(DecodeProcessorSpec(), "{}"), mgr_);
  ASSERT_TRUE(decoder.ok());
  // n and s are the unsigned values for the INT64 and the INT32 column.
  struct Case {
    uint64_t n, s;
    std::string want;  // the row read back, or the batch's error
  };
  // The first case is the largest value of each column and must survive exactly. The others start
  // one above it: wrapped, 9223372036854775808 would turn into the lowest INT64,
  // 18446744073709551615 into -1, and 2147483648 into the lowest INT32.
  const std::vector<Case> cases = {
      {uint64_t{INT64_MAX}, uint64_t{INT32_MAX}, R"({"n":9223372036854775807,"s":2147483647})"},
      {uint64_t{INT64_MAX} + 1, 0,
       "encoding panic: value 9223372036854775808 does not fit the INT64 column n"},
      {UINT64_MAX, 0, "encoding panic: value 18446744073709551615 does not fit the INT64 column n"},
      {0, uint64_t{INT32_MAX} + 1,
       "encoding panic: value 2147483648 does not fit the INT32 column s"},
  };
  for (const Case& c : cases) {
    // The row is built as a structured value instead of from JSON text, which makes sure that the
    // integers reach the encoder with the unsigned kind.
    value::Object row;
    row.emplace(value::Bytes("n"), Value::Uint(c.n));
    row.emplace(value::Bytes("s"), Value::Uint(c.s));
    message::Part in;
    in.SetStructuredMut(Value::MakeObject(std::move(row)));
    auto got = vt::core::RunSync(
        p->ProcessBatch(vt::core::Context(), message::Batch(std::vector<message::Part>{in})));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    const message::Part& m = (*got)[0].At(0);
    // An error is compared with want and ends the case. A case that ought to succeed fails here
    // too, since its want is a row and not a message.
    if (m.ErrorGet()) {
      EXPECT_EQ(m.ErrorGet().message(), c.want) << c.n;
      continue;
    }
    // The encoded message goes straight into the decode processor, so want is what a pipeline of
    // the two would give.
    auto rows = vt::core::RunSync((*decoder)->ProcessBatch(
        vt::core::Context(), message::Batch(std::vector<message::Part>{m})));
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ((*rows)[0].Len(), 1u);
    EXPECT_EQ(J(**(*rows)[0].At(0).AsStructured()), c.want) << c.n;
  }
}

TEST_F(ParquetTest, DecodeGivesOneMessagePerRowWithTheInputsMetadata) {
  std::vector<std::string> docs;
  for (int i = 0; i < 25; i++) docs.push_back(R"({"id":)" + std::to_string(i) + "}");
  std::string file = Encode(R"({"schema":[{"name":"id","type":"INT64"}]})", docs);
  auto p = NewDecodeProcessor(pure::testing::Conf(DecodeProcessorSpec(), "{}"), mgr_);
  ASSERT_TRUE(p.ok());
  message::Part in{value::Bytes(file)};
  // Set on the one incoming message and looked for on each of the 25 that come out of it.
  in.MetaSetMut("origin", Value::String("s3"));
  auto got = vt::core::RunSync(
      (*p)->ProcessBatch(vt::core::Context(), message::Batch(std::vector<message::Part>{in})));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  // The rows stay together: one input file gives one batch holding all its rows.
  ASSERT_EQ((*got)[0].Len(), 25u);
  for (size_t i = 0; i < 25; i++) {
    const message::Part& m = (*got)[0].At(i);
    EXPECT_EQ(J(**m.AsStructured()), R"({"id":)" + std::to_string(i) + "}");
    EXPECT_EQ(m.MetaGetStr("origin"), "s3");
  }
  // No rows: the message goes, and the method gives an empty array.
  Column root;
  // A default Column is a leaf, so the root has to be marked as a group before it can hold
  // children.
  root.group = true;
  Column id;
  id.name = "id";
  id.type = kInt64;
  root.children.push_back(id);
  // WriteFile is called directly with an empty list of rows, so that the file has a schema and
  // nothing else.
  auto no_rows = WriteFile(root, {}, WriteOptions());
  ASSERT_TRUE(no_rows.ok());
  EXPECT_EQ(Rows(*no_rows), "[]");
  EXPECT_EQ(Peer("read", *no_rows).out, "[]");
  auto gone = vt::core::RunSync((*p)->ProcessBatch(
      vt::core::Context(),
      message::Batch(std::vector<message::Part>{message::Part(value::Bytes(*no_rows))})));
  ASSERT_TRUE(gone.ok());
  // Both shapes are accepted for "nothing left": no batch at all, or one batch without messages.
  EXPECT_TRUE(gone->empty() || (*gone)[0].Len() == 0);
  // Bytes that are no Parquet file: the message passes on flagged with the reader's error.
  EXPECT_EQ(pure::testing::Outcome(*p, {"definitely not a parquet file"}),
            (std::vector<std::string>{"definitely not a parquet file !parquet: not a Parquet file "
                                      "(no PAR1 magic at its end)"}));
}

// The encodings and the codec the configuration names are those of the file; a column given
// both fields and a type is a group.
TEST_F(ParquetTest, EncodingCodecAndGroupsAreTheConfigured) {
  // conf is spliced into the configuration after the schema; codec and bytes_encoding are what the
  // footer must then name.
  struct Case {
    const char* conf;
    int32_t codec;
    int32_t bytes_encoding;
  };
  // The first and third cases leave the encoding out and expect delta lengths for the string
  // column, which is thereby pinned as the default.
  const std::vector<Case> cases = {
      {R"("default_compression":"lz4raw")", kLz4Raw, kDeltaLengthByteArray},
      {R"("default_compression":"zstd","default_encoding":"PLAIN")", kZstd, kPlain},
      {R"("default_compression":"gzip")", kGzip, kDeltaLengthByteArray},
  };
  for (const Case& c : cases) {
    // The field g is given the type INT64 as well as fields. If the type won, the object in the
    // document could not be written and the file would be empty.
    std::string file = Encode(
        std::string(
            R"({"schema":[{"name":"g","type":"INT64","fields":[{"name":"s","type":"UTF8"},{"name":"i","type":"INT64"}]}],)") +
            c.conf + "}",
        {R"({"g":{"s":"x","i":1}})"});
    // Finds the footer from the end of the file: its length lies 8 bytes before the end, right
    // ahead of the magic.
    uint32_t n;
    std::memcpy(&n, file.data() + file.size() - 8, 4);
    auto md = ParseFileMetaData(std::string_view(file).substr(file.size() - 8 - n, n), 64);
    ASSERT_TRUE(md.ok());
    ASSERT_EQ(md->row_groups.size(), 1u);
    const auto& cols = md->row_groups[0].columns;
    ASSERT_EQ(cols.size(), 2u);  // g.i, then g.s
    EXPECT_EQ(cols[0].meta.path, (std::vector<std::string>{"g", "i"}));
    EXPECT_EQ(cols[0].meta.codec, c.codec);
    // The INT64 column stays PLAIN in every case; the configured default encoding shows on the
    // string column below.
    EXPECT_EQ(cols[0].meta.encodings[0], kPlain);
    EXPECT_EQ(cols[1].meta.encodings[0], c.bytes_encoding);
    EXPECT_EQ(Peer("read", file).out, R"([{"g":{"i":"1","s":"x"}}])");
  }
}

TEST_F(ParquetTest, ParseParquetMethod) {
  std::string file = Encode(R"({"schema":[{"name":"s","type":"BYTE_ARRAY"}]})", {R"({"s":"hi"})"});
  auto rows = DecodeRows(value::Bytes(file));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(J(Value::MakeArray(*rows)), R"([{"s":"hi"}])");  // unannotated bytes read as a string
  // The same file through the mapping language, which checks the registration as well as the
  // decoding.
  auto res = pure::mapping_testing::Run("root = content().parse_parquet()", file);
  EXPECT_EQ(res, R"([{"s":"hi"}])");
  auto random = DecodeRows(value::Bytes("definitely not parquet bytes"));
  ASSERT_FALSE(random.ok());
  // The prefix alone is compared, so the reader's wording after it may change without breaking
  // this test.
  EXPECT_EQ(random.error().message().rfind("parquet read panic: ", 0), 0u)
      << random.error().message();
}

// A file of one INT32 column (optional when `optional`) with one page, or `pages` copies of it:
// the page header, the body, the footer's value count and the row count are the case's.
std::string CraftedPage(const PageHeader& h, const std::string& body, int64_t num_values,
                        bool optional = false, const std::string& magic = "PAR1", int pages = 1,
                        int64_t num_rows = 1) {
  // Lays the file out as leading magic, pages, footer, footer length and trailing magic. The magic
  // parameter replaces the trailing one alone.
  std::string file = "PAR1";
  for (int i = 0; i < pages; i++) {
    WritePageHeader(h, &file);
    file += body;
  }
  FileMetaData md;
  md.num_rows = num_rows;
  SchemaElement root;
  root.name = "";
  // The schema is a flat list in depth-first order, so the count of one makes the element after
  // the root its child.
  root.num_children = 1;
  SchemaElement leaf;
  leaf.name = "n";
  leaf.type = kInt32;
  leaf.repetition = optional ? kOptional : kRequired;
  md.schema = {root, leaf};
  RowGroup g;
  g.num_rows = num_rows;
  ColumnChunk c;
  c.has_meta = true;
  c.meta.type = kInt32;
  c.meta.codec = kUncompressed;
  // Taken from the caller and not from the header, so a test can let the two disagree.
  c.meta.num_values = num_values;
  c.meta.path = {"n"};
  // The first page begins right after the four bytes of the leading magic.
  c.meta.data_page_offset = 4;
  // Covers the page headers as well as the bodies: everything written so far except the magic. It
  // has to be taken before the footer is appended.
  c.meta.total_compressed_size = static_cast<int64_t>(file.size() - 4);
  g.columns.push_back(c);
  md.row_groups.push_back(g);
  std::string footer;
  WriteFileMetaData(md, &footer);
  file += footer;
  uint32_t n = static_cast<uint32_t>(footer.size());
  file.append(reinterpret_cast<const char*>(&n), 4);
  file += magic;
  return file;
}

std::string Crafted(int32_t codec, int32_t encoding, int32_t page_size,
                    const std::string& magic = "PAR1") {
  // One required INT32 in a body of four zero bytes, which reads as 0. page_size is just the
  // declared uncompressed size, so any value other than 4 contradicts the body.
  PageHeader h;
  h.type = kDataPage;
  h.uncompressed_size = page_size;
  h.compressed_size = 4;
  h.num_values = 1;
  h.encoding = encoding;
  std::string file = CraftedPage(h, std::string(4, '\0'), 1, false, magic);
  if (codec != kUncompressed) {
    // The codec is the footer's: rewrite the one column's codec field (i32 field 4, value 0).
    FileMetaData md;
    // The footer is parsed, changed and written again instead of being patched in place, because
    // its length may change with it.
    uint32_t n;
    std::memcpy(&n, file.data() + file.size() - 8, 4);
    auto parsed = ParseFileMetaData(std::string_view(file).substr(file.size() - 8 - n, n), 64);
    EXPECT_TRUE(parsed.ok());
    md = *parsed;
    md.row_groups[0].columns[0].meta.codec = codec;
    std::string footer;
    WriteFileMetaData(md, &footer);
    // Cuts off the footer, its length and the magic. The page stays where it was, so the offset
    // recorded in the metadata remains right for the new footer.
    file.resize(file.size() - 8 - n);
    file += footer;
    n = static_cast<uint32_t>(footer.size());
    file.append(reinterpret_cast<const char*>(&n), 4);
    file += magic;
  }
  return file;
}

// Gives the first error as the reader words it, from opening or from reading, without the prefix
// DecodeRows adds to the former. A file that reads to its end gives "no error", which tests can
// compare as well.
std::string ReadError(const std::string& file) {
  auto r = OpenMemoryFile(value::Bytes(file));
  if (!r.ok()) return r.error().message();
  std::vector<Value> rows;
  Error e = ReadAllRows(**r, 10, &rows);
  return e ? e.message() : std::string("no error");
}

long PeakRSSKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in KiB. It is a high-water mark that does not go down when memory is
  // freed, so growth that stays below an earlier peak of the process does not show.
  return ru.ru_maxrss;
}

// Whether the process's peak memory, `before` KiB, grew by less than `limit_kib` since.
::testing::AssertionResult PeakGrewLessThan(long before, long limit_kib) {
  const long grown = PeakRSSKiB() - before;
  if (grown < limit_kib) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "peak memory grew by " << grown << " KiB";
}

// Declared sizes and counts far beyond the bytes that back them fail with their bound's error,
// and reading them leaves the peak memory where it was, give or take one page bound.
TEST_F(ParquetTest, HostileSizesFailWithoutLargeAllocations) {
  // Taken before any file is built, so the check at the end covers all the cases of this test
  // together.
  long before = PeakRSSKiB();
  PageHeader h;
  h.type = kDataPage;
  // Ten bytes is the body used below: a four-byte length and the six bytes of the run it
  // announces. The column is uncompressed, so both sizes are the same.
  h.compressed_size = 10;
  h.uncompressed_size = 10;
  h.encoding = kPlain;
  // An optional column whose definition levels are one RLE run of 2^31-1 nulls.
  std::string run = std::string("\x06\x00\x00\x00", 4) + std::string("\xfe\xff\xff\xff\x0f\x00", 6);
  // The page claims as many values as the run holds nulls, and the column claims even more, so
  // neither count contradicts the other. What remains to refuse the page is the bound on decoded
  // bytes, 1 GiB by default.
  h.num_values = INT32_MAX;
  EXPECT_EQ(ReadError(CraftedPage(h, run, INT64_MAX, true)),
            "parquet: decoded pages exceed the bound of 1073741824 bytes");
  // The same run in a page of one value reads without error: levels beyond the page's value count
  // are not expanded.
  h.num_values = 1;
  EXPECT_EQ(ReadError(CraftedPage(h, run, 1, true)), "no error");
  // Pages of 100000 nulls in a few bytes each: every page keeps within the bound, but a reader
  // that holds all the rows at once holds what all the pages decode to.
  const std::string nulls = std::string("\x04\x00\x00\x00", 4) + std::string("\xc0\x9a\x0c\x00", 4);
  // From here on a page is modest in itself, with 100000 nulls in a body of eight bytes.
  h.num_values = 100000;
  h.compressed_size = h.uncompressed_size = static_cast<int32_t>(nulls.size());
  // 20 pages of 100000 nulls make the 2000000 values and rows that the footer declares, so the
  // file is consistent and has to be stopped by its total alone.
  const std::string bomb = CraftedPage(h, nulls, 2000000, true, "PAR1", 20, 2000000);
  Limits small;
  // Lowered from 1 GiB to 16 MiB, so that a small file is enough to go over it.
  small.max_decoded_bytes = 16 << 20;
  auto bombed = OpenMemoryFile(value::Bytes(bomb), small);
  ASSERT_TRUE(bombed.ok());
  std::vector<Value> held;
  Error e = ReadAllRows(**bombed, 10, &held);
  // This message speaks of the file and not of the pages held: it comes from the total that
  // ReadAllRows keeps to, which counts pages already released as well.
  EXPECT_EQ(e.message(), "parquet: the file decodes to more than the bound of 16777216 bytes")
      << held.size() << " rows from a file of " << bomb.size() << " bytes";
  // Back to the ten-byte body, because the cases below use the first run again.
  h.compressed_size = h.uncompressed_size = 10;
  // A page whose values claim more than the column has.
  h.num_values = 5;
  EXPECT_EQ(ReadError(CraftedPage(h, run, 1, true)),
            "parquet: column n: pages hold more values than the column");
  // A dictionary of two billion values in six bytes.
  PageHeader d = h;
  // The copy keeps the header's ten-byte sizes, far too few for 2147483647 INT32 values. The
  // refusal has to come from comparing the two, before room is made for the entries.
  d.type = kDictionaryPage;
  d.num_values = INT32_MAX;
  EXPECT_EQ(ReadError(CraftedPage(d, run, 1, true)),
            "parquet: column n: dictionary of 2147483647 values in 10 bytes");
  // A file that declares a 4 GiB footer, and one whose only page declares 60 MiB of snappy.
  std::string f = Crafted(kSnappy, kPlain, 60 << 20);
  // 60 MiB is below the 64 MiB page bound, so the page gets past that check and the refusal comes
  // from decompressing its four bytes. The rest of the message is left open.
  EXPECT_EQ(ReadError(f).rfind("parquet: SNAPPY page: ", 0), 0u) << ReadError(f);
  EXPECT_TRUE(PeakGrewLessThan(before, 256 * 1024));
}

// Footers just under their bound that list millions of empty entries (each one byte) fail the
// decode processor with the footer's memory bound, and parsing them leaves the peak memory where
// it was.
TEST_F(ParquetTest, FootersOfManyEmptyEntriesFailWithinTheirMemoryBound) {
  auto p = NewDecodeProcessor(pure::testing::Conf(DecodeProcessorSpec(), "{}"), mgr_);
  ASSERT_TRUE(p.ok());
  // Which list of the footer is filled with empty entries.
  enum Kind { kSchemaElements, kRowGroups, kColumnChunks };
  // 16 MiB less 64 bytes. An empty struct takes one byte, so the list nearly fills the largest
  // footer allowed, and the 64 bytes leave room for the fields around it.
  constexpr uint32_t kEntries = (16 << 20) - 64;
  auto file = [](Kind kind) {
    std::string footer;
    thrift::Writer w(&footer);
    // Writes a list header that announces kEntries structs and then delivers them all. The count
    // is honest, so a check of the count against the remaining bytes lets it pass.
    auto empties = [&](int16_t field) {
      w.FieldListBegin(field, thrift::kStruct, kEntries);
      for (uint32_t i = 0; i < kEntries; i++) {
        w.ListStructBegin();
        w.EndStruct();
      }
    };
    w.BeginStruct();
    w.FieldI32(1, 1);
    if (kind == kSchemaElements) {
      empties(2);
    } else {
      // The other two kinds need a schema ahead of the long list: a root with one child and the
      // required INT32 column x.
      w.FieldListBegin(2, thrift::kStruct, 2);
      w.ListStructBegin();
      w.FieldBinary(4, "");
      w.FieldI32(5, 1);
      w.EndStruct();
      w.ListStructBegin();
      w.FieldI32(1, kInt32);
      w.FieldI32(3, kRequired);
      w.FieldBinary(4, "x");
      w.EndStruct();
      w.FieldI64(3, 0);
      if (kind == kRowGroups) {
        empties(4);
      } else {
        // A single row group, whose list of column chunks is the long one.
        w.FieldListBegin(4, thrift::kStruct, 1);
        w.ListStructBegin();
        empties(1);
        w.EndStruct();
      }
    }
    w.EndStruct();
    // There are no pages: the footer follows the leading magic directly.
    std::string f = "PAR1" + footer;
    uint32_t n = static_cast<uint32_t>(footer.size());
    f.append(reinterpret_cast<const char*>(&n), 4);
    return f + "PAR1";
  };
  for (Kind kind : {kSchemaElements, kRowGroups, kColumnChunks}) {
    SCOPED_TRACE(kind);
    // Taken before the file is built, so its own 16 MiB or so count towards the growth allowed
    // below.
    long before = PeakRSSKiB();
    std::string bytes = file(kind);
    // The 12 bytes are the two magics and the footer length. This makes sure that the footer
    // passes the bound on its size, so that the error below comes from the bound on its parsed
    // entries.
    ASSERT_LE(bytes.size() - 12, Limits().max_footer_bytes);
    auto got = vt::core::RunSync((*p)->ProcessBatch(
        vt::core::Context(), message::Batch(std::vector<message::Part>{
                                 message::Part(value::Bytes::Adopt(std::move(bytes)))})));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    ASSERT_EQ((*got)[0].Len(), 1u);
    // 67108864 is the 64 MiB default of max_metadata_bytes. The error is flagged on the message,
    // which still comes out of the processor.
    EXPECT_EQ((*got)[0].At(0).ErrorGet().message(),
              "parquet: malformed footer: its entries take more than the bound of 67108864 bytes");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under the sanitizers the 64 MiB of entries held before the refusal take several times that
    // in shadow memory: there the bound shows in its error alone.
    EXPECT_TRUE(PeakGrewLessThan(before, 256 * 1024));
#else
    (void)before;
#endif
  }
}

// A file of one required column whose `pages` zstd pages each hold `values` values in `page_bytes`
// of zeros, which compress to a few kilobytes.
std::string ZeroPages(const SchemaElement& leaf, int pages, int32_t values, int32_t page_bytes) {
  // The page is compressed once and the same bytes are repeated, so the file grows by a few
  // kilobytes per page while the decompressed total grows by page_bytes.
  std::string packed;
  EXPECT_FALSE(CompressPage(kZstd, std::string(page_bytes, '\0'), &packed));
  PageHeader h;
  h.type = kDataPage;
  h.uncompressed_size = page_bytes;
  h.compressed_size = static_cast<int32_t>(packed.size());
  // values need not fill the page: a page of 64 MiB may declare a single INT32.
  h.num_values = values;
  h.encoding = kPlain;
  std::string file = "PAR1";
  for (int i = 0; i < pages; i++) {
    WritePageHeader(h, &file);
    file += packed;
  }
  FileMetaData md;
  // Widened to 64 bits before multiplying, so the product cannot overflow an int. The column is
  // required, so the number of rows is also the number of values.
  md.num_rows = int64_t{pages} * values;
  SchemaElement root;
  root.num_children = 1;
  md.schema = {root, leaf};
  RowGroup g;
  g.num_rows = md.num_rows;
  ColumnChunk c;
  c.has_meta = true;
  // The leaf's type is optional in SchemaElement and is read here without a test, so callers must
  // have set it.
  c.meta.type = *leaf.type;
  c.meta.codec = kZstd;
  c.meta.num_values = md.num_rows;
  c.meta.path = {leaf.name};
  c.meta.data_page_offset = 4;
  c.meta.total_compressed_size = static_cast<int64_t>(file.size() - 4);
  g.columns.push_back(c);
  md.row_groups.push_back(g);
  std::string footer;
  WriteFileMetaData(md, &footer);
  file += footer;
  uint32_t n = static_cast<uint32_t>(footer.size());
  file.append(reinterpret_cast<const char*>(&n), 4);
  return file + "PAR1";
}

// Files of a few kilobytes whose pages decompress to gigabytes. Values held from them count
// against the decoded bound, also when the file is read as a stream, as the input reads it; and
// a file read whole, as the decode processor reads it, may not decompress to more than that
// bound in all, however few values its pages hold.
TEST_F(ParquetTest, PagesFarLargerThanTheirFileFailWithinTheDecodedBound) {
  SchemaElement fixed;
  fixed.name = "f";
  fixed.type = kFixedLenByteArray;
  // Each value is 16 MiB long, so four of them fill a page of 64 MiB exactly.
  fixed.type_length = 16 << 20;
  fixed.repetition = kRequired;
  SchemaElement ints;
  ints.name = "n";
  ints.type = kInt32;
  ints.repetition = kRequired;
  auto p = NewDecodeProcessor(pure::testing::Conf(DecodeProcessorSpec(), "{}"), mgr_);
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* name;
    std::string file;
    bool stream;  // read row by row under a bound of 16 MiB, else by the decode processor
    std::string err;
  };
  // Both files use pages of exactly 64 MiB, which the page bound still admits. In the first, four
  // values of 16 MiB make 64 MiB against a decoded bound of 16 MiB. In the second, 40 pages of 64
  // MiB make 2560 MiB against the 1 GiB that a file read whole may decompress to, although it has
  // just 40 rows.
  const std::vector<Case> cases = {
      {"four values of 16 MiB", ZeroPages(fixed, 1, 4, 64 << 20), true,
       "parquet: row group decodes to more than 16777216 bytes"},
      {"forty pages of 64 MiB with a value each", ZeroPages(ints, 40, 1, 64 << 20), false,
       "parquet: pages decompress to more than the bound of 1073741824 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows how small the files are: under 256 KiB for at least 64 MiB of pages.
    EXPECT_LT(c.file.size(), 256u << 10);
    if (!c.stream) {
      auto got = vt::core::RunSync((*p)->ProcessBatch(
          vt::core::Context(),
          message::Batch(std::vector<message::Part>{message::Part(value::Bytes(c.file))})));
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->size(), 1u);
      ASSERT_EQ((*got)[0].Len(), 1u);
      EXPECT_EQ((*got)[0].At(0).ErrorGet().message(), c.err);
      continue;
    }
    Limits small;
    small.max_decoded_bytes = 16 << 20;
    // Open is called without OpenMemoryFile, so max_inflated_bytes keeps its default of no bound,
    // as for a stream, and the decoded bound has to do the refusing.
    auto r = FileReader::Open(MemorySource(value::Bytes(c.file)), small);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<Value> rows;
    Error e;
    // One row per call, until the file ends or the first error.
    for (bool eof = false; !eof && !e;) e = (*r)->Read(1, &rows, &eof);
    // If nothing is refused, the text names the number of rows read, so the failure tells how far
    // the reader got.
    EXPECT_EQ(e ? e.message() : "no error, " + std::to_string(rows.size()) + " rows", c.err);
  }
  // The deprecated processor reads a message's file whole under the same bound.
  auto dep = NewDeprecatedProcessor(
      pure::testing::Conf(DeprecatedProcessorSpec(), R"({"operator":"to_json"})"), mgr_);
  ASSERT_TRUE(dep.ok()) << dep.error().message();
  auto got = vt::core::RunSync((*dep)->ProcessBatch(
      vt::core::Context(), message::Batch(std::vector<message::Part>{
                               message::Part(value::Bytes(ZeroPages(ints, 40, 1, 64 << 20)))})));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  ASSERT_EQ((*got)[0].Len(), 1u);
  // The bound's wording is searched for anywhere in the message, so the processor may put text of
  // its own around it.
  EXPECT_NE((*got)[0].At(0).ErrorGet().message().find("pages decompress to more than the bound"),
            std::string::npos)
      << (*got)[0].At(0).ErrorGet().message();
}

TEST_F(ParquetTest, RefusalsAndHostileFilesGiveClearErrors) {
  // The control case: unchanged, the crafted file reads as one row of 0. The refusals below are
  // therefore due to the one thing each of them changes.
  EXPECT_EQ(Rows(Crafted(kUncompressed, kPlain, 4)), R"([{"n":0}])");
  auto err = ReadError;
  // PARE in place of the trailing PAR1 is how the format marks a file with an encrypted footer.
  EXPECT_EQ(err(Crafted(kUncompressed, kPlain, 4, "PARE")),
            "parquet: encrypted files are not supported");
  EXPECT_EQ(err(Crafted(kLzo, kPlain, 4)), "parquet: compression codec LZO is not supported");
  EXPECT_EQ(err(Crafted(kUncompressed, kByteStreamSplit, 4)),
            "parquet: encoding BYTE_STREAM_SPLIT is not supported");
  // The declared size alone is enough: 2000000000 exceeds the 67108864 bytes allowed, and the page
  // is refused with the name of its column.
  EXPECT_EQ(err(Crafted(kSnappy, kPlain, 2000000000)),
            "parquet: column n: page exceeds the page bound of 67108864 bytes");
  // A footer length past the file, and one above the footer bound.
  std::string f = Crafted(kUncompressed, kPlain, 4);
  std::string huge = f;
  uint32_t big = 0x7fffffff;
  // Overwrites the footer length, which lies 8 bytes before the end. The new length runs past the
  // file and past the footer bound, and the error expected is that of the bound.
  std::memcpy(huge.data() + huge.size() - 8, &big, 4);
  EXPECT_EQ(err(huge).rfind("parquet: footer of 2147483647 bytes exceeds the footer bound", 0), 0u)
      << err(huge);
  // A schema nested 100 levels deep, as a footer that says so.
  FileMetaData md;
  // Each group has one child, the element after it in the list, so the flat list describes a chain
  // of 100 groups that ends in the leaf.
  for (int i = 0; i < 100; i++) {
    SchemaElement g;
    g.name = "g";
    g.num_children = 1;
    md.schema.push_back(g);
  }
  SchemaElement leaf;
  leaf.name = "x";
  leaf.type = kInt32;
  md.schema.push_back(leaf);
  std::string footer;
  WriteFileMetaData(md, &footer);
  std::string deep = "PAR1" + footer;
  uint32_t n = static_cast<uint32_t>(footer.size());
  deep.append(reinterpret_cast<const char*>(&n), 4);
  deep += "PAR1";
  EXPECT_EQ(err(deep), "parquet: schema nests deeper than 64 levels");
  // Thrift nested past its bound: an unknown struct field whose first field opens a struct, 200
  // times over.
  std::string nest = "PAR1";
  std::string t = "\x7c";                                              // field 7, struct
  // One struct from the line above and 200 from here, one byte each. The field is unknown and
  // would be skipped, so the depth bound has to hold while skipping too.
  for (int i = 0; i < 200; i++) t.push_back(static_cast<char>(0x1c));  // field 1, struct
  nest += t;
  n = static_cast<uint32_t>(t.size());
  nest.append(reinterpret_cast<const char*>(&n), 4);
  nest += "PAR1";
  EXPECT_EQ(err(nest), "parquet: malformed footer: thrift: nesting deeper than 64 levels");
  // Every truncation and every single-byte change of a real file fails cleanly or reads.
  std::string real =
      Encode(vt::core::Sprintf(kNested, "snappy", "DELTA_LENGTH_BYTE_ARRAY"), kNestedDocs);
  // Begins with an empty file and cuts at every seventh byte. A cut file has lost its trailing
  // magic, so each one must give an error of the reader's own; "no error" would fail the check.
  for (size_t cut = 0; cut < real.size(); cut += 7) {
    std::string e = err(real.substr(0, cut));
    EXPECT_EQ(e.rfind("parquet", 0), 0u) << cut << ": " << e;
  }
  for (size_t i = 0; i < real.size(); i++) {
    std::string mutated = real;
    // Flips all eight bits, so the byte is sure to change.
    mutated[i] = static_cast<char>(mutated[i] ^ 0xff);
    std::string e = err(mutated);
    // A changed byte may lie in a column's values, where it reads as different data and not as an
    // error, so both outcomes are allowed.
    EXPECT_TRUE(e == "no error" || e.rfind("parquet", 0) == 0) << i << ": " << e;
  }
}

// Adds a temporary directory for the test's files, since the input opens them by path.
class ParquetInputTest : public ParquetTest {
 protected:
  // Writes a file of the ids 0 to rows - 1 and returns its path.
  std::string Write(const std::string& name, int rows) {
    std::vector<std::string> docs;
    for (int i = 0; i < rows; i++) docs.push_back(R"({"id":)" + std::to_string(i) + "}");
    std::string path = (dir_ / name).string();
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before its path is handed out.
    std::ofstream(path, std::ios::binary)
        << Encode(R"({"schema":[{"name":"id","type":"INT64"}]})", docs);
    return path;
  }

  vt::core::testing::TempDir dir_{"parquet_input"};
};

TEST_F(ParquetInputTest, ReadsFilesInTurnInBatches) {
  std::string a = Write("a.parquet", 3);
  std::string b = Write("b.parquet", 2);
  std::string missing = (dir_ / "missing.parquet").string();
  // The missing file stands between two good ones, to show that a failure to open does not end the
  // list.
  auto in =
      NewInputAsync(pure::testing::Conf(InputSpec(), R"({"paths":[")" + a + R"(",")" + missing +
                                                         R"(",")" + b + R"("],"batch_count":2})"),
                    mgr_);
  ASSERT_TRUE(in.ok()) << in.error().message();
  std::vector<std::string> got;
  // Five reads are expected. The limit of six ends the loop even if the input does not report its
  // end.
  for (int i = 0; i < 6; i++) {
    auto r = vt::core::RunSync((*in)->ReadBatch(vt::core::Context()));
    if (!r.ok()) {
      const std::string& msg = r.error().message();
      // The closed error is the input's way of saying that the list is exhausted; any other error
      // is noted and reading goes on.
      if (r.error().SameAs(component::ErrTypeClosed())) {
        got.push_back("end");
        break;
      }
      // Cut at the first colon, which leaves "open" and the path and drops the reason given after
      // it.
      got.push_back("! " + msg.substr(0, msg.find(':')));
      continue;
    }
    std::string line;
    for (size_t k = 0; k < r->batch.Len(); k++) {
      const message::Part& m = r->batch.At(k);
      line += J(**m.AsStructured());
      // The rows carry no path metadata.
      EXPECT_TRUE(m.MetaGetStr("path").empty());
    }
    got.push_back(line);
  }
  // Three rows in batches of two give two and then one: a batch is not filled up from the next
  // file. The file that cannot be opened takes up one read with its error, and the next read
  // begins b.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":0}{"id":1})", R"({"id":2})",
                                           "! open " + missing, R"({"id":0}{"id":1})", "end"}));
  auto zero =
      NewInputAsync(pure::testing::Conf(InputSpec(), R"({"paths":["x"],"batch_count":0})"), mgr_);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "batch_size must be >0, got 0");
  // A pattern that matches nothing is no configuration error; the input is built and ends at its
  // first read.
  auto none = NewInputAsync(
      pure::testing::Conf(InputSpec(), R"({"paths":[")" + (dir_ / "*.none").string() + R"("]})"),
      mgr_);
  ASSERT_TRUE(none.ok());
  auto end = vt::core::RunSync((*none)->ReadBatch(vt::core::Context()));
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().SameAs(component::ErrTypeClosed()));
}

// A file whose column a has three pages (rows 0-1, 2-3 and 4) and whose second page is damaged:
// the rows before it come out, and every read after the damage fails with it; none pairs one
// row's a with another row's b.
TEST_F(ParquetInputTest, ADamagedPageFailsEveryLaterRead) {
  std::vector<std::string> docs;
  for (int i = 0; i < 5; i++) {
    // Five values of 600000 letters each, p for row 0 up to t for row 4, so two rows take a page
    // of column a past a megabyte. The column b holds the row number, which lets the letter and
    // the number be checked against each other.
    docs.push_back(R"({"a":")" + std::string(600000, static_cast<char>('p' + i)) + R"(","b":)" +
                   std::to_string(i) + "}");
  }
  std::string file = Encode(
      R"({"schema":[{"name":"a","type":"UTF8","optional":true},{"name":"b","type":"INT64"}]})",
      docs);
  ASSERT_FALSE(file.empty());
  uint32_t n;
  std::memcpy(&n, file.data() + file.size() - 8, 4);
  auto md = ParseFileMetaData(std::string_view(file).substr(file.size() - 8 - n, n), 64);
  ASSERT_TRUE(md.ok());
  // Column 0 is a, as columns are written in name order. off now points at the header of its first
  // page.
  size_t off = md->row_groups[0].columns[0].meta.data_page_offset;
  size_t hlen = 0;
  auto first = ParsePageHeader(std::string_view(file).substr(off), 64, &hlen);
  ASSERT_TRUE(first.ok());
  // The header's own length and the compressed size of its body together lead to the next header.
  off += hlen + first->compressed_size;
  auto second = ParsePageHeader(std::string_view(file).substr(off), 64, &hlen);
  ASSERT_TRUE(second.ok());
  // Makes sure that the page to be damaged holds rows 2 and 3, on which the expected reads below
  // rely.
  ASSERT_EQ(second->num_values, 2);
  // The length of its definition levels now runs past the page.
  std::memset(file.data() + off + hlen, 0xff, 4);
  const std::string path = (dir_ / "damaged.parquet").string();
  std::ofstream(path, std::ios::binary) << file;
  const std::string damage = "! parquet: column a: levels longer than their page";
  struct Case {
    int batch;
    std::vector<std::string> reads;  // each row as a's letter and b, or the read's error
  };
  // In batches of one, rows 0 and 1 come out and each later read fails. In a batch of three, the
  // read that reaches the damage still gives the two rows it already has, and the error follows on
  // the next call.
  const std::vector<Case> cases = {
      {1, {"p0", "q1", damage, damage, damage}},
      {3, {"p0q1", damage, damage, damage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    auto in = NewInputAsync(
        pure::testing::Conf(InputSpec(), R"({"paths":[")" + path + R"("],"batch_count":)" +
                                             std::to_string(c.batch) + "}"),
        mgr_);
    ASSERT_TRUE(in.ok()) << in.error().message();
    std::vector<std::string> got;
    // Reads exactly as often as the case lists, since the damage is expected to repeat and not to
    // turn into the end of the list.
    for (size_t i = 0; i < c.reads.size(); i++) {
      auto r = vt::core::RunSync((*in)->ReadBatch(vt::core::Context()));
      if (!r.ok()) {
        got.push_back("! " + r.error().message());
        continue;
      }
      std::string line;
      for (size_t k = 0; k < r->batch.Len(); k++) {
        const Value& row = **r->batch.At(k).AsStructured();
        const Value* a = row.Find("a");
        const Value* b = row.Find("b");
        // The first letter stands for the whole value, so p0 means a and b of row 0. A missing a
        // or b, or an a that is no string, shows as a question mark.
        line += (a && a->is(value::Kind::kString) ? std::string(1, a->str().view()[0]) : "?") +
                (b ? J(*b) : "?");
      }
      got.push_back(line);
    }
    EXPECT_EQ(got, c.reads);
    // Closing after the failed reads succeeds.
    EXPECT_FALSE(vt::core::RunSync((*in)->Close(vt::core::Context())));
  }
}

// How many of this process's descriptors are open on `path`. Counted by what each descriptor
// names, so that a descriptor another thread of the process opens meanwhile is not taken for
// the input's.
size_t OpenOn(const std::string& path) {
  // The links under /proc/self/fd name resolved paths, so symbolic links in path have to be
  // resolved as well before comparing. canonical throws when the file does not exist.
  const std::filesystem::path want = std::filesystem::canonical(path);
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    // Takes an error code instead of throwing, because a descriptor may be closed by another
    // thread between being listed and being looked at; such an entry is not counted.
    const std::filesystem::path target = std::filesystem::read_symlink(e.path(), lec);
    n += !lec && target == want;
  }
  return n;
}

TEST_F(ParquetInputTest, CloseDuringConsumptionClosesTheFile) {
  std::string a = Write("a.parquet", 3);
  auto in = NewInputAsync(pure::testing::Conf(InputSpec(), R"({"paths":[")" + a + R"("]})"), mgr_);
  ASSERT_TRUE(in.ok());
  auto first = vt::core::RunSync((*in)->ReadBatch(vt::core::Context()));
  ASSERT_TRUE(first.ok());
  // No batch_count is configured, so this pins the default of one row per batch.
  EXPECT_EQ(first->batch.Len(), 1u);
  // The file stays open between reads, as two of its three rows are still to come.
  EXPECT_EQ(OpenOn(a), 1u);
  EXPECT_FALSE(vt::core::RunSync((*in)->Close(vt::core::Context())));
  EXPECT_EQ(OpenOn(a), 0u);
  // The file is gone with its remaining rows; the list is exhausted.
  auto next = vt::core::RunSync((*in)->ReadBatch(vt::core::Context()));
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().SameAs(component::ErrTypeClosed()));
}

// ReadBatch and Close from two threads: the close waits for the read in progress, and the
// reader sees the end of the list once the file is gone.
TEST_F(ParquetInputTest, CloseFromAnotherThreadWhileReading) {
  std::string a = Write("big.parquet", 2000);
  auto in = NewInputAsync(pure::testing::Conf(InputSpec(), R"({"paths":[")" + a + R"("]})"), mgr_);
  ASSERT_TRUE(in.ok());
  auto first = vt::core::RunSync((*in)->ReadBatch(vt::core::Context()));
  ASSERT_TRUE(first.ok());
  // Starts at one for the row read above, before the thread exists.
  std::atomic<int> read{1};
  // A plain string shared by two threads: the reader writes it before it returns, and it is not
  // looked at until after the join.
  std::string last;
  std::thread reader([&] {
    for (;;) {
      auto r = vt::core::RunSync((*in)->ReadBatch(vt::core::Context()));
      if (!r.ok()) {
        last = r.error().message();
        return;
      }
      read += static_cast<int>(r->batch.Len());
    }
  });
  // Runs at an arbitrary point of the reader's loop, possibly during a read.
  EXPECT_FALSE(vt::core::RunSync((*in)->Close(vt::core::Context())));
  reader.join();
  EXPECT_EQ(last, component::ErrTypeClosed().message());
  // The close may come after any number of rows, so there is just an upper limit: 2000 when the
  // reader got through the whole file first.
  EXPECT_LE(read.load(), 2000);
  EXPECT_EQ(OpenOn(a), 0u);
}

// A file system whose files only read in sequence: the input reads each file into memory.
class sequentialFS final : public ifs::FS {
 public:
  // Wraps a real file but overrides Stat, Read and Close alone, so that it offers nothing beyond
  // sequential reading. Each Read is counted.
  class file final : public ifs::File {
   public:
    // The counter belongs to the file system object, which therefore has to outlive the files it
    // opens; the test holds a shared pointer to it.
    file(std::unique_ptr<ifs::File> f, std::atomic<int>* reads) : f_(std::move(f)), reads_(reads) {}
    vt::core::Result<ifs::FileInfo> Stat() override { return f_->Stat(); }
    vt::core::Result<size_t> Read(char* buf, size_t n) override {
      ++*reads_;
      return f_->Read(buf, n);
    }
    Error Close() override { return f_->Close(); }

   private:
    std::unique_ptr<ifs::File> f_;
    std::atomic<int>* reads_;
  };
  // The one call that returns a wrapped file; OpenFile below passes on the real one uncounted.
  vt::core::Result<std::unique_ptr<ifs::File>> Open(const std::string& name) override {
    auto f = ifs::OS().Open(name);
    if (!f.ok()) return f.error();
    return std::unique_ptr<ifs::File>(new file(std::move(*f), &reads));
  }
  Error MkdirAll(const std::string& p, mode_t m) override { return ifs::OS().MkdirAll(p, m); }
  vt::core::Result<std::unique_ptr<ifs::File>> OpenFile(const std::string& n, int fl,
                                                        mode_t m) override {
    return ifs::OS().OpenFile(n, fl, m);
  }
  Error Remove(const std::string& n) override { return ifs::OS().Remove(n); }
  vt::core::Result<ifs::FileInfo> Stat(const std::string& n) override { return ifs::OS().Stat(n); }
  std::atomic<int> reads{0};
};

TEST_F(ParquetInputTest, WithoutRandomAccessTheFileIsReadIntoMemory) {
  std::string a = Write("a.parquet", 3);
  auto fs = std::make_shared<sequentialFS>();
  // Set before the input is created, so that it is in place for every open.
  mgr_->CustomFS = fs;
  auto in = NewInputAsync(
      pure::testing::Conf(InputSpec(), R"({"paths":[")" + a + R"("],"batch_count":5})"), mgr_);
  ASSERT_TRUE(in.ok());
  auto r = vt::core::RunSync((*in)->ReadBatch(vt::core::Context()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // batch_count is 5 and the file has three rows: the batch comes out short instead of waiting for
  // more.
  ASSERT_EQ(r->batch.Len(), 3u);
  EXPECT_EQ(J(**r->batch.At(2).AsStructured()), R"({"id":2})");
  // Proves that the rows came through the wrapper and not from a file opened some other way.
  EXPECT_GT(fs->reads.load(), 0);
}

TEST_F(ParquetTest, DeprecatedProcessorWritesFilesThePeerReads) {
  // The quotes are escaped because the schema is JSON text placed inside a string of the JSON
  // configuration; the raw literals keep the backslashes. name is the column's name in the file,
  // and inname the key used for it by to_json. The list has an optional outer level and required
  // elements.
  constexpr char kSchema[] =
      R"({\"Tag\":\"name=root, repetitiontype=REQUIRED\",\"Fields\":[)"
      R"({\"Tag\":\"name=name, inname=NameIn, type=BYTE_ARRAY, convertedtype=UTF8, repetitiontype=REQUIRED\"},)"
      R"({\"Tag\":\"name=age, inname=Age, type=INT32, repetitiontype=REQUIRED\"},)"
      R"({\"Tag\":\"name=likes, inname=Likes, type=LIST, repetitiontype=OPTIONAL\",\"Fields\":[{\"Tag\":\"name=element, type=FLOAT, repetitiontype=REQUIRED\"}]}]})";
  auto make = [&](const std::string& op, const std::string& comp) {
    return NewDeprecatedProcessor(
        pure::testing::Conf(DeprecatedProcessorSpec(), R"({"operator":")" + op +
                                                           R"(","compression":")" + comp +
                                                           R"(","schema":")" + kSchema + R"("})"),
        mgr_);
  };
  // lz4 is one of the compressions from_json accepts; brotli is refused at the end of this test.
  auto w = make("from_json", "lz4");
  ASSERT_TRUE(w.ok()) << w.error().message();
  // The three rows have a filled, a missing and an empty list, and the last two must come back as
  // null and [], not as the same thing.
  auto got = vt::core::RunSync((*w)->ProcessBatch(
      vt::core::Context(), component::testing::Msgs({R"({"name":"ann","age":30,"likes":[1.5,2]})",
                                                     R"({"name":"bo","age":4})",
                                                     R"({"name":"cy","age":5,"likes":[]})"})));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  ASSERT_EQ((*got)[0].Len(), 1u);
  std::string file(((*got)[0].At(0)).AsBytes().view());
  EXPECT_EQ(
      Peer("read", file).out,
      R"([{"name":"ann","age":30,"likes":[1.5,2]},{"name":"bo","age":4,"likes":null},{"name":"cy","age":5,"likes":[]}])");
  // The same compression name that from_json refuses is accepted here, where nothing is written.
  auto r = make("to_json", "brotli");
  ASSERT_TRUE(r.ok());
  auto rows = vt::core::RunSync((*r)->ProcessBatch(
      vt::core::Context(),
      message::Batch(std::vector<message::Part>{message::Part(value::Bytes(file))})));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_EQ((*rows)[0].Len(), 3u);
  // The schema's inname values are the keys now, NameIn and not name as the peer reported it.
  EXPECT_EQ(J(**(*rows)[0].At(0).AsStructured()), R"({"Age":30,"Likes":[1.5,2],"NameIn":"ann"})");
  // Two files in one batch: one batch each, of their rows.
  auto two = vt::core::RunSync((*r)->ProcessBatch(
      vt::core::Context(),
      message::Batch(std::vector<message::Part>{message::Part(value::Bytes(file)),
                                                message::Part(value::Bytes(file))})));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].Len(), 3u);
  // A schema file wins over the schema; an empty schema_file leaves the schema in force.
  const vt::core::testing::TempDir dir("parquet_schema");
  const std::string path = dir.File("schema.json");
  // Names the column age alone, with a new inname, so it is easy to tell which schema was applied.
  std::ofstream(path)
      << R"({"Tag":"name=root","Fields":[{"Tag":"name=age, inname=Years, type=INT32"}]})";
  auto with_file =
      NewDeprecatedProcessor(pure::testing::Conf(DeprecatedProcessorSpec(),
                                                 R"({"operator":"to_json","schema_file":")" + path +
                                                     R"(","schema":")" + kSchema + R"("})"),
                             mgr_);
  auto empty_file = NewDeprecatedProcessor(
      pure::testing::Conf(
          DeprecatedProcessorSpec(),
          R"({"operator":"to_json","schema_file":"","schema":")" + std::string(kSchema) + R"("})"),
      mgr_);
  ASSERT_TRUE(with_file.ok() && empty_file.ok());
  // Gives the whole second row, bo, as JSON, or an empty string when the processor fails or
  // returns nothing.
  auto first_key = [&](const component::processor::V1Ptr& p) {
    auto got = vt::core::RunSync(p->ProcessBatch(
        vt::core::Context(),
        message::Batch(std::vector<message::Part>{message::Part(value::Bytes(file))})));
    return got.ok() && !got->empty() ? J(**(*got)[0].At(1).AsStructured()) : std::string();
  };
  // age takes the file schema's name Years. The columns that schema does not mention are kept,
  // under their own names with a capital first letter.
  EXPECT_EQ(first_key(*with_file), R"({"Likes":null,"Name":"bo","Years":4})");
  // The inline schema is in force again, with its NameIn and Age.
  EXPECT_EQ(first_key(*empty_file), R"({"Age":4,"Likes":null,"NameIn":"bo"})");
  auto bad = make("from_json", "brotli");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown compression type: brotli");
}

}  // namespace
}  // namespace morva::impl::parquet
