/*
 * Encodes partition bytes, runs processRespPartition over them and checks the records, the error
 * and the position it leaves behind. batch and messageSet build valid items; a test may then
 * damage chosen bytes and call fixCrc when they lie under the batch checksum, so that decoding
 * gets as far as the damage. decode plays one fetch from a given offset with its own budget, and a
 * test that spans several fetches passes the returned position back in as the next start. In
 * address sanitizer builds allocationMeter also bounds the memory live during a decode; in other
 * builds that test is skipped.
 */
#include "zolvane/pkg/zir/fetch_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "kafkaproto/record_batch.h"
#include "pkg/crc32c/crc32c.h"
#include "zolvane/pkg/kerr/kerr.h"

// The fixtures name only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zolvane::zir {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define ZIR_COUNTS_ALLOCATIONS 1
// The address sanitizer's allocator reports every allocation and free, C libraries' included.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

#if defined(ZIR_COUNTS_ALLOCATIONS)
// Bytes allocated on the measuring thread while a measurement runs: in total, and the most live
// at once (blocks allocated before the measurement do not count when freed).
struct allocationMeter {
  // Tied to home(), whose shift by 48 leaves 16 bits, so its results run from 0 to 65535. Changing
  // one without the other would index past the table or leave part of it unused as a starting
  // point.
  static constexpr size_t kSlots = size_t{1} << 16;
  struct slot {
    const volatile void* p;
    size_t n;
  };
  // Thread-local, so the hooks return at once on threads that are not measuring. That is why the
  // table and counters below, which are shared statics, need no lock as long as one thread
  // measures at a time.
  static inline thread_local bool measuring = false;
  // An open-addressing table from block address to size. A null p marks a slot never used in this
  // measurement, address 1 a freed block. It is a static array because the hooks run inside the
  // allocator and must not allocate themselves.
  static inline slot slots[kSlots];
  static inline size_t live = 0;
  static inline size_t peak = 0;
  static inline size_t total = 0;
  static inline bool overflow = false;

  // The low four bits are dropped because they are zero for blocks aligned to 16 bytes; the
  // multiplication spreads the rest and its top 16 bits pick the slot.
  static size_t home(const volatile void* p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48;
  }
  // Counts the block, then stores it in the first never-used slot from its home on. Tombstones are
  // not reused, so the table limits the blocks allocated during one measurement, 65536, not the
  // blocks live at once.
  static void onMalloc(const volatile void* p, size_t n) {
    if (!measuring || p == nullptr) return;
    total += n;
    live += n;
    peak = std::max(peak, live);
    for (size_t i = home(p), k = 0; k < kSlots; ++k, i = (i + 1) % kSlots) {
      if (slots[i].p == nullptr) {
        slots[i] = {p, n};
        return;
      }
    }
    // The block was counted but has no slot, so its free could not be subtracted and live would
    // stay too high. measure() reports this as a failure.
    overflow = true;
  }
  // Follows the same probe path as onMalloc and stops at a never-used slot. A block allocated
  // before the measurement is not found, so live is not reduced by bytes that were never added to
  // it.
  static void onFree(const volatile void* p) {
    if (!measuring || p == nullptr) return;
    for (size_t i = home(p), k = 0; k < kSlots && slots[i].p != nullptr;
         ++k, i = (i + 1) % kSlots) {
      if (slots[i].p == p) {
        live -= slots[i].n;
        // Clearing the slot to null would break the probe path. If blocks A and B both have home
        // 5, they sit in slots 5 and 6; with slot 5 null after A's free, the search for B would
        // stop there and B would count as live for good.
        slots[i].p = reinterpret_cast<const volatile void*>(uintptr_t{1});  // a tombstone
        return;
      }
    }
  }
  // Runs fn with the meter on; the returned {peak, total} cover what fn allocated.
  template <class F>
  static std::pair<size_t, size_t> measure(F&& fn) {
    // A function-local static is initialised once, so repeated measurements do not register the
    // hooks again. They stay installed afterwards and do nothing while measuring is false.
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
      return true;
    }();
    (void)installed;
    // Entries and tombstones of an earlier measurement must go: the allocator may hand out the
    // same addresses again, and old tombstones would use up slots.
    std::fill(std::begin(slots), std::end(slots), slot{nullptr, 0});
    live = peak = total = 0;
    overflow = false;
    measuring = true;
    fn();
    // Switched off before the check below, so that what the test framework allocates is not
    // counted.
    measuring = false;
    EXPECT_FALSE(overflow) << "more blocks than the meter holds";
    return {peak, total};
  }
};
#endif

