// Readers sharing one message across threads; meant for the thread-sanitizer build.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/message/part.h"

namespace morva::message {
namespace {

constexpr int kThreads = 8;

// Runs fn on every thread at once: all threads wait at a latch before they start.
template <class F>
void OnThreads(F fn) {
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(ConcurrencyTest, SharedReadersParseOnce) {
  // Large enough that the threads meet inside the parse.
  std::string doc = "[";
  for (int i = 0; i < 20000; ++i) doc += R"({"id":228930314431312345,"tags":["a","b"]},)";
  doc += "{}]";
  const Part p(Bytes::Adopt(std::move(doc)));
  const uint64_t before = ContentParseCount();
  std::vector<const Value*> seen(kThreads);
  std::vector<std::string> bytes(kThreads);
  OnThreads([&](int i) {
    auto v = p.AsStructured();
    ASSERT_TRUE(v.ok());
    seen[i] = *v;
    bytes[i] = p.ShallowCopy().AsBytes().str();
  });
  EXPECT_EQ(ContentParseCount(), before + 1);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
  for (const auto& b : bytes) EXPECT_EQ(b, bytes[0]);
}

TEST(ConcurrencyTest, SharedReadersSerialiseOnce) {
  Part p;
  p.SetStructured(Value::MakeArray({Value::String(std::string(64, 'v')), Value::Int(7)}));
  std::vector<const char*> data(kThreads);
  OnThreads([&](int i) {
    data[i] = p.AsBytes().data();
    // Each thread then changes a copy of its own.
    Part mine = p.ShallowCopy();
    (*mine.AsStructuredMut())->mutable_array().push_back(Value::Int(i));
    mine.MetaSetMut("thread", Value::Int(i));
    EXPECT_EQ(mine.AsBytes().view(),
              "[\"" + std::string(64, 'v') + "\",7," + std::to_string(i) + "]");
  });
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(data[i], data[0]);
  EXPECT_EQ(p.AsBytes().view(), "[\"" + std::string(64, 'v') + "\",7]");
  EXPECT_EQ(p.MetaGet("thread"), nullptr);
}

}  // namespace
}  // namespace morva::message
