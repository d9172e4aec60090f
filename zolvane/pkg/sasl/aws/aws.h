#pragma once

// SASL AWS_MSK_IAM: proves AWS credentials to Amazon MSK brokers with a request signed by AWS
// Signature Version 4, sent as a JSON document.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/timefmt.h"
#include "zolvane/pkg/sasl/sasl.h"

namespace zolvane::sasl::aws {

struct Auth {
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;  // temporary credentials only
  std::string UserAgent;     // empty: "zolvane/<compiler version>/<host name>"

  std::shared_ptr<const Mechanism> AsManagedStreamingIAMMechanism() const;
  // "AWS_MSK_IAM": the keys never print.
  std::string String() const { return "AWS_MSK_IAM"; }
};

using AuthFn = Credentials<Auth>::Fn;

std::shared_ptr<const Mechanism> ManagedStreamingIAM(AuthFn fn);
std::shared_ptr<const Mechanism> ManagedStreamingIAM(Credentials<Auth> creds);

// The steps of the signed document, for tests and for callers that sign themselves.
// The JSON document for the broker at host ("host:port"), signed at now.
vt::core::Result<std::string> challenge(const Auth& auth, std::string_view host,
                                        vt::core::WallTime now);
// The region in a broker's host name ("b-1.c.kafka.us-east-1.amazonaws.com" -> "us-east-1").
vt::core::Result<std::string> identifyRegion(std::string_view host);
std::string task2(std::string_view timestamp, std::string_view scope,
                  std::string_view canonicalRequest);
std::string task3(std::string_view secretKey, std::string_view region, std::string_view date,
                  std::string_view stringToSign);
// The default user agent.
const std::string& DefaultUserAgent();

}  // namespace zolvane::sasl::aws
