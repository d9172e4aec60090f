// After start-up the process-wide sets refuse registrations instead of racing with parsing
// threads; environments that own a copy of the sets still accept them.

#include <gtest/gtest.h>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/startup.h"
#include "morva/public/tarquish/environment.h"

namespace morva::tarquish {
namespace {

namespace pub = ::morva::pub::tarquish;

class SealedTest : public ::testing::Test {
 protected:
  // Runs before each test, so StartTestLanguage must also return no error when this process has
  // already started the language.
  void SetUp() override { ASSERT_FALSE(testutil::StartTestLanguage(/*seal=*/true)); }
};

// A working constructor, so that a refusal cannot be put down to the argument.
query::FunctionCtor One() {
  return [](const query::ParsedParamsPtr&) -> vt::core::Result<query::FunctionPtr> {
    return testutil::Int(1);
  };
}

TEST_F(SealedTest, GlobalRegistrationsAreRefused) {
  const auto spec = query::NewFunctionSpec(query::FunctionCategoryGeneral, "too_late", "");
  EXPECT_EQ(Environment::GlobalEnvironment()->RegisterFunction(spec, One()).message(),
            "the function set is sealed: functions are registered during start-up");
  // An environment derived from the global one still reaches the sealed function set, so the same
  // refusal is expected.
  EXPECT_EQ(Environment::GlobalEnvironment()
                ->WithDisabledImports()
                ->Deactivated()
                ->RegisterFunction(spec, One())
                .message(),
            "the function set is sealed: functions are registered during start-up");
  // The constructor is null, yet the expected message is the seal's: that refusal has to come
  // ahead of any complaint about the argument.
  EXPECT_EQ(query::registerMethod(query::NewMethodSpec("too_late", ""), nullptr).message(),
            "the method set is sealed: methods are registered during start-up");
  auto v2 =
      pub::RegisterFunctionV2("too_late", pub::NewPluginSpec(),
                              [](const pub::ParsedParams&) -> vt::core::Result<pub::Function> {
                                return vt::core::Error("x");
                              });
  EXPECT_EQ(v2.message(), "the function set is sealed: functions are registered during start-up");
  // second is the lookup's error: the refused name must not have entered the set.
  EXPECT_TRUE(query::AllFunctions()->Params("too_late").second);

  // A copy of the sets is the owner's to extend, and parsing goes on as before.
  const pub::EnvironmentPtr own = pub::NewEnvironment();
  // The same kind of public registration succeeds on an environment with its own sets; an Error
  // that tests false means no failure.
  EXPECT_FALSE(own->RegisterFunctionV2(
      "mine", pub::NewPluginSpec(),
      [](const pub::ParsedParams&) -> vt::core::Result<pub::Function> {
        return pub::Function([]() -> vt::core::Result<value::Value> { return value::Value(); });
      }));
  // Sealing stops registration, not lookup: uppercase still resolves and turns x into X.
  auto exec = Environment::GlobalEnvironment()->NewMapping("root.foo = this.foo.uppercase()");
  ASSERT_TRUE(exec.ok());
  message::Batch b({message::Part(value::Bytes(R"({"foo":"x"})"))});
  EXPECT_EQ((*exec)->MapPart(0, b).value()->AsBytes().str(), R"({"foo":"X"})");
}

TEST_F(SealedTest, StartRunsOnce) {
  // Expects the flag inside Start to be set by the fixture's start-up already, so these empty
  // steps are refused before Register sees them.
  EXPECT_EQ(Start(StartupSteps{}).message(), "the mapping language has already been started");
}

}  // namespace
}  // namespace morva::tarquish
