#include "pkg/blob/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/blob/azurite_peer.h"
#include "pkg/blob/driver.h"
#include "pkg/blob/driver_util.h"
#include "pkg/blob/gcs/fake_gcs.h"
#include "pkg/blob/s3_test_peer.h"
#include "pkg/blob/test_util.h"
#include "pkg/chaos/chaos.h"

namespace vt::blob {
namespace {

using testing::NoopScope;
using testing::ReadAllOf;
using testing::TestCtx;

// Fills n bytes from their index alone, so an expected range is simply a substr of the same
// string. Index 1 gives 131, index 2 gives 262 & 0xff = 6. Without the i / 7 term the bytes would
// repeat every 256, and a read that started 256 or 4,096 bytes off would still compare equal; with
// it the sequence repeats only after 1,792 bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// One behaviour table for every single-bucket kind.
class StoreBehaviour : public ::testing::TestWithParam<std::string> {
 protected:
  // Starts whatever the kind needs, then builds the store. A name without a branch of its own
  // falls through to the S3 peer, so a new kind needs its own branch as well as an entry in the
  // instantiation list.
  void SetUp() override {
    if (GetParam() == "mem") {
      url_ = "mem://";
    } else if (GetParam() == "file") {
      url_ = "file://" + dir_.path();
    } else if (GetParam() == "gs") {
      gcs_ = std::make_unique<testing::FakeGCS>();
      // The final 1 replaces a value already in the environment. This has to happen before the
      // first store call, because the bucket is opened on the first use of its URL.
      setenv("GOOGLE_APPLICATION_CREDENTIALS", gcs_->CredentialsFile().c_str(), 1);
      url_ = gcs_->BucketURL();
    } else if (GetParam() == "azblob") {
      azurite_ = testing::AzuritePeer::Start();
      // GTEST_FAIL returns from SetUp at once with store_ still null; googletest then leaves out
      // the test body, so nothing dereferences it. A peer that cannot start counts as a failure,
      // not as a skip.
      if (!azurite_) GTEST_FAIL() << testing::AzuritePeer::MissingReason();
      url_ = azurite_->BucketURL();
    } else {
      peer_ = testing::S3TestPeer::Start();
      if (!peer_) GTEST_FAIL() << testing::S3TestPeer::MissingReason();
      url_ = peer_->BucketURL();
    }
    store_ = NewStore(NoopScope());
  }

