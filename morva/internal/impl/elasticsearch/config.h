#pragma once

// The configuration the elasticsearch and opensearch outputs share: the `urls`, `basic_auth`,
// `tls` and `aws` fields and the bulk client options read from them.

#include <string>

#include "morva/internal/impl/elasticsearch/bulk_client.h"
#include "morva/public/service/config.h"
#include "pkg/core/result.h"

namespace morva::impl::elasticsearch {

pub::service::ConfigField URLsField();
// `enabled`, `username`, `password` (secret).
pub::service::ConfigField BasicAuthField();
// `enabled` followed by the AWS session fields.
pub::service::ConfigField AWSField();

// `urls` split at commas, `basic_auth`, `tls` and `aws`; with AWS enabled the session is made
// from the `aws` block and its region checked.
vt::core::Result<BulkClientOptions> ClientOptionsFromParsed(const pub::service::ParsedConfig& conf);

// "%v: %v" of an item's error type and reason, an empty type given as "status <status>".
std::string ItemErrorText(const BulkItem& item);

}  // namespace morva::impl::elasticsearch
