/*
 * Implements the older parquet processor, which turns a batch of JSON documents into one Parquet
 * file or expands each file into a batch of rows. NewDeprecatedProcessor parses the tagged JSON
 * schema once, through ParseTagged, into a TaggedColumn tree that the processor then only reads.
 * For writing, ToColumn derives the file's columns from that tree and Fit reshapes each document
 * to match, so the two must agree on names and list levels. For reading, the file's own schema
 * leads and the tree serves just to rename fields, which is why it may be missing there.
 */
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/impl/parquet/processors.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::parquet {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

// 268435456 bytes (256 MiB). Read compares the file as received with this before opening it.
constexpr uint64_t kMaxFile = uint64_t{256} << 20;

// A column of the tagged schema language, with the name its records use.
struct TaggedColumn {
  // The children inside col stay empty here; ToColumn builds them from the tagged children below.
  Column col;
  // The key under which Rename puts the column in a row, and the second key Fit tries in a
  // document.
  std::string inname;
  bool list = false;  // a LIST: the column is the outer group, `items` its element
  // For a LIST exactly one entry, which ParseTagged ensures; the code that takes entry 0 without a
  // check relies on it.
  std::vector<TaggedColumn> children;
};

// Strips white space at both ends; a string of nothing else becomes empty. The casts matter, as
// isspace is undefined for negative char values.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

// A column name as an identifier: letters, digits and underscores kept, anything else as its
// decimal character code, the first letter upper-cased.
std::string Identifier(const std::string& name) {
  // fav-food becomes Fav45food, since the code of the hyphen is 45.
  std::string out;
  for (unsigned char ch : name) {
    if (std::isalnum(ch) || ch == '_') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += std::to_string(static_cast<int>(ch));
    }
  }
  // A name that does not start with a letter gets a prefix: 2nd becomes Field_2nd and _x becomes
  // Field__x.
  if (out.empty() || !std::isalpha(static_cast<unsigned char>(out[0]))) return "Field_" + out;
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Reads one schema element and, by recursion, its Fields. The Tag string gives name, type and
// repetition; the element then becomes a group, a LIST or a typed leaf. root is true for just the
// outermost element, which is a group whatever its type says. An error at any depth fails the
// whole schema.
Result<TaggedColumn> ParseTagged(const Value& v, bool root, int depth) {
  // The root is depth 0, so 65 levels pass. The limit also bounds the recursion in ToColumn, which
  // follows the same tree.
  if (depth > 64) return Error("schema nests deeper than 64 levels");
  if (!v.is(value::Kind::kObject)) return Error("schema element is not an object");
  const Value* tag = v.Find("Tag");
  if (tag == nullptr || !tag->is(value::Kind::kString))
    return Error("schema element without a Tag");
  TaggedColumn t;
  std::string type, converted, repetition;
  std::string text(tag->str().view());
  size_t pos = 0;
  // Cuts the Tag at commas. In "name=age, type=INT32" the first part ends at index 8, and the next
  // starts at 9 with a blank that Trim removes.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string part =
        text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = part.find('=');
    // Parts without an equals sign and keys not listed below are skipped; a repeated key takes its
    // last value.
    if (eq != std::string::npos) {
      std::string key = Trim(part.substr(0, eq)), val = Trim(part.substr(eq + 1));
      // Only keys ignore case: Type=INT32 works, but type=int32 is later refused as an unsupported
      // type.
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (key == "name") t.col.name = val;
      if (key == "inname") t.inname = val;
      if (key == "type") type = val;
      if (key == "convertedtype") converted = val;
      if (key == "repetitiontype") repetition = val;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (t.col.name.empty()) return Error("schema element without a name");
  if (t.inname.empty()) t.inname = Identifier(t.col.name);
  // A missing repetitiontype counts as REQUIRED.
  if (repetition == "OPTIONAL") {
    t.col.repetition = kOptional;
  } else if (repetition == "REPEATED") {
    t.col.repetition = kRepeated;
  } else if (repetition.empty() || repetition == "REQUIRED") {
    t.col.repetition = kRequired;
  } else {
    return Errorf("field %v has unknown repetitiontype %v", t.col.name, repetition);
  }
  const Value* fields = v.Find("Fields");
  std::vector<TaggedColumn> kids;
  if (fields != nullptr && fields->is(value::Kind::kArray)) {
    for (const Value& f : fields->array()) {
      VT_ASSIGN_OR_RETURN(TaggedColumn k, ParseTagged(f, false, depth + 1));
      kids.push_back(std::move(k));
    }
  }
  // An element with no type is a nested group, and needs at least one child unless it is the root.
  if (root || type.empty() || type == "LIST") {
    t.col.group = true;
    if (type == "LIST") {
      if (kids.size() != 1)
        return Errorf("LIST field %v needs exactly one child field", t.col.name);
      t.list = true;
      t.col.converted = kConvertedList;
      t.col.logical = 3;
    } else if (kids.empty() && !root) {
      return Errorf("field %v has neither a type nor fields", t.col.name);
    }
    t.children = std::move(kids);
    return t;
  }
  static const std::vector<std::pair<std::string, int32_t>> kTypes = {
      {"BOOLEAN", kBoolean},      {"INT32", kInt32},
      {"INT64", kInt64},          {"INT96", kInt96},
      {"FLOAT", kFloat},          {"DOUBLE", kDouble},
      {"BYTE_ARRAY", kByteArray}, {"FIXED_LEN_BYTE_ARRAY", kFixedLenByteArray}};
  bool known = false;
  for (const auto& kt : kTypes) {
    if (kt.first == type) {
      t.col.type = kt.second;
      known = true;
    }
  }
  // The two types named here are in the table but are refused with the same error as an unknown
  // name.
  if (!known || t.col.type == kInt96 || t.col.type == kFixedLenByteArray) {
    return Errorf("field %v has unsupported type %v", t.col.name, type);
  }
  // UTF8 is the one convertedtype acted on; other values leave the column unannotated.
  if (converted == "UTF8") {
    if (t.col.type != kByteArray) return Errorf("field %v: UTF8 needs BYTE_ARRAY", t.col.name);
    t.col.converted = kConvertedUTF8;
    t.col.logical = 1;
  }
  t.col.encoding = kPlain;
  return t;
}

// The writer's column tree of a tagged column: a LIST becomes the standard three levels.
Column ToColumn(const TaggedColumn& t) {
  // A LIST named tags with a BYTE_ARRAY child becomes tags, holding a repeated group list, holding
  // element. The child keeps its type and repetition but loses its name; Fit writes the same two
  // inner names.
  Column c = t.col;
  c.children.clear();
  if (t.list) {
    Column list;
    list.name = "list";
    list.group = true;
    list.repetition = kRepeated;
    Column element = ToColumn(t.children[0]);
    element.name = "element";
    list.children.push_back(std::move(element));
    c.children.push_back(std::move(list));
    return c;
  }
  for (const TaggedColumn& k : t.children) c.children.push_back(ToColumn(k));
  return c;
}

// A document's value for a column, as the writer takes it: numbers fitted to the column's type
// and lists wrapped in their three levels.
Result<Value> Fit(const TaggedColumn& t, const Value& v, int depth) {
  // Each step into a child or an array item adds one, so a repeated column costs two steps: the
  // array, then its item.
  if (depth > 200) return Error("document nests too deeply");
  if (v.is_null()) return Value::Null();
  if (t.col.repetition == kRepeated && !t.col.group) {
    // Here and below, a value of the wrong shape goes on unchanged instead of failing.
    if (!v.is(value::Kind::kArray)) return v;
    value::Array items;
    // The copy is marked REQUIRED so that the call for each item sees a single value; left
    // REPEATED, it would take an item that is an array for the repeated column again.
    TaggedColumn one = t;
    one.col.repetition = kRequired;
    for (const Value& item : v.array()) {
      VT_ASSIGN_OR_RETURN(Value f, Fit(one, item, depth + 1));
      items.push_back(std::move(f));
    }
    return Value::MakeArray(std::move(items));
  }
  if (t.list) {
    if (!v.is(value::Kind::kArray)) return v;
    // The array [1, 2] becomes an object whose list key holds two objects, with element 1 and
    // element 2, matching the levels ToColumn builds.
    value::Array items;
    for (const Value& item : v.array()) {
      VT_ASSIGN_OR_RETURN(Value f, Fit(t.children[0], item, depth + 1));
      value::Object o;
      o.insert_or_assign(value::Bytes("element"), std::move(f));
      items.push_back(Value::MakeObject(std::move(o)));
    }
    value::Object outer;
    outer.insert_or_assign(value::Bytes("list"), Value::MakeArray(std::move(items)));
    return Value::MakeObject(std::move(outer));
  }
  if (t.col.group) {
    if (t.col.repetition == kRepeated && v.is(value::Kind::kArray)) {
      TaggedColumn one = t;
      one.col.repetition = kRequired;
      value::Array items;
      for (const Value& item : v.array()) {
        VT_ASSIGN_OR_RETURN(Value f, Fit(one, item, depth + 1));
        items.push_back(std::move(f));
      }
      return Value::MakeArray(std::move(items));
    }
    if (!v.is(value::Kind::kObject)) return v;
    value::Object o;
    // Goes by the schema: document fields it does not name are dropped, and columns found under
    // neither name are left out. The column name wins over the in-name when both are present, and
    // the result is keyed by the column name, as the writer's columns are.
    for (const TaggedColumn& k : t.children) {
      const Value* got = v.Find(k.col.name);
      if (got == nullptr) got = v.Find(k.inname);
      if (got == nullptr) continue;
      VT_ASSIGN_OR_RETURN(Value f, Fit(k, *got, depth + 1));
      o.insert_or_assign(value::Bytes(k.col.name), std::move(f));
    }
    return Value::MakeObject(std::move(o));
  }
  switch (t.col.type) {
    case kInt32:
    case kInt64:
      if (v.is(value::Kind::kNumber) && v.number_form() == value::NumberForm::kInteger)
        return Value::Int(v.number_int());
      // A float value of 3.0 becomes the integer 3, while 3.5 changes in the round trip and is
      // passed on as it is.
      if (v.is(value::Kind::kFloat) &&
          v.float_value() == static_cast<double>(static_cast<int64_t>(v.float_value()))) {
        return Value::Int(static_cast<int64_t>(v.float_value()));
      }
      return v;
    case kFloat:
    case kDouble:
      // An integer literal such as 7 becomes 7.0 for a floating column; an invalid number is
      // returned unchanged.
      if (v.is(value::Kind::kNumber) && v.number_form() != value::NumberForm::kInvalid) {
        if (v.number_form() == value::NumberForm::kInteger)
          return Value::Float(static_cast<double>(v.number_int()));
        if (v.number_form() == value::NumberForm::kFloat) return Value::Float(v.number_float());
      }
      if (v.is(value::Kind::kInt)) return Value::Float(static_cast<double>(v.int_value()));
      return v;
    default:
      return v;
  }
}

// A row read from a file (where lists already read as arrays), keyed by in-names.
Value Rename(const Column& c, const TaggedColumn* t, const Value& v) {
  // c is the column as the file declares it and t its tagged counterpart, or null when the schema
  // has none, so each level has to work without t.
  if (v.is_null()) return v;
  bool list = c.group && c.converted == kConvertedList && c.children.size() == 1;
  if (v.is(value::Kind::kArray) && (list || c.repetition == kRepeated)) {
    Column one = c;
    const TaggedColumn* ot = t;
    if (list) {
      // The element: the inner field of the three-level form, else the repeated field.
      const Column& r = c.children[0];
      one = r.group && r.children.size() == 1 ? r.children[0] : r;
      // Names from the tree are used only if it calls this column a LIST too; otherwise fields
      // inside the elements fall back to Identifier.
      ot = (t != nullptr && t->list) ? &t->children[0] : nullptr;
    }
    // Stops an item that is itself an array from being taken for this same repeated level again.
    one.repetition = kRequired;
    value::Array items;
    for (const Value& item : v.array()) items.push_back(Rename(one, ot, item));
    return Value::MakeArray(std::move(items));
  }
  if (!c.group || !v.is(value::Kind::kObject)) return v;
  value::Object o;
  // Goes by the file's columns, so each one gets a key in the row, with null where the value is
  // absent. A tagged column that the file lacks adds nothing.
  for (const Column& k : c.children) {
    const TaggedColumn* kt = nullptr;
    if (t != nullptr) {
      for (const TaggedColumn& cand : t->children) {
        if (cand.col.name == k.name) kt = &cand;
      }
    }
    const Value* got = v.Find(k.name);
    // A column age tagged inname=Years is keyed Years; with no tagged counterpart it is keyed Age.
    std::string key = kt ? kt->inname : Identifier(k.name);
    o.insert_or_assign(value::Bytes(key), got ? Rename(k, kt, *got) : Value::Null());
  }
  return Value::MakeObject(std::move(o));
}

// Names are matched exactly, and lz4 selects the Hadoop-framed codec, not the raw block one. They
// must stay in step with the compression options in the spec below.
Result<int32_t> DeprecatedCodec(const std::string& name) {
  if (name == "uncompressed") return kUncompressed;
  if (name == "snappy") return kSnappy;
  if (name == "gzip") return kGzip;
  if (name == "lz4") return kLz4Hadoop;
  if (name == "zstd") return kZstd;
  return Errorf("unknown compression type: %v", name);
}

// One processor for either direction, fixed at construction. It keeps nothing that changes between
// batches.
class parquetProcessor final : public component::processor::AutoObservedBatched {
 public:
  parquetProcessor(bool writer, std::shared_ptr<TaggedColumn> schema, int32_t codec)
      : writer_(writer), schema_(std::move(schema)), codec_(codec) {}

  Task<Error> Close(Context) override { co_return Error(); }

  // Runs to its end without awaiting anything. An error stands for the whole batch, not just for
  // the message that caused it.
  Task<Result<std::vector<message::Batch>>> ProcessBatch(component::processor::BatchProcContext&,
                                                         message::Batch batch) override {
    if (writer_) co_return Write(batch);
    co_return Read(batch);
  }

 private:
  // Gives one output batch for each message, in order, so a file without rows still adds an empty
  // batch. One file that fails to open or read discards the rows of the files before it.
  Result<std::vector<message::Batch>> Read(message::Batch& batch) {
    std::vector<message::Batch> out;
    for (size_t i = 0; i < batch.Len(); i++) {
      message::Part part = batch.At(i);
      value::Bytes raw = part.AsBytes();
      if (raw.size() > kMaxFile)
        return Errorf("failed to create parquet reader: file of %d bytes exceeds %d bytes",
                      raw.size(), kMaxFile);
      // A file read whole: bounded in what its pages decompress to, as the other processors.
      Result<std::unique_ptr<FileReader>> r = OpenMemoryFile(raw);
      if (!r.ok())
        return Error::Wrap("failed to create parquet reader: " + r.error().message(), r.error());
      std::vector<Value> rows;
      if (Error err = ReadAllRows(**r, 64, &rows)) {
        return Error::Wrap("failed to read parquet row: " + err.message(), err);
      }
      message::Batch b;
      for (Value& row : rows) {
        // Each row starts from the file's own message and has its content replaced.
        message::Part p = part.ShallowCopy();
        p.SetStructuredMut(Rename((*r)->schema(), schema_.get(), row));
        b.Append(std::move(p));
      }
      out.push_back(std::move(b));
    }
    return out;
  }

  // Turns the whole batch into one file in one message, with row i coming from message i. An empty
  // batch yields no file at all.
  Result<std::vector<message::Batch>> Write(message::Batch& batch) {
    if (batch.empty()) return std::vector<message::Batch>{};
    // Construction accepts from_json without a schema, so the lack of one is reported here, on the
    // first batch with messages.
    if (!schema_)
      return Error(
          "failed to create parquet writer: a schema or schema_file must be specified when the "
          "operator is set to from_json");
    std::vector<Value> rows;
    for (size_t i = 0; i < batch.Len(); i++) {
      message::Part part = batch.At(i);
      value::Bytes raw = part.AsBytes();
      Result<Value> doc = value::DecodeJSON(raw.view());
      if (!doc.ok())
        return Error::Wrap("failed to write document to parquet file: " + doc.error().message(),
                           doc.error());
      Result<Value> row = Fit(*schema_, *doc, 0);
      if (!row.ok())
        return Error::Wrap("failed to write document to parquet file: " + row.error().message(),
                           row.error());
      rows.push_back(std::move(*row));
    }
    WriteOptions opts;
    opts.codec = codec_;
    Result<std::string> file = WriteFile(ToColumn(*schema_), rows, opts);
    if (!file.ok())
      return Error::Wrap("failed to write document to parquet file: " + file.error().message(),
                         file.error());
    // The file replaces the content of the first message; the others are not passed on.
    message::Part first = batch.At(0);
    first.SetBytes(value::Bytes::Adopt(std::move(*file)));
    return std::vector<message::Batch>{
        message::Batch(std::vector<message::Part>{std::move(first)})};
  }

  bool writer_;
  // Null when no schema was configured: Write then refuses, and Read names the fields with
  // Identifier.
  std::shared_ptr<TaggedColumn> schema_;
  // Used by Write alone; a reader holds kUncompressed here.
  int32_t codec_;
};

}  // namespace

// Declares the configuration that NewDeprecatedProcessor reads. Field names, operator values and
// compression names must match what that function and DeprecatedCodec accept.
docs::ComponentSpec DeprecatedProcessorSpec() {
  docs::ComponentSpec s =
      BaseSpec("parquet", docs::TypeProcessor, docs::StatusDeprecated, "Parsing",
               "Converts batches of documents to or from [Parquet "
               "files](https://parquet.apache.org/docs/).");
  s.Description =
      "### Alternatives\n\n"
      "This processor is now deprecated, it's recommended that you use the new "
      "`parquet_decode` and `parquet_encode` processors as they provide a number of advantages, "
      "the most important of which is better error messages for when schemas are mismatched or "
      "files could not be consumed.\n\n"
      "### Troubleshooting\n\n"
      "This processor is experimental and the error messages that it provides are often "
      "vague and unhelpful. An error message of the form `interface {} is nil, not <value "
      "type>` implies that a field of the given type was expected but not found in the "
      "processed message when writing parquet files.\n\n"
      "Unfortunately the name of the field will sometimes be missing from the error, in which "
      "case it's worth double checking the schema you provided to make sure that there are no "
      "typos in the field names, and if that doesn't reveal the issue it can help to mark "
      "fields as OPTIONAL in the schema and gradually change them back to REQUIRED until the "
      "error returns.\n\n"
      "### Defining the Schema\n\n"
      "The schema must be specified as a JSON string, containing an object that describes the "
      "fields expected at the root of each document. Each field can itself have more fields "
      "defined, allowing for nested structures:\n\n"
      "```json\n"
      "{\n"
      "  \"Tag\": \"name=root, repetitiontype=REQUIRED\",\n"
      "  \"Fields\": [\n"
      "    {\"Tag\": \"name=name, inname=NameIn, type=BYTE_ARRAY, convertedtype=UTF8, "
      "repetitiontype=REQUIRED\"},\n"
      "    {\"Tag\": \"name=age, inname=Age, type=INT32, repetitiontype=REQUIRED\"},\n"
      "    {\"Tag\": \"name=id, inname=Id, type=INT64, repetitiontype=REQUIRED\"},\n"
      "    {\"Tag\": \"name=weight, inname=Weight, type=FLOAT, repetitiontype=REQUIRED\"},\n"
      "    {\n"
      "      \"Tag\": \"name=favPokemon, inname=FavPokemon, type=LIST, repetitiontype=OPTIONAL\",\n"
      "      \"Fields\": [\n"
      "        {\"Tag\": \"name=name, inname=PokeName, type=BYTE_ARRAY, convertedtype=UTF8, "
      "repetitiontype=REQUIRED\"},\n"
      "        {\"Tag\": \"name=coolness, inname=Coolness, type=FLOAT, repetitiontype=REQUIRED\"}\n"
      "      ]\n"
      "    }\n"
      "  ]\n"
      "}\n"
      "```\n\n"
      "A schema can be derived from an existing Parquet file with a schema tool.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("operator",
                        "Determines whether the processor converts messages into a "
                        "parquet file or expands parquet files into messages.")
          .HasAnnotatedOptions({"to_json", "Expand a file into one or more JSON messages.",
                                "from_json", "Compress a batch of JSON documents into a file."}),
      docs::FieldString("compression",
                        "The type of compression to use when writing parquet "
                        "files, this field is ignored when consuming parquet files.")
          .HasOptions({"uncompressed", "snappy", "gzip", "lz4", "zstd"})
          .HasDefault(Value::String("snappy")),
      docs::FieldString("schema_file",
                        "A file path containing a schema used to describe the "
                        "parquet files being generated or consumed, the format of "
                        "the schema is a JSON document detailing the tag and "
                        "fields of documents.")
          .Optional(),
      docs::FieldString("schema",
                        "A schema used to describe the parquet files being generated "
                        "or consumed, the format of the schema is a JSON document "
                        "detailing the tag and fields of documents.")
          .Optional(),
  });
  // Covers from_json only, as to_json works without a schema.
  s.Config = s.Config.LinterTarqu(
      "root = if this.operator == \"from_json\" && (this.schema | this.schema_file | \"\") == "
      "\"\" {\n  \"a schema or schema_file must be specified when the operator is set to "
      "from_json\"\n}");
  return s;
}