  // Members are destroyed in reverse order, so store_ lets go of its buckets before the peers stop
  // and before the directory is removed. Keep the directory and the peers above store_.
  testing::TempDir dir_;
  std::unique_ptr<testing::S3TestPeer> peer_;
  std::unique_ptr<testing::AzuritePeer> azurite_;
  std::unique_ptr<testing::FakeGCS> gcs_;
  std::string url_;
  StorePtr store_;
};

TEST_P(StoreBehaviour, PutGetRangeListDelete) {
  auto ctx = TestCtx();
  // 307,217 bytes: more than one 256 KiB buffer and not a multiple of it, so reading the object
  // back takes a refill and ends on a partly filled buffer.
  const std::string data = Pattern(300 * 1024 + 17);
  ASSERT_FALSE(store_->PutBytes(ctx, url_, "dir/a.bin", NewUnpooledBytes(data), {}));
  ASSERT_FALSE(store_->PutBytes(ctx, url_, "dir/b.bin", NewUnpooledBytes("bb"), {}));
  ASSERT_FALSE(store_->PutBytes(ctx, url_, "other/c.bin", NewUnpooledBytes("ccc"), {}));

  auto all = store_->GetBytes(ctx, url_, "dir/a.bin");
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(*all, data);

  struct Range {
    uint64_t offset, length;
    std::string want;
  };
  // substr cuts at the end of the string just as the store must cut at the end of the object: 100
  // bytes asked for at offset 307,212 give 5. The zero length must succeed with an empty string,
  // and the 1 TiB length must yield the 307,212 bytes that exist, not an allocation of the size
  // asked for.
  const Range ranges[] = {
      {0, 10, data.substr(0, 10)},
      {1000, 70000, data.substr(1000, 70000)},
      {data.size() - 5, 100, data.substr(data.size() - 5)},  // cut at the end
      {17, 0, ""},                                           // empty range
      // A length read from untrusted bytes: bounded by the object.
      {5, uint64_t{1} << 40, data.substr(5)},
  };
  for (const auto& r : ranges) {
    auto got = store_->GetBytesRange(ctx, url_, "dir/a.bin", r.offset, r.length);
    ASSERT_TRUE(got.ok()) << r.offset << "+" << r.length << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.offset << "+" << r.length;
  }

  auto stream = store_->GetStreamRange(ctx, url_, "dir/a.bin", 100, 200000);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ(ReadAllOf(**stream), data.substr(100, 200000));
  // ReadAllOf reads to the end but leaves the stream open, so closing it falls to the caller, and
  // the close must succeed after a full read.
  EXPECT_FALSE((*stream)->Close());

  auto it = store_->List(ctx, url_, "dir/");
  ASSERT_TRUE(it.ok());
  std::vector<std::string> keys;
  std::vector<int64_t> sizes;
  // The loop ends on whichever error comes first, so a listing that keeps failing cannot spin; the
  // check inside then tells a normal end from a real failure.
  while (true) {
    auto e = (*it)->Next(ctx);
    if (!e.ok()) {
      EXPECT_TRUE(core::Is(e.error(), core::ErrEOF())) << e.error().message();
      break;
    }
    keys.push_back(e->key);
    sizes.push_back(e->size);
  }
  // Comparing vectors pins the order as well as the content: keys come back sorted and in full,
  // with the dir/ prefix still on them, and other/c.bin is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"dir/a.bin", "dir/b.bin"}));
  EXPECT_EQ(sizes, (std::vector<int64_t>{static_cast<int64_t>(data.size()), 2}));

  auto attrs = store_->Attributes(ctx, url_, "dir/a.bin");
  ASSERT_TRUE(attrs.ok()) << attrs.error().message();
  EXPECT_EQ(attrs->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(attrs->content_type, "application/octet-stream");

  ASSERT_FALSE(store_->Delete(ctx, url_, "dir/a.bin"));
  auto gone = store_->GetBytes(ctx, url_, "dir/a.bin");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(core::Is(gone.error(), ErrNotFound())) << gone.error().message();
  // Deleting a missing key must report not found on all five kinds, even though S3's own delete
  // call succeeds for a key that does not exist.
  EXPECT_TRUE(core::Is(store_->Delete(ctx, url_, "dir/a.bin"), ErrNotFound()));
  auto no_attrs = store_->Attributes(ctx, url_, "dir/a.bin");
  ASSERT_FALSE(no_attrs.ok());
  EXPECT_TRUE(core::Is(no_attrs.error(), ErrNotFound())) << no_attrs.error().message();
}

TEST_P(StoreBehaviour, StreamedUploadExistsOnlyAfterClose) {
  auto ctx = TestCtx();
  PutStreamOptions opts;
  opts.metadata["owner"] = "test";
  auto w = store_->PutStream(ctx, url_, "streamed/obj", opts);
  ASSERT_TRUE(w.ok()) << w.error().message();
  const std::string data = Pattern(600 * 1024);
  // 614,400 bytes go out as 614 writes of 1,000 and a last one of 400. Since 1,000 does not divide
  // 256 KiB, some writes straddle a piece boundary: the one at offset 262,000 puts 144 bytes in
  // the first piece and 856 in the second.
  for (size_t off = 0; off < data.size(); off += 1000) {
    auto r = (*w)->Write(data.data() + off, std::min<size_t>(1000, data.size() - off));
    ASSERT_FALSE(r.err) << r.err.message();
  }
  ASSERT_FALSE((*w)->WriteByte('!'));
  // Everything has been written by now, yet the key must stay unreadable until Close; a reader
  // never sees a partial object.
  EXPECT_FALSE(store_->GetBytes(ctx, url_, "streamed/obj").ok());
  ASSERT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());  // a second Close repeats the first result
  auto got = store_->GetBytes(ctx, url_, "streamed/obj");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data + "!");
  // Ranges across the boundaries of the writer's 256 KiB pieces.
  const std::string whole = data + "!";
  // The whole object is 614,401 bytes. The first range takes 3 bytes before the boundary at
  // 262,144 and 7 after it, the second runs across both boundaries and stops 50 bytes short of the
  // end, and the third asks for 1 GiB but has only 102,401 bytes left.
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {256 * 1024 - 3, 10}, {100, whole.size() - 150}, {500 * 1024, uint64_t{1} << 30}};
  for (const auto& [offset, length] : ranges) {
    auto part = store_->GetBytesRange(ctx, url_, "streamed/obj", offset, length);
    ASSERT_TRUE(part.ok()) << offset << "+" << length << ": " << part.error().message();
    EXPECT_EQ(*part, whole.substr(offset, length)) << offset << "+" << length;
  }
  auto attrs = store_->Attributes(ctx, url_, "streamed/obj");
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->metadata.at("owner"), "test");
  // Only these two kinds are held to an MD5 over the whole streamed object; for the others the
  // digest is left unchecked.
  if (GetParam() == "mem" || GetParam() == "file") {
    EXPECT_EQ(attrs->md5, MD5Digest(whole));
  }
  // Azure and Cloud Storage give objects without a content type their own default.
  if (GetParam() != "azblob" && GetParam() != "gs") {
    EXPECT_NE(attrs->content_type, "application/octet-stream");
  }
}

