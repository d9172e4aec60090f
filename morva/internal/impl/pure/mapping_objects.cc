// The object, array and form methods: squash, with, concat, zip and parse_form_url_encoded.

#include <string>
#include <vector>

#include "morva/internal/impl/pure/mapping_plugins.h"
#include "morva/internal/tarquish/query/codecs.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {
namespace {

namespace tq = ::morva::pub::tarquish;
using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Result;

// Registers squash, with, concat, zip and parse_form_url_encoded, and holds the code behind them.
// For the variadic methods the constructor checks and converts the arguments first and captures
// them, so the returned method can run repeatedly without changing them. squash merges colliding
// objects and, like form parsing, otherwise gathers the values of a repeated key into an array in
// order of arrival. Paths for with are split into segments once, then matched level by level while
// the input object is walked.
constexpr const char* kCategory = "Object & Array Manipulation";

// The existing value and the incoming one of a colliding key, as one array. An existing array is
// extended in place (copied first only while another holder shares it), so that many collisions
// of one key cost what they add rather than a copy of everything before them each.
Value Combine(Value existing, const Value& incoming) {
  // A lone value becomes a one-element array first, so 1 and 2 give [1,2]. An incoming array is
  // spliced in rather than nested: ["Seattle"] and ["Bellevue"] give ["Seattle","Bellevue"].
  if (!existing.is(Kind::kArray)) {
    value::Array first;
    first.push_back(std::move(existing));
    existing = Value::MakeArray(std::move(first));
  }
  // Taken before incoming is read: if both values share one array, this call gives existing its
  // own copy, so the insert below does not read from the array it is growing.
  value::Array& out = existing.mutable_array();
  if (incoming.is(Kind::kArray)) {
    out.insert(out.end(), incoming.array().begin(), incoming.array().end());
  } else {
    out.push_back(incoming);
  }
  return existing;
}

// Merges src into acc; values are copy-on-write, so nothing taken from src changes later.
void MergeInto(value::Object& acc, const value::Object& src) {
  for (const auto& [key, v] : src) {
    auto it = acc.find(key);
    if (it == acc.end()) {
      acc.emplace(key, v);
    } else if (it->second.is(Kind::kObject) && v.is(Kind::kObject)) {
      // Recursion needs objects on both sides: {"a":{"x":1}} and {"a":{"x":2,"y":3}} give
      // {"a":{"x":[1,2],"y":3}}. Otherwise the pair goes to Combine, so {"a":{"x":1}} and {"a":5}
      // give {"a":[{"x":1},5]}.
      MergeInto(it->second.mutable_object(), v.object());
    } else {
      // The move keeps acc from remaining a second holder of the array; passing a copy would make
      // it shared and force a full copy at each collision.
      it->second = Combine(std::move(it->second), v);
    }
  }
}

// Items are merged left to right, which fixes the order inside combined arrays. Items that are not
// objects are skipped, and an empty array yields an empty object.
Result<Value> Squash(const value::Array& items) {
  value::Object acc;
  for (const Value& item : items) {
    if (item.is(Kind::kObject)) MergeInto(acc, item.object());
  }
  return Value::MakeObject(std::move(acc));
}

using Path = std::vector<std::string>;

// "a.b~1c" is a, then b.c; "~0" is a tilde. One left-to-right pass per segment.
Path SplitPath(std::string_view text) {
  Path out;
  std::string seg;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      out.push_back(std::move(seg));
      seg.clear();
    } else if (c == '~' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '0')) {
      // Both characters of an escape are consumed together, so "~01" yields "~1" and is not
      // decoded again into a dot. A tilde before any other character, or at the end, stays as it
      // is.
      seg += text[i + 1] == '1' ? '.' : '~';
      ++i;
    } else {
      seg += c;
    }
  }
  // Pushed even when empty, so a path has at least one segment and Select may call front() on it.
  out.push_back(std::move(seg));
  return out;
}

