/*
 * Encodes the schema document in full before touching out, so a failed encoding prints its reason
 * to err and leaves out empty.
 */
#include "morva/tools/morva/schema_cmd.h"

#include "morva/internal/value/json.h"

namespace morva::tools {

int RunSchema(const docs::FieldSpecs& root, const std::vector<docs::KindDocs>& kinds,
              std::ostream& out, std::ostream& err) {
  value::EncodeOptions opts;
  opts.indent = "  ";
  vt::core::Result<std::string> text = value::EncodeJSON(docs::SchemaDocument(root, kinds), opts);
  if (!text.ok()) {
    err << "morva schema: " << text.error().message() << "\n";
    return 1;
  }
  out << *text << "\n";
  // Read after the write, so a stream that has failed gives status 1.
  return out.good() ? 0 : 1;
}

}  // namespace morva::tools