// The lambda makes the kind the suffix of the test name, as in
// Kinds/StoreBehaviour.PutGetRangeListDelete/mem. Googletest accepts only unique names of letters,
// digits and underscores there, so a kind spelled with other characters would need mapping.
INSTANTIATE_TEST_SUITE_P(Kinds, StoreBehaviour,
                         ::testing::Values("mem", "file", "s3", "azblob", "gs"),
                         [](const auto& info) { return info.param; });

// Background carries no deadline, so both a write and a read are refused with the same message.
// The last two calls use the same store and URL with a deadline, which shows that the refusals
// left nothing broken behind.
TEST(Store, ContextWithoutDeadlineIsRefused) {
  auto store = NewStore(NoopScope());
  auto err = store->PutBytes(core::Context::Background(), "mem://", "k", NewUnpooledBytes("v"), {});
  EXPECT_EQ(err.message(), "BlobStore: all contexts must have a deadline");
  auto got = store->GetBytes(core::Context::Background(), "mem://", "k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "BlobStore: all contexts must have a deadline");
  EXPECT_FALSE(store->PutBytes(TestCtx(), "mem://", "k", NewUnpooledBytes("v"), {}));
  EXPECT_EQ(*store->GetBytes(TestCtx(), "mem://", "k"), "v");
}

TEST(Store, ConcurrentFirstCallsShareOneBucket) {
  auto store = NewStore(NoopScope());
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop changes it while threads run; the store can be
    // captured by reference because all threads are joined before it goes out of scope.
    threads.emplace_back([&store, i] {
      EXPECT_FALSE(store->PutBytes(TestCtx(), "mem://shared", "k" + std::to_string(i),
                                   NewUnpooledBytes("v"), {}));
    });
  }
  for (auto& t : threads) t.join();
  auto it = store->List(TestCtx(), "mem://shared", "");
  ASSERT_TRUE(it.ok());
  std::set<std::string> keys;
  while (auto e = (*it)->Next(TestCtx())) keys.insert(e->key);
  // Had two racing threads each made a bucket for this URL, some keys would have landed in the one
  // that was not kept, and the listing would come up short of 16.
  EXPECT_EQ(keys.size(), 16u);
  // Another URL text is another bucket.
  EXPECT_FALSE(store->GetBytes(TestCtx(), "mem://shared?", "k0").ok());
}