// Walks the keys of obj, not the paths, so a path that matches nothing has no effect. For
// "inner.a", "inner.c" and "d", the key inner collects the rests "a" and "c" for the recursive
// call, d is kept whole, and a key such as e is dropped.
Value Select(const value::Object& obj, const std::vector<Path>& paths) {
  value::Object out;
  for (const auto& [key, v] : obj) {
    bool kept = false;
    std::vector<Path> rests;
    for (const Path& p : paths) {
      if (p.front() != key.view()) continue;
      kept = true;
      if (p.size() > 1) rests.emplace_back(p.begin() + 1, p.end());
    }
    if (!kept) continue;
    // Leftover segments narrow objects alone: with "d.x" and {"d":"fourth"}, d is kept unchanged.
    if (!rests.empty() && v.is(Kind::kObject)) {
      out.emplace(key, Select(v.object(), rests));
    } else {
      out.emplace(key, v);
    }
  }
  return Value::MakeObject(std::move(out));
}

// Decodes pair by pair but builds the object only after the whole text has passed, so one bad pair
// rejects everything. The first error of each sort is remembered, and a semicolon error is
// reported ahead of a bad escape, even one found earlier.
Result<Value> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  Error semicolon;
  Error first_escape;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) {
      if (end == text.size()) break;
      continue;
    }
    if (pair.find(';') != std::string_view::npos) {
      if (!semicolon) semicolon = Error("invalid semicolon separator in query");
    } else {
      // Splits at the first = of the raw text, before unescaping, so "a=b=c" is a with the value
      // "b=c", and an encoded %3D does not split. Without = the whole pair is the key and the
      // value is empty.
      const size_t eq = pair.find('=');
      Result<std::string> k = tarquish::query::codecs::QueryUnescape(pair.substr(0, eq));
      Result<std::string> v = eq == std::string_view::npos
                                  ? Result<std::string>(std::string())
                                  : tarquish::query::codecs::QueryUnescape(pair.substr(eq + 1));
      if (!k.ok()) {
        if (!first_escape) first_escape = k.error();
      } else if (!v.ok()) {
        if (!first_escape) first_escape = v.error();
      } else {
        pairs.emplace_back(std::move(*k), std::move(*v));
      }
    }
    if (end == text.size()) break;
  }
  if (semicolon || first_escape) {
    return vt::core::Errorf("failed to parse value as url-encoded data: %w",
                            semicolon ? semicolon : first_escape);
  }
  value::Object out;
  for (auto& [k, v] : pairs) {
    auto it = out.find(k);
    if (it == out.end()) {
      out.emplace(value::Bytes(k), Value::String(std::move(v)));
    } else if (it->second.is(Kind::kArray)) {
      // Parsed values are strings, so an array here means the key has already repeated: the first
      // fur is stored as a string, the second turns it into an array, a third is appended.
      it->second.mutable_array().push_back(Value::String(std::move(v)));
    } else {
      it->second = Value::MakeArray({it->second, Value::String(std::move(v))});
    }
  }
  return Value::MakeObject(std::move(out));
}

// The variadic arguments, each of which must be an array.
Result<std::vector<value::Array>> ArrayArgs(const tq::ParsedParams& p) {
  std::vector<value::Array> out;
  for (const Value& v : p.AsSlice()) {
    if (!v.is(Kind::kArray)) return value::NewTypeErrorFrom("", v, {value::TArray});
    out.push_back(v.array());
  }
  return out;
}

}  // namespace

