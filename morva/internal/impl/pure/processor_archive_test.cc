/*
 * Tests the archive and unarchive processors by building them from JSON configs and running
 * batches through them. Interchange with other programs is checked both ways: archives made here
 * are read by tar, bsdtar and unzip, and archives made by tar, bsdtar and zip are unpacked here.
 * Tables of small inputs cover the other formats and their errors. The last two tests lower the
 * process-wide stream limit, run inputs that would expand past it, and set the old value back at
 * the end.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/flow_test_util.h"
#include "morva/internal/message/collapsed_count.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using component::testing::Text;
using testing::Batches;
using testing::Build;
using vt::core::Result;
using vt::core::testing::CommandOutput;

// A non-zero exit is recorded as a failure with the command's text, but the output is still
// returned and the test goes on.
std::string Sh(const std::string& cmd) {
  int status = -1;
  std::string out = CommandOutput(cmd, &status);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

// Each test gets its own manager and temporary directory, since gtest makes a new fixture object
// per test.
class ArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::RegisterOnce(); }
  std::string Write(const std::string& name, const std::string& data) {
    return tmp.Write(name, data);
  }
  std::string Read(const std::string& name) { return tmp.Read(name); }
  // The one batch the processor returns.
  message::Batch RunOne(const std::string& json, message::Batch in) {
    Result<component::processor::V1Ptr> p = Build(mgr, json);
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value; on
    // failure the caller gets an empty batch.
    EXPECT_TRUE(p.ok()) << json << ": " << (p.ok() ? "" : p.error().message());
    if (!p.ok()) return message::Batch();
    Result<Batches> got = testing::Run(*p, std::move(in));
    EXPECT_TRUE(got.ok());
    // Exactly one batch is required, so tests that expect none, or do not care how many, call
    // testing::Run themselves.
    if (!got.ok() || got->size() != 1) {
      ADD_FAILURE() << json << ": " << (got.ok() ? got->size() : 0) << " batches";
      return message::Batch();
    }
    return (*got)[0];
  }
  // Texts and archive_filename of each message.
  static std::vector<std::pair<std::string, std::string>> Named(const message::Batch& b) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < b.Len(); ++i) {
      out.emplace_back(b.At(i).MetaGetStr("archive_filename"), Text(b.At(i)));
    }
    return out;
  }

  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  vt::core::testing::TempDir tmp{"morva_archive"};
  // Declared after tmp because members are initialised in declaration order and this one reads
  // tmp.
  const std::string dir = tmp.path();
};

using NamedTexts = std::vector<std::pair<std::string, std::string>>;

// What we write, the tools list with the right names and sizes, and we read back.
TEST_F(ArchiveTest, ToolsListOurArchives) {
  // 155 characters without a slash: over the 100 bytes of a tar header's name field and with no
  // place to split it, so the tar needs an extended header.
  const std::string long_name = std::string(150, 'n') + ".json";
  // Sizes 5, 14 and 0; the last covers an entry that has a header and no data.
  message::Batch in = Msgs({"first", "second message", ""});
  in.At(0).MetaSetMut("name", value::Value::String("a.txt"));
  // "keep" is set only on the first message and "other" only on the second, which shows whose
  // metadata the archive takes.
  in.At(0).MetaSetMut("keep", value::Value::String("yes"));
  in.At(1).MetaSetMut("name", value::Value::String("dir/b.txt"));
  in.At(1).MetaSetMut("other", value::Value::String("dropped"));
  in.At(2).MetaSetMut("name", value::Value::String(long_name));
  for (const std::string format : {"tar", "zip"}) {
    SCOPED_TRACE(format);
    message::Batch out =
        RunOne(R"({"archive":{"format":")" + format + R"(","path":"${! meta(\"name\") }"}})", in);
    ASSERT_EQ(out.Len(), 1u);
    EXPECT_EQ(out.At(0).MetaGetStr("keep"), "yes");
    EXPECT_EQ(out.At(0).MetaGetStr("other"), "");
    // The three archived messages are counted in the single result.
    EXPECT_EQ(message::CollapsedCount(out.At(0)), 3);
    const std::string file = Write("out." + format, Text(out.At(0)));
    std::vector<std::string> listings;
    if (format == "tar") {
      // Two separate readers, so a quirk that one of them tolerates can still show in the other.
      listings = {Sh("tar -tvf " + file), Sh("bsdtar -tvf " + file)};
      // GNU tar unpacks the long name from its extended header.
      Sh("mkdir " + dir + "/x && tar -xf " + file + " -C " + dir + "/x");
      EXPECT_EQ(Read("x/dir/b.txt"), "second message");
      EXPECT_EQ(Read("x/" + long_name), "");
    } else {
      listings = {Sh("unzip -l " + file), Sh("bsdtar -tvf " + file)};
      EXPECT_EQ(Sh("unzip -p " + file + " dir/b.txt"), "second message");
      // The method column of the verbose listing shows that entries are deflated and not merely
      // stored.
      EXPECT_NE(Sh("unzip -v " + file).find("Defl"), std::string::npos);
    }
    for (const std::string& l : listings) {
      EXPECT_NE(l.find("a.txt"), std::string::npos) << l;
      EXPECT_NE(l.find("dir/b.txt"), std::string::npos) << l;
      EXPECT_NE(l.find(long_name), std::string::npos) << l;
      // The byte length of "second message", which the listings print as the entry's size.
      EXPECT_NE(l.find("14"), std::string::npos) << l;
    }
    if (format == "tar") {
      // Checks mode 0666 and owner and group 0, in GNU tar's listing only, as the other tools lay
      // these columns out differently.
      EXPECT_NE(listings[0].find("-rw-rw-rw- 0/0"), std::string::npos) << listings[0];
    }
    message::Batch back = RunOne(R"({"unarchive":{"format":")" + format + R"("}})", out);
    EXPECT_EQ(Named(back),
              (NamedTexts{{"a.txt", "first"}, {"dir/b.txt", "second message"}, {long_name, ""}}));
    // Metadata of the archive message passes to the entries: this one began without "keep" and has
    // it after the round trip.
    EXPECT_EQ(back.At(1).MetaGetStr("keep"), "yes");
  }
}

// Archives the tools write unpack, names kept exactly as stored.
TEST_F(ArchiveTest, ToolArchivesUnpack) {
  // 120 characters, too long for the name field of a plain tar header, so the tar writers must use
  // their long-name extensions.
  const std::string long_dir = std::string(120, 'd');
  Sh("mkdir -p " + dir + "/src/" + long_dir);
  Write("src/plain.txt", "plain content\n");
  Write("src/" + long_dir + "/deep.txt", "deep");
  // The name in UTF-8 bytes. The hex escapes end where they should because neither "t" nor "." is
  // a hex digit.
  Write("src/\xc3\xa9t\xc3\xa9.txt", "accent");
  struct Case {
    // make is a shell command in which {out} and {src} are filled in below.
    std::string name, make, format;
  } const cases[] = {
      {"gnu tar, long names", "tar --format=gnu -cf {out} -C {src} .", "tar"},
      {"gnu tar, pax", "tar --format=pax -cf {out} -C {src} .", "tar"},
      {"bsdtar", "bsdtar -cf {out} -C {src} .", "tar"},
      {"bsdtar zip", "bsdtar --format=zip -cf {out} -C {src} .", "zip"},
      {"zip", "cd {src} && zip -qr {out} .", "zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = c.make;
    const std::string out = dir + "/made." + c.format;
    // Several cases share one output name, and zip adds to an archive that already exists, so the
    // previous case's file has to go first.
    std::filesystem::remove(out);
    // Both placeholders are five characters long and occur once per command; searching for each
    // makes their order irrelevant.
    cmd.replace(cmd.find("{out}"), 5, out);
    cmd.replace(cmd.find("{src}"), 5, dir + "/src");
    Sh(cmd);
    message::Batch in = Msgs({Read("made." + c.format)});
    message::Batch got = RunOne(R"({"unarchive":{"format":")" + c.format + R"("}})", in);
    std::map<std::string, std::string> files;
    for (const auto& [name, text] : Named(got)) files[name] = text;
    // Compares endings because tar run on "." stores names as "./plain.txt" while zip stores
    // "plain.txt".
    auto find = [&](const std::string& suffix) -> std::string {
      for (const auto& [name, text] : files) {
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
          return text;
        }
      }
      // Returned as text so that a failed comparison names the file that was not found.
      return "<missing " + suffix + ">";
    };
    EXPECT_EQ(find("plain.txt"), "plain content\n");
    EXPECT_EQ(find(long_dir + "/deep.txt"), "deep");
    EXPECT_EQ(find("\xc3\xa9t\xc3\xa9.txt"), "accent");
    for (size_t i = 0; i < got.Len(); ++i) EXPECT_FALSE(got.At(i).ErrorGet());
  }
}

TEST_F(ArchiveTest, ByteFormats) {
  message::Batch bin = RunOne(R"({"archive":{"format":"binary"}})", Msgs({"a", "bc"}));
  // The length is given because the text contains NUL bytes: 4 for the count, 4+1 for "a" and 4+2
  // for "bc".
  EXPECT_EQ(Text(bin.At(0)), std::string("\0\0\0\2\0\0\0\1a\0\0\0\2bc", 15));
  EXPECT_EQ(Text(RunOne(R"({"archive":{"format":"lines"}})", Msgs({"a", "bc"})).At(0)), "a\nbc");
  EXPECT_EQ(Text(RunOne(R"({"archive":{"format":"concatenate"}})", Msgs({"a", "bc"})).At(0)),
            "abc");
  EXPECT_EQ(Text(RunOne(R"({"archive":{"format":"lines"}})", Msgs({"one"})).At(0)), "one");
  EXPECT_EQ(
      Text(RunOne(R"({"archive":{"format":"json_array"}})", Msgs({R"({"a":1})", "[2]"})).At(0)),
      R"([{"a":1},[2]])");

  // A message that is not JSON flags the batch, which passes on unchanged, byte for byte.
  message::Batch bad =
      RunOne(R"({"archive":{"format":"json_array"}})", Msgs({"{}", R"({"b":1, "a":2})", "nope"}));
  ASSERT_EQ(bad.Len(), 3u);
  EXPECT_EQ(Text(bad.At(0)), "{}");
  // This message had already been parsed when the third one failed. Its spacing and key order show
  // that it was not written out again from the parsed value.
  EXPECT_EQ(Text(bad.At(1)), R"({"b":1, "a":2})");
  EXPECT_NE(bad.At(2).ErrorGet().message().find("failed to parse message as JSON"),
            std::string::npos);

  // The binary blob unpacks to the archived messages, each with the archive's metadata.
  bin.At(0).MetaSetMut("k", value::Value::String("v"));
  // Reuses the blob made at the top of the test, now carrying metadata of its own.
  message::Batch back = RunOne(R"({"unarchive":{"format":"binary"}})", bin);
  ASSERT_EQ(back.Len(), 2u);
  EXPECT_EQ(Text(back.At(1)), "bc");
  EXPECT_EQ(back.At(1).MetaGetStr("k"), "v");

  // An unknown format is refused when the processor is built, before any message is seen.
  EXPECT_NE(Build(mgr, R"({"archive":{"format":"TAR"}})")
                .error()
                .message()
                .find("archive format not recognised: TAR"),
            std::string::npos);
  Result<component::processor::V1Ptr> empty = Build(mgr, R"({"archive":{"format":"tar"}})");
  ASSERT_TRUE(empty.ok());
  // Run directly because an empty batch yields no batches, which RunOne would report as a failure.
  Result<Batches> none = testing::Run(*empty, message::Batch());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Runs each input as a single message with metadata k=v. On success the texts must match and carry
// k; on an error the original message must come back with its content intact and the error set.
TEST_F(ArchiveTest, UnarchiveFormats) {
  struct Case {
    std::string format, in;
    // Some results depend on small details. "a\nb\n" split into lines gives a third, empty text,
    // and "a\r\nb" keeps its "\r". Empty input gives one empty message as lines but none as
    // json_documents. With the repeated CSV header "a;a", the row "1;2" keeps the later value, 2.
    std::vector<std::string> want;  // texts; empty with err set
    std::string err;                // a part of the flag's text
  } const cases[] = {
      {"lines", "a\nb\n", {"a", "b", ""}, ""},
      {"lines", "", {""}, ""},
      {"lines", "a\r\nb", {"a\r", "b"}, ""},
      {"json_documents",
       R"({"a":1}{"b":2} 3 "x"null)",
       {R"({"a":1})", R"({"b":2})", "3", R"("x")", "null"},
       ""},
      {"json_documents", R"({"a":1} {"b")", {}, "unexpected"},
      {"json_documents", "", {}, ""},
      {"json_array", R"([1,{"a":"b"},null])", {"1", R"({"a":"b"})", "null"}, ""},
      {"json_array",
       R"({"a":1})",
       {},
       "failed to parse message into JSON array: invalid type 'object'"},
      {"json_array", "[]", {}, ""},
      {"json_map", R"({"a":1})", {"1"}, ""},
      {"json_map", "[1]", {}, "failed to parse message into JSON map: invalid type 'array'"},
      {"csv",
       "h1,h2\n1,\"x,y\"\n3,\"q\"\"\"\n",
       {R"({"h1":"1","h2":"x,y"})", R"({"h1":"3","h2":"q\""})"},
       ""},
      {"csv",
       "h1,h2\n1\n",
       {},
       "failed to parse message as csv: record on line 2: wrong number of fields"},
      {"csv", "h1,h2\n", {}, ""},
      {"csv:\t", "a\tb\n1\t2\n", {R"({"a":"1","b":"2"})"}, ""},
      {"csv:;", "a;a\n1;2\n", {R"({"a":"2"})"}, ""},
      {"csv:\"", "a\n1\n", {}, "failed to parse message as csv:"},
      {"tar", "", {}, ""},
      {"tar", std::string(1024, 'x'), {}, "archive format"},
      {"zip", "", {}, "zip"},
      {"binary", "\0\0", {}, "serialised message bytes were in unexpected format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " on " + c.in);
    message::Batch in = Msgs({c.in});
    in.At(0).MetaSetMut("k", value::Value::String("v"));
    // The format is placed inside a JSON string, where a raw tab or quote would be invalid, so
    // those two delimiters are escaped first.
    std::string json = R"({"unarchive":{"format":")" +
                       (c.format == "csv:\t"   ? "csv:\\t"
                        : c.format == "csv:\"" ? "csv:\\\""
                                               : c.format) +
                       R"("}})";
    Result<component::processor::V1Ptr> p = Build(mgr, json);
    ASSERT_TRUE(p.ok()) << p.error().message();
    Result<Batches> got = testing::Run(*p, std::move(in));
    ASSERT_TRUE(got.ok());
    if (!c.err.empty()) {
      ASSERT_EQ(got->size(), 1u);
      ASSERT_EQ((*got)[0].Len(), 1u);
      // The failed message keeps its input text, so a later step can still handle it.
      EXPECT_EQ(Text((*got)[0].At(0)), c.in);
      EXPECT_NE((*got)[0].At(0).ErrorGet().message().find(c.err), std::string::npos)
          << (*got)[0].At(0).ErrorGet().message();
      continue;
    }
    // Texts are gathered across the returned batches, so no batch and an empty batch both satisfy
    // a case that expects nothing.
    std::vector<std::string> texts;
    for (const message::Batch& b : *got) {
      for (size_t i = 0; i < b.Len(); ++i) {
        texts.push_back(Text(b.At(i)));
        EXPECT_EQ(b.At(i).MetaGetStr("k"), "v");
        EXPECT_FALSE(b.At(i).ErrorGet());
      }
    }
    EXPECT_EQ(texts, c.want);
  }
  message::Batch keyed =
      RunOne(R"({"unarchive":{"format":"json_map"}})", Msgs({R"({"a":1,"":2})"}));
  // Keyed by text so that the check does not depend on the order in which the object's members
  // come out. The empty key must survive as well.
  std::map<std::string, std::string> keys;
  for (size_t i = 0; i < keyed.Len(); ++i)
    keys[Text(keyed.At(i))] = keyed.At(i).MetaGetStr("archive_key");
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"1", "a"}, {"2", ""}}));

  // These fail at construction: the delimiter is missing, is two characters long, or the name is
  // in the wrong case.
  const std::pair<std::string, std::string> bad[] = {
      {"csv:", "csv format requires a non-empty delimiter"},
      {"csv:ab", "csv format requires a single character delimiter"},
      {"JSON_MAP", "archive format not recognised: JSON_MAP"},
  };
  for (const auto& [format, want] : bad) {
    Result<component::processor::V1Ptr> p =
        Build(mgr, R"({"unarchive":{"format":")" + format + R"("}})");
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().message().find(want), std::string::npos) << p.error().message();
  }
  // This delimiter is one character but two bytes, so the single-character rule has to count
  // characters.
  EXPECT_TRUE(Build(mgr, "{\"unarchive\":{\"format\":\"csv:\xc3\xa9\"}}").ok());
}

// Archives whose entries would hold more than the cap fail before memory follows them.
TEST_F(ArchiveTest, ArchiveBombsFailClearly) {
  // The limit is shared by the whole process, so the old value is kept for restoring at the end.
  const int64_t old = codec::MaxStreamBytes();
  // 8 MiB, small enough for the inputs below to exceed it quickly.
  const int64_t cap = int64_t{8} << 20;
  codec::SetMaxStreamBytes(cap);
  const std::string py = "/usr/bin/python3 -c ";
  // A tar header declaring 8 GiB with only a few bytes behind it.
  const std::string huge = Sh(py +
                              "'import io,sys,tarfile; t=tarfile.TarInfo(\"big\"); t.size=8<<30; "
                              "sys.stdout.buffer.write(t.tobuf(tarfile.PAX_FORMAT)+bytes(4096))'");
  // One deflated entry that every central directory record points at.
  const std::string overlap =
      Sh(py +
         "'import io,sys,zipfile,struct\n"
         "b=io.BytesIO(); z=zipfile.ZipFile(b,\"w\",zipfile.ZIP_DEFLATED); "
         "z.writestr(\"a\", bytes(4<<20)); z.close(); d=b.getvalue()\n"
         "e=struct.unpack(\"<IHHHHIIH\", d[-22:]); cd=d[e[6]:e[6]+e[5]]; n=16\n"
         "sys.stdout.buffer.write(d[:e[6]]+cd*n+struct.pack(\"<IHHHHIIH\",e[0],0,0,n,n,len(cd)*n,e["
         "6],0))'");
  // Many entries that hold more than the cap together.
  const std::string many =
      Sh(py +
         "'import io,sys,tarfile\nb=io.BytesIO(); t=tarfile.open(fileobj=b,mode=\"w\")\n"
         "for i in range(12):\n  ti=tarfile.TarInfo(str(i)); ti.size=1<<20; t.addfile(ti, "
         "io.BytesIO(bytes(1<<20)))\n"
         "t.close(); sys.stdout.buffer.write(b.getvalue())'");
  // Three ways past the limit. The first declares 8 GiB in one header with 4096 bytes behind it.
  // The second lists one 4 MiB entry 16 times, 64 MiB if unpacked. The third has 12 entries of 1
  // MiB, each within the limit but 12 MiB together.
  const std::pair<std::string, std::string> bombs[] = {
      {"tar", huge}, {"zip", overlap}, {"tar", many}};
  for (const auto& [format, data] : bombs) {
    // Traces the size and not the data, which is binary.
    SCOPED_TRACE(format + " of " + std::to_string(data.size()) + " bytes");
    message::Batch got = RunOne(R"({"unarchive":{"format":")" + format + R"("}})", Msgs({data}));
    ASSERT_EQ(got.Len(), 1u);
    // The zip is refused for its overlapping records, not for its size. Both names are "a" because
    // the directory records are copies of one another.
    const std::string want = format == "zip" ? "zip: entries \"a\" and \"a\" overlap"
                                             : codec::ErrStreamTooLarge(cap).message();
    EXPECT_NE(got.At(0).ErrorGet().message().find(want), std::string::npos)
        << got.At(0).ErrorGet().message();
  }
  codec::SetMaxStreamBytes(old);
}

// Messages made of many tiny items are charged what each produced message holds, so a small
// input cannot fan out into far more memory than the cap.
TEST_F(ArchiveTest, UnarchiveFanOutIsBounded) {
  const int64_t old = codec::MaxStreamBytes();
  // 1 MiB. The inputs below are themselves smaller than this, the largest being the JSON object at
  // about 644 KB, so it is the produced messages that exceed it.
  const int64_t cap = int64_t{1} << 20;
  codec::SetMaxStreamBytes(cap);
  const size_t n = 64 * 1024;  // 64 Ki items: a few hundred KiB of input
  std::string array = "[";
  std::string object = "{";
  // The item count as four big-endian bytes: 65536 is 0x10000, giving 0, 1, 0, 0.
  std::string blob = {char(0), char(n >> 16 & 0xff), char(n >> 8 & 0xff), char(n & 0xff)};
  std::string csv = "a\n";
  std::string docs;
  for (size_t i = 0; i < n; ++i) {
    docs += "0 ";
    array += i > 0 ? ",0" : "0";
    // The keys are distinct numbers, so none replaces another and the object really holds n
    // members.
    object += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":0";
    // A zero length and no bytes after it: an empty message that costs four bytes of input.
    blob += std::string(4, '\0');
    // A quoted empty field, so that the row is not just a blank line.
    csv += "\"\"\n";
  }
  array += "]";
  object += "}";
  const std::pair<std::string, std::string> cases[] = {
      {"lines", std::string(n, '\n')},
      {"json_documents", docs},
      {"json_array", array},
      {"json_map", object},
      {"binary", blob},
      {"csv", csv},
  };
  for (const auto& [format, data] : cases) {
    SCOPED_TRACE(format);
    message::Batch got = RunOne(R"({"unarchive":{"format":")" + format + R"("}})", Msgs({data}));
    EXPECT_EQ(got.Len(), 1u);
    // Skips the check below, which needs a message, while still letting the other formats run and
    // the limit be restored.
    if (got.Len() == 0) continue;
    EXPECT_NE(got.At(0).ErrorGet().message().find(codec::ErrStreamTooLarge(cap).message()),
              std::string::npos)
        << got.At(0).ErrorGet().message();
  }
  // The same shapes well under the cap still unarchive.
  message::Batch few = RunOne(R"({"unarchive":{"format":"lines"}})", Msgs({std::string(99, '\n')}));
  // 99 line breaks separate 100 empty texts, so many tiny messages are accepted while their total
  // stays under the limit.
  EXPECT_EQ(few.Len(), 100u);
  EXPECT_FALSE(few.At(0).ErrorGet());
  // Later tests in the same process would otherwise run with the 1 MiB limit.
  codec::SetMaxStreamBytes(old);
}

}  // namespace
}  // namespace morva::impl::pure
