#include "morva/internal/impl/scanner/register.h"

#include <utility>

#include "morva/internal/impl/scanner/scanners.h"

namespace morva::impl::scanner {

using vt::core::Error;
using vt::core::Result;

Error RegisterScanners(bundle::Environment& env) {
  using Ctor = Result<component::scanner::CreatorPtr> (*)(const docs::ParsedConfig&);
  const std::pair<docs::ComponentSpec, Ctor> scanners[] = {
      {LinesScannerSpec(), NewLinesScanner},
      {ReMatchScannerSpec(), NewReMatchScanner},
      {ChunkerScannerSpec(), NewChunkerScanner},
      {ToTheEndScannerSpec(), NewToTheEndScanner},
  };
  for (const auto& entry : scanners) {
    docs::ComponentSpec spec = entry.first;
    Ctor ctor = entry.second;
    VT_RETURN_IF_ERROR(env.scanners->Add(
        [spec, ctor](const component::scanner::Config& conf,
                     bundle::NewManagementPtr) -> Result<component::scanner::CreatorPtr> {
          VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                              docs::ParseComponentConfig(spec.Config, conf.Plugin));
          return ctor(pc);
        },
        spec));
  }
  return Error();
}

}  // namespace morva::impl::scanner
