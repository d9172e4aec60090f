#include "morva/internal/docs/markdown.h"

#include <string_view>

#include "absl/strings/str_join.h"
#include "morva/internal/docs/mapping_language.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/value/json.h"
#include "morva/internal/yaml/value.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using value::Value;
using vt::core::Error;
using vt::core::Result;

std::string TrimmedOrPlaceholder(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return "Sorry! This field is missing documentation.";
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  return std::string(text);
}

// A default goes through the field's scrubber first, so that a secret default is not printed; a
// default the scrubber fails on shows only the marker.
std::string MarshalDefault(const FieldSpec& f) {
  Value v = *f.Default;
  if (!f.Scrubber.empty()) {
    Result<Value> scrubbed = ScrubValue(f, v);
    v = scrubbed.ok() ? *scrubbed : Value::String(kSecretScrubbed);
  }
  return value::EncodeJSON(v).value_or("null");
}

void Flatten(const FieldSpecs& children, const std::string& prefix,
             std::vector<FieldSpecCtx>& out) {
  for (const FieldSpec& c : children) {
    if (c.IsDeprecated) continue;
    FieldSpecCtx ctx;
    ctx.Spec = c;
    ctx.Spec.Description = TrimmedOrPlaceholder(c.Description);
    ctx.FullName = prefix + c.Name;
    for (const Value& e : c.Examples) {
      value::Object o;
      o.insert_or_assign(value::Bytes(c.Name), e);
      ctx.ExamplesMarshalled.push_back(yaml::Emit(*yaml::EncodeValue(Value::MakeObject(o))));
    }
    if (c.Default) ctx.DefaultMarshalled = MarshalDefault(c);
    out.push_back(std::move(ctx));
    if (c.Children.empty()) continue;
    std::string next = prefix + c.Name;
    if (c.Kind == KindArray) next += "[]";
    if (c.Kind == Kind2DArray) next += "[][]";
    if (c.Kind == KindMap) next += ".<name>";
    Flatten(c.Children, next + ".", out);
  }
}

std::string Trailing(std::string_view text) {
  std::string s(text);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s + "\n\n";
}

std::string CodeBlock(std::string_view lang, std::string_view comment, std::string_view body) {
  std::string s = "```" + std::string(lang) + "\n";
  if (!comment.empty()) s += std::string(comment) + "\n";
  s += body;
  if (!body.empty() && body.back() != '\n') s += "\n";
  return s + "```\n";
}

std::string TabsHeader(const std::vector<std::pair<std::string, std::string>>& label_value) {
  std::string s = "<Tabs defaultValue=\"" + label_value.front().second + "\" values={[\n";
  for (const auto& [label, value] : label_value) {
    s += "  { label: '" + label + "', value: '" + value + "', },\n";
  }
  return s + "]}>\n\n";
}

std::string FieldDocs(const FieldSpecCtx& f) {
  const FieldSpec& s = f.Spec;
  std::string out = "### `" + f.FullName + "`\n\n" + s.Description + "\n\n";
  if (s.IsSecret) {
    out +=
        ":::warning Secret\nThis field contains sensitive information that usually shouldn't be "
        "added to a config directly, read our [secrets page for more "
        "info](/docs/configuration/secrets).\n:::\n\n";
  }
  if (s.Interpolated) {
    out +=
        "This field supports [interpolation "
        "functions](/docs/configuration/interpolation#tarquish-queries).\n\n";
  }
  out += "Type: `" + s.Type + "`  \n";
  if (s.Default) out += "Default: `" + f.DefaultMarshalled + "`  \n";
  if (!s.Version.empty()) out += "Requires version " + s.Version + " or newer  \n";
  out += "\n";
  if (!s.AnnotatedOptions.empty()) {
    out += "| Option | Summary |\n|---|---|\n";
    for (const auto& [value, summary] : s.AnnotatedOptions) {
      out += "| `" + value + "` | " + summary + " |\n";
    }
    out += "\n";
  } else if (!s.Options.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& o : s.Options) quoted.push_back("`" + o + "`");
    out += "Options: " + absl::StrJoin(quoted, ", ") + ".\n\n";
  }
  if (!f.ExamplesMarshalled.empty()) {
    out += CodeBlock("yml", "# Examples\n", absl::StrJoin(f.ExamplesMarshalled, "\n")) + "\n";
  }
  return out;
}

std::string Banner(std::string_view status) {
  if (status == StatusBeta) {
    return ":::caution BETA\nThis component is mostly stable but breaking changes could still be "
           "made outside of major version releases if a fundamental problem with the component "
           "is found.\n:::\n\n";
  }
  if (status == StatusExperimental) {
    return ":::caution EXPERIMENTAL\nThis component is experimental and therefore subject to "
           "change or removal outside of major version releases.\n:::\n\n";
  }
  if (status == StatusDeprecated) {
    return ":::warning DEPRECATED\nThis component is deprecated and will be removed in the next "
           "major version release. Please consider moving onto [alternative "
           "components](#alternatives).\n:::\n\n";
  }
  return "";
}

std::string ExampleConfigs(const std::string& common, const std::string& advanced) {
  if (common == advanced) {
    return CodeBlock("yml", "# Config fields, showing default values", common) + "\n";
  }
  return TabsHeader({{"Common", "common"}, {"Advanced", "advanced"}}) +
         "<TabItem value=\"common\">\n\n" +
         CodeBlock("yml", "# Common config fields, showing default values", common) +
         "\n</TabItem>\n<TabItem value=\"advanced\">\n\n" +
         CodeBlock("yml", "# All config fields, showing default values", advanced) +
         "\n</TabItem>\n</Tabs>\n\n";
}

