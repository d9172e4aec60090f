/*
 * Checks the Avro container scanner, the `avro-ocf` reader codec, the processor and the schema
 * codec against outside implementations and hand-built bytes. The fixture runs the avsc and python
 * peers as child processes, and these either write files for our code to read or read back what
 * ours wrote. Container tests go through ScanWith or a reader codec into ScanAll, which drains the
 * stream and records the messages, the closing error and what the source was told. Processor tests
 * build a configuration, usually with SchemaConf, construct through Proc and compare the text that
 * Outcome gives. The compression algorithms are registered once per suite, before the first test.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/codec/read_limit.h"
#include "morva/internal/codec/reader.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/avro/codec.h"
#include "morva/internal/impl/avro/container.h"
#include "morva/internal/impl/avro/processor.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/pure/extended/zstd.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/impl/scanner/testing/sources.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::avro {
namespace {

namespace fs = std::filesystem;
using pure::testing::Outcome;
using pure::testing::RunResult;
using scanner::testing::SourceAcks;
using value::Value;

// The events the avsc peer writes (testdata/avsc_peer.js), as Avro JSON and as standard JSON.
const std::vector<std::string> kEventsAvroJSON = {
    R"({"attrs":{},"child":null,"id":1,"kind":"A","n":-1,"name":"a","note":null,"ok":true,)"
    R"("ratio":0.5,"raw":"\u0000ÿ","score":1.5,"tag":"\u0001\u0002","tags":[]})",
    R"({"attrs":{"k":5},"child":{"ex.Child":{"x":7}},"id":1234567890123,"kind":"B",)"
    R"("n":2147483647,"name":"é\"","note":{"string":"x"},"ok":false,"ratio":2,"raw":"",)"
    R"("score":-2.25,"tag":"ab","tags":["p","q"]})",
    R"({"attrs":{"a":1,"b":-2},"child":{"ex.Child":{"x":-1}},"id":-5,"kind":"A","n":0,"name":"",)"
    R"("note":{"string":""},"ok":true,"ratio":-1.25,"raw":"A","score":0,"tag":"\u0000\u0000",)"
    R"("tags":["r"]})",
};
const std::vector<std::string> kEventsStandard = {
    R"({"attrs":{},"child":null,"id":1,"kind":"A","n":-1,"name":"a","note":null,"ok":true,)"
    R"("ratio":0.5,"raw":"\u0000ÿ","score":1.5,"tag":"\u0001\u0002","tags":[]})",
    R"({"attrs":{"k":5},"child":{"x":7},"id":1234567890123,"kind":"B",)"
    R"("n":2147483647,"name":"é\"","note":"x","ok":false,"ratio":2,"raw":"",)"
    R"("score":-2.25,"tag":"ab","tags":["p","q"]})",
    R"({"attrs":{"a":1,"b":-2},"child":{"x":-1},"id":-5,"kind":"A","n":0,"name":"",)"
    R"("note":"","ok":true,"ratio":-1.25,"raw":"A","score":0,"tag":"\u0000\u0000",)"
    R"("tags":["r"]})",
};

// Field order here is the order in the binary datum, while the expected documents above have their
// keys sorted. The peer's datums are decoded with this schema, and the single-object test also
// needs its fingerprint to agree with the peer's, so a change here has to be matched on the peer's
// side.
const char* const kEventSchema =
    R"({"type":"record","name":"Event","namespace":"ex","fields":[
      {"name":"id","type":"long"},{"name":"n","type":"int"},{"name":"ok","type":"boolean"},
      {"name":"score","type":"double"},{"name":"ratio","type":"float"},
      {"name":"name","type":"string"},{"name":"note","type":["null","string"]},
      {"name":"kind","type":{"type":"enum","name":"Kind","symbols":["A","B"]}},
      {"name":"raw","type":"bytes"},{"name":"tag","type":{"type":"fixed","name":"Tag","size":2}},
      {"name":"tags","type":{"type":"array","items":"string"}},
      {"name":"attrs","type":{"type":"map","values":"long"}},
      {"name":"child","type":["null",{"type":"record","name":"Child",
        "fields":[{"name":"x","type":"int"}]}]}]})";

class AvroTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pure::RegisterBaseAlgorithms();
    pure::extended::RegisterZstd();
  }

  // The first argument picks the peer's mode, such as `ocf`, `binary`, `single`, `read` or
  // `canonical`. Going through `env` sets NODE_PATH for the child alone and leaves the test
  // process's environment as it was. A failed run is reported with EXPECT, because ASSERT cannot
  // be used in a function that returns a value, so the caller still goes on with the result.
  RunResult Avsc(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env",
                                     std::string("NODE_PATH=") + AVRO_PEERS + "/node_modules",
                                     "node", std::string(AVRO_TESTDATA) + "/avsc_peer.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = pure::testing::Run(argv);
    EXPECT_EQ(r.status, 0) << "avsc peer failed: " << r.err;
    return r;
  }
  RunResult Python(const std::string& program) {
    RunResult r = pure::testing::Run({"/usr/bin/python3", "-c", program});
    EXPECT_EQ(r.status, 0) << "python avro peer failed: " << r.err;
    return r;
  }
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, not a failure.
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Returns the Result unchecked, so that tests of bad configurations can look at the construction
  // error. The manager passed in is the fixture's own, which is how a test can set a generic value
  // on it and have it apply to the next processor built.
  vt::core::Result<component::processor::V1Ptr> Proc(const std::string& conf) {
    return NewAvroProcessor(pure::testing::Conf(AvroProcessorSpec(), conf), mgr_);
  }
  // The schema is itself JSON text but the configuration holds it as a string, so the object is
  // built as a value and then encoded; that escapes the quotes inside the schema, which pasting
  // the text together would not do.
  std::string SchemaConf(const std::string& op, const std::string& encoding,
                         const std::string& schema) {
    value::Object o;
    o.emplace(value::Bytes("operator"), Value::String(op));
    o.emplace(value::Bytes("encoding"), Value::String(encoding));
    o.emplace(value::Bytes("schema"), Value::String(schema));
    return *value::EncodeJSON(Value::MakeObject(std::move(o)));
  }

  struct Scan {
    std::vector<std::string> messages;
    std::string end;  // the error that ended the reading
    // One entry for each time the source was acknowledged: "ok" for success, otherwise the error's
    // text.
    std::vector<std::string> acks;
  };
  // Every message of the stream through a scanner, each batch acknowledged with success.
  Scan ScanAll(component::scanner::Scanner& s, SourceAcks& acks) {
    Scan out;
    // The bound stops a scanner that never reports its end from hanging the test. In that case
    // `end` stays empty, and the comparison with the expected closing text fails.
    for (int i = 0; i < 100; ++i) {
      auto n = vt::core::RunSync(s.Next(vt::core::Context::Background()));
      // A normal end of input also arrives as an error, with the text "type was closed", so both
      // kinds of ending leave the loop here. What tells them apart is the text and the
      // acknowledgement.
      if (!n.ok()) {
        out.end = n.error().message();
        break;
      }
      for (size_t j = 0; j < n->batch.Len(); ++j) {
        out.messages.push_back(std::string(n->batch.At(j).AsBytes().view()));
      }
      (void)vt::core::RunSync(n->ack(vt::core::Context::Background(), vt::core::Error()));
    }
    (void)vt::core::RunSync(s.Close(vt::core::Context::Background()));
    // Collected after Close, so that an acknowledgement sent only while closing is counted as
    // well.
    out.acks = acks.Get();
    return out;
  }
  // With raw_json false the configuration is left empty, so those scans also cover the default
  // output form, where unions name their branch. `acks` is declared before the scanner and so
  // outlives it, which matters because the scanner is given a callback made from it.
  Scan ScanWith(bool raw_json, component::scanner::ReadCloserPtr src) {
    auto creator = NewAvroScanner(
        pure::testing::Conf(AvroScannerSpec(), raw_json ? R"({"raw_json":true})" : "{}"));
    EXPECT_TRUE(creator.ok());
    SourceAcks acks;
    auto s = (*creator)->Create(std::move(src), acks.Fn(), {});
    EXPECT_TRUE(s.ok());
    return ScanAll(**s, acks);
  }

  // gtest builds a new fixture object for each test, so the directory and the manager belong to
  // one test, and a value set on the manager does not carry over into the next.
  vt::core::testing::TempDir dir_{"avro_test"};
  manager::mock::ManagerPtr mgr_ = manager::mock::NewManager();
};

// Container files written by avsc with each of the six codecs, small blocks so that the datums
// span several: the scanner yields each datum in both JSON forms, and acknowledges the source
// once at the end.
TEST_F(AvroTest, ScannerReadsPeerContainersOfEveryCodec) {
  for (const char* codec : {"null", "deflate", "snappy", "zstandard", "bzip2", "xz"}) {
    SCOPED_TRACE(codec);
    const std::string path = dir_.File(std::string(codec) + ".avro");
    Avsc({"ocf", path, codec});
    for (bool raw : {false, true}) {
      // A scan consumes its source, so each pass opens the peer's file anew.
      Scan got = ScanWith(raw, std::make_unique<scanner::testing::FileSource>(path));
      EXPECT_EQ(got.messages, raw ? kEventsStandard : kEventsAvroJSON);
      EXPECT_EQ(got.end, "type was closed");
      EXPECT_EQ(got.acks, std::vector<std::string>{"ok"});
    }
  }
}

// A stream cut anywhere inside the data ends with the reader's error, and the source is
// acknowledged with it; a header alone is the end of input with success.
TEST_F(AvroTest, CutStreamsAcknowledgeTheReadersError) {
  const std::string path = dir_.File("cut.avro");
  Avsc({"ocf", path, "deflate"});
  const std::string file = ReadFile(path);
  // The offsets below are unsigned subtractions from the size, such as `file.size() - 20`, and
  // would wrap around on a very short file.
  ASSERT_GT(file.size(), 100u);
  // The header ends with the first sync marker, which the file's last 16 bytes repeat.
  const std::string sync = file.substr(file.size() - 16);
  // The search cannot come up empty, since the marker was taken from this same file. The first
  // match is the one that closes the header, so adding its 16 bytes gives the offset where the
  // first block starts.
  const size_t header = file.find(sync) + 16;
  Scan empty = ScanWith(false, scanner::testing::Text(file.substr(0, header), 7));
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.end, "type was closed");
  EXPECT_EQ(empty.acks, std::vector<std::string>{"ok"});
  // The first two cuts fall just after the header. Dropping 20 bytes removes the closing 16-byte
  // marker and 4 bytes before it; dropping one byte leaves the data whole and only the marker
  // short. Fewer than three messages are still expected then, so the last block's datums may not
  // be handed out until its marker has been read in full.
  for (size_t cut : {header + 1, header + 3, file.size() - 20, file.size() - 1}) {
    SCOPED_TRACE(cut);
    Scan got = ScanWith(false, scanner::testing::Text(file.substr(0, cut), 5));
    EXPECT_LT(got.messages.size(), 3u);
    EXPECT_EQ(got.end, "avro container: unexpected end of data");
    EXPECT_EQ(got.acks, std::vector<std::string>{"avro container: unexpected end of data"});
  }
  // The fourth byte of the magic has to be 1; here it is 2, so the stream is refused before any
  // metadata is read.
  Scan bad = ScanWith(false, scanner::testing::Text("Obj\x02 not a container", 4));
  EXPECT_EQ(bad.end, "avro container: not an Avro file");
  EXPECT_EQ(bad.acks, std::vector<std::string>{"avro container: not an Avro file"});
}

// Hostile containers: a block claiming far more datums than its bytes, a wrong sync marker, and
// a deflate bomb past the byte cap all fail as errors of the stream, with no allocation for them.
TEST_F(AvroTest, HostileContainersFailClearly) {
  // Builds a container header by hand: the magic, a metadata map with the schema and the codec,
  // and a sync marker of 16 'S' bytes. A block appended to it has to end in the same 16 bytes to
  // be accepted.
  auto header = [](const std::string& schema, const std::string& codec) {
    std::string h("Obj\x01", 4);
    auto put_long = [&h](int64_t v) {
      // Avro's zigzag varint, seven bits per byte with the low bits first and the top bit set
      // while more follow. A length of 11 becomes 22 and fits in one byte, 0x16; 64 becomes 128
      // and takes two, 0x80 0x01.
      uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
      while (z >= 0x80) {
        h.push_back(static_cast<char>((z & 0x7f) | 0x80));
        z >>= 7;
      }
      h.push_back(static_cast<char>(z));
    };
    // The map is written as one block of two pairs, and the zero count after the loop ends it.
    put_long(2);
    for (const std::string& s :
         {std::string("avro.schema"), schema, std::string("avro.codec"), codec}) {
      put_long(static_cast<int64_t>(s.size()));
      h += s;
    }
    put_long(0);
    h += std::string(16, 'S');
    return h;
  };
  // 2^62 nulls claimed by a block of one byte.
  std::string huge = header(R"("null")", "null") +
                     std::string("\xfe\xff\xff\xff\xff\xff\xff\xff\x7f\x02", 10) + "x" +
                     std::string(16, 'S');
  // The first nine bytes of the block hold 2^63-2, which zigzag halves to a count of
  // 4611686018427387903; the \x02 after them is a size of 1, covering the "x". Nulls take no
  // bytes, so the count has to be refused by comparing it with the block's size and not by running
  // out of data.
  Scan a = ScanWith(false, scanner::testing::Text(huge, 64));
  EXPECT_NE(a.end.find("block claims"), std::string::npos) << a.end;
  // The block itself is well formed: one datum, one byte long, the int 2. Only the 16 'X' bytes
  // differ from the header's marker, so nothing else can cause the error.
  std::string wrong_sync = header(R"("int")", "null") + "\x02\x02\x04" + std::string(16, 'X');
  Scan b = ScanWith(false, scanner::testing::Text(wrong_sync, 64));
  EXPECT_EQ(b.end, "avro container: wrong sync marker after a block");
  EXPECT_EQ(b.acks, std::vector<std::string>{b.end});

  // The cap is shared state outside this test, so the old value is kept and put back right after
  // the scan, ahead of the checks on its result.
  const int64_t old = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(1 << 20);
  auto deflated = pure::strToCompressFunc("flate");
  ASSERT_TRUE(deflated.ok());
  // A zero byte is the boolean false, so 8 MiB of zeros is exactly 8388608 valid datums. The count
  // written below agrees with the content, which leaves the byte cap of 1 MiB as the only thing
  // that can stop the scan.
  auto bomb = (*deflated)(6, std::string(8 << 20, '\0'));
  ASSERT_TRUE(bomb.ok());
  std::string file = header(R"("boolean")", "deflate");
  std::string block;
  // For a number that is not negative, zigzag is just doubling. The count 8388608 becomes 2^24 and
  // is written as 80 80 80 08; the compressed size follows in the same form.
  uint64_t z = uint64_t{8 << 20} << 1;
  while (z >= 0x80) {
    block.push_back(static_cast<char>((z & 0x7f) | 0x80));
    z >>= 7;
  }
  block.push_back(static_cast<char>(z));
  z = static_cast<uint64_t>(bomb->size()) << 1;
  while (z >= 0x80) {
    block.push_back(static_cast<char>((z & 0x7f) | 0x80));
    z >>= 7;
  }
  block.push_back(static_cast<char>(z));
  file += block + *bomb + std::string(16, 'S');
  Scan c = ScanWith(false, scanner::testing::Text(file, 4096));
  codec::SetMaxStreamBytes(old);
  EXPECT_NE(c.end.find("stream exceeds the limit of 1048576 bytes"), std::string::npos) << c.end;
  // The first MiB would decode without trouble, yet no datum of a block over the cap may come out.
  EXPECT_TRUE(c.messages.empty());
}

// The `avro-ocf` reader codec on files python3-avro writes: the default marshaler renders
// logical types and bare unions as JSON text, the JSON marshaler gives structured values with
// unions naming their branch.
TEST_F(AvroTest, ReaderCodecOnPythonFiles) {
  const std::string path = dir_.File("py.avro");
  Python(R"(
import avro.schema, avro.datafile, avro.io, datetime, decimal
s = avro.schema.parse('''{"type":"record","name":"T","fields":[
  {"name":"at","type":{"type":"long","logicalType":"timestamp-millis"}},
  {"name":"day","type":{"type":"int","logicalType":"date"}},
  {"name":"price","type":{"type":"bytes","logicalType":"decimal","precision":9,"scale":2}},
  {"name":"who","type":["null","string"]}]}''')
w = avro.datafile.DataFileWriter(open(')" +
         path + R"(', 'wb'), avro.io.DatumWriter(), s, codec='deflate')
utc = datetime.timezone.utc
w.append({"at": datetime.datetime(2024, 2, 29, 13, 4, 5, 250000, tzinfo=utc),
          "day": datetime.date(1969, 12, 31), "price": decimal.Decimal("-12.34"), "who": "x"})
w.append({"at": datetime.datetime(1970, 1, 1, tzinfo=utc), "day": datetime.date(2000, 1, 1),
          "price": decimal.Decimal("0.05"), "who": None})
w.close()
)");
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // The JSON marshaler shows the stored values that the logical types are made from. Day -1 is the
  // day before 1970-01-01, and 10957 is 2000-01-01. At scale 2 the price -12.34 is stored as
  // -1234, in two's complement the bytes fb 2e, which print as "û.", and 0.05 is the single byte
  // 05.
  const Case cases[] = {
      {"avro-ocf",
       {R"({"at":"2024-02-29T13:04:05.25Z","day":"1969-12-31","price":-12.34,"who":"x"})",
        R"({"at":"1970-01-01T00:00:00Z","day":"2000-01-01","price":0.05,"who":null})"}},
      {"avro-ocf:marshaler=logical",
       {R"({"at":"2024-02-29T13:04:05.25Z","day":"1969-12-31","price":-12.34,"who":"x"})",
        R"({"at":"1970-01-01T00:00:00Z","day":"2000-01-01","price":0.05,"who":null})"}},
      {"avro-ocf:marshaler=json",
       {R"({"at":1709211845250,"day":-1,"price":"û.","who":{"string":"x"}})",
        R"({"at":0,"day":10957,"price":"\u0005","who":null})"}},
      {"auto", {}},  // chosen by the .avro suffix: the default marshaler
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctor = codec::GetReader(c.name, {});
    ASSERT_TRUE(ctor.ok()) << ctor.error().message();
    SourceAcks acks;
    // The path is handed over next to the source because `auto` picks the codec from the name, not
    // from the bytes.
    auto r = (*ctor)(path, std::make_unique<scanner::testing::FileSource>(path), acks.Fn());
    ASSERT_TRUE(r.ok()) << r.error().message();
    Scan got = ScanAll(**r, acks);
    // An empty `want` stands for the same output as the first case.
    EXPECT_EQ(got.messages, c.want.empty() ? cases[0].want : c.want);
    EXPECT_EQ(got.acks, std::vector<std::string>{"ok"});
  }
}

// from_json then to_json gives the document back in every encoding; the binary bytes are what
// avsc reads, avsc's binary datum decodes, and bytes after one binary datum are ignored.
TEST_F(AvroTest, ProcessorRoundTripsAndSpeaksAvsc) {
  for (const char* enc : {"textual", "binary", "single"}) {
    SCOPED_TRACE(enc);
    auto from = Proc(SchemaConf("from_json", enc, kEventSchema));
    auto to = Proc(SchemaConf("to_json", enc, kEventSchema));
    ASSERT_TRUE(from.ok()) << from.error().message();
    ASSERT_TRUE(to.ok()) << to.error().message();
    for (const std::string& doc : kEventsAvroJSON) {
      auto encoded = vt::core::RunSync(
          (*from)->ProcessBatch(vt::core::Context(), component::testing::Msgs({doc})));
      ASSERT_TRUE(encoded.ok());
      // Checked before the text is used, so that a failed conversion shows the processor's own
      // message and not a puzzling mismatch in the decode that follows.
      ASSERT_FALSE((*encoded)[0].At(0).ErrorGet()) << (*encoded)[0].At(0).ErrorGet().message();
      const std::string bytes(component::testing::Text((*encoded)[0].At(0)));
      EXPECT_EQ(Outcome(*to, {bytes}), std::vector<std::string>{doc});
    }
  }
  // avsc's datum, with trailing bytes, decodes to the second event.
  const std::string path = dir_.File("event.bin");
  Avsc({"binary", path});
  auto to = Proc(SchemaConf("to_json", "binary", kEventSchema));
  ASSERT_TRUE(to.ok());
  EXPECT_EQ(Outcome(*to, {ReadFile(path) + "trailing"}),
            std::vector<std::string>{kEventsAvroJSON[1]});
  // Ours, in standard union style on the way in, reads back in avsc.
  auto from = Proc(SchemaConf("from_json", "binary", kEventSchema));
  ASSERT_TRUE(from.ok());
  // In this document `note` is "" and `child` is {"x":-1}, with no branch named, so the encoder
  // has to find the matching union branch from the value alone.
  auto encoded = vt::core::RunSync(
      (*from)->ProcessBatch(vt::core::Context(), component::testing::Msgs({kEventsStandard[2]})));
  ASSERT_TRUE(encoded.ok());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the peer opens it.
  std::ofstream(path, std::ios::binary) << component::testing::Text((*encoded)[0].At(0));
  RunResult back = Avsc({"read", path});
  // The peer prints fields in schema order and unions without their branch, so this text differs
  // in order from the third standard document though the values are the same.
  EXPECT_EQ(back.out,
            R"({"id":-5,"n":0,"ok":true,"score":0,"ratio":-1.25,"name":"","note":"","kind":"A",)"
            R"("raw":"A","tag":"\u0000\u0000","tags":["r"],"attrs":{"a":1,"b":-2},)"
            R"("child":{"x":-1}})");
}

// Single-object datums as the avsc peer forms them (its canonical schema, a reference CRC-64-AVRO
// of it, avsc's binary datum) decode; a datum of another schema is refused by its fingerprint.
TEST_F(AvroTest, SingleObjectDatumsOfThePeer) {
  const std::string single = dir_.File("event.single");
  Avsc({"single", single});
  auto to = Proc(SchemaConf("to_json", "single", kEventSchema));
  ASSERT_TRUE(to.ok());
  EXPECT_EQ(Outcome(*to, {ReadFile(single)}), std::vector<std::string>{kEventsAvroJSON[1]});
  // Same full name, ex.Event, but a single field: a matching name must not be enough for the datum
  // to be accepted.
  auto other = Proc(SchemaConf("to_json", "single", R"({"type":"record","name":"Event",
      "namespace":"ex","fields":[{"name":"id","type":"long"}]})"));
  ASSERT_TRUE(other.ok());
  std::vector<std::string> refused = Outcome(*other, {ReadFile(single)});
  ASSERT_EQ(refused.size(), 1u);
  // Outcome gives a failed message as its content, a space, then '!' and the error. The content
  // here is binary, so only the start of the error is searched for.
  EXPECT_NE(refused[0].find("!failed to convert Avro document to JSON: avro: single-object "
                            "fingerprint"),
            std::string::npos)
      << refused[0];
}

// Per-message failures keep the message and name the bound or the cause.
TEST_F(AvroTest, ProcessorMessageErrors) {
  auto arr = Proc(SchemaConf("to_json", "binary", R"({"type":"array","items":"long"})"));
  // Null items take no bytes, so comparing the count with the bytes left cannot bound them; a
  // separate cap on items without content does.
  auto nulls = Proc(SchemaConf("to_json", "binary", R"({"type":"array","items":"null"})"));
  auto deep = Proc(SchemaConf("to_json", "binary",
                              R"({"type":"record","name":"N","fields":[{"name":"next",
                                  "type":["null","N"]}]})"));
  auto null_schema = Proc(SchemaConf("to_json", "binary", R"("null")"));
  auto from = Proc(SchemaConf("from_json", "binary", kEventSchema));
  ASSERT_TRUE(arr.ok() && nulls.ok() && deep.ok() && null_schema.ok() && from.ok());
  // Nine bytes of count, 4611686018427387903 after zigzag, followed by two more bytes. Those two
  // are the "2 bytes left" in the first message below.
  const std::string huge("\xfe\xff\xff\xff\xff\xff\xff\xff\x7f\x02\x04", 11);
  EXPECT_EQ(
      Outcome(*arr, {huge}),
      std::vector<std::string>{huge + " !failed to convert Avro document to JSON: avro: block of "
                                      "4611686018427387903 items is longer than the 2 bytes left"});
  EXPECT_EQ(
      Outcome(*nulls, {huge}),
      std::vector<std::string>{huge + " !failed to convert Avro document to JSON: avro: more than "
                                      "1048576 items without content in one datum"});
  // Each \x02 is union index 1, another record N inside the last one, and the closing zero picks
  // null. That makes a well-formed datum nested 2000 deep, so only the limit of 500 can refuse it.
  std::string chain;
  for (int i = 0; i < 2000; ++i) chain += "\x02";
  chain += '\0';
  EXPECT_EQ(
      Outcome(*deep, {chain}),
      std::vector<std::string>{
          chain + " !failed to convert Avro document to JSON: avro: nesting deeper than 500"});
  // A null datum reads nothing, so the whole input counts as bytes after the datum and is ignored.
  EXPECT_EQ(Outcome(*null_schema, {"anything"}), std::vector<std::string>{"null"});
  EXPECT_EQ(Outcome(*from, {"not json"}),
            std::vector<std::string>{
                "not json !failed to parse message as JSON: invalid character 'o' in literal at "
                "offset 1"});
  // `id` is present, and `n` comes next in the schema, so it is the first field found missing.
  EXPECT_EQ(Outcome(*from, {R"({"id":1})"}),
            std::vector<std::string>{
                R"({"id":1} !failed to convert JSON to Avro schema: avro: record ex.Event is )"
                R"(missing field "n")"});
}

// Floats JSON cannot hold: a NaN or infinite datum fails the message instead of leaving it with
// a value that no later step can serialise, and a number beyond a float's range is no float
// (a union then takes its double branch).
TEST_F(AvroTest, FloatsOutsideWhatJSONHolds) {
  struct Case {
    std::string op, schema, in, want;
  };
  // Both constants are little-endian and contain zero bytes, so their lengths are given
  // explicitly; otherwise the strings would stop at the first zero.
  const std::string nan("\x00\x00\x00\x00\x00\x00\xf8\x7f", 8);
  const std::string inf("\x00\x00\x80\x7f", 4);
  // 3.4028235e38 lies slightly above the largest float as a double but rounds to it, so it is
  // accepted, while 1e39 is not. In the union cases the leading byte is the branch index in zigzag
  // form: \x04 is 2, the double, for 1e300, and \x02 is 1, the float, for -2.5, which is no int.
  const std::vector<Case> cases = {
      {"to_json", R"("double")", nan,
       nan + " !failed to convert Avro document to JSON: avro: double NaN has no JSON form"},
      {"to_json", R"({"type":"array","items":"float"})", std::string("\x02", 1) + inf + '\0',
       std::string("\x02", 1) + inf + '\0' +
           " !failed to convert Avro document to JSON: avro: float +Inf has no JSON form"},
      {"from_json", R"("float")", "1e39",
       "1e39 !failed to convert JSON to Avro schema: avro: 1e+39 is out of range for float"},
      {"from_json", R"("float")", "3.4028235e38", std::string("\xff\xff\x7f\x7f", 4)},
      {"from_json", R"(["int","float","double"])", "1e300",
       std::string("\x04", 1) + std::string("\x9c\x75\x00\x88\x3c\xe4\x37\x7e", 8)},
      {"from_json", R"(["int","float","double"])", "-2.5",
       std::string("\x02", 1) + std::string("\x00\x00\x20\xc0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema + " " + c.in);
    auto p = Proc(SchemaConf(c.op, "binary", c.schema));
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(Outcome(*p, {c.in}), std::vector<std::string>{c.want});
  }
}

// These configurations are refused when the processor is built, before any message is seen, and
// the full error text is compared. The cases with an unknown operator or encoding carry a valid
// schema, so that the schema cannot be the reason for the failure.
TEST_F(AvroTest, ConstructionFailures) {
  struct Case {
    std::string conf;
    std::string want;
  };
  const Case cases[] = {
      {R"({"operator":"to_json"})",
       "a schema must be specified with either the `schema` or `schema_path` fields"},
      {R"({"operator":"to_json","schema_path":"ftp://x/y.avsc"})",
       "invalid schema_path provided, must start with file://, http:// or https://"},
      {R"({"operator":"to_json","schema_path":"/etc/y.avsc"})",
       "invalid schema_path provided, must start with file://, http:// or https://"},
      {R"({"operator":"to_json","schema":"{\"type\":\"nope\"}"})",
       "failed to parse schema: failed to find schema nope"},
      {R"({"operator":"sideways","schema":"\"int\""})", "operator not recognised: sideways"},
      {R"({"operator":"to_json","encoding":"zip","schema":"\"int\""})",
       "encoding 'zip' not recognised"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    auto p = Proc(c.conf);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
  }
}

// A file URL's host part is not part of the file name, and the loaded schema wins over `schema`.
TEST_F(AvroTest, SchemaFromFile) {
  std::ofstream(dir_.File("s.avsc")) << R"({"type":"array","items":"int"})";
  value::Object o;
  o.emplace(value::Bytes("operator"), Value::String("to_json"));
  o.emplace(value::Bytes("encoding"), Value::String("binary"));
  // A decoy that would also accept the bytes below: as a string, 04 is a length of 2 and the text
  // would be the bytes 02 04. As an array of int they are a count of 2, the items 1 and 2, and the
  // ending zero, so the output shows which schema was used.
  o.emplace(value::Bytes("schema"), Value::String(R"("string")"));
  o.emplace(value::Bytes("schema_path"), Value::String("file://somehost" + dir_.File("s.avsc")));
  auto p = Proc(*value::EncodeJSON(Value::MakeObject(std::move(o))));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(Outcome(*p, {std::string("\x04\x02\x04\x00", 4)}), std::vector<std::string>{"[1,2]"});
}

// An https schema loads when its server's certificate is signed by the trusted CA (openssl
// s_server); a missing document, which python's http.server answers with 404, fails construction
// instead of reaching the schema parser; with the address guard on, a loopback server is not
// connected to at all.
TEST_F(AvroTest, HttpsSchemaVerifiedAndNon2xxRefused) {
  // Commands run inside the temporary directory, so the bare names of keys and certificates below
  // land there.
  auto sh = [&](const std::string& cmd) {
    RunResult r = pure::testing::Run({"sh", "-c", "cd '" + dir_.path() + "' && " + cmd});
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
  };
  sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.pem "
     "2>/dev/null");
  sh("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr "
     "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in "
     "srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out srv.pem "
     "2>/dev/null");
  std::ofstream(dir_.File("s.avsc")) << R"({"type":"map","values":"long"})";
  int port = pure::testing::NodePeer::FreePort();
  // The server takes the working directory it is started in, and its relative certificate and key
  // names resolve there too. The test process goes back as soon as the server has been started.
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir_.path());  // s_server -WWW serves the working directory
  pure::testing::Server server({"openssl", "s_server", "-quiet", "-accept",
                                "127.0.0.1:" + std::to_string(port), "-cert", "srv.pem", "-key",
                                "srv.key", "-WWW"});
  fs::current_path(cwd);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait ends when the port answers, when the server exits, or after 30 seconds; the assertion
  // that follows tells the first outcome from the other two.
  while (!pure::testing::CanConnect(port) && server.Running() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(pure::testing::CanConnect(port)) << "openssl s_server did not listen";
  int plain_port = pure::testing::NodePeer::FreePort();
  pure::testing::Server plain({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                               "--directory", dir_.path(), std::to_string(plain_port)});
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pure::testing::CanConnect(plain_port) && plain.Running() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(pure::testing::CanConnect(plain_port)) << "python http.server did not listen";
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string plain_base = "http://127.0.0.1:" + std::to_string(plain_port);
  auto by_path = [&](const std::string& url) {
    return Proc(R"({"operator":"to_json","encoding":"binary","schema_path":")" + url + "\"}");
  };
  const char* old = getenv("SSL_CERT_FILE");
  // Copied because a later setenv may invalidate the pointer that getenv returned. The variable
  // has to be set before the processors are built, since the schema is fetched during
  // construction.
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", dir_.File("ca.pem").c_str(), 1);
  auto ok = by_path(base + "/s.avsc");
  auto missing = by_path(plain_base + "/absent.avsc");
  // A stream that guards its clients' addresses (its configuration came from outside).
  mgr_->SetGeneric(bundle::kAddressGuardKey,
                   std::make_shared<vt::xhttp::AddressGuard>(vt::xhttp::AddressGuard{true, {}}));
  // The same URL has just been loaded without the guard, so the guard is the only difference
  // between the two outcomes.
  auto guarded = by_path(base + "/s.avsc");
  mgr_->SetGeneric(bundle::kAddressGuardKey, nullptr);
  // The pointer is only compared with null here, which tells a variable that was unset from one
  // that was empty. The results are checked after this point, so a failing assertion does not
  // leave the changed variable to later tests.
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // One pair, a key of length 1 which is "k", the value 0a, which is 5 after zigzag, and the zero
  // that ends the map.
  EXPECT_EQ(Outcome(*ok, {std::string("\x02\x02k\x0a\x00", 5)}),
            std::vector<std::string>{R"({"k":5})"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to load Avro schema definition: GET " + plain_base +
                                           "/absent.avsc: unexpected status 404");
  ASSERT_FALSE(guarded.ok());
  EXPECT_NE(guarded.error().message().find("address 127.0.0.1 is not allowed"), std::string::npos)
      << guarded.error().message();
  server.Stop();
  plain.Stop();
}

// The canonical form matches avsc's for a schema with docs, defaults, aliases, a logical type and
// a named type used twice (named again by its full name only).
TEST_F(AvroTest, CanonicalFormMatchesPython) {
  // `F` takes the record's namespace and becomes a.b.F, while `c.E` already carries its own, so
  // both ways of forming a full name are covered.
  const std::string schema =
      R"({"type":"record","name":"R","namespace":"a.b","doc":"d","aliases":["Q"],"fields":[
        {"name":"f","type":{"type":"fixed","name":"F","size":4},"default":"abcd","doc":"x"},
        {"name":"g","type":"F"},{"name":"h","type":["null",{"type":"enum","name":"c.E",
        "symbols":["X","Y"]}],"default":null},{"name":"m","type":{"type":"map",
        "values":{"type":"array","items":{"type":"long","logicalType":"timestamp-millis"}}}}]})";
  std::ofstream(dir_.File("c.avsc")) << schema;
  RunResult peer = Avsc({"canonical", dir_.File("c.avsc")});
  auto c = Codec::Parse(schema);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Compared as exact text, because a single-object fingerprint is computed over this form and one
  // differing character would change it.
  EXPECT_EQ((*c)->CanonicalForm(), peer.out);
}

}  // namespace
}  // namespace morva::impl::avro
