#pragma once

// What the Kafka components on the zolvane client share: the broker list, the client's name and
// rack, TLS and the client logger over the component's logger. Each component adds the fields in
// its own order and reads them back with the readers here; the SASL list is in sasl.h.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/public/service/config.h"
#include "morva/public/service/resources.h"
#include "pkg/core/result.h"
#include "zolvane/pkg/zir/logger.h"
#include "zolvane/pkg/zir/net.h"

namespace morva::impl::kafka {

// `seed_brokers`: required list of addresses; an element may hold several, comma-separated.
pub::service::ConfigField seedBrokersField();
// `client_id`, advanced, default "morva".
pub::service::ConfigField clientIDField();
// `rack_id`, advanced, default ""; what it is good for differs between input and output.
pub::service::ConfigField rackIDField(std::string description);
// `start_from_oldest`, advanced, default true: where a partition without a usable stored offset
// starts.
pub::service::ConfigField startFromOldestField();
// `tls`: the toggled TLS block of the connectors.
pub::service::ConfigField tlsField();

// Every element of `seed_brokers` split at each comma, pieces in order and untrimmed.
vt::core::Result<std::vector<std::string>> seedBrokersFromConfig(
    const pub::service::ParsedConfig& conf);

// The client's TLS settings when `tls` is enabled, none when it is not. The block is checked as
// every connector checks it (files readable, roots usable); its roots and client certificate then
// go to the client, which loads them itself. Encrypted client keys and more than one client
// certificate are refused: the client takes one plain key pair.
vt::core::Result<std::optional<zolvane::zir::TLSConfig>> tlsFromConfig(
    const pub::service::ParsedConfig& conf);

// The client's logger over a component's logger. Error and warn stay what they are, info becomes
// debug and debug becomes trace, so the client's chatter stays below the component's own lines;
// key-value pairs become fields of the line.
class zirLogger final : public zolvane::zir::Logger {
 public:
  explicit zirLogger(pub::service::Logger l) : l_(std::move(l)) {}
  // The most verbose level the component's logger writes, so that the client is asked only for
  // lines that will be written.
  zolvane::zir::LogLevel Level() const override;
  void Log(zolvane::zir::LogLevel level, std::string_view msg,
           const zolvane::zir::KeyVals& keyvals) override;

 private:
  pub::service::Logger l_;
};

// The text of one key or value the client logs.
std::string zirLogText(const std::any& v);

}  // namespace morva::impl::kafka