// Memory from outside is bounded in bytes: a write past the limit fails with a clear error, the
// bucket keeps serving, and deleted or replaced objects give their room back.
TEST(Store, MemBucketIsBoundedInBytes) {
  auto store = NewStore(NoopScope());
  const std::string url = "mem://bounded?max_bytes=10";
  // Usage against the limit of 10: a takes 6, and adding b's 5 would make 11, so b is refused and
  // leaves no object. Replacing a with 10 bytes fits because its old 6 are given back; counting
  // both would make 16.
  EXPECT_FALSE(store->PutBytes(TestCtx(), url, "a", NewUnpooledBytes("123456"), {}));
  Error full = store->PutBytes(TestCtx(), url, "b", NewUnpooledBytes("12345"), {});
  ASSERT_TRUE(full);
  EXPECT_NE(full.message().find("in-memory bucket is full"), std::string::npos) << full.message();
  EXPECT_NE(full.message().find("max_bytes"), std::string::npos) << full.message();
  EXPECT_FALSE(store->GetBytes(TestCtx(), url, "b").ok());
  EXPECT_EQ(*store->GetBytes(TestCtx(), url, "a"), "123456");
  // Replacing an object counts its new size only.
  EXPECT_FALSE(store->PutBytes(TestCtx(), url, "a", NewUnpooledBytes("1234567890"), {}));
  // The bucket is exactly full at 10, so even one byte more is refused. Deleting a brings usage to
  // 0, and the 5 bytes of b that failed earlier now fit.
  EXPECT_TRUE(store->PutBytes(TestCtx(), url, "c", NewUnpooledBytes("1"), {}));
  EXPECT_FALSE(store->Delete(TestCtx(), url, "a"));
  EXPECT_FALSE(store->PutBytes(TestCtx(), url, "b", NewUnpooledBytes("12345"), {}));
  EXPECT_EQ(*store->GetBytes(TestCtx(), url, "b"), "12345");
}

// A bucket is kept for its URL once it opens, but a failure must not be kept. The first two calls
// fail alike because the directory is absent; once it exists, the same store with the same URL
// text has to succeed.
TEST(Store, FailedCreationIsRetried) {
  testing::TempDir dir;
  const std::string sub = dir.path() + "/later";
  const std::string url = "file://" + sub;
  auto store = NewStore(NoopScope());
  for (int i = 0; i < 2; ++i) {
    auto err = store->PutBytes(TestCtx(), url, "k", NewUnpooledBytes("v"), {});
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the start, so this is a starts-with test; the rest
    // of the message is left open.
    EXPECT_EQ(err.message().rfind("error creating bucket: error opening bucket: ", 0), 0u)
        << err.message();
  }
  std::filesystem::create_directory(sub);
  EXPECT_FALSE(store->PutBytes(TestCtx(), url, "k", NewUnpooledBytes("v"), {}));
}

