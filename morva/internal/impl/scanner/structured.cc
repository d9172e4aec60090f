/*
 * Cuts byte streams by their structure (JSON documents, CSV rows, tar entries) and also builds
 * wrappers that prepare a stream or choose a scanner for it. The three stream scanners hand out
 * one message per batch, report the end as ErrTypeClosed, and are made through NewCreator, which
 * puts acknowledgement aggregation in front of them. The wrapping creators cut nothing themselves:
 * they change or route the source and pass it, with its acknowledgement and details, to a child
 * creator. Children, decoders and patterns are built once with the configuration, so an error in
 * building them surfaces there and not when a source is opened.
 */
#include "morva/internal/impl/scanner/structured.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/scanner/config.h"
#include "morva/internal/impl/scanner/aggregate.h"
#include "morva/internal/impl/scanner/bom.h"
#include "morva/internal/impl/scanner/csv_reader.h"
#include "morva/internal/impl/scanner/decompress_stream.h"
#include "morva/internal/impl/scanner/json_stream.h"
#include "morva/internal/impl/scanner/streams.h"
#include "morva/internal/impl/scanner/tar_reader.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::scanner {

namespace {

using component::scanner::AckFn;
using component::scanner::CreatorPtr;
using component::scanner::ReadCloserPtr;
using component::scanner::ScannerPtr;
using component::scanner::SourceDetails;
using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Each document becomes one structured message. source_ doubles as the state: while it is set the
// stream is open, and once it is null the stream has ended and reader_, which holds a bare pointer
// into it, must not be used.
class jsonDocumentScanner final : public SimpleBatchScanner {
 public:
  explicit jsonDocumentScanner(ReadCloserPtr source)
      : source_(std::move(source)), reader_(source_.get()) {}

  Task<Result<message::Batch>> NextBatch(Context) override {
    // Has to come before the read, since after the end reader_ would follow a pointer to a source
    // that is already destroyed.
    if (!source_) co_return component::ErrTypeClosed();
    Value doc;
    Result<bool> got = co_await reader_.Next(&doc);
    // A read that gave up ends nothing.
    if (!got.ok() && vt::core::Is(got.error(), component::ErrTimeout())) co_return got.error();
    // End of stream and a real failure both close the source right here instead of waiting for
    // Close. The result of that close is dropped so that the read error, or the plain end, is what
    // the caller sees. A failure is returned once; a further call here gets ErrTypeClosed from the
    // check at the top.
    if (!got.ok() || !*got) {
      (void)co_await source_->Close();
      source_.reset();
      if (!got.ok()) co_return got.error();
      co_return component::ErrTypeClosed();
    }
    message::Part p;
    p.SetStructuredMut(std::move(doc));
    co_return OnePart(std::move(p));
  }

  Task<Error> Close(Context) override {
    // NextBatch may already have closed and released the source, so a Close after the end has
    // nothing left to do and succeeds.
    if (!source_) co_return Error();
    Error err = co_await source_->Close();
    source_.reset();
    co_return err;
  }

 private:
  // Declared before reader_ because the reader is constructed from source_.get(), and members are
  // destroyed in reverse, so the reader goes first.
  ReadCloserPtr source_;
  JSONStreamReader reader_;
};

// The row settings that NewCSVScanner fills from the configuration; each scanner gets its own
// copy.
struct csvSettings {
  CSVOptions opts;
  bool parse_header_row = true;
  bool continue_on_error = false;
};

// Each record becomes one message: an object keyed by the header row, or an array when no header
// is parsed. Values stay strings in both forms, with no conversion to numbers or booleans.
class csvScanner final : public SimpleBatchScanner {
 public:
  // Members are initialised in declaration order, so reader_ takes s.opts before s is moved into
  // s_. Declaring s_ ahead of reader_ would give the reader moved-from options.
  csvScanner(ReadCloserPtr source, csvSettings s)
      : source_(std::move(source)), reader_(source_.get(), s.opts), s_(std::move(s)) {}

