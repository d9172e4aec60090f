#pragma once

// The "azblob" bucket kind of the driver layer: one container of an Azure storage account.

#include <map>
#include <string>

#include "pkg/blob/azblob/client.h"
#include "pkg/blob/driver.h"

namespace vt::blob::azblob {

// Settings of an "azblob" bucket URL (host = container). The account comes from the query
// argument "account" or AZURE_STORAGE_ACCOUNT; credentials from AZURE_STORAGE_SAS_TOKEN (a SAS
// token) or AZURE_STORAGE_KEY (the account key); "endpoint" names the account's base URL
// (default https://<account>.blob.core.windows.net).
struct DriverSettings {
  std::string container;
  std::map<std::string, std::string> query;  // first value of each argument
};

Result<DriverPtr> OpenDriver(const DriverSettings& s);
DriverPtr NewDriver(std::shared_ptr<Client> client, std::string container);

}  // namespace vt::blob::azblob
