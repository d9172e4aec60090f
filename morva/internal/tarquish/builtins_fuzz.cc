// Arbitrary bytes as the content that the text built-ins read: HTML stripping and character
// references, URL query escaping, quoting and unquoting, case and word changes, splitting and
// replacing, and the content used as a format template with arguments of every kind. Nothing may
// crash, leak, trap or allocate past the data-driven byte limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/startup.h"

namespace {

namespace parser = morva::tarquish::parser;

constexpr std::string_view kMapping =
    R"(root.a = content().strip_html(["p", "b", "title", "object"])
root.b = content().string().unescape_html().escape_html()
root.c = content().string().unescape_url_query().catch("bad").escape_url_query()
root.d = content().string().quote().unquote()
root.e = content().string().unquote().catch("bad")
root.f = content().string().capitalize().uppercase().lowercase().reverse().trim()
root.g = content().string().split("a").join("-")
root.h = content().replace_all("", "ab").replace_all_many(["a", "", "b", "cc"]).catch("big")
root.i = content().string().format(1, -2.5, "s", true, null, [1], {"k": "v"}, content())
root.j = content().string().trim("<>&").index_of("&")
root.k = [content().string()].filepath_join()
)";

const morva::tarquish::mapping::ExecutorPtr& Exec() {
  static const auto* exec = [] {
    if (morva::tarquish::Start(morva::tarquish::DefaultSteps())) __builtin_trap();
    auto r = parser::ParseMapping(parser::GlobalContext(), kMapping);
    if (!r.ok()) __builtin_trap();
    return new morva::tarquish::mapping::ExecutorPtr(r.Payload);
  }();
  return *exec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  morva::message::Batch batch({morva::message::Part(morva::value::Bytes(text))});
  auto out = Exec()->MapPart(0, batch);
  // The mapping catches every data-dependent failure, so an error is a fault.
  if (!out.ok()) __builtin_trap();
  return 0;
}