using kafkaproto::LegacyMessage;
using PartitionData = kafkaproto::FetchResponse::PartitionData;

// A batch of `n` records from `first`, with offset deltas `deltas` (default 0..n-1) and the last
// offset delta `lastDelta` (default the last delta).
struct batchSpec {
  int64_t first = 0;
  // Sets the number of records only while deltas is empty; the batch's max timestamp is computed
  // from it in either case.
  int n = 1;
  uint8_t codec = 0;
  std::vector<int32_t> deltas;
  // A negative value takes the final entry of deltas, which need not be the largest: {0, 5, 1}
  // would give 1.
  int32_t lastDelta = -1;
  int64_t pid = -1;
  bool transactional = false;
  bool control = false;
  // The value of each record; control batches ignore it.
  std::string value = "v";
};

// Encodes one batch. Record timestamps follow the offset deltas, so the record with delta 2 has
// time 1002. It needs at least one record: with n = 0, no deltas and no lastDelta, deltas.back()
// would read an empty vector.
std::string batch(const batchSpec& s) {
  kafkaproto::RecordBatch b;
  b.base_offset = s.first;
  b.partition_leader_epoch = 3;
  // The codec fills the low three bits, next to the transactional and control flags: codec 4 in a
  // transaction gives 0x14.
  b.attributes =
      static_cast<int16_t>(s.codec | (s.transactional ? 0x10 : 0) | (s.control ? 0x20 : 0));
  b.base_timestamp = 1000;
  // With the default deltas this is one more than the last record's time, 1003 against 1002 for n
  // = 3. A decoder that reported the batch maximum as the last consumed time would therefore be
  // noticed.
  b.max_timestamp = 1000 + s.n;
  b.producer_id = s.pid;
  b.producer_epoch = s.pid >= 0 ? 0 : -1;
  std::vector<int32_t> deltas = s.deltas;
  if (deltas.empty()) {
    for (int i = 0; i < s.n; i++) deltas.push_back(i);
  }
  b.last_offset_delta = s.lastDelta >= 0 ? s.lastDelta : deltas.back();
  std::vector<std::string> keys;
  // Without the reservation, a growing vector would move its strings, and a record key that is a
  // view of a short one would dangle. The keys must also live until the batch is encoded.
  keys.reserve(deltas.size());
  std::vector<kafkaproto::Record> recs;
  for (int32_t d : deltas) {
    kafkaproto::Record r;
    r.offset_delta = d;
    r.timestamp_delta = d;
    if (s.control) {
      // The explicit length is needed because a plain C string would end at the first zero byte
      // and give an empty key.
      keys.push_back(std::string("\0\0\0\0", 4));  // version 0, type ABORT
      r.key = keys.back();
    } else {
      keys.push_back("k" + std::to_string(s.first + d));
      r.key = keys.back();
      r.value = s.value;
      r.headers.push_back({"h", std::string_view("hv")});
    }
    recs.push_back(r);
  }
  std::string out;
  EXPECT_FALSE(kafkaproto::AppendRecordBatch(out, b, recs));
  return out;
}

// Writes the offset big-endian over the item's first 8 bytes. Neither a batch's nor a message's
// checksum covers them, so no checksum has to be redone.
void setOffset(std::string& item, int64_t off) {
  for (int i = 0; i < 8; i++)
    item[i] = static_cast<char>(static_cast<uint64_t>(off) >> (56 - 8 * i));
}

// Recomputes a batch's checksum after a test changed bytes it covers.
void fixCrc(std::string& b) {
  // Byte 21 is where the attributes start (8 + 4 + 4 + 1 + 4). The sum runs to the end of the
  // string, so b must hold exactly one batch. Changes to the length or the magic, which lie before
  // byte 21, do not need this call.
  uint32_t crc = vt::crc32c::Value(std::string_view(b).substr(21));
  for (int i = 0; i < 4; i++) b[17 + i] = static_cast<char>(crc >> (24 - 8 * i));
}

// Encodes n messages with values m0, m1 and so on, and times from 5000 up. With a codec the result
// is one wrapper, so offset becomes the last inner message's: offset 20 with n = 3 stands for 18,
// 19 and 20. Without a codec only the first message is renumbered, so for n above 1 the offsets
// run on only when offset is 0.
std::string messageSet(int8_t magic, uint8_t codec, int64_t offset, int n) {
  std::vector<LegacyMessage> ms;
  std::vector<std::string> vals;
  vals.reserve(n);
  for (int i = 0; i < n; i++) {
    vals.push_back("m" + std::to_string(i));
    LegacyMessage m;
    m.magic = magic;
    m.timestamp = 5000 + i;
    m.value = vals.back();
    ms.push_back(m);
  }
  std::string out;
  EXPECT_FALSE(kafkaproto::AppendMessageSet(out, magic, codec, ms));
  setOffset(out, offset);
  return out;
}

