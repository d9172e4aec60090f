/*
 * Compiles a template, renders the block of each test, lints the result and compares it with the
 * expected configuration where that has content. RunTemplateTests parses the document and hands it
 * to Test, which gathers lint findings as failures but returns at once on an error or a mismatch.
 * For the comparison, both sides go through JSON text and back, then Differ walks the two trees
 * together, appending one merged listing and setting a flag at the first difference. That flag
 * decides whether the listing is returned or replaced by an empty string.
 */
#include "morva/internal/template/testing.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "morva/internal/value/json.h"
#include "morva/internal/yaml/value.h"
#include "pkg/core/sprintf.h"

namespace morva::tmpl {
namespace {

using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

constexpr std::string_view kAdded = "\x1b[0;32m";
constexpr std::string_view kRemoved = "\x1b[0;31m";
constexpr std::string_view kChanged = "\x1b[0;33m";
constexpr std::string_view kReset = "\x1b[0m";

// Values as JSON reads them back, so that formatting and number forms do not matter.
Result<Value> Normalised(const Value& v) {
  // Both sides of a comparison pass through here, so a 1 and a 1.0 written in YAML end up equal.
  VT_ASSIGN_OR_RETURN(std::string text, value::EncodeJSON(v));
  value::DecodeOptions opts;
  opts.use_number = false;
  return value::DecodeJSON(text, opts);
}

// A value that cannot be encoded prints as null.
std::string Compact(const Value& v) {
  Result<std::string> s = value::EncodeJSON(v);
  return s.ok() ? *s : std::string("null");
}

// The depth must not be negative, because the cast would turn it into a huge length. Depth 2 gives
// eight spaces.
std::string Indent(int depth) { return std::string(static_cast<size_t>(depth) * 4, ' '); }

// The key goes through the JSON encoder, so quotes and control characters in it come out escaped.
std::string Quoted(std::string_view key) { return Compact(Value::String(key)); }

// Use a new instance for each comparison, since nothing resets the flag. Whole and Diff append a
// value only: the caller has already written the indentation and key before it, and adds the comma
// or line break after it.
class Differ {
 public:
  bool differs = false;

  // Writes v at the depth, the whole of it marked with colour when one is given.
  void Whole(std::string* out, const Value& v, int depth) {
    // An empty object falls through to Compact and stays on one line.
    if (v.is(value::Kind::kObject) && !v.object().empty()) {
      *out += "{\n";
      size_t i = 0;
      for (const auto& [k, item] : v.object()) {
        *out += Indent(depth + 1) + Quoted(k) + ": ";
        // Nested values carry no colour codes of their own, so a colour started by Marked holds
        // until its single reset at the end.
        Whole(out, item, depth + 1);
        *out += ++i < v.object().size() ? ",\n" : "\n";
      }
      *out += Indent(depth) + "}";
      return;
    }
    if (v.is(value::Kind::kArray) && !v.array().empty()) {
      *out += "[\n";
      for (size_t i = 0; i < v.array().size(); ++i) {
        *out += Indent(depth + 1);
        Whole(out, v.array()[i], depth + 1);
        *out += i + 1 < v.array().size() ? ",\n" : "\n";
      }
      *out += Indent(depth) + "]";
      return;
    }
    *out += Compact(v);
  }

  // One member or item marked whole: its indentation, then the colour around key and value.
  void Marked(std::string* out, std::string_view colour, const std::string& key, const Value& v,
              int depth) {
    differs = true;
    *out += Indent(depth) + std::string(colour) + key;
    Whole(out, v, depth);
    *out += kReset;
  }

  // Two objects or two arrays are descended into, even when equal, and everything else is compared
  // as compact JSON. With {a: 1, b: {c: 2}} expected and {a: 1} actual, a recurses and prints
  // plainly, while b is missing from the actual object and is marked whole as removed.
  void Diff(std::string* out, const Value& e, const Value& a, int depth) {
    if (e.is(value::Kind::kObject) && a.is(value::Kind::kObject)) {
      *out += "{\n";
      std::vector<std::string> lines;
      for (const auto& [k, ev] : e.object()) {
        std::string line;
        auto it = a.object().find(k.view());
        if (it == a.object().end()) {
          Marked(&line, kRemoved, Quoted(k) + ": ", ev, depth + 1);
        } else {
          line = Indent(depth + 1) + Quoted(k) + ": ";
          Diff(&line, ev, it->second, depth + 1);
        }
        lines.push_back(std::move(line));
      }
      // The second pass picks up members found only in the actual object, so they are listed after
      // all the expected ones.
      for (const auto& [k, av] : a.object()) {
        if (e.object().find(k.view()) != e.object().end()) continue;
        std::string line;
        Marked(&line, kAdded, Quoted(k) + ": ", av, depth + 1);
        lines.push_back(std::move(line));
      }
      Join(out, lines, depth, "}");
      return;
    }
    // Items are paired by position, not by content. [1, 2] against [1, 3, 4] gives 1 unchanged, 2
    // => 3 changed and 4 added; an item inserted at the front shifts the pairing of all that
    // follow.
    if (e.is(value::Kind::kArray) && a.is(value::Kind::kArray)) {
      *out += "[\n";
      std::vector<std::string> lines;
      const size_t n = std::max(e.array().size(), a.array().size());
      for (size_t i = 0; i < n; ++i) {
        std::string line;
        if (i >= a.array().size()) {
          Marked(&line, kRemoved, "", e.array()[i], depth + 1);
        } else if (i >= e.array().size()) {
          Marked(&line, kAdded, "", a.array()[i], depth + 1);
        } else {
          line = Indent(depth + 1);
          Diff(&line, e.array()[i], a.array()[i], depth + 1);
        }
        lines.push_back(std::move(line));
      }
      Join(out, lines, depth, "]");
      return;
    }
    // Reached by scalars and by values of different kinds, so "x" against ["x"] is reported as one
    // change.
    if (Compact(e) == Compact(a)) {
      Whole(out, e, depth);
      return;
    }
    differs = true;
    *out += std::string(kChanged) + Compact(e) + " => " + Compact(a) + std::string(kReset);
  }

