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

TEST(ValueConcurrencyTest, EightThreadsReadOneValue) {
  auto shared = DecodeJSON(R"({"a":[1,2,{"b":"text that is longer than inline"}],"c":1.5})");
  ASSERT_TRUE(shared.ok());
  const Value& v = *shared;
  const std::string want = *EncodeJSON(v);
  std::vector<std::string> got(8);
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 200; ++round) {
        Value mine = v;  // shares every container with the others
        EXPECT_TRUE(ICompare(mine, v));
        mine.mutable_object().find("a")->second.mutable_array().push_back(Value::Int(i));
        EXPECT_EQ(mine.object().find("a")->second.array().size(), 4u);
        got[i] = IToString(v);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_EQ(v.object().find("a")->second.array().size(), 3u);
}

}  // namespace
}  // namespace morva::value
