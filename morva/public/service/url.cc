#include "morva/public/service/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>
#include <utility>

#include "morva/internal/value/type.h"
#include "morva/public/service/impl.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::service {

using value::Kind;
using vt::core::Errorf;
using vt::core::Result;

namespace {

Result<URL> ParseURL(std::string_view text) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return vt::core::Error(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  URL out;
  out.Scheme = std::string(u.scheme());
  out.User = u.user();
  out.HasPassword = u.has_password();
  out.Password = u.password();
  out.Host = u.host();
  out.Port = std::string(u.port());
  out.Path = u.path();
  out.RawQuery = std::string(u.encoded_query());
  out.Fragment = u.fragment();
  out.Text = std::string(text);
  return out;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Every URL of a comma-separated text; blanks around each are trimmed and empty pieces skipped.
Result<std::vector<URL>> urlsFromStr(std::string_view text) {
  std::vector<URL> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    VT_ASSIGN_OR_RETURN(URL u, ParseURL(piece));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace

ConfigField NewURLField(std::string name) {
  return ConfigField(
      std::make_shared<ConfigField::Impl>(ConfigField::Impl{docs::FieldURL(std::move(name), "")}));
}

// Each item of a URL list may hold several URLs separated by commas, so every one of them is
// checked for a password (the single-URL rule would read the item as one URL and miss it).
std::string URLListItemScrubberMapping() {
  return vt::core::Sprintf(
      "\nlet passwords = this.split(\",\").or([]).map_each(u -> "
      "u.trim().parse_url().user.password.or(\"\"))\n"
      "root = if $passwords.any(p -> p != \"\" && !p.trim().re_match(\"\"\"^%v$\"\"\")) {\n"
      "  \"%v\"\n}\n",
      docs::kEnvVarReferencePattern, docs::kSecretScrubbed);
}

ConfigField NewURLListField(std::string name) {
  ConfigField f = NewURLField(std::move(name));
  f.impl()->f.Kind = std::string(docs::KindArray);
  f.impl()->f.Scrubber = URLListItemScrubberMapping();
  return f;
}

Result<URL> FieldURL(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  std::pair<value::Value, bool> v = conf.impl()->pc.Field(path);
  if (!v.second) return Errorf("field '%v' was not found in the config", DotPath(path));
  if (!v.first.is(Kind::kString)) {
    return Errorf("expected field '%v' to be a string, got %v", DotPath(path),
                  value::ValueTypeName(v.first));
  }
  Result<URL> u = ParseURL(v.first.str().view());
  if (!u.ok()) return Errorf("failed to parse url field '%v': %v", DotPath(path), u.error());
  return u;
}

Result<std::vector<URL>> FieldURLList(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  std::pair<value::Value, bool> v = conf.impl()->pc.Field(path);
  if (!v.second) return Errorf("field '%v' was not found in the config", DotPath(path));
  if (!v.first.is(Kind::kArray)) {
    return Errorf("expected field '%v' to be a string list, got %v",
                  conf.impl()->pc.FullDotPath(path), value::ValueTypeName(v.first));
  }
  std::vector<URL> out;
  const value::Array& items = v.first.array();
  for (size_t i = 0; i < items.size(); i++) {
    const std::string item_path = vt::core::Sprintf("%v.%v", DotPath(path), i);
    if (!items[i].is(Kind::kString)) {
      return Errorf("expected field '%v' to be a string, got %v", item_path,
                    value::ValueTypeName(items[i]));
    }
    Result<std::vector<URL>> urls = urlsFromStr(items[i].str().view());
    if (!urls.ok()) return Errorf("failed to parse url field '%v': %v", item_path, urls.error());
    for (URL& u : *urls) out.push_back(std::move(u));
  }
  return out;
}

}  // namespace morva::pub::service
