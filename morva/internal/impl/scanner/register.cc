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
          std::pair<docs::ParsedConfig, Error> pc =
              docs::ParsedConfigFromAny(spec.Config, conf.Plugin);
          if (pc.second) return pc.second;
          return ctor(pc.first);
        },
        spec));
  }
  return Error();
}

}  // namespace morva::impl::scanner
