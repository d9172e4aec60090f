/*
 * Turns a configured schema, given inline or by reference, into one compiled Schema and checks
 * each message's document against it. Loading happens while the processor is being built, so a bad
 * schema or an unreachable URL fails construction, not messages. Later calls read that one const
 * Schema and change nothing in it. A document that passes is returned as the part it came in; one
 * that breaks the schema becomes an error whose text has one line per violation.
 */
#include "morva/internal/impl/pure/processor_json_schema.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/impl/pure/processor_bytes_spec.h"
#include "morva/internal/impl/pure/read_regular_file.h"
#include "morva/internal/tarquish/query/json_schema.h"
#include "morva/internal/tarquish/query/number_ops.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/isolated_runner.h"
#include "pkg/xhttp/client.h"

namespace morva::impl::pure {

namespace {

using tarquish::query::jsonschema::Schema;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// How long loading a schema over HTTP may take.
constexpr auto kFetchTimeout = std::chrono::seconds(30);

std::string Lower(std::string s) {
  // The lambda takes an unsigned char because tolower is undefined for negative values other than
  // EOF, which a byte of 0x80 or more would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Undoes URL escapes in a file reference: "a%20b" becomes "a b". Other characters, "+" included,
// are copied as they are, and a malformed escape fails the whole string.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string: for "%4" at i = 0, i + 2 equals the size and the
    // escape is refused before s[i + 2] is read. This check also keeps std::stoi below from
    // throwing, as it sees exactly two hex digits.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // substr clips at the end of the string, so an escape cut short is quoted with whatever is
      // left of it.
      return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    // Skips the two digits; the loop's own increment steps past the "%".
    i += 2;
  }
  return out;
}

// The schema text at an http or https URL. The request runs on a runner of its own, so the
// constructing thread, which may belong to the default executor, waits on none of its work.
Result<std::string> Fetch(const std::string& url, const bundle::NewManagementPtr& mgr) {
  // Constructed on the first fetch and shared by later ones; inline schemas and file references
  // don't create it.
  static vt::core::IsolatedRunner runner;
  // A stream run for someone other than this process's operator dials only where its guard lets
  // it, as every outbound client of its components does.
  return runner.Run(
      vt::xhttp::GuardedGetBody(url, bundle::ClientAddressGuard(*mgr), kFetchTimeout,
                                static_cast<int64_t>(tarquish::query::kMaxDataDrivenBytes)));
}

class jsonSchemaProc final : public component::processor::AutoObserved {
 public:
  jsonSchemaProc(std::shared_ptr<const Schema> schema, log::ModularPtr log)
      : schema_(std::move(schema)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  // A failure of any kind is returned as the call's error, never as a changed part. The three
  // cases are a part that can't be read as a document, a validation that could not be carried out,
  // and a document with violations.
  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    // The result is a pointer to the document, not a document of its own, so part has to stay
    // alive and unmodified until Validate is done with it.
    Result<const value::Value*> doc = part.AsStructured();
    if (!doc.ok()) {
      log_->Debug("Failed to parse part into json: %v", doc.error());
      co_return doc.error();
    }
    // An error here means that validation itself failed; a document that merely breaks the schema
    // gives an ok result with a non-empty list.
    Result<std::vector<tarquish::query::jsonschema::Violation>> got = schema_->Validate(**doc);
    if (!got.ok()) {
      log_->Debug("Failed to validate json: %v", got.error());
      co_return got.error();
    }
    if (got->empty()) {
      log_->Debug("The document is valid");
      co_return std::vector<message::Part>{part};
    }
    log_->Debug("The document is not valid");
    std::string text;
    for (const auto& v : *got) {
      if (!text.empty()) text.push_back('\n');
      // The description is lowercased as a whole, then the property's own spelling is put back.
      // With property "firstName" and description "FirstName is required", desc is "firstname is
      // required", loses its first nine characters and ends as "firstName is required". Comparing
      // lowercase forms makes the prefix match whatever the capitals.
      std::string desc = Lower(v.description);
      if (!v.property.empty()) {
        const std::string prop = Lower(v.property);
        if (desc.rfind(prop, 0) == 0) desc.erase(0, prop.size());
        desc = v.property + desc;
      }
      text += v.field + " " + desc;
    }
    co_return Error(std::move(text));
  }