TEST(Store, CreationErrors) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  // Each URL fails at a different point of creation: a path after the bucket name, a refused
  // query, an unknown scheme, a max_bytes that is zero, not a plain number or given to a file
  // bucket, a URL that does not parse, an empty role, and a multi URL with two parts instead of
  // three or with a part that cannot be opened.
  const Case cases[] = {
      {"s3://bucket/some/path?region=r",
       "error creating bucket: parsed bucket URL: s3://bucket/some/path?region=r has a non-empty "
       "path: /some/path, this usually occurs"},
      {"gs://bucket/p", "error creating bucket: parsed bucket URL: gs://bucket/p has a non-empty"},
      {"s3://bucket?s3forcepathstyle=true",
       "error creating bucket: bucketURL: s3://bucket?s3forcepathstyle=true contains the string "
       "s3ForcePathStyle"},
      {"nosuch://x", "error creating bucket: error opening bucket: open bucket"},
      {"mem://?color=blue", "error creating bucket: error opening bucket: open bucket"},
      {"mem://x?max_bytes=0", "error creating bucket: error opening bucket: open bucket"},
      {"mem://x?max_bytes=1k", "error creating bucket: error opening bucket: open bucket"},
      {"file:///tmp?max_bytes=10", "error creating bucket: error opening bucket: open bucket"},
      {"bad url", "error creating bucket: error parsing bucket URL: "},
      {"s3://bucket?assumeRoleARN=",
       "error creating bucket: [invariant violation] createBucketWithAssumeAWSRole called, but "
       "no roleARN detected"},
      {"vellumtide_multi://mem://a<>mem://b",
       "error creating bucket: error parsing multi bucket URL: multi bucket URL must contain "
       "exactly 3 sub URLs, but found: 2"},
      {"vellumtide_multi://mem://a<>file:///nonexistent/vt<>mem://c",
       "error creating bucket: error creating sub-bucket: file:///nonexistent/vt, err: error "
       "opening bucket: "},
  };
  auto store = NewStore(NoopScope());
  for (const auto& c : cases) {
    // Any call would do, since the bucket is created before the operation starts; the key k is
    // never reached.
    auto err = store->Delete(TestCtx(), c.url, "k");
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << c.url << "\n" << err.message();
  }
}