  Task<Result<message::Batch>> NextBatch(Context) override {
    std::vector<std::string> fields;
    if (s_.parse_header_row && !have_headers_) {
      // The header row is read with the first batch: a source is opened without waiting.
      Result<bool> got = co_await reader_.Read(&headers_);
      // have_headers_ is still false on this path, so the next call tries the header row again
      // instead of taking a data row without one.
      if (!got.ok()) co_return got.error();
      // A stream with no header row has no rows either, so it ends without a batch.
      if (!*got) co_return component::ErrTypeClosed();
      have_headers_ = true;
    }
    // fields is local to the call because its strings are moved into the message below.
    Result<bool> got = co_await reader_.Read(&fields);
    Error err;
    if (!got.ok()) {
      err = got.error();
      // Only a malformed record lets reading go on; a failing source would fail again.
      if (!s_.continue_on_error || !IsCSVParseError(err)) co_return err;
    } else if (!*got) {
      co_return component::ErrTypeClosed();
    }
    message::Part p;
    // The index counts emitted messages from 0: the header row is not counted, while a malformed
    // row let through by continue_on_error takes a number. With the header "a,b" and the rows
    // "1,2" and "3,4", the second row carries csv_row 1.
    p.MetaSetMut("csv_row", Value::Int(row_++));
    // Set only for a malformed row that is let through; the message goes out as a normal batch and
    // the stream carries on.
    if (err) p.ErrorSet(err);
    if (s_.parse_header_row) {
      value::Object obj;
      // Pairs fields with headers up to the shorter of the two. With the headers a,b,c, the row
      // "1,2" gives a and b and no c, and in the row "1,2,3,4" the 4 is dropped. When a header
      // name repeats, the later column wins. Header names are copied since the next row needs
      // them, while the fields are moved.
      for (size_t i = 0; i < fields.size() && i < headers_.size(); ++i) {
        obj.insert_or_assign(value::Bytes(headers_[i]), Value::String(std::move(fields[i])));
      }
      p.SetStructuredMut(Value::MakeObject(std::move(obj)));
    } else {
      value::Array arr;
      arr.reserve(fields.size());
      for (std::string& f : fields) arr.push_back(Value::String(std::move(f)));
      p.SetStructuredMut(Value::MakeArray(std::move(arr)));
    }
    co_return OnePart(std::move(p));
  }

  Task<Error> Close(Context) override { co_return co_await source_->Close(); }

 private:
  ReadCloserPtr source_;
  CSVReader reader_;
  csvSettings s_;
  std::vector<std::string> headers_;
  bool have_headers_ = false;
  int64_t row_ = 0;
};

// Each archive entry becomes one message whose bytes are the entry's whole data, so an entry is
// held in memory in full.
class tarScanner final : public SimpleBatchScanner {
 public:
  explicit tarScanner(ReadCloserPtr source) : source_(std::move(source)), reader_(source_.get()) {}

  Task<Result<message::Batch>> NextBatch(Context) override {
    TarEntry e;
    Result<bool> got = co_await reader_.Next(&e);
    if (!got.ok()) co_return got.error();
    if (!*got) co_return component::ErrTypeClosed();
    // Takes over the entry's buffer instead of copying it; e.name is a separate string and can
    // still be moved on the next line.
    message::Part p(value::Bytes::Adopt(std::move(e.data)));
    p.MetaSetMut("tar_name", Value::String(std::move(e.name)));
    co_return OnePart(std::move(p));
  }

  Task<Error> Close(Context) override { co_return co_await source_->Close(); }

 private:
  ReadCloserPtr source_;
  TarReader reader_;
};

// Puts a decoder between the source and the child. The child's scanner is returned as it is and
// the acknowledgement goes straight to the child, so no second aggregation is stacked on top.
class decompressCreator final : public component::scanner::Creator {
 public:
  decompressCreator(pure::DecompressReader decoder, CreatorPtr child)
      : decoder_(std::move(decoder)), child_(std::move(child)) {}
  Task<Error> Close(Context) override { co_return Error(); }
  Result<ScannerPtr> Create(ReadCloserPtr source, AckFn ack, SourceDetails details) override {
    // decoder_ is passed without being moved because the creator serves further sources. If the
    // decoding stream can't be set up, the error returns before the child is asked for anything.
    VT_ASSIGN_OR_RETURN(ReadCloserPtr plain, DecompressStream(decoder_, std::move(source)));
    // The details go on unchanged, so a switch scanner used as the child still tests the original
    // name: for "a.csv.gz" a pattern ending in "csv$" does not match, even though the bytes are
    // already decompressed.
    return child_->Create(std::move(plain), std::move(ack), std::move(details));
  }

