#pragma once

// The "gs" bucket kind of the driver layer: one Google Cloud Storage bucket.

#include <map>
#include <string>

#include "pkg/blob/driver.h"
#include "pkg/blob/gcs/client.h"

namespace vt::blob::gcs {

// Settings of a "gs" bucket URL (host = bucket). Credentials: the service-account key file
// named by GOOGLE_APPLICATION_CREDENTIALS. Query: "endpoint" (base URL of the JSON API host).
struct DriverSettings {
  std::string bucket;
  std::map<std::string, std::string> query;  // first value of each argument
};

Result<DriverPtr> OpenDriver(const DriverSettings& s);
DriverPtr NewDriver(std::shared_ptr<Client> client, std::string bucket);

}  // namespace vt::blob::gcs
