/*
 * Checks the readers of the shared Kafka fields against configurations parsed from JSON. Conf
 * parses each text with a small spec made of the real field builders, so the tests cover the
 * builders' defaults together with the readers.
 */
#include "morva/internal/impl/kafka/client_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "morva/public/service/test_util.h"

namespace morva::impl::kafka {
namespace {

using pub::service::ConfigSpec;
using pub::service::ParsedConfig;
using vt::core::Result;

// Only these three fields are in the spec; a test that reads another shared field, such as
// `rack_id`, has to add it here first.
ParsedConfig Conf(const std::string& json) {
  ConfigSpec spec;
  spec.Field(seedBrokersField()).Field(clientIDField()).Field(tlsField());
  return pub::service::ParsedJSON(spec, json);
}

TEST(ClientOptionsTest, SeedBrokersSplitAtCommas) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"seed_brokers":["a:1,b:2","c:3"]})", "a:1|b:2|c:3"},
      // Pieces are kept as they stand, spaces and empty ones too: the client refuses them.
      {R"({"seed_brokers":["a:1, b:2,"]})", "a:1| b:2|"},
      {R"({"seed_brokers":[]})", ""},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = seedBrokersFromConfig(Conf(c.json));
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    // Joining with "|" makes empty pieces visible: the trailing bar in "a:1| b:2|" stands for a
    // third, empty piece.
    std::string joined;
    for (size_t i = 0; i < got->size(); ++i) joined += (i ? "|" : "") + (*got)[i];
    EXPECT_EQ(joined, c.want) << c.json;
  }
  // The JSON leaves client_id out, so the value comes from the field's default.
  EXPECT_EQ(*Conf(R"({"seed_brokers":["a"]})").FieldString({"client_id"}), "morva");
}

TEST(ClientOptionsTest, TLSReachesTheClientOnlyWhenEnabled) {
  // The block sets an option but not `enabled`, which must still give no TLS settings at all.
  Result<std::optional<zolvane::zir::TLSConfig>> off =
      tlsFromConfig(Conf(R"({"seed_brokers":["a"],"tls":{"skip_cert_verify":true}})"));
  ASSERT_TRUE(off.ok()) << off.error().message();
  EXPECT_FALSE(off->has_value());

  Result<std::optional<zolvane::zir::TLSConfig>> on = tlsFromConfig(
      Conf(R"({"seed_brokers":["a"],"tls":{"enabled":true,"skip_cert_verify":true}})"));
  ASSERT_TRUE(on.ok()) << on.error().message();
  ASSERT_TRUE(on->has_value());
  EXPECT_TRUE((*on)->insecure_skip_verify);
  // A field absent from an enabled block arrives as an empty string.
  EXPECT_TRUE((*on)->ca_file.empty());

  // A root file that cannot be read is refused while the block is checked.
  Result<std::optional<zolvane::zir::TLSConfig>> missing = tlsFromConfig(
      Conf(R"({"seed_brokers":["a"],"tls":{"enabled":true,"root_cas_file":"/nonexistent.pem"}})"));
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace morva::impl::kafka