 private:
  pure::DecompressReader decoder_;
  CreatorPtr child_;
};

// The same wrapping as decompressCreator, but SkipBOM returns a stream directly, so only the child
// can fail here.
class skipBOMCreator final : public component::scanner::Creator {
 public:
  explicit skipBOMCreator(CreatorPtr child) : child_(std::move(child)) {}
  Task<Error> Close(Context) override { co_return Error(); }
  Result<ScannerPtr> Create(ReadCloserPtr source, AckFn ack, SourceDetails details) override {
    return child_->Create(SkipBOM(std::move(source)), std::move(ack), std::move(details));
  }

 private:
  CreatorPtr child_;
};

// One candidate of the switch; its place in the list is its priority.
struct switchCase {
  std::shared_ptr<const re2::RE2> pattern;  // none: every source passes
  CreatorPtr child;
};

// Routes each source to a child by its name alone; no byte of the stream is read to decide.
class switchCreator final : public component::scanner::Creator {
 public:
  explicit switchCreator(std::vector<switchCase> cases) : cases_(std::move(cases)) {}

  Task<Error> Close(Context ctx) override {
    for (switchCase& c : cases_) {
      Error err = co_await c.child->Close(ctx);
      if (err) co_return err;
    }
    co_return Error();
  }

  Result<ScannerPtr> Create(ReadCloserPtr source, AckFn ack, SourceDetails details) override {
    for (switchCase& c : cases_) {
      // PartialMatch is unanchored: the pattern "csv" accepts "a.csv.gz" as well as "csv/readme",
      // so a pattern needs its own ^ or $ to be stricter.
      if (c.pattern && !re2::RE2::PartialMatch(details.Name, *c.pattern)) continue;
      // The source, acknowledgement and details are moved only once a candidate has passed, and
      // the return makes that happen at most once. If this child fails to open the source, its
      // error is the result and later candidates are not tried.
      return c.child->Create(std::move(source), std::move(ack), std::move(details));
    }
    // Reached when no candidate passes, which includes an empty list.
    return Error("source details did not match against any scanners");
  }

 private:
  std::vector<switchCase> cases_;
};

// Builds {"to_the_end": {}}, a scanner configuration keyed by the scanner's name, as the default
// child of the wrapping scanners: the whole resulting stream becomes one message.
Value ToTheEndDefault() {
  value::Object o;
  o.emplace(value::Bytes("to_the_end"), Value::MakeObject());
  return Value::MakeObject(std::move(o));
}

}  // namespace

docs::ComponentSpec JSONDocumentsScannerSpec() {
  docs::ComponentSpec s =
      ScannerSpec("json_documents", "Consumes a stream of one or more JSON documents.",
                  docs::FieldObject("", "").HasDefault(Value::MakeObject()));
  s.Version = "1.0.0";
  return s;
}

// custom_delimiter is optional and has no default, which is why NewCSVScanner asks whether it is
// present before reading it. The boolean fields have defaults and are read without asking.
docs::ComponentSpec CSVScannerSpec() {
  docs::ComponentSpec s = ScannerSpec(
      "csv", "Consume comma-separated values row by row, including support for custom delimiters.",
      docs::FieldComponent().WithChildren({
          docs::FieldString("custom_delimiter",
                            "Use a provided custom delimiter instead of the default comma.")
              .Optional(),
          docs::FieldBool("parse_header_row",
                          "Whether to reference the first row as a header row. If set to true "
                          "the output structure for messages will be an object where field keys "
                          "are determined by the header row. Otherwise, each message will "
                          "consist of an array of values from the corresponding CSV row.")
              .HasDefault(Value::Bool(true)),
          docs::FieldBool("lazy_quotes",
                          "If set to `true`, a quote may appear in an unquoted field and a "
                          "non-doubled quote may appear in a quoted field.")
              .HasDefault(Value::Bool(false)),
          docs::FieldBool("continue_on_error",
                          "If a row fails to parse due to any error emit an empty message marked "
                          "with the error and then continue consuming subsequent rows when "
                          "possible. This can sometimes be useful in situations where input "
                          "data contains individual rows which are malformed. However, when a "
                          "row encounters a parsing error it is impossible to guarantee that "
                          "following rows are valid, as this indicates that the input data is "
                          "unreliable and could potentially emit misaligned rows. A failure of "
                          "the stream itself ends it.")
              .HasDefault(Value::Bool(false)),
      }));
  s.Description =
      "### Metadata\n\nThis scanner adds the following metadata to each message:\n\n"
      "- `csv_row` The index of each row, beginning at 0.";
  return s;
}

