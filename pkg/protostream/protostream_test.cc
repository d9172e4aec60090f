/*
 * Checks the framing in which each element is preceded by its length as a varint, from the writer,
 * through the buffered reader, down to the field-level wire helpers. Most tests put bytes into a
 * string, by hand or through Writer, and read them back from a memory stream. Much of the weight
 * is on input that stops early or lies about its length, and on which error each case gives. The
 * rest pins how Reader reuses, grows and hands over its single buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/core/sprintf.h"
#include "pkg/protostream/reader.h"
#include "pkg/protostream/wire.h"
#include "pkg/protostream/writer.h"
#include "pkg/stream/pb/segment.pb.h"

namespace vt::protostream {
namespace {

using stream::streamtypes::BytesReadStream;
using stream::streamtypes::IOResult;
using stream::streamtypes::StringWriteStream;

// Gives two upper-case digits per byte with single spaces between them. The loop variable is
// unsigned so that bytes from 0x80 up do not turn negative when widened to int.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += core::Sprintf("%02X ", int{c});
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(WriterTest, FramedHeaderElementBytes) {
  segmentpb::SegmentHeader header;
  header.set_version(1);
  segmentpb::Element el;
  el.set_element_type(segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_HEADER);
  el.set_element_data(header.SerializeAsString());
  el.set_checksum_crc32(0x9E1E3769);
  std::string file;
  StringWriteStream out(&file);
  Writer w;
  auto n = w.Write(out, el);
  ASSERT_TRUE(n.ok());
  // The count leaves out the length prefix: 12 bytes of element follow the leading 0C.
  EXPECT_EQ(*n, 12u);
  // After the prefix, 08 01 is the element type, 12 02 opens two bytes of data holding the header
  // message 08 01, and 18 starts the checksum, whose 32-bit value takes five varint bytes.
  EXPECT_EQ(Hex(file), "0C 08 01 12 02 08 01 18 E9 EE F8 F0 09");

  std::string again;
  StringWriteStream out2(&again);
  // The same Writer is used again, so anything left over from the first element would show up as a
  // difference here.
  ASSERT_TRUE(w.WriteVT(out2, ProtoVT(el)).ok());
  EXPECT_EQ(again, file);
}

// A stream whose Write fails on one chosen call, counted from 1. It either reports an error with
// nothing written or claims one byte less than asked without any error, which a caller notices
// only by comparing lengths.
class ShortWriter : public stream::streamtypes::WriteStream {
 public:
  explicit ShortWriter(int fail_call, bool with_error) : fail_call_(fail_call), err_(with_error) {}
  IOResult Write(const char*, size_t len) override {
    if (++calls_ != fail_call_) return {len, {}};
    if (err_) return {0, core::Error("disk full")};
    return {len - 1, {}};
  }
  core::Error WriteByte(uint8_t) override { return {}; }

 private:
  int calls_ = 0;
  int fail_call_;
  bool err_;
};

TEST(WriterTest, WriteFailuresNameTheStep) {
  struct Case {
    int fail_call;
    bool with_error;
    std::string want;
  };
  // Call 1 carries the prefix, one byte for a length of 5, and call 2 the payload. One byte short
  // therefore means 0 of 1 and 4 of 5.
  const Case cases[] = {
      {1, true, "failed writing proto length, err: disk full"},
      {1, false, "write of proto length too short, expected 1 bytes, actual 0 bytes"},
      {2, true, "failed writing proto bytes, err: disk full"},
      {2, false, "write of proto bytes too short, expected 5 bytes, actual 4 bytes"},
  };
  for (const Case& c : cases) {
    ShortWriter out(c.fail_call, c.with_error);
    Writer w;
    auto n = w.WriteBytes(out, "hello");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), c.want);
  }
}

TEST(ReaderTest, EndsAndTruncations) {
  Reader r;
  BytesReadStream empty("");
  auto got = r.ReadBytes(empty);
  ASSERT_FALSE(got.ok());
  // An end before any prefix byte is the normal end of a stream. It must stay recognisable through
  // the added message text and must not look like a cut element.
  EXPECT_TRUE(core::Is(got.error(), core::ErrEOF()));
  EXPECT_FALSE(core::Is(got.error(), core::ErrUnexpectedEOF()));
  EXPECT_EQ(got.error().message(), "failed reading uvarint size, err: EOF");

  // The prefix promises 10 bytes and 3 follow. The literal is in two pieces because a, b and c are
  // hex digits and would otherwise be taken into the escape.
  BytesReadStream cut(
      std::string_view("\x0a"
                       "abc",
                       4));
  got = r.ReadBytes(cut);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), core::ErrUnexpectedEOF()));

  // A length with none of its element after it ends inside the element.
  BytesReadStream bare_length(std::string_view("\x0a", 1));
  got = r.ReadBytes(bare_length);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), core::ErrUnexpectedEOF())) << got.error().message();

  // 0x80 has the continuation bit set, so the stream ends in the middle of the prefix.
  BytesReadStream cut_prefix(std::string_view("\x80", 1));
  got = r.ReadBytes(cut_prefix);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), core::ErrUnexpectedEOF()));

  // A length of zero is a valid, empty element. The explicit size is needed because a view made
  // from the bare literal would stop at the NUL byte.
  BytesReadStream zero(std::string_view("\x00", 1));
  got = r.ReadBytes(zero);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // Nine bytes of 0xff already carry 63 bits, so the tenth may only be 0 or 1; 0x7f does not fit.
  BytesReadStream overflow(std::string_view("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10));
  EXPECT_FALSE(r.ReadBytes(overflow).ok());
}

// Both words have 5 bytes, so the second read needs no growth and lands in the same place. A view
// is good only until the next read, and a caller that needs the bytes longer has to copy them.
TEST(ReaderTest, SecondReadOverwritesFirst) {
  std::string file;
  StringWriteStream out(&file);
  Writer w;
  ASSERT_TRUE(w.WriteBytes(out, "first").ok());
  ASSERT_TRUE(w.WriteBytes(out, "later").ok());
  BytesReadStream in(file);
  Reader r;
  auto a = r.ReadBytes(in);
  ASSERT_TRUE(a.ok());
  std::string_view first = *a;
  EXPECT_EQ(first, "first");
  auto b = r.ReadBytes(in);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, "later");
  EXPECT_EQ(first, "later");  // same storage
}

TEST(ReaderTest, DamagedLengthsDoNotDriveAllocation) {
  // A length above the limit is refused outright.
  std::string big;
  // The length is 2^40. Capacity 0 afterwards shows that the refusal comes before any buffer is
  // allocated.
  AppendVarint(big, uint64_t{1} << 40);
  big += "xyz";
  BytesReadStream in(big);
  Reader r;
  auto got = r.ReadBytes(in);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(r.BufferCapacity(), 0u);

  // A length within the limit but far beyond the stream allocates in step with what arrives.
  std::string lie;
  // The prefix claims 900 MiB but 3000 bytes follow. Reader asks for 1 MiB first and would grow
  // further only once that was full.
  AppendVarint(lie, 900u << 20);
  lie += std::string(3000, 'x');
  BytesReadStream in2(lie);
  got = r.ReadBytes(in2);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), core::ErrUnexpectedEOF()));
  EXPECT_LE(r.BufferCapacity(), size_t{1} << 20);

  // A large element that is really there reads whole.
  std::string real;
  // At 5 MiB the buffer has to grow several times, to 2, 4 and then 5 MiB, and each step must keep
  // what was already read.
  AppendVarint(real, 5u << 20);
  real += std::string(5u << 20, 'y');
  BytesReadStream in3(real);
  got = r.ReadBytes(in3);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 5u << 20);
  EXPECT_EQ(got->find_first_not_of('y'), std::string_view::npos);
}

// Elements growing the buffer from the heap into a mapping of its own and on through remaps, read
// back whole, with Reserve and a move keeping what the buffer holds.
TEST(ReaderTest, LargeBuffersKeepTheirBytesWhenHeldOnTheHeapOrMapped) {
  // The sizes cover a small first buffer, two growths to lengths that are not whole pages, and a
  // short element read into a buffer far larger than it needs.
  const std::vector<size_t> sizes = {100, (3u << 20) + 7, (9u << 20) + 1, 200};
  std::string file;
  StringWriteStream out(&file);
  Writer w;
  std::vector<std::string> elements;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string e(sizes[i], '\0');
    // The pattern depends on the element's index as well as the position, so bytes left from the
    // previous element or copied to the wrong offset do not match.
    for (size_t j = 0; j < e.size(); ++j) e[j] = static_cast<char>((j * 31 + i) & 0xff);
    ASSERT_TRUE(w.WriteBytes(out, e).ok());
    elements.push_back(std::move(e));
  }
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "heap");
    BytesReadStream in(file);
    Reader r;
    r.MapLargeBuffers(mapped);
    for (size_t i = 0; i < elements.size(); ++i) {
      auto got = r.ReadBytes(in);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(*got, elements[i]) << "element " << i;
      if (i == 2) {
        // Growing past the payload keeps it at the buffer's start.
        const char* grown = r.Reserve(elements[i].size() + (4u << 20));
        EXPECT_GE(r.BufferCapacity(), elements[i].size() + (4u << 20));
        EXPECT_EQ(std::string_view(grown, elements[i].size()), elements[i]);
        // A moved reader goes on with the same buffer and stream.
        Reader moved(std::move(r));
        EXPECT_EQ(std::string_view(moved.Reserve(0), elements[i].size()), elements[i]);
        // Moving back by assignment lets the last element be read through a buffer that has
        // changed owner twice.
        r = std::move(moved);
      }
    }
    EXPECT_FALSE(r.ReadBytes(in).ok());
  }
}

TEST(SplitElementTest, RefusesLengthsPastTheRange) {
  size_t framed = 0;
  // The prefix 3 takes "abc" and leaves "d" alone; the framed length is 4, prefix included. The
  // next case claims 9 bytes where 4 remain and is refused.
  auto got = SplitElement(std::string_view("\x03"
                                           "abcd",
                                           5),
                          &framed);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "abc");
  EXPECT_EQ(framed, 4u);
  EXPECT_FALSE(SplitElement(std::string_view("\x09"
                                             "abcd",
                                             5),
                            &framed)
                   .ok());
  EXPECT_FALSE(SplitElement("", &framed).ok());
}

TEST(WireReaderTest, BoundsAndMalformedTags) {
  std::string s;
  AppendVarintField(s, 5, 300);
  AppendBytesField(s, 7, "hey");
  WireReader r(s);
  uint32_t f;
  WireType wt;
  uint64_t v;
  std::string_view b;
  ASSERT_TRUE(r.ReadTag(f, wt));
  EXPECT_EQ(f, 5u);
  ASSERT_TRUE(r.ReadVarint(v));
  EXPECT_EQ(v, 300u);
  ASSERT_TRUE(r.ReadTag(f, wt));
  ASSERT_TRUE(r.ReadBytes(b));
  EXPECT_EQ(b, "hey");
  EXPECT_TRUE(r.Done());

  // A tag byte of 0 means field number 0, which the protobuf wire format does not allow.
  WireReader zero_field(std::string_view("\x00", 1));
  EXPECT_FALSE(zero_field.ReadTag(f, wt));
  // 0x0a is field 1 with a length-delimited value, so the tag itself reads well. The length of 5
  // with two bytes left is what fails.
  WireReader long_bytes(
      std::string_view("\x0a\x05"
                       "ab",
                       4));
  ASSERT_TRUE(long_bytes.ReadTag(f, wt));
  EXPECT_FALSE(long_bytes.ReadBytes(b));
}

}  // namespace
}  // namespace vt::protostream
