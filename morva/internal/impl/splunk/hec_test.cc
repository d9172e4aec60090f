/*
 * Checks the HEC output template by rendering it with small configurations and running the mapping
 * it yields on single messages. The fixture forms a chain: Compiled parses and compiles the
 * template, EventMapping renders it and picks out the mapping text, and MapMessage runs that text
 * on raw bytes. The tests then compare the resulting JSON or the error text exactly, so a change
 * of wording or key order in either shows up here.
 */
#include "morva/internal/impl/splunk/hec.h"

#include <gtest/gtest.h>

#include <any>

#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/template/testing.h"
#include "morva/internal/value/json.h"
#include "morva/public/tarquish/environment.h"

namespace morva::impl::splunk {
namespace {

using value::Value;

class HECTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)impl::pure::testing::Env(); }

  static tmpl::CompiledPtr Compiled() {
    auto read = tmpl::ReadConfigYAML(HECTemplate());
    EXPECT_TRUE(read.ok()) << read.error().message();
    auto c = tmpl::compile(read->Conf);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return *c;
  }

  // The per-message mapping the template renders for the block.
  static std::string EventMapping(std::string_view block) {
    // This relies on the mapping being the first entry of the rendered processors list, so a
    // template that puts another processor before it needs a change here.
    auto rendered = tmpl::Render(*Compiled(), *value::DecodeJSON(block));
    EXPECT_TRUE(rendered.ok()) << rendered.error().message();
    return std::string(rendered->object()
                           .find(std::string_view("processors"))
                           ->second.array()[0]
                           .object()
                           .find(std::string_view("tarquish"))
                           ->second.str()
                           .view());
  }

  // Runs the mapping on one message of raw content and returns the new content as JSON.
  static std::string MapMessage(const std::string& mapping, std::string_view raw) {
    auto exec = pub::tarquish::GlobalEnvironment()->Parse(mapping);
    EXPECT_TRUE(exec.ok()) << exec.error().message() << "\n" << mapping;
    if (!exec.ok()) return "";
    // The mapping is parsed through the public environment, but MapPart takes the internal message
    // batch, so the inner executor has to be unwrapped first.
    auto inner = std::any_cast<pub::tarquish::executorUnwrapper>((*exec)->XUnwrapper()).Unwrap();
    message::Batch batch(std::vector<message::Part>{message::NewPart(value::Bytes(raw))});
    auto part = inner->MapPart(0, batch);
    EXPECT_TRUE(part.ok()) << part.error().message();
    // A failed mapping and a deleted message both give the empty string, which matches no expected
    // value in the cases below.
    if (!part.ok() || !part->has_value()) return "";
    return std::string((*part)->AsBytes().view());
  }
};

TEST_F(HECTest, TemplateTestsPass) {
  auto failures = tmpl::RunTemplateTests(HECTemplate(), nullptr);
  // The outer result says whether the template's own tests could run at all; the list inside it
  // holds the tests that failed.
  ASSERT_TRUE(failures.ok()) << failures.error().message();
  EXPECT_TRUE(failures->empty());
  EXPECT_EQ(Compiled()->spec.Status, "experimental");
  EXPECT_EQ(Compiled()->spec.Type, "output");
}

TEST_F(HECTest, MissingTokenIsRefused) {
  auto got = tmpl::Render(*Compiled(), *value::DecodeJSON(R"({"url":"https://h"})"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "invalid config for template component: field 'token' is required and was not "
            "present in the config");
}

TEST_F(HECTest, EventMapping) {
  const std::string plain = EventMapping(R"({"url":"https://h","token":"t"})");
  const std::string indexed =
      EventMapping(R"({"url":"https://h","token":"t","event_index":"main","event_host":"h1"})");
  // A configured value holding quotes and a line break stays one string literal.
  const std::string hostile =
      EventMapping(R"({"url":"https://h","token":"t","event_source":"x\"\nroot = \"pwned"})");
  struct Case {
    const std::string* mapping;
    const char* raw;
    const char* want;
  };
  // Text that is not a JSON object with an event field becomes the event itself, as a string:
  // [1,2] gives "[1,2]". An object that has the field passes through, and a configured index
  // replaces the message's own, so "old" becomes "main", while without that setting "old" stays.
  const Case cases[] = {
      {&plain, "hello world", R"({"event":"hello world"})"},
      {&plain, R"({"event":{"a":1},"index":"old"})", R"({"event":{"a":1},"index":"old"})"},
      {&plain, R"({"no_event":1})", R"({"event":"{\"no_event\":1}"})"},
      {&plain, "[1,2]", R"({"event":"[1,2]"})"},
      {&indexed, R"({"event":"e","index":"old"})", R"({"event":"e","host":"h1","index":"main"})"},
      {&hostile, "m", R"({"event":"m","source":"x\"\nroot = \"pwned"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(MapMessage(*c.mapping, c.raw), c.want);
  }
}

}  // namespace
}  // namespace morva::impl::splunk
