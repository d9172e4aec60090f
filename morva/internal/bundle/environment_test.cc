/*
 * Runs the registry templates on small local types: a two-string record, components that are
 * shared strings, and a handle with a fixed label and path. Tests register through the Add
 * forwarders, construct through Init, and compare the resulting string or error text. The output
 * set alone takes an extra constructor argument, which covers the variadic part of the set.
 */
#include "morva/internal/bundle/environment.h"

#include <gtest/gtest.h>

namespace morva::bundle {
namespace {

struct Conf {
  // Init takes the label in its errors from the handle, so 'p' appears in a case below although
  // its record has an empty label.
  std::string Label;
  // The key by which Init finds the constructor.
  std::string Type;
};
using Component = std::shared_ptr<std::string>;
using Set = ComponentSet<Conf, Component>;
// Outputs also take the pipeline constructors, handed on in order.
using OutSet = ComponentSet<Conf, Component, std::vector<std::string>>;
using Env = BasicEnvironment<Set, Set, Set, OutSet, Set, Set, Set, Set, Set>;

// Handed over by reference, so Init reads the label and path with a dot, where the runtime's
// shared pointer needs an arrow.
class Mgr : public ComponentScope {
 public:
  Mgr(std::string label, std::vector<std::string> path)
      : label_(std::move(label)), path_(std::move(path)) {}
  std::string Label() const override { return label_; }
  std::vector<std::string> Path() const override { return path_; }