Error RegisterObjectMethods() {
  auto squash = tq::NewPluginSpec();
  squash->Category(kCategory)
      .Description(
          "Squashes an array of objects into a single object, where key collisions result in "
          "the values being merged (following similar rules as the `.merge()` method)")
      .Example(
          "", "root.locations = this.locations.map_each(loc -> {loc.state: [loc.name]}).squash()",
          {{R"({"locations":[{"name":"Seattle","state":"WA"},{"name":"New York","state":"NY"},{"name":"Bellevue","state":"WA"},{"name":"Olympia","state":"WA"}]})",
            R"({"locations":{"NY":["New York"],"WA":["Seattle","Bellevue","Olympia"]}})"}});
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2(
      "squash", squash,
      [](const tq::ParsedParams&) -> Result<tq::Method> { return tq::ArrayMethod(&Squash); }));

  auto with = tq::NewPluginSpec();
  with->Category(kCategory)
      .Variadic()
      .Description(
          "Returns an object where all but one or more [field path][field_paths] arguments are "
          "removed. Each path specifies a specific field to be retained from the input object, "
          "allowing for nested fields.\n\nIf a key within a nested path does not exist then it "
          "is ignored.")
      .Example("", "root = this.with(\"inner.a\",\"inner.c\",\"d\")",
               {{R"({"inner":{"a":"first","b":"second","c":"third"},"d":"fourth","e":"fifth"})",
                 R"({"d":"fourth","inner":{"a":"first","c":"third"}})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("with", with, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        std::vector<Path> paths;
        const std::vector<Value> args = p.AsSlice();
        for (size_t i = 0; i < args.size(); ++i) {
          Result<value::Bytes> s = value::IGetString(args[i]);
          // The index counts from zero, so a bad first argument is reported as argument 0.
          if (!s.ok()) return vt::core::Errorf("argument %v: %w", i, s.error());
          paths.push_back(SplitPath(s->view()));
        }
        return tq::ObjectMethod(
            [paths = std::move(paths)](const value::Object& o) -> Result<Value> {
              return Select(o, paths);
            });
      }));

  auto concat = tq::NewPluginSpec();
  concat->Category(kCategory)
      .Variadic()
      .Description("Concatenates an array value with one or more argument arrays.")
      .Example("", "root.foo = this.foo.concat(this.bar, this.baz)",
               {{R"({"foo":["a","b"],"bar":["c"],"baz":["d","e","f"]})",
                 R"({"foo":["a","b","c","d","e","f"]})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("concat", concat, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        Result<std::vector<value::Array>> args = ArrayArgs(p);
        if (!args.ok()) return args.error();
        return tq::ArrayMethod(
            [args = std::move(*args)](const value::Array& target) -> Result<Value> {
              // The target is const and the captured args serve later calls too, so elements are
              // copied rather than moved. With no arguments the result equals the target.
              value::Array out = target;
              for (const value::Array& a : args) out.insert(out.end(), a.begin(), a.end());
              return Value::MakeArray(std::move(out));
            });
      }));

  auto zip = tq::NewPluginSpec();
  zip->Category(kCategory)
      .Variadic()
      .Description(
          "Zip an array value with one or more argument arrays. Each array must match in "
          "length.")
      .Example("", "root.foo = this.foo.zip(this.bar, this.baz)",
               {{R"({"foo":["a","b","c"],"bar":[1,2,3],"baz":[4,5,6]})",
                 R"({"foo":[["a",1,4],["b",2,5],["c",3,6]]})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("zip", zip, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        Result<std::vector<value::Array>> args = ArrayArgs(p);
        if (!args.ok()) return args.error();
        // Compares the arguments with each other before a target is known. With no arguments the
        // body, and so front(), is not reached; the method below handles that case.
        for (const value::Array& a : *args) {
          if (a.size() != args->front().size()) {
            return Error("can't zip different length array values");
          }
        }
        return tq::ArrayMethod(
            [args = std::move(*args)](const value::Array& target) -> Result<Value> {
              // Must come before front(), which is undefined on an empty vector.
              if (args.empty()) return Error("zip requires at least one argument");
              if (target.size() != args.front().size()) {
                return Error("can't zip different length array values");
              }
              value::Array out;
              out.reserve(target.size());
              for (size_t i = 0; i < target.size(); ++i) {
                value::Array row;
                row.reserve(args.size() + 1);
                row.push_back(target[i]);
                // a[i] stays in range because the constructor matched the arguments to the first
                // one and the check above matched the target to it. In the example, i = 0 gives
                // ["a",1,4].
                for (const value::Array& a : args) row.push_back(a[i]);
                out.push_back(Value::MakeArray(std::move(row)));
              }
              return Value::MakeArray(std::move(out));
            });
      }));

  auto form = tq::NewPluginSpec();
  form->Category("Parsing")
      .Description(
          "Attempts to parse a url-encoded query string (from an "
          "x-www-form-urlencoded request body) and returns a structured result.")
      .Example("", "root.values = this.body.parse_form_url_encoded()",
               {{R"({"body":"noise=meow&animal=cat&fur=orange&fur=fluffy"})",
                 R"({"values":{"animal":"cat","fur":["orange","fluffy"],"noise":"meow"}})"}});
  return tq::RegisterMethodV2(
      "parse_form_url_encoded", form,
      [](const tq::ParsedParams&) -> Result<tq::Method> { return tq::StringMethod(&ParseForm); });
}

}  // namespace morva::impl::pure
