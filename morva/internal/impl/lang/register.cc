/*
 * Registers four plug-ins in turn: the method slug, then the functions fake, snowflake_id and
 * ulid. Each registration pairs a spec, which holds the documentation, parameters and defaults,
 * with a constructor callback. The constructor reads the parameters and returns a closure that
 * makes the value on each call, so an argument the constructor refuses never reaches a closure.
 * Closures own what they capture; those of snowflake_id hold a shared pointer to a node that other
 * call sites may be using too.
 */
#include "morva/internal/impl/lang/register.h"

#include <string>

#include "morva/internal/impl/lang/fake.h"
#include "morva/internal/impl/lang/ids.h"
#include "morva/internal/impl/lang/slug.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::lang {

namespace tq = ::morva::pub::tarquish;
using value::Value;
using vt::core::Error;
using vt::core::Result;

// Stops at the first registration that fails and returns its error. Plug-ins registered before
// that point stay in the environment, as nothing here takes them back.
Error RegisterLangPlugins() {
  auto slug = tq::NewPluginSpec();
  slug->Beta()
      .Category("String Manipulation")
      .Version("1.0.0")
      .Description(
          "Creates a \"slug\" from a given string. Wraps the slug library and uses the "
          "language substitutions of the given language code.")
      .Param(tq::NewStringParam("lang").Optional().Default(Value::String("en")))
      .Example("Creates a slug from an English string", "root.slug = this.value.slug()",
               {{R"({"value":"Gaufre & Poisson d'Eau Profonde"})",
                 R"({"slug":"gaufre-and-poisson-deau-profonde"})"}})
      .Example("Creates a slug from a French string", "root.slug = this.value.slug(\"fr\")",
               {{R"({"value":"Gaufre & Poisson d'Eau Profonde"})",
                 R"({"slug":"gaufre-et-poisson-deau-profonde"})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("slug", slug, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        Result<std::string> lang = p.GetString("lang");
        if (!lang.ok()) return lang.error();
        // The language is copied into the closure, because p is only a borrowed reference to the
        // constructor's arguments. The code is not checked here: Slug takes the English table for
        // one it does not know.
        return tq::StringMethod([lang = *lang](std::string_view s) -> Result<Value> {
          return Value::String(Slug(s, lang));
        });
      }));

  auto fake = tq::NewPluginSpec();
  fake->Beta()
      .Category("Fake Data Generation")
      .Description(
          "Takes in a string that maps to a faker function and returns the result from that "
          "faker function. Returns an error if the given string doesn't match a supported faker "
          "function. Supported functions: `latitude`, `longitude`, `unix_time`, `date`, "
          "`time_string`, `month_name`, `year_string`, `day_of_week`, `day_of_month`, "
          "`timestamp`, `century`, `timezone`, `time_period`, `email`, `mac_address`, "
          "`domain_name`, `url`, `username`, `ipv4`, `ipv6`, `password`, `jwt`, `word`, "
          "`sentence`, `paragraph`, `cc_type`, `cc_number`, `currency`, "
          "`amount_with_currency`, `title_male`, `title_female`, `first_name`, "
          "`first_name_male`, `first_name_female`, `last_name`, `name`, `gender`, "
          "`chinese_first_name`, `chinese_last_name`, `chinese_name`, `phone_number`, "
          "`toll_free_phone_number`, `e164_phone_number`, `uuid_hyphenated`, `uuid_digit`.")
      .Param(tq::NewStringParam("function")
                 .Description("The name of the function to use to generate the value.")
                 .Default(Value::String("")))
      .Example("Use `time_string` to generate a time in the format `00:00:00`:",
               "root.time = fake(\"time_string\")")
      .Example("Use `email` to generate a string in email address format:",
               "root.email = fake(\"email\")")
      .Example("Use `jwt` to generate a JWT token:", "root.jwt = fake(\"jwt\")")
      .Example("Use `uuid_hyphenated` to generate a hypenated UUID:",
               "root.uuid = fake(\"uuid_hyphenated\")");
  VT_RETURN_IF_ERROR(
      tq::RegisterFunctionV2("fake", fake, [](const tq::ParsedParams& p) -> Result<tq::Function> {
        Result<std::string> name = p.GetString("function");
        if (!name.ok()) return name.error();
        // The name goes into the closure unchecked, so whether it is a supported one is decided by
        // FakeValue when the function is called, not when it is constructed.
        return tq::Function([name = *name]() { return FakeValue(name); });
      }));

  auto snowflake = tq::NewPluginSpec();
  snowflake->Category("General")
      .Description(
          "Generate a new snowflake ID each time it is invoked and prints a string "
          "representation. I.e.: 1559229974454472704")
      .Param(tq::NewInt64Param("node_id")
                 .Description("It is possible to specify the node_id.")
                 .Default(Value::Int(1)))
      .Example("", "root.id = snowflake_id()")
      .Example("It is possible to specify the node_id.", "root.id = snowflake_id(2)");
  VT_RETURN_IF_ERROR(tq::RegisterFunctionV2(
      "snowflake_id", snowflake, [](const tq::ParsedParams& p) -> Result<tq::Function> {
        Result<int64_t> id = p.GetInt64("node_id");
        if (!id.ok()) return id.error();
        // The node is looked up once per constructor run, so a number outside 0 to 1023 is refused
        // here and a call of the function never meets that error. Two call sites that both name
        // node 2 get the same object and so draw from one sequence, which keeps their identifiers
        // distinct.
        Result<std::shared_ptr<SnowflakeNode>> node = SnowflakeNodeFor(*id);
        if (!node.ok()) return node.error();
        return tq::Function([node = *node]() -> Result<Value> {
          // The identifier is given as text because its value can exceed 2^53, or
          // 9007199254740992, beyond which a reader that holds numbers as doubles loses digits.
          // The 1559229974454472704 of the description is such a value.
          return Value::String(std::to_string(node->Next()));
        });
      }));

  // Seeding here means the first ulid call that uses fast_random does not have to do it. It is
  // reached only when the three registrations above succeeded.
  SeedFastSource();
  auto ulid = tq::NewPluginSpec();
  ulid->Experimental()
      .Category("General")
      .Description("Generate a random ULID.")
      .Param(tq::NewStringParam("encoding")
                 .Description("The format to encode a ULID into. Valid options are: crockford, "
                              "hex")
                 .Default(Value::String("crockford")))
      .Param(tq::NewStringParam("random_source")
                 .Description("The source of randomness to use for generating ULIDs. "
                              "\"secure_random\" is recommended for most use cases. "
                              "\"fast_random\" can be used if security is not a concern.")
                 .Default(Value::String("secure_random")))
      .Example("Using the defaults of Crockford Base32 encoding and secure random source",
               "root.id = ulid()")
      .Example("ULIDs can be hex-encoded too.", "root.id = ulid(\"hex\")")
      .Example(
          "They can be generated using a fast, but unsafe, random source for use cases "
          "that are not security-sensitive.",
          "root.id = ulid(\"crockford\", \"fast_random\")");
  return tq::RegisterFunctionV2(
      "ulid", ulid, [](const tq::ParsedParams& p) -> Result<tq::Function> {
        Result<std::string> enc = p.GetString("encoding");
        if (!enc.ok()) return enc.error();
        // Both option strings are compared exactly, so "Hex" is refused. Checking them here lets
        // the closure below treat every value other than "hex" as crockford, and every one other
        // than "fast_random" as secure_random.
        if (*enc != "crockford" && *enc != "hex") {
          return vt::core::Errorf("invalid ulid encoding: %s", *enc);
        }
        Result<std::string> src = p.GetString("random_source");
        if (!src.ok()) return src.error();
        if (*src != "secure_random" && *src != "fast_random") {
          return vt::core::Errorf("invalid randomness source: %s", *src);
        }
        // The strings are reduced to two flags, so the closure neither holds nor compares text on
        // each call.
        const bool hex = *enc == "hex";
        const bool fast = *src == "fast_random";
        return tq::Function([hex, fast]() -> Result<Value> {
          // Ten bytes are the 80 random bits of a ULID, beside its 48 bits of time. They are drawn
          // afresh on each call, so two identifiers made within one millisecond sort by chance and
          // not by the order of the calls.
          unsigned char random[10];
          // A source that fails ends the call with its error before the buffer is used, so no
          // identifier is built from bytes that were not filled in.
          VT_RETURN_IF_ERROR(fast ? FastBytes(random, sizeof(random))
                                  : SecureBytes(random, sizeof(random)));
          // The count is cut to whole milliseconds since 1970, the unit MakeUlid expects. It
          // follows the wall clock, so the time part can go back when that clock is set back,
          // unlike the numbers of a SnowflakeNode.
          const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 tarquish::query::BuiltinClock().WallNow().time_since_epoch())
                                 .count();
          Result<Ulid> u = MakeUlid(ms, random);
          if (!u.ok()) return u.error();
          return Value::String(hex ? UlidHex(*u) : UlidCrockford(*u));
        });
      });
}

}  // namespace morva::impl::lang