 private:
  std::string label_;
  std::vector<std::string> path_;
};

// Any type given here is overwritten by Add with the set's own kind.
docs::ComponentSpec Spec(std::string name, std::string type = "") {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  return s;
}

// The component's text tells which registration built it.
Set::Constructor Makes(std::string what) {
  return [what](const Conf&, const ComponentScope&) -> vt::core::Result<Component> {
    return std::make_shared<std::string>(what);
  };
}

Set::Constructor Fails(vt::core::Error err) {
  return [err](const Conf&, const ComponentScope&) -> vt::core::Result<Component> { return err; };
}

// Joins name and type, so one comparison covers order, names and the kind Add stored.
std::vector<std::string> Names(const std::vector<docs::ComponentSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.Name + ":" + s.Type);
  return out;
}

TEST(RegistryTest, NamesAreChecked) {
  auto env = Env::New();
  for (const char* ok : {"stdin", "sql_insert", "amqp_0_9"}) {
    EXPECT_FALSE(env->InputAdd(Makes("x"), Spec(ok))) << ok;
  }
  // Covers the empty name, a capital, a hyphen, a leading, trailing and doubled underscore, and a
  // dot.
  for (const char* bad : {"", "Stdin", "sql-insert", "_x", "x_", "a__b", "a.b"}) {
    vt::core::Error err = env->InputAdd(Makes("x"), Spec(bad));
    EXPECT_EQ(err.message(), std::string("component name '") + bad +
                                 "' does not match the required regular expression "
                                 "/^[a-z0-9]+(_[a-z0-9]+)*$/");
  }
  // The rejected names left no entry, and the rest come back sorted, not in the order of
  // registration.
  EXPECT_EQ(Names(env->InputDocs()),
            (std::vector<std::string>{"amqp_0_9:input", "sql_insert:input", "stdin:input"}));
}

TEST(RegistryTest, DocsAndLookups) {
  auto env = Env::New();
  // The wrong type "input" is deliberate: the docs below must show "processor".
  ASSERT_FALSE(env->ProcessorAdd(Makes("first"), Spec("ba", "input")));
  ASSERT_FALSE(env->ProcessorAdd(Makes("x"), Spec("b2")));
  ASSERT_FALSE(env->ProcessorAdd(Makes("x"), Spec("ab")));
  ASSERT_FALSE(env->ProcessorAdd(Makes("x"), Spec("a_b")));
  ASSERT_FALSE(env->ProcessorAdd(Makes("second"), Spec("ba")));
  // In byte order digits precede the underscore, which precedes lower-case letters: a_b comes
  // before ab and b2 before ba. The name registered twice is listed once.
  EXPECT_EQ(
      Names(env->ProcessorDocs()),
      (std::vector<std::string>{"a_b:processor", "ab:processor", "b2:processor", "ba:processor"}));
  // The last registration of a name wins, for construction too.
  EXPECT_EQ(**env->ProcessorInit(Conf{"", "ba"}, Mgr("", {})), "second");
  EXPECT_EQ(env->GetDocs("ba", docs::TypeProcessor)->Type, "processor");
  EXPECT_FALSE(env->GetDocs("ba", docs::TypeInput));
  // A kind that matches none of the nine gives no spec and no error.
  EXPECT_FALSE(env->GetDocs("ba", "unknown"));
  EXPECT_TRUE(env->ProcessorDocs().size() == 4 && env->CacheDocs().empty());
}

TEST(RegistryTest, InitErrors) {
  auto env = Env::New();
  const vt::core::Error boom("boom");
  // The same name can be used in several kinds, since each has its own set.
  ASSERT_FALSE(env->ProcessorAdd(Fails(boom), Spec("bad")));
  ASSERT_FALSE(env->InputAdd(Fails(boom), Spec("bad")));
  ASSERT_FALSE(env->TracersAdd(Fails(boom), Spec("bad")));
  ASSERT_FALSE(env->MetricsAdd(Fails(boom), Spec("bad")));
  const Mgr none("", {});
  struct Case {
    // Filled while the array is initialised, so the registrations must come first.
    vt::core::Result<Component> got;
    const char* want;
  } cases[] = {
      {env->ProcessorInit(Conf{"", "nope"}, none), "processor type of 'nope' was not recognised"},
      {env->MetricsInit(Conf{"", "nope"}, none), "metric type of 'nope' was not recognised"},
      {env->RateLimitInit(Conf{"", "nope"}, none), "rate_limit type of 'nope' was not recognised"},
      {env->ProcessorInit(Conf{"", "bad"}, Mgr("", {"pipeline", "processors", "0"})),
       "failed to init processor <no label> path root.pipeline.processors.0: boom"},
      {env->InputInit(Conf{"foo", "bad"}, Mgr("foo", {})), "failed to init input 'foo': boom"},
      {env->ProcessorInit(Conf{"", "bad"}, Mgr("p", {"a.b~c"})),
       "failed to init processor 'p' path root.a~1b~0c: boom"},
      {env->TracersInit(Conf{"", "bad"}, none), "boom"},
      {env->MetricsInit(Conf{"", "bad"}, none), "boom"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // The annotated text is new, but unwrapping it must give back the very error the constructor
  // returned.
  auto wrapped = env->ProcessorInit(Conf{"", "bad"}, Mgr("", {"x"}));
  EXPECT_TRUE(vt::core::Unwrap(wrapped.error()).SameAs(boom));

  // A constructor failing because a component it built failed: annotated once, innermost.
  const vt::core::Error inner = wrapped.error();
  ASSERT_FALSE(env->OutputAdd(
      [inner](const Conf&, const ComponentScope&,
              std::vector<std::string>) -> vt::core::Result<Component> {
        // Wrap keeps inner as the cause, so Init finds the annotation already there and returns
        // the error unchanged. That is why the outer label 'o' is absent from the text expected
        // below.
        return vt::core::Error::Wrap("building: " + inner.message(), inner);
      },
      Spec("outer")));
  auto outer = env->OutputInit(Conf{"", "outer"}, Mgr("o", {}), std::vector<std::string>{});
  EXPECT_EQ(outer.error().message(),
            "building: failed to init processor <no label> path root.x: boom");
}

TEST(RegistryTest, OutputsGetThePipelineConstructors) {
  auto env = Env::New();
  ASSERT_FALSE(env->OutputAdd(
      [](const Conf&, const ComponentScope&,
         std::vector<std::string> pipes) -> vt::core::Result<Component> {
        std::string joined;
        for (const std::string& p : pipes) joined += p + ";";
        return std::make_shared<std::string>(joined);
      },
      Spec("drop")));
  // The extra argument follows the handle and reaches the constructor in its original order,
  // giving "a;b;".
  auto out = env->OutputInit(Conf{"", "drop"}, Mgr("", {}), std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(**out, "a;b;");
}

TEST(RegistryTest, FreezeAndClone) {
  auto env = Env::New();
  ASSERT_FALSE(env->CacheAdd(Makes("x"), Spec("memory")));
  // Copying the registry copies only the pointers, so freezing env below also stops registrations
  // through this copy.
  auto shared = std::make_shared<Env>(*env);  // the same set handles
  auto clone = env->Clone();
  env->Freeze();
  EXPECT_EQ(env->CacheAdd(Makes("x"), Spec("redis")).message(),
            "the cache set is frozen: components are registered during start-up");
  EXPECT_EQ(shared->InputAdd(Makes("x"), Spec("stdin")).message(),
            "the input set is frozen: components are registered during start-up");
  // A refused Add leaves the set as it was.
  EXPECT_FALSE(env->GetDocs("redis", docs::TypeCache));
  // A clone has the entries and stays writable; what it adds stays its own.
  EXPECT_TRUE(clone->GetDocs("memory", docs::TypeCache));
  ASSERT_FALSE(clone->CacheAdd(Makes("x"), Spec("redis")));
  EXPECT_TRUE(clone->GetDocs("redis", docs::TypeCache));
  EXPECT_FALSE(env->GetDocs("redis", docs::TypeCache));
  // Cloning a frozen registry works too: the entries are copied but the frozen flag is not.
  auto later = env->Clone();
  EXPECT_FALSE(later->CacheAdd(Makes("x"), Spec("file")));
  EXPECT_FALSE(env->GetDocs("file", docs::TypeCache));
  // The registry answers as the configuration layer's provider.
  const docs::Provider& provider = *clone;
  // The call goes through the base class, so it reaches the clone's sets by virtual dispatch.
  EXPECT_EQ(provider.GetDocs("memory", docs::TypeCache)->Name, "memory");
}

}  // namespace
}  // namespace morva::bundle
