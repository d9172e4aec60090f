/*
 * Registers two methods that wrap the codec, parse_msgpack for bytes to a document and
 * format_msgpack for any value to bytes. Each gets a spec with its description and examples, and a
 * factory that ignores its parameters and returns a callable around Decode or Encode.
 */
#include "morva/internal/impl/msgpack/methods.h"

#include <string>
#include <utility>

#include "morva/internal/impl/msgpack/codec.h"
#include "morva/public/tarquish/environment.h"

namespace morva::impl::msgpack {
namespace {

namespace tq = ::morva::pub::tarquish;
using value::Value;
using vt::core::Result;

}  // namespace

vt::core::Error RegisterMsgPackMethods() {
  auto parse = tq::NewPluginSpec();
  parse->Category("Parsing")
      .Description(
          "Parses a [MessagePack](https://msgpack.org/) message into a structured document.")
      .Example("", "root = content().decode(\"hex\").parse_msgpack()",
               {{"81a3666f6fa3626172", R"({"foo":"bar"})"}})
      .Example("", "root = this.encoded.decode(\"base64\").parse_msgpack()",
               {{R"({"encoded":"gaNmb2+jYmFy"})", R"({"foo":"bar"})"}});
  // A failure here returns at once, so format_msgpack is then not registered either. The callable
  // passes Decode only the bytes: data after the first value is ignored, and NaN or infinite
  // floats are accepted.
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2(
      "parse_msgpack", parse, [](const tq::ParsedParams&) -> Result<tq::Method> {
        return tq::BytesMethod(
            [](const value::Bytes& b) -> Result<Value> { return Decode(b.view()); });
      }));

  auto format = tq::NewPluginSpec();
  format->Category("Parsing")
      .Description("Formats data as a [MessagePack](https://msgpack.org/) message in bytes format.")
      .Example("", "root = this.format_msgpack().encode(\"hex\")",
               {{R"({"foo":"bar"})", "81a3666f6fa3626172"}})
      .Example("", "root.encoded = this.format_msgpack().encode(\"base64\")",
               {{R"({"foo":"bar"})", R"({"encoded":"gaNmb2+jYmFy"})"}});
  return tq::RegisterMethodV2("format_msgpack", format,
                              [](const tq::ParsedParams&) -> Result<tq::Method> {
                                return tq::Method([](const Value& target) -> Result<Value> {
                                  std::string out;
                                  // On an error the partial encoding in out is dropped with it,
                                  // and the method returns only the error.
                                  VT_RETURN_IF_ERROR(Encode(target, &out));
                                  // The buffer is moved, as out is not used again.
                                  return Value::ByteString(value::Bytes::Adopt(std::move(out)));
                                });
                              });
}

}  // namespace morva::impl::msgpack