 private:
  std::shared_ptr<const Schema> schema_;
  log::ModularPtr log_;
};

Result<std::shared_ptr<const Schema>> LoadByReference(const std::string& path,
                                                      const bundle::NewManagementPtr& mgr) {
  std::string text;
  if (path.rfind("file://", 0) == 0) {
    VT_ASSIGN_OR_RETURN(std::string file, PercentDecode(path.substr(7)));
    std::shared_ptr<ifs::FS> fs = mgr->FS();
    if (!fs) return Error("no file system");
    VT_ASSIGN_OR_RETURN(text, ReadRegularFile(*fs, file));
  } else {
    VT_ASSIGN_OR_RETURN(text, Fetch(path, mgr));
  }
  return Schema::Compile(text);
}

// An empty string stands for an option that was not given. When both are set, schema_path is used
// and schema is not looked at.
Result<component::processor::V1Ptr> newJSONSchema(const std::string& schema,
                                                  const std::string& schema_path,
                                                  const bundle::NewManagementPtr& mgr) {
  Result<std::shared_ptr<const Schema>> compiled = Error("");
  if (!schema_path.empty()) {
    if (schema_path.rfind("file://", 0) != 0 && schema_path.rfind("http://", 0) != 0 &&
        schema_path.rfind("https://", 0) != 0) {
      return Error("invalid schema_path provided, must start with file://, http:// or https://");
    }
    compiled = LoadByReference(schema_path, mgr);
  } else if (schema.empty()) {
    return Error("either schema or schema_path must be provided");
  } else {
    compiled = Schema::Compile(schema);
  }
  // Read, fetch and compile failures all meet here and get the same prefix, with the original
  // error kept as the cause.
  if (!compiled.ok()) {
    return Error::Wrap("failed to load JSON schema definition: " + compiled.error().message(),
                       compiled.error());
  }
  return component::processor::NewAutoObservedProcessor(
      "json_schema", std::make_shared<jsonSchemaProc>(std::move(*compiled), mgr->Logger()), mgr);
}

}  // namespace

docs::ComponentSpec JSONSchemaProcessorSpec() {
  docs::ComponentSpec s = StableProcessorSpec(
      "json_schema", {"Mapping"},
      "Checks messages against a provided JSONSchema definition but does not change the payload "
      "under any circumstances. If a message does not match the schema it can be caught using "
      "error handling methods.");
  s.Description =
      "Please refer to the [JSON Schema website](https://json-schema.org/) for information and "
      "tutorials regarding the syntax of the schema. Drafts 4, 6 and 7 are supported; the draft "
      "is the one `$schema` names, draft 7 without one. References to other documents are "
      "refused, and `format` is not checked.";
  s.Examples.push_back(docs::AnnotatedExample{
      "Validate person records",
      "With the following JSONSchema document at `file:///path/to/schema.json`:\n\n"
      "```json\n{\n  \"$id\": \"https://example.com/person.schema.json\",\n  \"$schema\": "
      "\"http://json-schema.org/draft-07/schema#\",\n  \"title\": \"Person\",\n  \"type\": "
      "\"object\",\n  \"properties\": {\n    \"firstName\": {\n      \"type\": \"string\",\n"
      "      \"description\": \"The person's first name.\"\n    },\n    \"lastName\": {\n"
      "      \"type\": \"string\",\n      \"description\": \"The person's last name.\"\n    },\n"
      "    \"age\": {\n      \"description\": \"Age in years which must be equal to or greater "
      "than zero.\",\n      \"type\": \"integer\",\n      \"minimum\": 0\n    }\n  }\n}\n```\n\n"
      "And the following config, invalid messages are logged and deleted:",
      "pipeline:\n  processors:\n    - json_schema:\n        schema_path: "
      "\"file:///path/to/schema.json\"\n    - catch:\n        - log:\n            level: ERROR\n"
      "            message: \"Schema validation failed due to: ${!error()}\"\n        - mapping: "
      "'root = deleted()'\n"});
  // These names have to match those NewJSONSchemaProcessor reads. Both fields are optional to the
  // parser; that one of them is needed is enforced in newJSONSchema.
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("schema", "A schema to apply. Use either this or the `schema_path` field.")
          .Optional(),
      docs::FieldString("schema_path",
                        "The path of a schema document to apply. Use either this or the `schema` "
                        "field. A `file://`, `http://` or `https://` reference.")
          .Optional(),
  });
  return s;
}

// A field that can't be read becomes an empty string, so an absent field and one set to "" are
// treated alike, and leaving out both ends in newJSONSchema's error.
Result<component::processor::V1Ptr> NewJSONSchemaProcessor(const docs::ParsedConfig& conf,
                                                           const bundle::NewManagementPtr& mgr) {
  Result<std::string> schema = conf.FieldString({"schema"});
  Result<std::string> path = conf.FieldString({"schema_path"});
  return newJSONSchema(schema.ok() ? *schema : "", path.ok() ? *path : "", mgr);
}

}  // namespace morva::impl::pure