std::string AnnotatedExamples(const std::vector<AnnotatedExample>& examples) {
  std::vector<std::pair<std::string, std::string>> tabs;
  for (const AnnotatedExample& e : examples) tabs.emplace_back(e.Title, e.Title);
  std::string out = "## Examples\n\n" + TabsHeader(tabs);
  for (const AnnotatedExample& e : examples) {
    out += "<TabItem value=\"" + e.Title + "\">\n\n";
    if (!e.Summary.empty()) out += Trailing(e.Summary);
    if (!e.Config.empty()) out += CodeBlock("yaml", "", e.Config) + "\n";
    out += "</TabItem>\n";
  }
  return out + "</Tabs>\n\n";
}

std::string_view DropLeadingLineFeed(std::string_view s) {
  if (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

}  // namespace

std::vector<FieldSpecCtx> FlattenChildrenForDocs(const FieldSpec& f) {
  std::string prefix;
  if (f.Kind == KindArray) prefix = "[].";
  if (f.Kind == KindMap) prefix = "<name>.";
  std::vector<FieldSpecCtx> out;
  Flatten(f.Children, prefix, out);
  return out;
}

Result<yaml::NodePtr> createOrderedConfig(const Provider& provider, Type kind, const Value& example,
                                          const FieldFilter& filter) {
  yaml::NodePtr node = yaml::EncodeValue(example);
  SanitiseConfig conf;
  conf.RemoveTypeField = true;
  conf.ForExample = true;
  conf.Filter = filter;
  conf.DocsProvider = &provider;
  VT_RETURN_IF_ERROR(SanitiseYAML(kind, node, conf));
  return node;
}

Result<std::pair<std::string, std::string>> genExampleConfigs(const Provider& provider, Type kind,
                                                              bool nest,
                                                              const Value& full_example) {
  const FieldFilter advanced = [](const FieldSpec& f, const yaml::NodePtr&) {
    return !f.IsDeprecated;
  };
  const FieldFilter common = [](const FieldSpec& f, const yaml::NodePtr&) {
    return !f.IsDeprecated && !f.IsAdvanced;
  };
  std::string texts[2];
  const FieldFilter* filters[2] = {&common, &advanced};
  for (int i = 0; i < 2; ++i) {
    VT_ASSIGN_OR_RETURN(yaml::NodePtr node,
                        createOrderedConfig(provider, kind, full_example, *filters[i]));
    if (nest) {
      yaml::NodePtr outer = yaml::Node::Mapping();
      outer->children = {yaml::Node::Scalar(std::string(kind)), node};
      node = outer;
    }
    texts[i] = yaml::Emit(*node);
  }
  return std::make_pair(texts[0], texts[1]);
}

Result<std::string> AsMarkdown(const ComponentSpec& spec, const Provider& provider, bool nest,
                               const Value& full_example) {
  if (spec.Summary.find("\n\n") != std::string::npos) {
    return vt::core::Errorf("%v component '%v' has a summary containing empty lines", spec.Type,
                            spec.Name);
  }
  const std::string status = spec.Status.empty() ? std::string(StatusStable) : spec.Status;
  VT_ASSIGN_OR_RETURN(auto configs, genExampleConfigs(provider, spec.Type, nest, full_example));

  std::vector<FieldSpecCtx> fields = FlattenChildrenForDocs(spec.Config);
  for (FieldSpecCtx& f : fields) {
    if (f.Spec.Kind == KindMap) f.Spec.Type = "object";
    if (f.Spec.Kind == KindArray) f.Spec.Type = "array";
    if (f.Spec.Kind == Kind2DArray) f.Spec.Type = "two-dimensional array";
    f.Spec.Kind = std::string(KindScalar);
  }
  std::string field_docs;
  for (const FieldSpecCtx& f : fields) field_docs += FieldDocs(f);

  std::string out = "---\ntitle: " + spec.Name + "\nslug: " + spec.Name + "\ntype: " + spec.Type +
                    "\nstatus: " + status + "\n";
  if (!spec.Categories.empty()) {
    value::Array cats;
    for (const std::string& c : spec.Categories) cats.push_back(Value::String(c));
    out += "categories: " + value::EncodeJSON(Value::MakeArray(cats)).value_or("[]") + "\n";
  }
  out +=
      "---\n\n<!--\n     THIS FILE IS AUTOGENERATED!\n\n     To make changes please edit the "
      "corresponding source file under internal/impl/<provider>.\n-->\n\n"
      "import Tabs from '@theme/Tabs';\nimport TabItem from '@theme/TabItem';\n\n";
  out += Banner(status);
  if (!spec.Summary.empty()) out += Trailing(spec.Summary);
  if (!spec.Version.empty()) out += "Introduced in version " + spec.Version + ".\n\n";
  out += ExampleConfigs(configs.first, configs.second);
  const std::string_view description = DropLeadingLineFeed(spec.Description);
  if (!description.empty()) out += Trailing(description);
  const bool fields_first = !fields.empty() && fields.size() <= 4;
  if (fields_first) out += "## Fields\n\n" + field_docs;
  if (!spec.Examples.empty()) out += AnnotatedExamples(spec.Examples);
  if (fields.size() > 4) out += "## Fields\n\n" + field_docs;
  const std::string_view footnotes = DropLeadingLineFeed(spec.Footnotes);
  if (!footnotes.empty()) out += Trailing(footnotes);
  while (out.size() >= 2 && out.substr(out.size() - 2) == "\n\n") out.pop_back();
  return out;
}

}  // namespace morva::docs
