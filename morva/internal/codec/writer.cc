/*
 * Resolves a codec name to a suffix rule and an append flag, and applies such a rule to a message.
 * GetWriter pairs the flag with a rule from one of two factories, and WithSuffix runs that rule on
 * a message. The option list in NewWriterDocs is written out separately from the names GetWriter
 * compares, so a change to one needs the same change in the other.
 */
#include "morva/internal/codec/writer.h"

#include <memory>

#include "pkg/core/sprintf.h"

namespace morva::codec {

namespace {

SuffixFn Never() {
  return [](std::string_view) { return std::pair<std::string_view, bool>("", false); };
}

SuffixFn UnlessEndsWith(std::string suffix) {
  // Copies of the rule share this one string, so the view a call returns stays valid while any
  // copy of the rule lives.
  auto held = std::make_shared<const std::string>(std::move(suffix));
  return [held](std::string_view msg) {
    std::string_view s = *held;
    // The size test must come first: for "a" against "||" the subtraction would wrap around and
    // substr would throw.
    bool ends = msg.size() >= s.size() && msg.substr(msg.size() - s.size()) == s;
    return std::pair<std::string_view, bool>(s, !ends);
  };
}

}  // namespace

vt::core::Result<Writer> GetWriter(std::string_view codec) {
  if (codec == "all-bytes") return Writer{Never(), false};
  if (codec == "append") return Writer{Never(), true};
  if (codec == "lines") return Writer{UnlessEndsWith("\n"), true};
  constexpr std::string_view kDelim = "delim:";
  // substr clamps to the name's length, so a name shorter than the prefix just compares unequal.
  // The rest is taken as it stands: "delim:a:b" gives "a:b".
  if (codec.substr(0, kDelim.size()) == kDelim) {
    std::string_view by = codec.substr(kDelim.size());
    if (by.empty()) return vt::core::Error("custom delimiter codec requires a non-empty delimiter");
    return Writer{UnlessEndsWith(std::string(by)), true};
  }
  return vt::core::Errorf("codec was not recognised: %v", codec);
}

docs::FieldSpec NewWriterDocs(std::string name) {
  docs::FieldSpec f =
      docs::FieldString(std::move(name),
                        "The way in which the bytes of messages should be written out into the "
                        "output data stream. It's possible to write lines using a custom "
                        "delimiter with the `delim:x` codec, where x is the character sequence "
                        "custom delimiter.",
                        {value::Value::String("lines"), value::Value::String("delim:\t"),
                         value::Value::String("delim:foobar")})
          .HasAnnotatedOptions({
              "all-bytes",
              "Only applicable to file based outputs. Writes each message to a file in full, if "
              "the file already exists the old content is deleted.",
              "append",
              "Append each message to the output stream without any delimiter or special "
              "encoding.",
              "lines",
              "Append each message to the output stream followed by a line break.",
              "delim:x",
              "Append each message to the output stream followed by a custom delimiter.",
          });
  // The options are documentation: a custom delimiter is any text after "delim:".
  f.Linter.clear();
  return f.Scalar();
}

std::string WithSuffix(const SuffixFn& fn, std::string_view msg) {
  std::pair<std::string_view, bool> s = fn(msg);
  std::string out;
  // Reserves the exact total, so the appends don't reallocate: "abc" with "\n" reserves 4.
  out.reserve(msg.size() + (s.second ? s.first.size() : 0));
  out.append(msg);
  if (s.second) out.append(s.first);
  return out;
}

}  // namespace morva::codec