// Settles the schema text, parses it and then looks at the operator. A bad schema thus fails
// construction for to_json as well, though reading could do without one.
Result<component::processor::V1Ptr> NewDeprecatedProcessor(const docs::ParsedConfig& conf,
                                                           const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::string op, conf.FieldString({"operator"}));
  std::string text;
  if (conf.Contains({"schema"})) {
    VT_ASSIGN_OR_RETURN(text, conf.FieldString({"schema"}));
  }
  // Handled after schema, so a file named here replaces an inline schema; an empty path leaves the
  // inline text in place.
  if (conf.Contains({"schema_file"})) {
    VT_ASSIGN_OR_RETURN(std::string path, conf.FieldString({"schema_file"}));
    if (!path.empty()) {
      Result<std::string> got = ifs::ReadFile(*mgr->FS(), path);
      if (!got.ok())
        return Error::Wrap("failed to read schema file: " + got.error().message(), got.error());
      text = std::move(*got);
    }
  }
  VT_ASSIGN_OR_RETURN(std::string comp, conf.FieldString({"compression"}));
  std::shared_ptr<TaggedColumn> schema;
  if (!text.empty()) {
    Result<Value> doc = value::DecodeJSON(text);
    if (!doc.ok()) return Errorf("failed to parse schema: %v", doc.error().message());
    Result<TaggedColumn> t = ParseTagged(*doc, true, 0);
    if (!t.ok()) return Errorf("failed to parse schema: %v", t.error().message());
    schema = std::make_shared<TaggedColumn>(std::move(*t));
  }
  bool writer;
  // The compression name is looked up for from_json alone, so this value stays for to_json
  // whatever the field says.
  int32_t codec = kUncompressed;
  if (op == "to_json") {
    writer = false;
  } else if (op == "from_json") {
    writer = true;
    VT_ASSIGN_OR_RETURN(codec, DeprecatedCodec(comp));
  } else {
    return Errorf("unrecognised operator: %v", op);
  }
  return component::processor::NewAutoObservedBatchedProcessor(
      "parquet", std::make_shared<parquetProcessor>(writer, std::move(schema), codec), mgr);
}

}  // namespace morva::impl::parquet