struct decoded {
  FetchPartition fp;
  cursorOffset o;
};

// Plays one fetch of a partition from offset at. The budget is taken by value, so what one call
// uses does not count against the next. The returned records outlive p and rely on the decoder to
// keep alive the bytes they point into.
decoded decode(std::string records, int64_t at, decodeBudget budget = {},
               std::vector<std::pair<int64_t, int64_t>> aborted = {}, bool keepControl = false) {
  static auto decomp = decompressor::newDecompressor();
  PartitionData p;
  p.PartitionIndex = 2;
  p.HighWatermark = 99;
  p.Records = kafkaproto::Bytes(std::move(records));
  partitionDecoder d;
  d.topic = "t";
  d.decomp = decomp.get();
  d.keepControl = keepControl;
  // Naming aborted transactions is also what turns on read committed; with an empty list the
  // decode reads uncommitted.
  if (!aborted.empty()) {
    d.isolationLevel = 1;
    p.AbortedTransactions.emplace();
    for (auto [pid, first] : aborted) {
      kafkaproto::FetchResponse::AbortedTransaction t;
      t.ProducerId = pid;
      t.FirstOffset = first;
      p.AbortedTransactions->push_back(t);
    }
  }
  decoded out;
  out.o.offset = at;
  out.fp = processRespPartition(out.o, d, p, budget);
  return out;
}

std::vector<int64_t> offsets(const FetchPartition& fp) {
  std::vector<int64_t> out;
  for (const auto& r : fp.Records) out.push_back(r->Offset);
  return out;
}

// Each case checks the offsets returned and the position for the next fetch, since a wrong
// position would lose or repeat records even when the records themselves are right.
TEST(FetchDecodeTest, RecordsAndPositions) {
  std::string two = batch({.first = 0, .n = 2}) + batch({.first = 2, .n = 2});
  std::string cut = batch({.first = 4, .n = 2});
  struct Case {
    const char* name;
    std::string records;
    int64_t at;
    std::vector<int64_t> want;
    int64_t wantPos;
  };
  // In the compacted case the batch covers offsets 100 to 109 but holds only 103. The position
  // must become 100 + 9 + 1 = 110; stopping at 104 would fetch the same batch again and find
  // nothing new in it.
  Case cases[] = {
      {"a cut last batch is left for the next fetch",
       two + cut.substr(0, cut.size() - 3),
       0,
       {0, 1, 2, 3},
       4},
      {"records before the requested offset are dropped",
       batch({.first = 100, .n = 10}),
       105,
       {105, 106, 107, 108, 109},
       110},
      {"a compacted batch moves past its last offset",
       batch({.first = 100, .deltas = {3}, .lastDelta = 9}),
       100,
       {103},
       110},
      {"a batch wholly before the offset is skipped", two, 2, {2, 3}, 4},
      {"plain messages of magic 0", messageSet(0, 0, 7, 1) + messageSet(0, 0, 8, 1), 7, {7, 8}, 9},
      {"a magic 1 wrapper numbers its inner messages back from its own offset",
       messageSet(1, 1, 20, 3),
       0,
       {18, 19, 20},
       21},
      {"a magic 0 wrapper likewise", messageSet(0, 3, 20, 2), 19, {19, 20}, 21},
  };
  for (const Case& c : cases) {
    decoded d = decode(c.records, c.at);
    EXPECT_FALSE(d.fp.Err) << c.name << ": " << d.fp.Err.message();
    EXPECT_EQ(offsets(d.fp), c.want) << c.name;
    EXPECT_EQ(d.o.offset, c.wantPos) << c.name;
  }
}

