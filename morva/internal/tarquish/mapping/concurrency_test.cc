// One executor mapping messages on eight threads at once: runs keep their state in the call, and
// a message part shared by the threads is parsed once for all of them.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/startup.h"

namespace morva::tarquish::mapping {
namespace {

using message::Batch;
using message::Part;
using testutil::Int;
using testutil::MappingBuilder;
using testutil::This;
using value::Bytes;
using Op = query::ArithmeticOperator;

// Each thread alternates between a message of its own, whose expected output differs per run, and
// one part common to all threads. State leaking between runs would show up as another run's
// numbers or name.
TEST(ConcurrencyTest, OneExecutorOnEightThreads) {
  MappingBuilder m(
      "root.name = this.user.name\nroot.total = this.n * 2\nroot.big = this.n > 10\n"
      "meta seen = this.n\nlet t = root.total\nroot.again = $t");
  // The statements are built by hand, numbered 1 to 6 like the lines of the text above. Their
  // order matters: the variable t reads root.total after statement 2 has set it, and statement 6
  // reads t.
  m.Assign(1, "name", This("user.name"))
      .Assign(2, "total", testutil::Arith({This("n"), Int(2)}, {Op::ArithmeticMul}))
      .Assign(3, "big", testutil::Arith({This("n"), Int(10)}, {Op::ArithmeticGt}))
      .AssignMeta(4, "seen", This("n"))
      .Let(5, "t", testutil::Root("total"))
      .Assign(6, "again", testutil::Var("t"));
  const ExecutorPtr exec = m.Build();
  // Made before any thread starts and outlives them all, since they are joined below.
  const Part shared(Bytes(R"({"user":{"name":"ada"},"n":21})"));

  constexpr int kThreads = 8;
  constexpr int kRuns = 300;
  // One slot per thread, so the threads write without a lock; a filled slot also ends that
  // thread's loop.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns && failures[t].empty(); ++i) {
        // Gives every run a distinct number: thread 2 at run 5 has n = 2005, so total and again
        // are 4010. Only thread 0 at runs 0 to 10 expects big to be false.
        const int n = t * 1000 + i;
        Batch own({Part(Bytes(R"({"user":{"name":"u)" + std::to_string(t) + R"("},"n":)" +
                              std::to_string(n) + "}"))});
        auto r = exec->MapPart(0, own);
        const std::string want = R"({"again":)" + std::to_string(2 * n) + R"(,"big":)" +
                                 (n > 10 ? "true" : "false") + R"(,"name":"u)" + std::to_string(t) +
                                 R"(","total":)" + std::to_string(2 * n) + "}";
        if (!r.ok() || (*r)->AsBytes().str() != want ||
            (*r)->MetaGetStr("seen") != std::to_string(n)) {
          failures[t] = r.ok() ? (*r)->AsBytes().str() : r.error().message();
        }
        // The batch is private to the run while its part comes from shared, so the threads meet on
        // that part's content. With n = 21, total and again are 42.
        Batch same({shared});
        auto s = exec->MapPart(0, same);
        if (!s.ok() ||
            (*s)->AsBytes().str() != R"({"again":42,"big":true,"name":"ada","total":42})") {
          failures[t] = s.ok() ? (*s)->AsBytes().str() : s.error().message();
        }
      }
    });
  }
  // Joining comes first, as the slots may be read only once no thread writes them.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Dynamic mappings parse message text on every execution, through sets and a grammar that every
// thread only reads.
TEST(ConcurrencyTest, DynamicMappingsOnEightThreads) {
  // A failed start ends the test here, before the mapping text is parsed.
  ASSERT_FALSE(testutil::StartTestLanguage());
  auto exec =
      Environment::GlobalEnvironment()->NewMapping("root.body = this.body.tarquish(this.mapping)");
  ASSERT_TRUE(exec.ok()) << exec.error().message();
  const ExecutorPtr e = *exec;
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Neighbouring threads differ in both word and method, so a mixed-up parse gives a wrong
      // result. Thread 0 turns "w0x" into "W0X" with uppercase, thread 1 turns "w1x" into "W1x"
      // with capitalize.
      const std::string word = "w" + std::to_string(t);
      const bool upper = t % 2 == 0;
      const std::string doc = R"({"body":{"foo":")" + word + R"(x"},"mapping":"root.foo = )" +
                              R"(this.foo.)" + (upper ? "uppercase" : "capitalize") + "()\"}";
      const std::string want =
          R"({"body":{"foo":")" +
          (upper ? "W" + std::to_string(t) + "X" : "W" + std::to_string(t) + "x") + R"("}})";
      for (int i = 0; i < 200 && failures[t].empty(); ++i) {
        // A fresh batch per run, so nothing parsed from the previous one is carried over in the
        // message.
        Batch b({Part(Bytes(doc))});
        auto r = e->MapPart(0, b);
        const std::string got = r.ok() ? (*r)->AsBytes().str() : r.error().message();
        // On failure got holds the error's text, so a failed run and a wrong result are reported
        // the same way.
        if (got != want) failures[t] = got;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace morva::tarquish::mapping
