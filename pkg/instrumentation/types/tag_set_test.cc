/*
 * Checks tag sets through their public interface: behaviour of absent and empty sets, tag order,
 * each rendering, the hash bytes, merging, and first use from several threads. Expected hashes
 * come from a separate FNV-1 helper over hand-written byte strings, so they don't depend on how
 * the set feeds its bytes. A death test covers the order check that precedes hashing.
 */
#include "pkg/instrumentation/types/tag_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace vt::instrumentation::types {
namespace {

using logging::Attr;
using logging::BoolAttr;
using logging::IntAttr;
using logging::StringAttr;
using ::testing::ElementsAre;

using Labels = std::map<std::string, std::string, std::less<>>;

// Multiplies before the xor, which is what makes this FNV-1 and not FNV-1a. It takes a view, so
// zero bytes inside the input count.
uint64_t Fnv1(std::string_view bytes) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) {
    h *= 1099511628211ULL;
    h ^= c;
  }
  return h;
}

TEST(TagSetTest, AbsentSetBehavesAsEmpty) {
  TagSet absent;
  EXPECT_TRUE(absent.IsAbsent());
  EXPECT_TRUE(absent.Tags().empty());
  EXPECT_TRUE(absent.TagsSliceCopy().empty());
  EXPECT_EQ(absent.Hash(), 0u);
  EXPECT_TRUE(absent.DatadogTags().empty());
  EXPECT_TRUE(absent.PrometheusTags().empty());
  EXPECT_EQ(absent.ConcatTags(), "");
  EXPECT_EQ(absent.ConcatTagKeys(), "");
  EXPECT_FALSE(absent.Contains("a"));

  TagSet b = NewTagSet({StringAttr("a", "1")});
  // Merge hands back the other handle itself, so SameAs holds and no new set is built.
  EXPECT_TRUE(absent.Merge(b).SameAs(b));
  EXPECT_TRUE(b.Merge(absent).SameAs(b));
  EXPECT_TRUE(absent.Merge(TagSet()).IsAbsent());
}

TEST(TagSetTest, SortsAndRenders) {
  TagSet s = NewTagSet({StringAttr("b", "2"), StringAttr("a", "1")});
  EXPECT_THAT(s.DatadogTags(), ElementsAre("a:1", "b:2"));
  EXPECT_EQ(s.ConcatTags(), "a:1b:2");
  EXPECT_EQ(s.ConcatTagKeys(), "ab");
  EXPECT_EQ(s.PrometheusTags(), (Labels{{"a", "1"}, {"b", "2"}}));
  ASSERT_EQ(s.Tags().size(), 2u);
  EXPECT_EQ(s.Tags()[0].key, "a");
  // Cached renderings are the same objects on every call.
  EXPECT_EQ(&s.DatadogTags(), &s.DatadogTags());
  EXPECT_EQ(&s.ConcatTags(), &s.ConcatTags());
}

TEST(TagSetTest, OrderByKeyThenValueText) {
  TagSet s = NewTagSet({StringAttr("ab", "x"), StringAttr("a", "z"), StringAttr("a", "y"),
                        BoolAttr("a", false), IntAttr("a", 10)});
  std::vector<std::string> got;
  for (const Attr& a : s.Tags()) got.push_back(a.key + "=" + a.value.Text());
  // Key "a" sorts before "ab" as its prefix. Within "a" the value texts decide by first byte: '1'
  // < 'f' < 'y' < 'z', whatever the kind of the value.
  EXPECT_THAT(got, ElementsAre("a=10", "a=false", "a=y", "a=z", "ab=x"));
}

TEST(TagSetTest, HashIsFnv1OverKeyZeroValue) {
  // No tag means no byte is mixed in, which leaves the FNV offset basis. This is how an empty set
  // differs from an absent one, whose hash is 0.
  EXPECT_EQ(NewTagSet({}).Hash(), 14695981039346656037ULL);
  EXPECT_FALSE(NewTagSet({}).IsAbsent());
  TagSet s = NewTagSet({StringAttr("b", "2"), StringAttr("a", "1")});
  // The bytes are a, 0, 1, b, 0, 2, hence the length 6; without it the string would end at the
  // first zero. The literals are split because "\0" followed directly by "1" would read as one
  // octal escape.
  EXPECT_EQ(s.Hash(), Fnv1(std::string("a\0"
                                       "1"
                                       "b\0"
                                       "2",
                                       6)));
  // Non-rendered kinds still count in the hash.
  TagSet n = NewTagSet({IntAttr("n", 5)});
  EXPECT_EQ(n.Hash(), Fnv1(std::string("n\0"
                                       "5",
                                       3)));
  EXPECT_NE(Fnv1("a"), 0u);
}