TEST(FetchDecodeTest, EveryCodecDecodesTheSameRecords) {
  for (uint8_t codec : {0, 1, 2, 3, 4}) {
    decoded d = decode(batch({.first = 10, .n = 3, .codec = codec}), 10);
    ASSERT_FALSE(d.fp.Err) << int(codec) << ": " << d.fp.Err.message();
    ASSERT_EQ(offsets(d.fp), (std::vector<int64_t>{10, 11, 12})) << int(codec);
    const Record& r = *d.fp.Records[1];
    EXPECT_EQ(r.Key, "k11");
    EXPECT_EQ(r.Value, "v");
    ASSERT_EQ(r.Headers.size(), 1u);
    EXPECT_EQ(r.Headers[0].Key, "h");
    EXPECT_EQ(r.Headers[0].Value, "hv");
    EXPECT_EQ(r.Topic, "t");
    EXPECT_EQ(r.Partition, 2);
    EXPECT_EQ(r.LeaderEpoch, 3);
    EXPECT_EQ(r.Attrs.CompressionType(), codec);
    // The base time 1000 plus this record's delta of 1.
    EXPECT_EQ(r.Timestamp, timeFromMillis(1001));
    EXPECT_EQ(d.o.lastConsumedEpoch, 3);
    EXPECT_EQ(d.o.lastConsumedTime, timeFromMillis(1002));
    EXPECT_EQ(d.o.hwm, 99);
  }
  for (uint8_t codec : {1, 2, 3}) {
    decoded d = decode(messageSet(1, codec, 5, 2), 0);
    ASSERT_FALSE(d.fp.Err) << int(codec) << ": " << d.fp.Err.message();
    // The wrapper's offset 5 belongs to the last of the two inner messages, so the first is 4.
    ASSERT_EQ(offsets(d.fp), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(d.fp.Records[1]->Value, "m1");
    EXPECT_EQ(d.fp.Records[1]->Timestamp, timeFromMillis(5001));
    EXPECT_EQ(d.fp.Records[1]->ProducerID, -1);
  }
  decoded v0 = decode(messageSet(0, 0, 3, 1), 0);
  ASSERT_EQ(v0.fp.Records.size(), 1u);
  // Magic 0 has no timestamp field, which must show as type -1 and a zero time, not as the Unix
  // epoch.
  EXPECT_EQ(v0.fp.Records[0]->Attrs.TimestampType(), -1);
  EXPECT_EQ(v0.fp.Records[0]->Timestamp, vt::core::WallTime{});

  // An absent key or value (a tombstone's) stays absent, an empty one stays empty.
  std::vector<LegacyMessage> nulls(2);
  // nulls[0] keeps its absent key and value, encoded as length -1, while nulls[1] gets present
  // ones of length 0.
  nulls[1].key = "";
  nulls[1].value = "";
  for (int8_t magic : {0, 1}) {
    for (LegacyMessage& m : nulls) m.magic = magic;
    std::string set;
    ASSERT_FALSE(kafkaproto::AppendMessageSet(set, magic, 0, nulls));
    decoded d = decode(set, 0);
    ASSERT_FALSE(d.fp.Err) << d.fp.Err.message();
    ASSERT_EQ(d.fp.Records.size(), 2u);
    EXPECT_EQ(d.fp.Records[0]->Key, std::nullopt) << int(magic);
    EXPECT_EQ(d.fp.Records[0]->Value, std::nullopt) << int(magic);
    EXPECT_EQ(d.fp.Records[1]->Key, std::optional<std::string>("")) << int(magic);
    EXPECT_EQ(d.fp.Records[1]->Value, std::optional<std::string>("")) << int(magic);
  }
}

TEST(FetchDecodeTest, ReadCommittedDropsAbortedTransactions) {
  // Producer 7 writes 50 and 51, an ABORT marker at 52, then 53 and 54; producer 8 writes 55.
  std::string records =
      batch({.first = 50, .n = 2, .pid = 7, .transactional = true}) +
      batch({.first = 52, .n = 1, .pid = 7, .transactional = true, .control = true}) +
      batch({.first = 53, .n = 2, .pid = 7, .transactional = true}) +
      batch({.first = 55, .n = 1, .pid = 8, .transactional = true});
  decoded committed = decode(records, 50, {}, {{7, 50}});
  ASSERT_FALSE(committed.fp.Err) << committed.fp.Err.message();
  // The marker at 52 ends the aborted transaction that began at 50, so 53 and 54 are kept. If the
  // marker were dropped without being tracked, they would be lost too.
  EXPECT_EQ(offsets(committed.fp), (std::vector<int64_t>{53, 54, 55}));
  EXPECT_EQ(committed.o.offset, 56);

  // A second aborted transaction of the producer still applies after the first marker.
  decoded twice = decode(records, 50, {}, {{7, 50}, {7, 53}});
  // Once the marker has removed the entry for 50, the entry for 53 applies to the second batch.
  // Producer 8 has no entry and keeps its record.
  EXPECT_EQ(offsets(twice.fp), (std::vector<int64_t>{55}));

  decoded keep = decode(records, 50, {}, {{7, 50}}, /*keepControl=*/true);
  EXPECT_EQ(offsets(keep.fp), (std::vector<int64_t>{52, 53, 54, 55}));

  // Reading uncommitted returns the aborted records, never the markers.
  decoded all = decode(records, 50);
  EXPECT_EQ(offsets(all.fp), (std::vector<int64_t>{50, 51, 53, 54, 55}));
  decoded markers = decode(batch({.first = 9, .n = 1, .control = true}), 9);
  EXPECT_TRUE(markers.fp.Records.empty());
  // The position moves although no record is returned; otherwise a consumer would fetch the same
  // marker forever.
  EXPECT_EQ(markers.o.offset, 10);
}

TEST(FetchDecodeTest, BadItemsAreErrorsThatKeepThePosition) {
  std::string good = batch({.first = 0, .n = 2});
  std::string badCrc = batch({.first = 2, .n = 1});
  // Flips a bit in the last byte and leaves the checksum as it was.
  badCrc.back() ^= 1;
  std::string badMagic = batch({.first = 2, .n = 1});
  // The magic at byte 16 is outside the checksum, so this batch is refused for its magic alone.
  badMagic[16] = 5;
  std::string badZstd = batch({.first = 2, .n = 3, .codec = 4});
  {
    // Corrupt the compressed payload and fix the batch's checksum, so only decompression fails.
    badZstd[kafkaproto::kRecordBatchOverhead + 6] ^= 0x5a;
    fixCrc(badZstd);
  }
  // Bytes 8 to 11 hold the length: 0xfffffff0 reads as -16. The next line uses the largest int32,
  // which would overflow in 32 bits once the 12 bytes before it are added.
  std::string negLen = good.substr(0, 8) + std::string("\xff\xff\xff\xf0", 4) + good.substr(12);
  std::string overLen = good.substr(0, 8) + std::string("\x7f\xff\xff\xff", 4) + good.substr(12);
  std::string hugeCount = batch({.first = 2, .n = 2});
  {
    // The record count is the last header field, bytes 57 to 60, here set to 2147483647.
    hugeCount[57] = 0x7f, hugeCount[58] = hugeCount[59] = hugeCount[60] = '\xff';
    fixCrc(hugeCount);
  }
  // The second record's length claims more bytes than the batch holds.
  std::string longRecord = batch({.first = 0, .n = 2});
  {
    // Skips the batch header, the one-byte length varint of the first record and the record
    // itself. Zigzag coding stores a length of 14 as 28, hence the division by 2. This works only
    // while the length fits one varint byte, that is, up to 63.
    size_t second = kafkaproto::kRecordBatchOverhead + 1 +
                    static_cast<uint8_t>(longRecord[kafkaproto::kRecordBatchOverhead]) / 2;
    // 0x7e is the varint of 63, while only 14 bytes follow it in the batch.
    longRecord[second] = 0x7e;
    fixCrc(longRecord);
  }
  std::string badMsgCrc = messageSet(1, 0, 2, 1);
  badMsgCrc.back() ^= 1;

  struct Case {
    const char* name;
    std::string records;
    const char* wantErr;  // a part of the error text; null for none
    int64_t wantPos;
    std::vector<int64_t> want;
  };
  // Where an item ends the walk, a good item placed after it must not be returned. The batch at
  // the largest offset minus 1 with last delta 1 reaches the largest int64, so the position after
  // it could not be represented. Where a batch fails partway, the records read before the failure
  // are delivered and the position follows the last of them.
  Case cases[] = {
      {"bad crc", good + badCrc, "encoded crc", 2, {0, 1}},
      {"unknown magic skips one offset",
       good + badMagic,
       "unknown magic 5; message offset is 2 and length is",
       3,
       {0, 1}},
      {"undecompressable batch",
       good + badZstd,
       "unable to decompress the record batch at offset 2",
       2,
       {0, 1}},
      {"negative length", negLen, "invalid length -16", 0, {}},
      {"length overflowing with the header", overLen, "invalid length 2147483647", 0, {}},
      {"record count far above the records present",
       good + hugeCount,
       "record batch at offset 2 declares 2147483647 records but only 2 could be read",
       4,
       {0, 1, 2, 3}},
      {"bad message crc", good + badMsgCrc, "encoded crc", 2, {0, 1}},
      {"offsets past the largest end the walk",
       good + batch({.first = std::numeric_limits<int64_t>::max() - 1, .n = 2}) +
           batch({.first = 2, .n = 1}),
       "record batch at offset 9223372036854775806 with last offset delta 1 lies outside the "
       "range of offsets",
       2,
       {0, 1}},
      {"a record past its batch's last offset delta ends the walk",
       batch({.first = 0, .n = 3, .deltas = {0, 5, 1}, .lastDelta = 2}) + batch({.first = 3}),
       "record batch at offset 0 holds a record at offset delta 5, outside 0 to its last offset "
       "delta 2",
       1,
       {0}},
      {"a message at the largest offset ends the walk",
       good + messageSet(1, 0, std::numeric_limits<int64_t>::max(), 1) + messageSet(1, 0, 2, 1),
       "message at offset 9223372036854775807 lies outside the range of offsets",
       2,
       {0, 1}},
      {"a record longer than its batch ends the walk",
       longRecord + batch({.first = 2, .n = 1}),
       "record batch at offset 0 declares 2 records but only 1 could be read",
       1,
       {0}},
  };
  for (const Case& c : cases) {
    decoded d = decode(c.records, 0);
    if (c.wantErr) {
      EXPECT_NE(d.fp.Err.message().find(c.wantErr), std::string::npos)
          << c.name << ": " << d.fp.Err.message();
    } else {
      EXPECT_FALSE(d.fp.Err) << c.name << ": " << d.fp.Err.message();
    }
    EXPECT_EQ(offsets(d.fp), c.want) << c.name;
    EXPECT_EQ(d.o.offset, c.wantPos) << c.name;
  }
}

TEST(FetchDecodeTest, DecompressionIsBoundedByTheBudget) {
  // A batch of zeros that inflates past the budget is an error of the partition.
  std::string bomb = batch({.first = 0, .n = 64, .codec = 1, .value = std::string(4096, '\0')});
  // 64 values of 4096 bytes make 256 KiB, four times this budget.
  decoded d = decode(bomb, 0, decodeBudget{.maxBytes = 64 << 10});
  EXPECT_NE(d.fp.Err.message().find("unable to decompress"), std::string::npos)
      << d.fp.Err.message();
  EXPECT_TRUE(d.fp.Records.empty());
  EXPECT_EQ(d.o.offset, 0);

  // Legitimate data past the budget is taken over several fetches, none lost or repeated.
  std::string records;
  for (int i = 0; i < 5; i++) {
    records += batch({.first = i * 4, .n = 4, .codec = 4, .value = std::string(300, 'x')});
  }
  std::vector<int64_t> got;
  cursorOffset pos;
  // The cap on fetches ends the loop if the position ever stops moving; five batches at one or
  // more per fetch need at most five.
  for (int fetches = 0; fetches < 10 && pos.offset < 20; fetches++) {
    decoded next = decode(records, pos.offset, decodeBudget{.maxBytes = 2000});
    ASSERT_FALSE(next.fp.Err) << next.fp.Err.message();
    ASSERT_FALSE(next.fp.Records.empty());
    EXPECT_LE(next.fp.Records.size(), 8u);  // at most two batches of about 1.2 KB each
    for (int64_t o : offsets(next.fp)) got.push_back(o);
    pos = next.o;
  }
  std::vector<int64_t> want;
  for (int64_t i = 0; i < 20; i++) want.push_back(i);
  EXPECT_EQ(got, want);

  // Bombs of every codec: 16 MiB of zeros in a batch of a few KiB, against a 1 MiB budget.
  for (uint8_t codec : {1, 2, 3, 4}) {
    std::string b =
        batch({.first = 0, .n = 1, .codec = codec, .value = std::string(16 << 20, '\0')});
    // The compressed batch is itself smaller than the budget, so the failure below can come only
    // from its inflated size.
    EXPECT_LT(b.size(), size_t{1} << 20) << int(codec);
    decoded bombed = decode(b, 0, decodeBudget{.maxBytes = 1 << 20});
    EXPECT_NE(bombed.fp.Err.message().find("more than the limit"), std::string::npos)
        << int(codec) << ": " << bombed.fp.Err.message();
    EXPECT_TRUE(vt::core::Is(bombed.fp.Err, vt::compression::ErrOutputLimit()));
    EXPECT_TRUE(bombed.fp.Records.empty());
    EXPECT_EQ(bombed.o.offset, 0);
  }

  // One batch is decoded per fetch whatever the budget.
  decoded tiny = decode(records, 0, decodeBudget{.maxBytes = 1});
  // An error is needed here: an empty result without one would leave the position at 0 and give
  // the caller no sign that it cannot advance.
  EXPECT_TRUE(tiny.fp.Err);  // the batch alone is past the limit
}

// Records take a few bytes each on the wire and headers two, but far more decoded: both are
// charged to the budget as they are read, so a batch of a few KiB cannot decode to many MiB.
TEST(FetchDecodeTest, DecodedRecordsAndHeadersAreChargedToTheBudget) {
  // n records from offset first, each with h empty headers.
  auto dense = [](int64_t first, int n, int h, int16_t codec) {
    kafkaproto::RecordBatch b;
    b.base_offset = first;
    b.attributes = codec;
    // Makes the position after the batch first + n, which lets batches be placed back to back.
    b.last_offset_delta = n - 1;
    std::vector<kafkaproto::Record> recs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      recs[static_cast<size_t>(i)].offset_delta = i;
      // An empty key and a present, empty value take one length byte each on the wire.
      recs[static_cast<size_t>(i)].headers.assign(static_cast<size_t>(h), {"", std::string_view()});
    }
    std::string out;
    EXPECT_FALSE(kafkaproto::AppendRecordBatch(out, b, recs));
    return out;
  };
  auto headersBatch = [&](int64_t first, int h) { return dense(first, 1, h, 4); };
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* name;
    std::string records;
    size_t budget;
    const char* wantErr;  // null: none
    int64_t wantRecords;  // offsets 0 to wantRecords-1; the position follows the last
  };
  // For a compressed message set the offset passed is the last one: (6 << 10) - 1 numbers 6144
  // messages from 0 to 6143. Where two items compete for the budget, the second must wait without
  // an error; an item too large with nothing decoded before it is an error, since waiting would
  // not help.
  const Case cases[] = {
      {"64Ki headers, past the whole budget", headersBatch(0, 64 << 10), kMiB,
       "record batch at offset 0 holds more records or record headers than the 1048576 bytes", 0},
      {"64Ki headers within the budget", headersBatch(0, 64 << 10), 16 * kMiB, nullptr, 1},
      {"20Ki records without compression, past the whole budget", dense(0, 20 << 10, 0, 0), kMiB,
       "record batch at offset 0 holds more records", 0},
      {"20Ki records within the budget", dense(0, 3, 0, 0) + dense(3, 20 << 10, 0, 0), 16 * kMiB,
       nullptr, 3 + (20 << 10)},
      {"a batch after one that took the room waits for the next fetch",
       headersBatch(0, 8 << 10) + headersBatch(1, 8 << 10), kMiB, nullptr, 1},
      {"6Ki messages in one compressed message set, past the whole budget",
       messageSet(1, 1, (6 << 10) - 1, 6 << 10), kMiB,
       "message set v1 at offset 6143 holds more messages than the 1048576 bytes", 0},
      {"a message set after one that took the room waits for the next fetch",
       messageSet(0, 2, (2 << 10) - 1, 2 << 10) + messageSet(0, 2, (4 << 10) - 1, 2 << 10), kMiB,
       nullptr, 2 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoded input stays under a quarter of the smallest budget, so it is the decoded size
    // that is being limited.
    ASSERT_LT(c.records.size(), 256u << 10);
    decoded d = decode(c.records, 0, decodeBudget{.maxBytes = c.budget});
    if (c.wantErr == nullptr) {
      EXPECT_FALSE(d.fp.Err) << d.fp.Err.message();
    } else {
      EXPECT_NE(d.fp.Err.message().find(c.wantErr), std::string::npos) << d.fp.Err.message();
    }
    std::vector<int64_t> want(static_cast<size_t>(c.wantRecords));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(offsets(d.fp), want);
    EXPECT_EQ(d.o.offset, c.wantRecords);
    size_t headers = 0;
    for (const auto& r : d.fp.Records) headers += r->Headers.size();
    // The records and headers together must fit the budget, not each on its own.
    EXPECT_LE(headers * sizeof(RecordHeader) + d.fp.Records.size() * sizeof(Record), c.budget);
  }
  // Messages of magic 0 and 1 without compression, each its own item: those the budget has no
  // room for are taken by the next fetches, none lost or repeated.
  for (int8_t magic : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(magic));
    const std::string set = messageSet(magic, 0, 0, 6 << 10);
    ASSERT_LT(set.size(), 256u << 10);
    std::vector<int64_t> got;
    // Each round passes the whole set again, so messages before at are stepped over. They must not
    // use up the budget, or later rounds would return nothing.
    for (int64_t at = 0, fetches = 0; at < (6 << 10) && fetches < 10; ++fetches) {
      decoded d = decode(set, at, decodeBudget{.maxBytes = kMiB});
      EXPECT_FALSE(d.fp.Err) << d.fp.Err.message();
      ASSERT_FALSE(d.fp.Records.empty());
      EXPECT_LE(d.fp.Records.size() * sizeof(Record), kMiB);
      for (int64_t o : offsets(d.fp)) got.push_back(o);
      at = d.o.offset;
    }
    std::vector<int64_t> want(6 << 10);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
  }
  // The batch left for the next fetch comes whole with it.
  const std::string two = headersBatch(0, 8 << 10) + headersBatch(1, 8 << 10);
  // Starting at offset 1 skips the first batch. Had its headers been charged, the second batch
  // would not fit, as the case with the same two batches above shows.
  decoded next = decode(two, 1, decodeBudget{.maxBytes = kMiB});
  EXPECT_FALSE(next.fp.Err) << next.fp.Err.message();
  EXPECT_EQ(offsets(next.fp), std::vector<int64_t>{1});
  ASSERT_EQ(next.fp.Records.size(), 1u);
  EXPECT_EQ(next.fp.Records[0]->Headers.size(), size_t{8} << 10);
}

