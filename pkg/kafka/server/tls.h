#pragma once

// TLS settings of the Kafka listener from its PEM material, and the text form of a client
// certificate's subject used as its principal.

#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "pkg/core/result.h"
#include "pkg/kafka/server/server_config.h"

namespace vt::kafka::server {

// The server context: the certificate and key, and the client CA pool with certificate
// verification when VerifyClientCert is set. Verification without a CA certificate is refused:
// the platform's public roots would let any publicly issued certificate authenticate.
core::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTLSContext(const TLSState& s);

// RFC 2253 text of a distinguished name, most specific attribute first: SERIALNUMBER, CN, OU, O,
// POSTALCODE, STREET, L, ST, C, then the other attributes as OID=#hex of their DER value.
std::string RenderDistinguishedName(const X509_NAME* name);

// The user name of a client certificate: the mapped name, or the whole DN without rules.
core::Result<std::string> PrincipalFromCertificate(X509* leaf, const TLSMappingRules* rules);

}  // namespace vt::kafka::server