 private:
  // The depth is that of the container, which lines the closing bracket up with the line that
  // opened it.
  static void Join(std::string* out, const std::vector<std::string>& lines, int depth,
                   std::string_view close) {
    for (size_t i = 0; i < lines.size(); ++i) {
      *out += lines[i];
      *out += i + 1 < lines.size() ? ",\n" : "\n";
    }
    *out += Indent(depth) + std::string(close);
  }
};

// Whether the expected node asks for a comparison: a mapping or sequence with content.
bool HasContent(const yaml::NodePtr& n) {
  // An absent, empty or scalar expectation asks for no comparison, so `expected: {}` passes
  // whatever was rendered.
  if (!n) return false;
  const yaml::Node& u = yaml::Unwrap(*n);
  return (u.kind == yaml::Kind::kMapping || u.kind == yaml::Kind::kSequence) && !u.children.empty();
}

}  // namespace

bool ColourOutputOn() {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

// The expected pointer is dereferenced unchecked and must not be null; Test makes sure of that
// through HasContent.
Result<std::string> diffYAMLNodesAsJSON(const yaml::NodePtr& expected, const Value& actual) {
  Result<Value> decoded = yaml::DecodeValue(*expected);
  if (!decoded.ok()) return Errorf("failed to marshal expected %w", decoded.error());
  Result<Value> e = Normalised(*decoded);
  if (!e.ok()) return Errorf("failed to marshal expected %w", e.error());
  Result<Value> a = Normalised(actual);
  if (!a.ok()) return Errorf("failed to marshal actual %w", a.error());
  Differ d;
  std::string out;
  d.Diff(&out, *e, *a, 0);
  // The listing is written even for equal values, so its length cannot tell whether they match;
  // only the flag can.
  if (!d.differs) return std::string();
  return out;
}

Result<std::vector<std::string>> Test(const Config& conf, const ComponentLinter& linter,
                                      const TestOptions& opts) {
  // Compiling comes before the loop, so a broken mapping is an error even when the template has no
  // tests.
  VT_ASSIGN_OR_RETURN(CompiledPtr t, compile(conf));
  std::vector<std::string> failures;
  for (const TestConfig& test : conf.Tests) {
    // A test without a config block is rendered from an empty scalar.
    const yaml::NodePtr block = test.Config ? test.Config : yaml::Node::Scalar("");
    Result<Value> rendered = Render(*t, block);
    if (!rendered.ok()) return Errorf("test '%v': %w", test.Name, rendered.error());
    yaml::NodePtr node = yaml::EncodeValue(*rendered);
    if (!node) {
      // The run does not stop here: the comparison below works on the rendered value and does not
      // need the YAML node.
      failures.push_back(
          vt::core::Sprintf("test '%v': failed to encode resulting config as YAML: %v", test.Name,
                            "the value has no YAML form"));
    } else if (linter) {
      // An empty linter function skips this step.
      for (const docs::Lint& l : linter(conf.Type, *node)) {
        failures.push_back(vt::core::Sprintf("test '%v': lint error in resulting config: %v",
                                             test.Name, l.Text()));
      }
    }
    if (!HasContent(test.Expected)) continue;
    Result<std::string> diff = diffYAMLNodesAsJSON(test.Expected, *rendered);
    if (!diff.ok()) return Errorf("test '%v': %w", test.Name, diff.error());
    if (!diff->empty()) {
      // The option adds only the outer resets; the colour codes within the listing are there
      // either way.
      std::string shown = opts.Colour ? std::string(kReset) + *diff + std::string(kReset) : *diff;
      return Errorf("test '%v': mismatch between expected and actual resulting config: %v",
                    test.Name, shown);
    }
  }
  return failures;
}

Result<std::vector<std::string>> RunTemplateTests(std::string_view text,
                                                  const ComponentLinter& linter,
                                                  const TestOptions& opts) {
  VT_ASSIGN_OR_RETURN(ReadConfig read, ReadConfigYAML(text));
  return Test(read.Conf, linter, opts);
}

}  // namespace morva::tmpl
