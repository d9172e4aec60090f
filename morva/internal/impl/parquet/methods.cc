/*
 * Decodes a whole Parquet file held in memory into one object per row, and offers that as a
 * mapping method on bytes. The method's callback hands its bytes to DecodeRows and wraps the
 * resulting rows in an array.
 */
#include "morva/internal/impl/parquet/methods.h"

#include <memory>
#include <utility>

#include "morva/internal/impl/parquet/parquet.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::parquet {

using vt::core::Error;
using vt::core::Result;

Result<std::vector<value::Value>> DecodeRows(const value::Bytes& file) {
  Result<std::unique_ptr<FileReader>> r = OpenMemoryFile(file);
  // Just a failure to open gets this prefix; an error met later, while reading pages, is returned
  // below with the reader's own text.
  if (!r.ok()) return vt::core::Errorf("parquet read panic: %v", r.error().message());
  std::vector<value::Value> rows;
  // Ten rows are taken per step, under the default Limits, as none were passed above.
  VT_RETURN_IF_ERROR(ReadAllRows(**r, 10, &rows));
  return rows;
}

Error RegisterParquetMethods() {
  namespace tq = ::morva::pub::tarquish;
  auto spec = tq::NewPluginSpec();
  spec->Category("Parsing")
      .Description(
          "Decodes a [Parquet file](https://parquet.apache.org/docs/) into an array of "
          "objects, one for each row within the file.")
      .Param(tq::NewBoolParam("byte_array_as_string")
                 .Description("Deprecated: This parameter is no longer used.")
                 .Default(value::Value::Bool(false)))
      .ExampleNotTested("", "root = content().parse_parquet()");
  // The parsed parameters go unread, so byte_array_as_string is accepted without effect.
  return tq::RegisterMethodV2(
      "parse_parquet", spec, [](const tq::ParsedParams&) -> Result<tq::Method> {
        return tq::BytesMethod([](const value::Bytes& b) -> Result<value::Value> {
          VT_ASSIGN_OR_RETURN(std::vector<value::Value> rows, DecodeRows(b));
          return value::Value::MakeArray(std::move(rows));
        });
      });
}

}  // namespace morva::impl::parquet
