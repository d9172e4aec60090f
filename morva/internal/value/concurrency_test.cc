// Readers sharing one value across threads; meant for the thread-sanitizer build.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"

namespace morva::value {
namespace {

// Runs body(0) to body(7) on eight threads that start together.
template <class Body>
void OnEightThreads(const Body& body) {
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(ValueConcurrencyTest, EightThreadsReadOneValue) {
  auto shared = DecodeJSON(R"({"a":[1,2,{"b":"text that is longer than inline"}],"c":1.5})");
  ASSERT_TRUE(shared.ok());
  const Value& v = *shared;
  const std::string want = *EncodeJSON(v);
  std::vector<std::string> got(8);
  OnEightThreads([&](int i) {
    for (int round = 0; round < 200; ++round) {
      Value mine = v;  // shares every container with the others
      EXPECT_TRUE(ICompare(mine, v));
      mine.mutable_object().find("a")->second.mutable_array().push_back(Value::Int(i));
      EXPECT_EQ(mine.object().find("a")->second.array().size(), 4u);
      got[i] = IToString(v);
    }
  });
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_EQ(v.object().find("a")->second.array().size(), 3u);
}

// The first use of a deferred container, or of an object's list as a tree, can come from several
// threads at once: each is built once and every thread sees it whole.
TEST(ValueConcurrencyTest, EightThreadsBuildDeferredContainersTogether) {
  const std::string text =
      R"({"a":[1,2,{"b":"text that is longer than inline"}],"c":{"d":[true,null,"x"]},"e":1})";
  const std::string want = *EncodeJSON(*DecodeJSON(text));
  for (int round = 0; round < 50; ++round) {
    auto shared = DecodeJSON(Bytes::Copy(text));
    ASSERT_TRUE(shared.ok());
    const Value& v = *shared;
    std::vector<std::string> got(8);
    // Half the threads look members up and use the objects as trees, half encode.
    OnEightThreads([&](int i) {
      if (i % 2 == 0) {
        const Value* d = v.Find("c")->Find("d");
        EXPECT_EQ(d->array().size(), 3u);
        EXPECT_EQ(v.object().size(), 3u);
      }
      got[i] = *EncodeJSON(v);
    });
    for (const auto& g : got) EXPECT_EQ(g, want);
  }
}

}  // namespace
}  // namespace morva::value