TEST(Store, FileBucketRefusesKeysOutsideItsRoot) {
  testing::TempDir dir;
  // The root sits one level below the temporary directory, so a key that did climb out with
  // ../escape would land where the check after the loop can see it, and would still be removed
  // with the directory.
  std::filesystem::create_directory(dir.path() + "/root");
  const std::string url = "file://" + dir.path() + "/root";
  auto store = NewStore(NoopScope());
  for (const std::string key :
       {"../escape", "a/../../escape", "/etc/passwd", "..", "a/", "", "x.attrs"}) {
    // Some of these keys would stay inside the root and are refused all the same: the empty key,
    // one ending in a slash, and one ending in .attrs. Put, get and delete must all refuse, so
    // that no call offers a way round the others.
    auto err = store->PutBytes(TestCtx(), url, key, NewUnpooledBytes("v"), {});
    EXPECT_TRUE(err) << key;
    EXPECT_FALSE(store->GetBytes(TestCtx(), url, key).ok()) << key;
    EXPECT_TRUE(store->Delete(TestCtx(), url, key)) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escape"));
  // A key that stays inside after normalisation is fine.
  EXPECT_FALSE(store->PutBytes(TestCtx(), url, "a/../inside", NewUnpooledBytes("v"), {}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/root/inside"));
}

TEST(Store, PrefixQueryPlacesKeysUnderPrefix) {
  testing::TempDir dir;
  auto store = NewStore(NoopScope());
  // %2F decodes to a slash, so the prefix is tenant/ and key k is stored as tenant/k. The listing
  // takes the prefix off again, which lets a caller pass a listed key straight back to the store.
  const std::string url = "file://" + dir.path() + "?prefix=tenant%2F";
  ASSERT_FALSE(store->PutBytes(TestCtx(), url, "k", NewUnpooledBytes("v"), {}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/tenant/k"));
  auto it = store->List(TestCtx(), url, "");
  ASSERT_TRUE(it.ok());
  auto e = (*it)->Next(TestCtx());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->key, "k");
}

TEST(Store, FileBucketHandsAlignedRangesOverInPlace) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/root");
  auto store = NewStore(NoopScope());
  const std::string url = "file://" + dir.path() + "/root?prefix=t%2F";
  // Asked for at run time because page size differs between machines, and a file can be mapped
  // only from an offset that is a multiple of it. With 4,096-byte pages the object is 12,388
  // bytes, so the range from page 1 of 2 * page + 100 ends exactly at its end, and one byte more
  // goes past it.
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::string data = Pattern(3 * page + 100);
  ASSERT_FALSE(store->PutBytes(TestCtx(), url, "seg", NewUnpooledBytes(data), {}));
  // Puts the same bytes outside the root, at the very place where t/../../seg would lead. The file
  // exists and is long enough, so only the root rule can make that case fail.
  std::ofstream(dir.path() + "/seg") << data;

  struct Case {
    std::string key;
    uint64_t offset, length;
    bool mapped;
  } cases[] = {
      {"seg", 0, data.size(), true},
      {"seg", page, 2 * page + 100, true},
      {"seg", 2 * page, 1, true},
      {"seg", 1, page, false},               // not at a page
      {"seg", page, 2 * page + 101, false},  // past the end: the read reports it
      {"seg", 0, 0, false},
      {"missing", 0, 1, false},
      {"../../seg", 0, 1, false},  // outside the bucket's root
  };
  for (const Case& c : cases) {
    auto m = store->MapRange(TestCtx(), url, c.key, c.offset, c.length);
    ASSERT_EQ(m.has_value(), c.mapped) << c.key << " " << c.offset << "+" << c.length;
    if (m) EXPECT_EQ(m->bytes, data.substr(c.offset, c.length));
    if (m) EXPECT_EQ(m->held, c.length);
  }

  // A mapping keeps the bytes it was made with after its object is replaced or deleted.
  auto held = store->MapRange(TestCtx(), url, "seg", 0, data.size());
  ASSERT_TRUE(held.has_value());
  // This holds only if the replacement goes into a new file: writing over the old one could change
  // the pages already mapped. Deleting is harmless to a mapping, since the system keeps the file's
  // data until the last mapping is gone.
  ASSERT_FALSE(store->PutBytes(TestCtx(), url, "seg", NewUnpooledBytes(Pattern(10)), {}));
  EXPECT_EQ(held->bytes, data);
  EXPECT_FALSE(store->Delete(TestCtx(), url, "seg"));
  EXPECT_EQ(held->bytes, data);

  // Fault injection leaves the range to the read.
  ASSERT_FALSE(store->PutBytes(TestCtx(), url, "seg", NewUnpooledBytes(data), {}));
  chaos::SetEnabledForTest(true);
  // EXPECT rather than ASSERT, so that a failure here still reaches the line that turns fault
  // injection off again; the final check shows that mapping resumes after it.
  EXPECT_FALSE(store->MapRange(TestCtx(), url, "seg", 0, data.size()).has_value());
  chaos::SetEnabledForTest(false);
  EXPECT_TRUE(store->MapRange(TestCtx(), url, "seg", 0, data.size()).has_value());
}

// An in-memory object's range is handed over in place when it lies in one of the pieces its
// writer filled (an object put whole is one piece) and covers at least half of it, at any
// offset, and counts its whole piece as held; a range over two pieces, a small part of a large
// piece, or a range past the end, is left to the read.
TEST(Store, MemBucketHandsRangesInOnePieceOverInPlace) {
  // Works on the driver itself because its offsets are signed, which lets the table try -1; the
  // store's MapRange takes unsigned values.
  DriverPtr d = NewMemDriver();
  const std::string data = Pattern(3 * 4096 + 100);
  ASSERT_FALSE(d->Upload(TestCtx(), "whole", data, {}));
  // Written in two pieces: the first write's 4,096 bytes, then a piece for the rest.
  auto w = d->NewWriter(TestCtx(), "pieces", {});
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_FALSE((*w)->Write(data.data(), 4096).err);
  ASSERT_FALSE((*w)->Write(data.data() + 4096, data.size() - 4096).err);
  ASSERT_FALSE((*w)->Close());

  // 12,388 bytes, so half of the whole piece is 6,194: a range of 4,096 is left to the read, while
  // the same 4,096 bytes of the object written in pieces fill their piece and are handed over.
  // There, 200 bytes from 4,000 cross the boundary at 4,096 and are refused, and the second piece
  // counts 8,292 as held.
  const auto size = std::ssize(data);
  struct Case {
    std::string key;
    int64_t offset, length;
    bool mapped;
    size_t held;  // the piece the range lies in
  } cases[] = {
      {"whole", 0, size, true, data.size()},
      {"whole", 1, size - 1, true, data.size()},  // no alignment asked for
      {"whole", 0, 4096, false, 0},               // less than half of its piece: read
      {"whole", 1, size, false, 0},               // past the end: the read reports it
      {"whole", size, 1, false, 0},
      {"whole", 0, 0, false, 0},
      {"whole", -1, 1, false, 0},
      {"pieces", 0, 4096, true, 4096},
      {"pieces", 4096, size - 4096, true, data.size() - 4096},
      {"pieces", 4000, 200, false, 0},  // over two pieces
      {"missing", 0, 1, false, 0},
  };
  for (const Case& c : cases) {
    auto m = d->MapRange(TestCtx(), c.key, c.offset, c.length);
    ASSERT_EQ(m.has_value(), c.mapped) << c.key << " " << c.offset << "+" << c.length;
    if (m) {
      EXPECT_EQ(m->bytes,
                data.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)));
      EXPECT_EQ(m->held, c.held);
    }
  }

  // The bytes handed over stay as they were after their object is replaced or deleted.
  auto held = d->MapRange(TestCtx(), "whole", 0, std::ssize(data));
  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(d->Upload(TestCtx(), "whole", Pattern(10), {}));
  EXPECT_EQ(held->bytes, data);
  EXPECT_FALSE(d->Delete(TestCtx(), "whole"));
  EXPECT_EQ(held->bytes, data);

  // Through a store, as the file cache asks for a region.
  auto store = NewStore(NoopScope());
  ASSERT_FALSE(store->PutBytes(TestCtx(), "mem://inplace", "seg", NewUnpooledBytes(data), {}));
  // 8,192 bytes are more than half of the 12,388-byte piece, so the range qualifies although it
  // starts in the middle.
  auto m = store->MapRange(TestCtx(), "mem://inplace", "seg", 4096, 8192);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->bytes, data.substr(4096, 8192));
}

