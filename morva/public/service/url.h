#pragma once

// URL fields: a URL (or a list of them) whose password is hidden when the configuration is
// printed.

#include <string>
#include <vector>

#include "morva/public/service/config.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

// A parsed URL reference (RFC 3986); the parts are decoded, the query is kept as written.
struct URL {
  std::string Scheme;
  std::string User;
  std::string Password;
  bool HasPassword = false;
  std::string Host;
  std::string Port;
  std::string Path;
  std::string RawQuery;
  std::string Fragment;
  // The reference as written.
  std::string Text;

  const std::string& String() const { return Text; }
};

// A string field whose printed value is "!!!SECRET_SCRUBBED!!!" when its URL holds a password
// that is not one environment-variable reference; the list form holds several.
ConfigField NewURLField(std::string name);
ConfigField NewURLListField(std::string name);

// The whole text at the path parsed as one URL (an empty text is an empty reference).
vt::core::Result<URL> FieldURL(const ParsedConfig& conf, const ParsedConfig::Path& path);
// The URLs of a list of strings, each of which may hold several separated by commas (blanks
// around them are trimmed, empty pieces skipped).
vt::core::Result<std::vector<URL>> FieldURLList(const ParsedConfig& conf,
                                                const ParsedConfig::Path& path);

}  // namespace morva::pub::service
