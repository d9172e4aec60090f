// Random bytes as a bulk answer: items or an error, never a crash. An action line written with
// the bytes as its values is one line of JSON.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morva/internal/impl/elasticsearch/bulk_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)morva::impl::elasticsearch::ParseBulkResponse(in);
  std::string line;
  morva::impl::elasticsearch::AppendActionLine(line, "index", {{"_index", in}, {"_id", in}});
  if (line.find('\n') != line.size() - 1) std::abort();
  // The values are copied byte for byte, so the line is JSON but for any invalid UTF-8.
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  (void)boost::json::parse(line, ec, {}, opts);
  if (ec) std::abort();
  return 0;
}
