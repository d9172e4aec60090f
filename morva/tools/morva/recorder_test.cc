/*
 * Drives the recorder output through the same global registry and mock manager that build the
 * other components, then reads its files back from a temporary directory. The fixture registers
 * the components once for the process, and Recorder() turns a small JSON configuration into an
 * output. One test feeds batches by hand and checks the answers, one checks a refused
 * configuration, and the last chains an input, a pipeline and the recorder, waiting for each to
 * close before it reads the result.
 */
#include "morva/tools/morva/recorder.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/output/test_util.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/pipeline/processor.h"
#include "morva/tools/morva/test_dirs.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::tools {
namespace {

using component::testing::Eventually;
using component::testing::WaitClosed;
using impl::pure::testing::JSON;
using vt::core::Error;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class RecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)impl::pure::testing::Env();
    // The function-local static keeps a repeated suite set-up from registering the components
    // twice, and keeps the error so that each set-up reports it.
    static const Error registered = [] {
      Error e = impl::pure::RegisterPure(*bundle::GlobalEnvironment());
      if (!e) e = RegisterTestComponents(*bundle::GlobalEnvironment());
      return e;
    }();
    ASSERT_FALSE(registered) << registered.message();
  }
  // `extra` is spliced in right after the path's closing quote, still inside the recorder object,
  // so it must start with a comma: `,"acks_path":"x"` gives
  // `{"recorder":{"path":"...","acks_path":"x"}}`.
  component::output::StreamedPtr Recorder(const std::string& extra = "") {
    auto conf = component::output::FromAny(
        *bundle::GlobalEnvironment(),
        JSON(R"({"recorder":{"path":")" + dir_.File("lines") + R"(")" + extra + "}}"));
    EXPECT_TRUE(conf.ok()) << conf.error().message();
    auto out = mgr_->NewOutput(*conf);
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : nullptr;
  }

  // The recorder syncs every write (10,000 of them in the long test).
  vt::core::testing::TempDir dir_{"recorder", testing::SyncCheapDirOr(::testing::TempDir())};
  // Declared after dir_, so the manager is destroyed before the directory is.
  manager::mock::ManagerPtr mgr_ = manager::mock::NewManager();
};

TEST_F(RecorderTest, WritesALinePerMessageBeforeAcknowledging) {
  auto out = Recorder(R"(,"acks_path":")" + dir_.File("acks") + R"(")");
  auto q = std::make_shared<component::TransactionQueue>(0);
  ASSERT_FALSE(out->Consume(q));
  component::output::testing::AckRecorder acks;
  component::testing::Harness h;
  h.Send(q, acks.Make("first", {"a", "b", "c"}));
  h.Send(q, acks.Make("second", {R"({"id":4})", "e"}));
  ASSERT_TRUE(Eventually([&] { return acks.Count() == 2; }));
  EXPECT_EQ(acks.Acks(), (std::vector<std::string>{"first:ok", "second:ok"}));
  // Acknowledged means on disk: both files are complete once the answers came.
  EXPECT_EQ(Slurp(dir_.File("lines")), "a\nb\nc\n{\"id\":4}\ne\n");
  // One count per batch, not per message: three messages, then two.
  EXPECT_EQ(Slurp(dir_.File("acks")), "3\n2\n");
  q->Close();
  EXPECT_FALSE(WaitClosed(*out));
}

TEST_F(RecorderTest, RefusesAnEmptyPath) {
  auto conf =
      component::output::FromAny(*bundle::GlobalEnvironment(), JSON(R"({"recorder":{"path":""}})"));
  ASSERT_TRUE(conf.ok());
  // The configuration parses with an empty path; the refusal comes when the output is built.
  auto out = mgr_->NewOutput(*conf);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "failed to init output <no label>: a recorder needs a path");
}

// generate → mapping on one pipeline thread → recorder, through the real layers: every id is
// written once, in order, and every transaction is answered.
TEST_F(RecorderTest, GenerateThroughMappingIntoTheRecorderKeepsEveryIdOnceInOrder) {
  constexpr int kCount = 10000;
  // The raw string needs the `j` delimiter because the mapping's `)` is followed by a quote, which
  // would end a plain raw string.
  auto in_conf = component::input::FromAny(
      *bundle::GlobalEnvironment(),
      JSON(R"j({"generate":{"mapping":"root.id = count(\"recorded\")","interval":"","count":)j" +
           std::to_string(kCount) + "}}"));
  ASSERT_TRUE(in_conf.ok()) << in_conf.error().message();
  auto in = mgr_->NewInput(*in_conf);
  ASSERT_TRUE(in.ok()) << in.error().message();
  auto proc_conf = component::processor::FromAny(
      *bundle::GlobalEnvironment(),
      JSON(R"({"mapping":"root.id = this.id\nroot.doubled = this.id * 2"})"));
  ASSERT_TRUE(proc_conf.ok()) << proc_conf.error().message();
  auto proc = mgr_->NewProcessor(*proc_conf);
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  auto pipe = pipeline::Processor::New({*proc});
  ASSERT_FALSE(pipe->Consume((*in)->TransactionChan()));
  auto out = Recorder();
  ASSERT_FALSE(out->Consume(pipe->TransactionChan()));
  // The input ends after kCount messages; the pipeline and the output follow it.
  EXPECT_FALSE(WaitClosed(**in));
  EXPECT_FALSE(WaitClosed(*pipe));
  // The lines are read only after the output has closed, when nothing more will be written.
  EXPECT_FALSE(WaitClosed(*out));

  std::ifstream lines(dir_.File("lines"));
  std::string line;
  int want = 1;
  while (std::getline(lines, line)) {
    auto v = value::DecodeJSON(line);
    ASSERT_TRUE(v.ok()) << line;
    ASSERT_EQ(line,
              "{\"doubled\":" + std::to_string(2 * want) + ",\"id\":" + std::to_string(want) + "}");
    ++want;
  }
  // Catches a file that stops early, which the loop alone would accept: an empty one leaves `want`
  // at 1.
  EXPECT_EQ(want, kCount + 1);
}

}  // namespace
}  // namespace morva::tools