TEST(SizedWriterOptions, Clamping) {
  constexpr int64_t MiB = 1024 * 1024;
  struct Case {
    int64_t hint, concurrency, part, conc;
  };
  // A hint of zero or less means no hint and gives the largest size, 64 MiB, whereas a hint of 1
  // is a real one and is raised to 8 MiB. Concurrency is clamped only from below: 0 and -3 become
  // 1, and 4 stays 4.
  const Case cases[] = {{0, 0, 64 * MiB, 1},
                        {1, -3, 8 * MiB, 1},
                        {10 * MiB, 4, 10 * MiB, 4},
                        {200 * MiB, 1, 64 * MiB, 1},
                        {-5, 2, 64 * MiB, 2}};
  for (const auto& c : cases) {
    PutStreamOptions o;
    o.PartSizeHint = c.hint;
    o.Concurrency = c.concurrency;
    auto w = SizedWriterOptions(o);
    EXPECT_EQ(w.buffer_size, c.part) << c.hint;
    EXPECT_EQ(w.max_concurrency, c.conc) << c.concurrency;
    EXPECT_EQ(w.content_type, "");
  }
}

}  // namespace
}  // namespace vt::blob

namespace vt::blob {
namespace {

// Records the raw latencies and distributions the store emits.
class RecordingMetrics final : public instrumentation::InternalMetricsClient {
 public:
  struct Sample {
    std::string name, op, outcome;
  };
  // Returns a copy made under the lock, so a test can go on reading its samples while more are
  // recorded or after Clear.
  std::vector<Sample> Samples() const {
    std::lock_guard<std::mutex> l(mu_);
    return samples_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    samples_.clear();
  }