TEST(TagSetTest, MergeKeepsDuplicates) {
  TagSet x = NewTagSet({StringAttr("env", "x")});
  TagSet y = NewTagSet({StringAttr("env", "y")});
  // The merged list is sorted again, so env=x comes first although y is the left side. The label
  // map then keeps "y", the later of the two.
  TagSet m = y.Merge(x);
  EXPECT_THAT(m.DatadogTags(), ElementsAre("env:x", "env:y"));
  EXPECT_EQ(m.PrometheusTags(), (Labels{{"env", "y"}}));
  EXPECT_EQ(m.ConcatTagKeys(), "envenv");
  EXPECT_EQ(x.Tags().size(), 1u);
  TagSet empty = NewTagSet({});
  EXPECT_TRUE(x.Merge(empty).SameAs(x));
  EXPECT_TRUE(empty.Merge(x).SameAs(x));
}

TEST(TagSetTest, DottedKeysAndKinds) {
  TagSet s = NewTagSet({StringAttr("a.b", "v"), BoolAttr("ok", true), IntAttr("n", 5)});
  EXPECT_THAT(s.DatadogTags(), ElementsAre("a.b:v", "ok:true"));
  EXPECT_EQ(s.PrometheusTags(), (Labels{{"a_b", "v"}, {"ok", "true"}}));
  EXPECT_TRUE(s.Contains("a_b"));
  EXPECT_FALSE(s.Contains("a.b"));
  // Integer tags are not rendered, so they have no label to find, though Tags still lists them.
  EXPECT_FALSE(s.Contains("n"));
  EXPECT_EQ(s.Tags().size(), 3u);
  EXPECT_EQ(s.ConcatTags(), "a.b:vok:true");
  // A later tag wins when two keys give the same label.
  TagSet clash = NewTagSet({StringAttr("a_b", "2"), StringAttr("a.b", "1")});
  // '.' sorts before '_', so a.b=1 is written to label a_b first and a_b=2 replaces it, whatever
  // the order of the input.
  EXPECT_EQ(clash.PrometheusTags(), (Labels{{"a_b", "2"}}));
}

// Quotes and a byte that is not valid UTF-8 pass through every rendering unescaped and unchanged.
TEST(TagSetTest, BadInputStaysWellFormed) {
  TagSet s = NewTagSet({StringAttr("q", "say \"hi\""), StringAttr("u", "x\xff")});
  EXPECT_THAT(s.DatadogTags(), ElementsAre("q:say \"hi\"", "u:x\xff"));
  EXPECT_EQ(s.PrometheusTags().at("q"), "say \"hi\"");
  EXPECT_EQ(s.ConcatTags(), "q:say \"hi\"u:x\xff");
}

TEST(TagSetTest, ConcurrentFirstRenderingsAgree) {
  for (int round = 0; round < 20; ++round) {
    // A new set in each round, because only the first rendering of a set takes the write path that
    // the threads compete for.
    TagSet s = NewTagSet({StringAttr("topic", "t"), StringAttr("outcome", "success")});
    std::vector<std::string> got(8);
    std::vector<uint64_t> hashes(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // Each thread writes its own element, so the vectors need no lock.
        got[i] = s.ConcatTags() + "|" + s.DatadogTags().back();
        hashes[i] = s.Hash();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < 8; ++i) {
      EXPECT_EQ(got[i], got[0]);
      EXPECT_EQ(hashes[i], hashes[0]);
    }
    EXPECT_EQ(got[0], "outcome:successtopic:t|topic:t");
  }
}

// The list Tags exposes is the set's own; a holder that reorders it is caught before hashing.
TEST(TagSetDeathTest, UnsortedTagsStopTheHash) {
  // Hash must not be called before the swap: a cached hash is returned ahead of the order check,
  // and the process would not stop.
  TagSet s = NewTagSet({StringAttr("a", "1"), StringAttr("b", "2")});
  auto& tags = const_cast<std::vector<Attr>&>(s.Tags());
  std::swap(tags[0], tags[1]);
  EXPECT_DEATH(s.Hash(), R"(tags are not sorted: \[b=2 a=1\])");
}

TEST(TagSetTest, IndexedAttr) { EXPECT_TRUE(IndexedLogAttr().Equal(BoolAttr("indexed", true))); }

}  // namespace
}  // namespace vt::instrumentation::types
