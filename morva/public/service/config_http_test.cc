// The request signers' fields and signer as a plug-in sees them.

#include "morva/public/service/config_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morva/public/service/impl.h"
#include "morva/public/service/test_util.h"

namespace morva::pub::service {
namespace {

using vt::core::Error;
using vt::core::Result;

ParsedConfig Parsed(const std::string& json) {
  ConfigSpec spec;
  spec.Fields(NewHTTPRequestAuthSignerFields());
  return ParsedJSON(spec, json);
}

TEST(HTTPRequestSigner, FieldsAndSigningThroughThePluginAPI) {
  std::vector<std::string> names;
  for (const ConfigField& f : NewHTTPRequestAuthSignerFields()) names.push_back(f.impl()->f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"oauth", "basic_auth", "jwt"}));

  Result<HTTPRequestSigner> basic = HTTPRequestAuthSignerFromParsed(
      Parsed(R"({"basic_auth": {"enabled": true, "username": "u", "password": "p"}})"));
  ASSERT_TRUE(basic.ok()) << basic.error().message();
  vt::xhttp::Request req;
  req.url = "http://127.0.0.1:1/x";
  ASSERT_FALSE((*basic)(req));
  EXPECT_EQ(req.header.Get("Authorization"), "Basic dTpw");

  // Nothing enabled: the request goes out as it was.
  Result<HTTPRequestSigner> none = HTTPRequestAuthSignerFromParsed(Parsed("{}"));
  ASSERT_TRUE(none.ok()) << none.error().message();
  vt::xhttp::Request plain;
  plain.url = "http://127.0.0.1:1/x";
  ASSERT_FALSE((*none)(plain));
  EXPECT_EQ(plain.header.Get("Authorization"), "");

  // The key file is read on first use, through the file system, and its failure stops the
  // request.
  Result<HTTPRequestSigner> jwt = HTTPRequestAuthSignerFromParsed(Parsed(
      R"({"jwt": {"enabled": true, "signing_method": "RS256",
                  "private_key_file": "/nonexistent/key.pem"}})"));
  ASSERT_TRUE(jwt.ok()) << jwt.error().message();
  vt::xhttp::Request signed_req;
  signed_req.url = "http://127.0.0.1:1/x";
  Error err = (*jwt)(signed_req);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("/nonexistent/key.pem"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace morva::pub::service
