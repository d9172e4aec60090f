#pragma once

// The scanners that cut a byte stream along a format's structure, `json_documents` (one message
// per JSON document), `csv` (one per record, `csv_row` in the metadata) and `tar` (one per
// archive entry, `tar_name`), and those that hand a prepared stream to a child scanner:
// `decompress` (through the compression table's streaming decoder of `algorithm`), `skip_bom`
// (a leading byte-order mark dropped) and `switch` (the first candidate whose
// `re_match_name` matches the source's name).

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::scanner {

docs::ComponentSpec JSONDocumentsScannerSpec();
docs::ComponentSpec CSVScannerSpec();
docs::ComponentSpec TarScannerSpec();
docs::ComponentSpec DecompressScannerSpec();
docs::ComponentSpec SkipBOMScannerSpec();
docs::ComponentSpec SwitchScannerSpec();

vt::core::Result<component::scanner::CreatorPtr> NewJSONDocumentsScanner(
    const docs::ParsedConfig& conf);
vt::core::Result<component::scanner::CreatorPtr> NewCSVScanner(const docs::ParsedConfig& conf);
vt::core::Result<component::scanner::CreatorPtr> NewTarScanner(const docs::ParsedConfig& conf);
// Children are built through the handle's registry. An algorithm the compression table does not
// know, or knows without a streaming decoder, fails construction with the table's lookup error.
vt::core::Result<component::scanner::CreatorPtr> NewDecompressScanner(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr);
vt::core::Result<component::scanner::CreatorPtr> NewSkipBOMScanner(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr);
// "source details did not match against any scanners" when no candidate passes a source.
vt::core::Result<component::scanner::CreatorPtr> NewSwitchScanner(const docs::ParsedConfig& conf,
                                                                  const bundle::NewManagement& mgr);

// The child scanner configured at `field`, built through the handle's registry.
vt::core::Result<component::scanner::CreatorPtr> ChildScanner(const docs::ParsedConfig& conf,
                                                              const std::string& field,
                                                              const bundle::NewManagement& mgr);

}  // namespace morva::impl::scanner
