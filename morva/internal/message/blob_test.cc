#include "morva/internal/message/blob.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <memory>
#include <string>
#include <vector>

namespace morva::message {
namespace {

std::string Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(BlobTest, PacksAndUnpacks) {
  auto blob = SerializeBytes({Bytes("ab"), Bytes("")});
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->view(), Raw({0, 0, 0, 2, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}));
  auto parts = DeserializeBytes(*blob);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].view(), "ab");
  EXPECT_EQ((*parts)[1].view(), "");
  EXPECT_EQ(SerializeBytes({})->view(), Raw({0, 0, 0, 0}));
}

TEST(BlobTest, PartsShareTheBlobsBuffer) {
  const std::string long_part(100, 'z');
  auto blob = SerializeBytes({Bytes(long_part), Bytes("short")});
  ASSERT_TRUE(blob.ok());
  auto parts = DeserializeBytes(*blob);
  ASSERT_TRUE(parts.ok());
  EXPECT_TRUE((*parts)[0].SharesBufferWith(*blob));
  EXPECT_EQ((*parts)[0].data(), blob->data() + 8);
  EXPECT_EQ((*parts)[1].view(), "short");
}

TEST(BlobTest, MalformedBlobs) {
  const std::pair<std::string, std::string> cases[] = {
      {Raw({0, 0, 0, 0}), "ok 0"},
      {Raw({0, 0, 0, 0, 9, 9, 9}), "ok 0"},
      {Raw({0, 0, 0, 1, 0, 0, 0, 1, 'x', 'y', 'z'}), "ok 1"},  // bytes after the last part
      {Raw({0, 0, 0}), "bad"},
      {Raw({}), "bad"},
      {Raw({0, 0, 0, 4, 0, 0, 0, 0}), "bad"},       // a count of 4 with room for one empty part
      {Raw({0, 0, 0, 1, 0, 0, 0, 5, 'a'}), "bad"},  // a length longer than what remains
      {Raw({0, 0, 0, 1}), "bad"},                   // no room for the length field
      {Raw({0, 0, 0, 5, 0, 0, 0, 0}), "bad"},       // 5 is not smaller than the length 8
      {Raw({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}), "bad"},
      {Raw({0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0}), "bad"},  // second length field cut short
  };
  for (const auto& [in, want] : cases) {
    auto parts = DeserializeBytes(Bytes(in));
    if (want == "bad") {
      ASSERT_FALSE(parts.ok());
      EXPECT_TRUE(vt::core::Is(parts.error(), ErrBadMessageBytes()));
      EXPECT_EQ(parts.error().message(), "serialised message bytes were in unexpected format");
    } else {
      ASSERT_TRUE(parts.ok());
      EXPECT_EQ("ok " + std::to_string(parts->size()), want);
    }
  }
}

// A part of 4 GiB cannot be described by its 32-bit length field; the check comes before any
// byte is read, so an unbacked mapping stands in for the part.
TEST(BlobTest, RefusesAPartOf4GiB) {
  const size_t kFourGiB = size_t{1} << 32;
  void* region =
      mmap(nullptr, kFourGiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto unmap = std::shared_ptr<void>(region, [&](void* p) { munmap(p, kFourGiB); });
  const Bytes huge =
      Bytes::Shared(unmap, std::string_view(static_cast<const char*>(region), kFourGiB));
  auto blob = SerializeBytes({Bytes("fine"), huge});
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().message(),
            "cannot pack part 1 of 4294967296 bytes into a batch blob: its length field holds less "
            "than 4 GiB");
}

}  // namespace
}  // namespace morva::message