// Hostile answers and data inflating past the budget: the bytes live at once while one partition
// is decoded, the decoded records included and counting every block rather than the largest,
// stay below the answer's size plus twice the budget.
TEST(FetchDecodeTest, AllocationsStayBelowTheAnswerPlusTwiceTheBudget) {
#if !defined(ZIR_COUNTS_ALLOCATIONS)
  GTEST_SKIP() << "allocations are counted through the address sanitizer (the asan preset)";
#else
  constexpr size_t kBudget = size_t{1} << 20;
  // Room reserved from the declared count instead of from the bytes present would pass the limit
  // at once.
  std::string hugeCount = batch({.first = 0, .n = 2, .value = std::string(100, 'v')});
  hugeCount[57] = 0x7f, hugeCount[58] = hugeCount[59] = hugeCount[60] = '\xff';
  fixCrc(hugeCount);
  std::string inflating;  // legitimate: 4 MiB of values in lz4 batches of 256 KiB
  for (int i = 0; i < 16; i++) {
    inflating += batch({.first = i * 64, .n = 64, .codec = 3, .value = std::string(4096, 'z')});
  }
  // 64 MiB of zeros in one record: a few KiB to a few MiB compressed.
  auto bomb = [](uint8_t codec) {
    return batch({.first = 0, .n = 1, .codec = codec, .value = std::string(64 << 20, '\0')});
  };
  struct Case {
    const char* name;
    std::string records;
  };
  const Case cases[] = {
      {"record count 2^31-1 in a small batch", hugeCount},
      {"gzip bomb", bomb(1)},
      {"snappy bomb", bomb(2)},
      {"lz4 bomb", bomb(3)},
      {"zstd bomb", bomb(4)},
      {"data inflating past the budget", inflating},
  };
  for (const Case& c : cases) {
    std::string records = c.records;
    // Taken before the string is moved into decode, after which its size is unspecified.
    const size_t answer = records.size();
    // Declared outside the measured function, so the decoded records are still live when it ends
    // and count towards the peak.
    decoded d;
    auto [peak, total] = allocationMeter::measure(
        [&] { d = decode(std::move(records), 0, decodeBudget{.maxBytes = kBudget}); });
    EXPECT_LT(peak, answer + 2 * kBudget)
        << c.name << ": " << peak << " bytes live at once (" << total
        << " allocated in all) for an answer of " << answer;
    if (std::string(c.name) == "data inflating past the budget") {
      EXPECT_FALSE(d.fp.Err) << d.fp.Err.message();
      EXPECT_GT(d.o.offset, 0);
      // The 16 batches end at offset 1023, so a position below 1024 shows that decoding stopped
      // before the end, and without an error.
      EXPECT_LT(d.o.offset, 16 * 64) << "the rest waits for the next fetch";
    } else if (std::string(c.name).find("bomb") != std::string::npos) {
      EXPECT_TRUE(d.fp.Err) << c.name;
    }
  }
#endif
}

TEST(FetchDecodeTest, PartitionErrorCodesAreKept) {
  PartitionData p;
  p.ErrorCode = 1;
  p.HighWatermark = 5;
  auto decomp = decompressor::newDecompressor();
  partitionDecoder d;
  d.decomp = decomp.get();
  cursorOffset o;
  decodeBudget b;
  FetchPartition fp = processRespPartition(o, d, p, b);
  EXPECT_TRUE(fp.Err.SameAs(kerr::ErrorForCode(1)));
  // The high watermark of 5 is not taken over: a partition answered with an error leaves the
  // position's fields as they were.
  EXPECT_EQ(o.hwm, 0);
  // A code with no known meaning must still surface as an error, here the unknown server error.
  p.ErrorCode = 32000;
  EXPECT_TRUE(processRespPartition(o, d, p, b).Err.SameAs(kerr::UnknownServerError()));
}

}  // namespace
}  // namespace zolvane::zir
