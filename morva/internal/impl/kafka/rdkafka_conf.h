#pragma once

// What the `kafka` input and output share on librdkafka: the broker list, the `sasl` object and
// the TLS block, written as client properties.

#include <string>
#include <vector>

#include "morva/internal/impl/kafka/rdkafka.h"
#include "morva/public/service/config.h"
#include "morva/public/service/resources.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::kafka {

// `addresses`: every item split at commas, pieces trimmed, empty pieces dropped.
vt::core::Result<std::vector<std::string>> addressesFromConfig(
    const pub::service::ParsedConfig& conf);

// An `addresses` list that names no broker can never connect, while librdkafka starts without
// one and only notes it: such a list is refused with this error.
vt::core::Error checkAddresses(const std::vector<std::string>& addresses);

// `addresses`, `target_version`, `client_id` and `rack_id` as client properties. *headers says
// whether the protocol version carries record headers (0.11.0.0 on).
vt::core::Error applyClientFields(const pub::service::ParsedConfig& conf, rdk::ClientConfig& c,
                                  bool* headers);

// `target_version`, optional: the protocol version the client assumes.
pub::service::ConfigField targetVersionField();

// The `sasl` object: `mechanism`, `user`, `password` (secret), `access_token` (secret),
// `token_cache` and `token_key`.
pub::service::ConfigField KafkaSASLField();

// Writes the `sasl` object onto the client properties: "none" or empty leaves SASL off,
// anything but the four mechanisms fails with "unsupported SASL mechanism". SCRAM becomes
// librdkafka's own SCRAM properties; OAUTHBEARER a token provider (the cache, when named, wins
// over `access_token`).
vt::core::Error ApplyKafkaSASLFromParsed(const pub::service::ParsedConfig& conf,
                                         const pub::service::Resources& res, rdk::ClientConfig& c);

// The `tls` block as client properties, then `security.protocol` from TLS and SASL together.
vt::core::Error applyTLSAndProtocol(const pub::service::ParsedConfig& conf, rdk::ClientConfig& c);

}  // namespace morva::impl::kafka
