// Interpolating any text, then parsing the result as YAML, fails cleanly or succeeds: a text with
// no "${" comes back unchanged, a failure for missing variables carries a best attempt that
// parses like a success would, and the result stays within its limit.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morva/internal/config/env.h"
#include "morva/internal/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  config::EnvLimits limits;
  limits.max_input_bytes = 1 << 16;
  limits.max_output_bytes = 1 << 18;
  // Names starting with "S" are set (to text that holds YAML syntax and a line feed).
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (!name.empty() && name[0] == 'S') return std::string("a: [b, \"c\n#}${S}");
    return std::nullopt;
  };
  auto got = config::ReplaceEnvVariables(in, lookup, limits);
  std::string text;
  if (got.ok()) {
    text = std::move(*got);
  } else if (const auto* m = config::MissingEnvVars(got.error())) {
    if (m->Variables.empty()) std::abort();
    text = m->BestAttempt;
  } else {
    return 0;
  }
  if (text.size() > limits.max_output_bytes) std::abort();
  if (in.find("${") == std::string_view::npos && text != in) std::abort();
  yaml::Limits ylimits;
  ylimits.max_bytes = limits.max_output_bytes;
  (void)yaml::ParseAll(text, ylimits);
  return 0;
}
