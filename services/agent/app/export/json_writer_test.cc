/*
 * Checks the writer at three levels: the JSON text of one record, a whole document sent through a
 * pipe, and the messages of a failed open and a failed write. The expectations are exact strings,
 * so a change in member order, escaping or error format shows up here.
 */
#include "services/agent/app/export/json_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vt::app::exporter {
namespace {

using stream::segment::DecodedRecord;
using stream::segment::HeaderView;

TEST(JsonWriterTest, RecordMembers) {
  struct Case {
    std::string name;
    DecodedRecord rec;
    std::string want;
  };
  DecodedRecord with_headers;
  with_headers.key = "k";
  // The explicit length keeps the zero byte, at which a plain literal would end.
  with_headers.value = std::string_view("\x00\xff", 2);
  with_headers.timestamp_ns = -3;
  with_headers.headers = {HeaderView{"", "v"}, HeaderView{"a\"b\n\x01", ""},
                          HeaderView{"\xff<", ""}};
  DecodedRecord nulls;
  nulls.key_is_null = true;
  nulls.value_is_null = true;
  nulls.timestamp_type = 1;
  DecodedRecord odd_type;
  odd_type.timestamp_type = -1;
  Case cases[] = {
      {"empty", DecodedRecord{}, R"({"timestamp_type":"create_time"})"},
      {"nulls", nulls,
       R"({"key_is_null":true,"value_is_null":true,"timestamp_type":"log_append_time"})"},
      {"unknown type", odd_type, R"({"timestamp_type":"unknown"})"},
      {"headers", with_headers,
       R"({"key":"aw==","value":"AP8=","timestamp_ns":-3,"timestamp_type":"create_time",)"
       R"("headers":[{"value":"dg=="},{"key":"a\"b\n\u0001"},{"key":"\ufffd\u003c"}]})"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendRecordJSON(&out, c.rec);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The writer never moves backwards, so a pipe receives the same document as a file.
TEST(JsonWriterTest, WritesToAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  // Reads while the document is being written, so the writer cannot stall on a full pipe.
  std::thread reader([&] {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, n);
  });
  {
    // Opening this path gives the writer its own descriptor for the write end; closing it leaves
    // fds[1] open.
    auto w = JsonWriter::New("/proc/self/fd/" + std::to_string(fds[1]));
    ASSERT_TRUE(w.ok()) << w.error().message();
    DecodedRecord r;
    r.timestamp_ns = 1;
    ASSERT_FALSE((*w)->WriteRecord(r));
    r.timestamp_ns = 2;
    ASSERT_FALSE((*w)->WriteRecord(r));
    ASSERT_FALSE((*w)->Finalize());
    ASSERT_FALSE((*w)->Close());
  }
  ::close(fds[1]);
  // The reader sees the end only once both write descriptors are closed, the writer's and fds[1];
  // joining earlier would wait forever.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got,
            "{\"records\":[{\"timestamp_ns\":1,\"timestamp_type\":\"create_time\"},"
            "{\"timestamp_ns\":2,\"timestamp_type\":\"create_time\"}\n]}");
}

TEST(JsonWriterTest, OpenAndWriteFailures) {
  auto w = JsonWriter::New("/nonexistent-dir/out.json");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "open /nonexistent-dir/out.json: No such file or directory");
  // /dev/full opens normally but refuses writes with ENOSPC, so this error comes from the opening
  // that New flushes.
  auto full = JsonWriter::New("/dev/full");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "write /dev/full: No space left on device");
}

}  // namespace
}  // namespace vt::app::exporter
