/*
 * Pairs each scanner's spec with its constructor in one table and adds the pairs to env.scanners.
 * The stored callback parses the raw plugin config against the spec first, so a constructor sees
 * only config that parsed, and its own errors come when a scanner is created, not at registration.
 */
#include "morva/internal/impl/scanner/register.h"

#include <functional>
#include <utility>

#include "morva/internal/impl/scanner/scanners.h"
#include "morva/internal/impl/scanner/structured.h"

namespace morva::impl::scanner {

using vt::core::Error;
using vt::core::Result;

Error RegisterScanners(bundle::Environment& env) {
  using Ctor = std::function<Result<component::scanner::CreatorPtr>(const docs::ParsedConfig&,
                                                                    const bundle::NewManagement&)>;
  // Scanners that build no children ignore the management handle.
  auto alone = [](Result<component::scanner::CreatorPtr> (*ctor)(const docs::ParsedConfig&)) {
    return Ctor(
        [ctor](const docs::ParsedConfig& c, const bundle::NewManagement&) { return ctor(c); });
  };
  const std::pair<docs::ComponentSpec, Ctor> scanners[] = {
      {LinesScannerSpec(), alone(NewLinesScanner)},
      {ReMatchScannerSpec(), alone(NewReMatchScanner)},
      {ChunkerScannerSpec(), alone(NewChunkerScanner)},
      {ToTheEndScannerSpec(), alone(NewToTheEndScanner)},
      {JSONDocumentsScannerSpec(), alone(NewJSONDocumentsScanner)},
      {CSVScannerSpec(), alone(NewCSVScanner)},
      {TarScannerSpec(), alone(NewTarScanner)},
      {DecompressScannerSpec(), NewDecompressScanner},
      {SkipBOMScannerSpec(), NewSkipBOMScanner},
      {SwitchScannerSpec(), NewSwitchScanner},
  };
  for (const auto& entry : scanners) {
    // The callback below holds its own copies of spec and ctor, because the table is a local that
    // is gone by the time a scanner is created.
    docs::ComponentSpec spec = entry.first;
    Ctor ctor = entry.second;
    // The first Add that fails ends the loop; entries added before it are not taken back.
    VT_RETURN_IF_ERROR(env.scanners->Add(
        [spec, ctor](const component::scanner::Config& conf,
                     bundle::NewManagementPtr mgr) -> Result<component::scanner::CreatorPtr> {
          VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                              docs::ParseComponentConfig(spec.Config, conf.Plugin));
          return ctor(pc, *mgr);
        },
        spec));
  }
  return Error();
}

}  // namespace morva::impl::scanner
