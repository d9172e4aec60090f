/*
 * Checks that contexts behave as values: labels, deactivation and importer changes show up in the
 * derived context and leave the source as it was. The shared starting point refuses imports, so no
 * test reads a file or needs an installed grammar.
 */
#include "morva/internal/tarquish/parser/context.h"

#include <gtest/gtest.h>

namespace morva::tarquish::parser {
namespace {

Context Fresh() {
  return Context(query::FunctionSet::New(), query::MethodSet::New(), NewDisabledImporter());
}

TEST(ContextTest, LabelsAreScopedToTheirCopies) {
  const Context base = Fresh();
  const Context one = base.WithNamedContext("x");
  // Pushes "x" a second time, so lookup has to cope with a repeated label beneath "y".
  const Context two = one.WithNamedContext("x").WithNamedContext("y");
  EXPECT_FALSE(base.HasNamedContext("x"));
  EXPECT_TRUE(one.HasNamedContext("x"));
  EXPECT_FALSE(one.HasNamedContext("y"));
  EXPECT_TRUE(two.HasNamedContext("x"));
  EXPECT_TRUE(two.HasNamedContext("y"));
  EXPECT_FALSE(two.HasNamedContext("X"));
}

TEST(ContextTest, DeactivatedLeavesTheReceiver) {
  const Context base = Fresh();
  const Context off = base.Deactivated();
  EXPECT_TRUE(off.Functions->disabled());
  EXPECT_TRUE(off.Methods->disabled());
  EXPECT_FALSE(base.Functions->disabled());
  EXPECT_TRUE(off.Functions->SharesTableWith(*base.Functions));
  // The receiver still looks names up and reports an unknown one.
  EXPECT_EQ(base.InitFunction("nope", nullptr).error().message(), "unrecognised function 'nope'");
}

TEST(ContextTest, DisabledImportsStayDisabled) {
  const Context c = Fresh().DisabledImports();
  EXPECT_EQ(c.ImportFile("a").error().message(), "imports are disabled in this context");
  // Re-roots twice and then asks for an absolute path, since neither may bring file access back.
  EXPECT_EQ(c.WithImporterRelativeToFile("x/y.tq")
                .WithImporterRelativeToFile("../z")
                .ImportFile("/abs")
                .error()
                .message(),
            "imports are disabled in this context");
}

}  // namespace
}  // namespace morva::tarquish::parser
