/*
 * Builds the list of start-up steps that add the plug-in groups to the mapping language, without
 * running any of them. Each entry is a callable that returns an error, and list order puts the
 * compression table ahead of the methods. The first step is written out here; the others are
 * registration functions passed by name.
 */
#include "morva/internal/impl/io/mapping_env.h"
#include "morva/internal/impl/jsonpath/jsonpath.h"
#include "morva/internal/impl/lang/register.h"
#include "morva/internal/impl/msgpack/methods.h"
#include "morva/internal/impl/parquet/methods.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/pure/extended/zstd.h"
#include "morva/internal/impl/pure/mapping_plugins.h"
#include "morva/internal/impl/xml/processor.h"

namespace morva::impl::pure {

std::vector<std::function<vt::core::Error()>> MappingPluginSteps() {
  return {
      [] {
        // The compression methods look their algorithms up in the table.
        RegisterBaseAlgorithms();
        extended::RegisterZstd();
        // Neither call above hands a result to this step, so it reports success unconditionally.
        return vt::core::Error();
      },
      RegisterNumberMethods,
      RegisterObjectMethods,
      RegisterTimestampMethods,
      RegisterCompressionAndCounter,
      io::RegisterEnvironmentFunctions,
      lang::RegisterLangPlugins,
      jsonpath::RegisterJSONPath,
      msgpack::RegisterMsgPackMethods,
      parquet::RegisterParquetMethods,
      xml::RegisterXMLMethods,
  };
}

}  // namespace morva::impl::pure
