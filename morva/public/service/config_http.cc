/*
 * Wraps the internal HTTP signer for the plug-in API: its field specs become public config fields,
 * and a parsed configuration becomes a callable bound to one file system, chosen when the signer
 * is made.
 */
#include "morva/public/service/config_http.h"

#include <memory>
#include <utility>

#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/httpauth/signer.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {

std::vector<ConfigField> NewHTTPRequestAuthSignerFields() {
  std::vector<ConfigField> out;
  for (docs::FieldSpec& f : httpauth::NewHTTPRequestAuthSignerFields()) {
    out.emplace_back(std::make_shared<ConfigField::Impl>(ConfigField::Impl{std::move(f)}));
  }
  return out;
}

vt::core::Result<HTTPRequestSigner> HTTPRequestAuthSignerFromParsed(const ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(httpauth::RequestSigner sign,
                      httpauth::HTTPRequestAuthSignerFromParsed(conf.impl()->pc));
  // The component's file system, or the operating system's for a configuration parsed without
  // a component.
  std::shared_ptr<ifs::FS> fs;
  if (const bundle::NewManagementPtr& mgr = conf.impl()->mgr) fs = mgr->FS();
  // The captured shared_ptr keeps the file system alive as long as the signer, which may first
  // read a key file long after this function returned.
  return HTTPRequestSigner([sign = std::move(sign), fs](vt::xhttp::Request& req) {
    return sign(fs ? static_cast<ifs::ReadOnlyFS&>(*fs) : ifs::OS(), req);
  });
}

}  // namespace morva::pub::service