docs::ComponentSpec TarScannerSpec() {
  docs::ComponentSpec s = ScannerSpec("tar", "Consume a tar archive file by file.",
                                      docs::FieldObject("", "").HasDefault(Value::MakeObject()));
  s.Description =
      "### Metadata\n\nThis scanner adds the following metadata to each message:\n\n"
      "- `tar_name`";
  return s;
}

// algorithm has neither a default nor an optional mark, unlike the child scanner, which falls back
// to to_the_end.
docs::ComponentSpec DecompressScannerSpec() {
  return ScannerSpec(
      "decompress",
      "Decompress the stream of bytes according to an algorithm, before feeding it into a child "
      "scanner.",
      docs::FieldComponent().WithChildren({
          docs::FieldString("algorithm",
                            "One of `gzip`, `pgzip`, `zlib`, `bzip2`, `flate`, `snappy`, `lz4`, "
                            "`zstd`."),
          docs::FieldScanner("into", "The child scanner to feed the decompressed stream into.")
              .HasDefault(ToTheEndDefault()),
      }));
}

docs::ComponentSpec SkipBOMScannerSpec() {
  return ScannerSpec(
      "skip_bom", "Skip one or more byte order marks for each opened child scanner.",
      docs::FieldComponent().WithChildren({
          docs::FieldScanner("into", "The child scanner to feed the resulting stream into.")
              .HasDefault(ToTheEndDefault()),
      }));
}

// The configuration is itself a list rather than an object with a list inside, and
// NewSwitchScanner reads it from the root to match.
docs::ComponentSpec SwitchScannerSpec() {
  docs::ComponentSpec s = ScannerSpec(
      "switch",
      "Select a child scanner dynamically for source data based on factors such as the "
      "filename.",
      docs::FieldComponent().Array().WithChildren({
          docs::FieldString("re_match_name",
                            "A regular expression to test against the name of each "
                            "source of data fed into the scanner (filename or "
                            "equivalent). If this pattern matches the child scanner "
                            "is selected.")
              .Optional(),
          docs::FieldScanner("scanner", "The scanner to activate if this candidate passes."),
      }));
  s.Description =
      "This scanner outlines a list of potential child scanner candidates to be chosen, and "
      "for each source of data the first candidate to pass will be selected. A candidate "
      "without any conditions acts as a catch-all and will pass for every source, it is "
      "recommended to always have a catch-all scanner at the end of your list. If a given "
      "source of data does not pass a candidate an error is returned and the data is "
      "rejected.";
  return s;
}

Result<CreatorPtr> NewJSONDocumentsScanner(const docs::ParsedConfig&) {
  return NewCreator([](ReadCloserPtr src) -> SimpleBatchScannerPtr {
    return std::make_unique<jsonDocumentScanner>(std::move(src));
  });
}