  void LatencyRaw(std::string_view n, const instrumentation::TagSet& t, core::Duration,
                  const instrumentation::BucketSet&) const override {
    Add(n, t);
  }
  void DistributionRaw(std::string_view n, const instrumentation::TagSet& t, double,
                       const instrumentation::BucketSet&) const override {
    Add(n, t);
  }
  // Only the two raw calls above are recorded. A metric sent through the other methods, or through
  // a client obtained from With or WithoutTags, leaves no sample, so the counts below cover raw
  // samples on this client alone.
  void Distribution(std::string_view, const instrumentation::TagSet&, double,
                    const instrumentation::BucketSet&) const override {}
  void DistributionLowCard(std::string_view, const instrumentation::TagSet&, double,
                           const instrumentation::BucketSet&) const override {}
  void IncCounter(std::string_view, const instrumentation::TagSet&, int64_t) const override {}
  void IncCounterLowCard(std::string_view, const instrumentation::TagSet&, int64_t) const override {
  }
  void IncCounterRaw(std::string_view, const instrumentation::TagSet&, int64_t) const override {}
  void Latency(std::string_view, const instrumentation::TagSet&, core::Duration,
               const instrumentation::BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const instrumentation::TagSet&, core::Duration,
                      const instrumentation::BucketSet&) const override {}
  void SetGauge(std::string_view, const instrumentation::TagSet&, double) const override {}
  void SetGaugeLowCard(std::string_view, const instrumentation::TagSet&, double) const override {}
  void SetGaugeRaw(std::string_view, const instrumentation::TagSet&, double) const override {}
  instrumentation::TagSet Tags() const override { return {}; }
  instrumentation::MetricsClientPtr With(std::vector<logging::Attr>) const override {
    return std::make_shared<instrumentation::NoopMetrics>();
  }
  instrumentation::MetricsClientPtr WithoutTags() const override {
    return std::make_shared<instrumentation::NoopMetrics>();
  }

 private:
  // A tag that is absent is stored as an empty string, so a sample without an operation or outcome
  // is still kept and still counts.
  void Add(std::string_view n, const instrumentation::TagSet& t) const {
    const auto& tags = t.PrometheusTags();
    auto get = [&](const char* k) {
      auto it = tags.find(k);
      return it == tags.end() ? std::string() : it->second;
    };
    std::lock_guard<std::mutex> l(mu_);
    samples_.push_back({std::string(n), get("operation"), get("outcome")});
  }
  // Mutable because the interface's recording methods are const, yet each sample has to lock the
  // mutex and extend the vector.
  mutable std::mutex mu_;
  mutable std::vector<Sample> samples_;
};

TEST(StoreMetrics, LatenciesPerOperation) {
  auto metrics = std::make_shared<RecordingMetrics>();
  auto store = NewStore(instrumentation::Scope(logging::NewNoopLogger(), metrics, nullptr));
  ASSERT_FALSE(store->PutBytes(TestCtx(), "mem://", "k", NewUnpooledBytes("v"), {}));
  // Drops the samples of the preparing write, so the indexes below start at the first sample of
  // the call under test.
  metrics->Clear();

  ASSERT_TRUE(store->GetBytes(TestCtx(), "mem://", "k").ok());
  auto s = metrics->Samples();
  // One GetBytes leaves two samples because it reads through a stream; the stream's latency is
  // recorded first and the enclosing call's after it.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].op, "get_stream");
  EXPECT_EQ(s[1].op, "get_bytes");
  EXPECT_EQ(s[1].outcome, "success");

  metrics->Clear();
  EXPECT_FALSE(store->GetStreamRange(TestCtx(), "mem://", "missing", 0, 10).ok());
  s = metrics->Samples();
  // A failed ranged read still leaves both samples, the latency marked as an error and then the
  // byte distribution.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "blob_store_operation_latency");
  EXPECT_EQ(s[0].op, "get_stream_range");
  EXPECT_EQ(s[0].outcome, "error");
  EXPECT_EQ(s[1].name, "blob_store_get_stream_range_num_bytes_distribution");

  metrics->Clear();
  // The mem bucket cannot sign URLs, and the failed attempt must leave no sample at all, unlike
  // the failed read before it.
  EXPECT_FALSE(store->SignedURL(TestCtx(), "mem://", "k", {}).ok());
  EXPECT_TRUE(metrics->Samples().empty());
}

}  // namespace
}  // namespace vt::blob
