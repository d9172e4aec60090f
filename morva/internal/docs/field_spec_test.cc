#include "morva/internal/docs/field_spec.h"

#include <gtest/gtest.h>

#include "morva/internal/docs/lint.h"

namespace morva::docs {
namespace {

using value::Value;

TEST(FieldSpecTest, ConstructorsAndBuildersCopy) {
  const FieldSpec base = FieldString("level", "The level.");
  const FieldSpec with = base.HasOptions({"OFF", "a.b"}).HasDefault(Value::String("INFO"));
  EXPECT_EQ(base.Options.size(), 0u);
  EXPECT_FALSE(base.Default.has_value());
  EXPECT_TRUE(base.Linter.empty());
  EXPECT_EQ(with.Type, FieldTypeString);
  EXPECT_EQ(with.Kind, KindScalar);
  EXPECT_EQ(with.Options, (std::vector<std::string>{"OFF", "a.b"}));
  ASSERT_TRUE(with.Default.has_value());
  EXPECT_EQ(with.Default->str(), "INFO");
  // The options object holds the lower-cased options; membership is a key test, so an option
  // with a dot can match.
  EXPECT_NE(with.Linter.find("  \"off\": true,\n  \"a.b\": true,\n"), std::string::npos)
      << with.Linter;
  EXPECT_NE(with.Linter.find("$options.keys().contains(this.string().lowercase())"),
            std::string::npos);
  EXPECT_NE(with.Linter.find("\"value %v is not a valid option for this field\""),
            std::string::npos);

  EXPECT_EQ(FieldInt("n", "").Type, "int");
  EXPECT_EQ(FieldBool("b", "").Type, "bool");
  EXPECT_EQ(FieldObject("o", "").Type, "object");
  EXPECT_EQ(FieldString("m", "").Map().Kind, "map");
  // A null default is still a default.
  EXPECT_TRUE(FieldString("x", "").HasDefault(Value()).Default.has_value());
}

TEST(FieldSpecTest, WithChildren) {
  FieldSpec untyped;
  untyped.Name = "file";
  FieldSpec obj = untyped.WithChildren({FieldString("path", "")});
  EXPECT_EQ(obj.Type, "object");
  obj = obj.WithChildren({FieldBool("rotate", "")});
  ASSERT_EQ(obj.Children.size(), 2u);
  EXPECT_EQ(obj.Children[0].Name, "path");
  EXPECT_EQ(obj.Children[1].Name, "rotate");

  EXPECT_EQ(FieldInt("n", "").WithChildren({}).Type, "int");

  FieldSpec advanced = FieldObject("a", "");
  advanced.IsAdvanced = true;
  FieldSpec grand = FieldObject("g", "").WithChildren({FieldString("leaf", "")});
  FieldSpec out = advanced.WithChildren({grand});
  EXPECT_TRUE(out.Children[0].IsAdvanced);
  EXPECT_TRUE(out.Children[0].Children[0].IsAdvanced);
  EXPECT_FALSE(FieldObject("p", "").WithChildren({grand}).Children[0].IsAdvanced);
}

TEST(LintTest, NewLintErrorKeepsAWrappedLint) {
  Lint l = NewLintError(7, LintComponentNotFound, vt::core::Error("nope"));
  EXPECT_EQ(l.Line, 7);
  EXPECT_EQ(l.Column, 1);
  EXPECT_EQ(l.Level, LintError);
  EXPECT_EQ(l.Type, LintComponentNotFound);
  EXPECT_EQ(l.ToError().message(), "(7,1) nope");

  Lint inner;
  inner.Line = 3;
  inner.Column = 9;
  inner.Level = LintWarning;
  inner.Type = LintDeprecated;
  inner.What = "old";
  vt::core::Error wrapped = vt::core::Error::Wrap("reading: (3,9) old", inner.ToError());
  Lint got = NewLintError(1, LintFailedRead, wrapped);
  EXPECT_EQ(got.Line, 3);
  EXPECT_EQ(got.Column, 9);
  EXPECT_EQ(got.Level, LintWarning);
  EXPECT_EQ(got.Type, LintDeprecated);
  EXPECT_EQ(got.What, "old");
}

}  // namespace
}  // namespace morva::docs