Result<CreatorPtr> NewCSVScanner(const docs::ParsedConfig& conf) {
  csvSettings s;
  // When the field is absent, or present but empty, the delimiter set by CSVOptions stays in
  // force.
  if (conf.Contains({"custom_delimiter"})) {
    VT_ASSIGN_OR_RETURN(std::string d, conf.FieldString({"custom_delimiter"}));
    if (!d.empty()) {
      // The first character; the rest of the text is ignored.
      size_t len = UTF8CharLen(static_cast<unsigned char>(d[0]));
      // A length of 0 from UTF8CharLen falls back to one byte, so the delimiter never becomes
      // empty here. The setting "||" ends up as "|".
      s.opts.delimiter = d.substr(0, len == 0 ? 1 : len);
    }
  }
  VT_ASSIGN_OR_RETURN(s.parse_header_row, conf.FieldBool({"parse_header_row"}));
  VT_ASSIGN_OR_RETURN(s.opts.lazy_quotes, conf.FieldBool({"lazy_quotes"}));
  VT_ASSIGN_OR_RETURN(s.continue_on_error, conf.FieldBool({"continue_on_error"}));
  // Captures the settings by value: the creator outlives this function and builds a new scanner
  // from them for each source.
  return NewCreator([s](ReadCloserPtr src) -> SimpleBatchScannerPtr {
    return std::make_unique<csvScanner>(std::move(src), s);
  });
}

Result<CreatorPtr> NewTarScanner(const docs::ParsedConfig&) {
  return NewCreator([](ReadCloserPtr src) -> SimpleBatchScannerPtr {
    return std::make_unique<tarScanner>(std::move(src));
  });
}

// Builds the creator for a nested scanner field: the raw value is resolved to a scanner type and
// its settings against the manager's environment, and the manager then constructs it. The wrapping
// constructors call this while they are being built, so an error in a child fails the parent's
// construction too.
Result<CreatorPtr> ChildScanner(const docs::ParsedConfig& conf, const std::string& field,
                                const bundle::NewManagement& mgr) {
  VT_ASSIGN_OR_RETURN(Value raw, conf.FieldAny({field}));
  VT_ASSIGN_OR_RETURN(component::scanner::Config sc,
                      component::scanner::FromAny(*mgr.Environment(), raw));
  return mgr.NewScanner(sc);
}

Result<CreatorPtr> NewDecompressScanner(const docs::ParsedConfig& conf,
                                        const bundle::NewManagement& mgr) {
  VT_ASSIGN_OR_RETURN(std::string algorithm, conf.FieldString({"algorithm"}));
  // Resolved before the child is built, so an error over the algorithm is reported ahead of one in
  // the child's configuration.
  VT_ASSIGN_OR_RETURN(pure::DecompressReader decoder, pure::strToDecompressReader(algorithm));
  VT_ASSIGN_OR_RETURN(CreatorPtr child, ChildScanner(conf, "into", mgr));
  return std::make_shared<decompressCreator>(std::move(decoder), std::move(child));
}

Result<CreatorPtr> NewSkipBOMScanner(const docs::ParsedConfig& conf,
                                     const bundle::NewManagement& mgr) {
  VT_ASSIGN_OR_RETURN(CreatorPtr child, ChildScanner(conf, "into", mgr));
  return std::make_shared<skipBOMCreator>(std::move(child));
}

Result<CreatorPtr> NewSwitchScanner(const docs::ParsedConfig& conf,
                                    const bundle::NewManagement& mgr) {
  // The empty path addresses the configuration itself, which is the list of candidates.
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> list, conf.FieldObjectList({}));
  std::vector<switchCase> cases;
  for (const docs::ParsedConfig& c : list) {
    switchCase sc;
    VT_ASSIGN_OR_RETURN(sc.child, ChildScanner(c, "scanner", mgr));
    // Without the field, pattern stays null and the candidate accepts every source, so candidates
    // listed after it are never reached.
    if (c.Contains({"re_match_name"})) {
      VT_ASSIGN_OR_RETURN(std::string pattern, c.FieldString({"re_match_name"}));
      re2::RE2::Options opts;
      // RE2 logs a pattern that doesn't compile by default; here the error is returned to the
      // caller, so logging it as well would only repeat it.
      opts.set_log_errors(false);
      auto re = std::make_shared<const re2::RE2>(pattern, opts);
      if (!re->ok()) return Error("error parsing regexp: " + re->error());
      sc.pattern = std::move(re);
    }
    // Keeps the configured order, which Create relies on to pick the first candidate that passes.
    cases.push_back(std::move(sc));
  }
  return std::make_shared<switchCreator>(std::move(cases));
}

}  // namespace morva::impl::scanner
