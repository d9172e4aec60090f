/*
 * Encodes batches of structured messages into Parquet files, decodes Parquet bytes back into
 * messages, and provides an input that streams rows out of Parquet files. Each of the three pairs
 * a spec function, which describes its config fields, with a constructor. The encoder turns the
 * configured schema into a Column tree once, then writes one file per non-empty batch; the decoder
 * expands one message into one message per row. The input works through a list of expanded paths
 * with at most one file open at a time, doing its blocking file work on a shared thread pool under
 * the reader's mutex.
 */
#include "morva/internal/impl/parquet/processors.h"

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/input/auto_replay_field.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/filepath/glob.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/value/type.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::parquet {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

// Rows are taken from a reader this many at a time.
constexpr size_t kReadBuffer = 10;

constexpr char kExperimentalNote[] =
    "This processor uses an own Parquet implementation whose behaviour may still change outside "
    "of major version releases.";

// Decimal text numbers become 64-bit integers or floats; one that fits neither is an error.
Error ScrubJSONNumbers(Value& v, int depth) {
  // Bounds the recursion so that a very deep document cannot exhaust the call stack. The caller
  // starts at 0, so values down to depth 1000 pass and one at 1001 fails.
  if (depth > 1000) return Error("document nests too deeply");
  switch (v.kind()) {
    case value::Kind::kObject:
      for (auto& kv : v.mutable_object())
        VT_RETURN_IF_ERROR(ScrubJSONNumbers(kv.second, depth + 1));
      return Error();
    case value::Kind::kArray:
      for (Value& item : v.mutable_array()) VT_RETURN_IF_ERROR(ScrubJSONNumbers(item, depth + 1));
      return Error();
    case value::Kind::kNumber:
      switch (v.number_form()) {
        case value::NumberForm::kInteger:
          // The argument is evaluated before the assignment, so v can be overwritten with a value
          // read from itself.
          v = Value::Int(v.number_int());
          return Error();
        case value::NumberForm::kFloat:
          v = Value::Float(v.number_float());
          return Error();
        default:
          return Errorf("number %v does not fit a 64-bit float", std::string(v.number_text()));
      }
    // Kinds other than objects, arrays and numbers are left as they are.
    default:
      return Error();
  }
}

// ---- parquet_encode ----

Result<Column> ColumnFromConfig(const docs::ParsedConfig& conf, bool plain, int depth);

// Builds the children of one group and recurses through ColumnFromConfig for nested groups. The
// result has unique names and is sorted by name, so the order of entries in the config does not
// affect column order.
Result<std::vector<Column>> GroupFromConfig(const std::vector<docs::ParsedConfig>& entries,
                                            bool plain, int depth) {
  // The top-level list arrives with depth 1 and each nested list adds 1, so 64 nested lists pass
  // and the 65th fails.
  if (depth > 64) return Error("schema nests deeper than 64 levels");
  std::vector<Column> cols;
  for (const docs::ParsedConfig& e : entries) {
    VT_ASSIGN_OR_RETURN(Column c, ColumnFromConfig(e, plain, depth));
    bool replaced = false;
    // A later entry with a known name takes the place of the earlier one: for a, b, a the list
    // ends as the second a, then b. This keeps names unique, so at most one element can match
    // here.
    for (Column& have : cols) {
      if (have.name == c.name) {
        have = c;
        replaced = true;
      }
    }
    if (!replaced) cols.push_back(std::move(c));
  }
  // Because names are unique by now, no two elements compare equal and the unstable sort still
  // gives one definite order.
  std::sort(cols.begin(), cols.end(),
            [](const Column& a, const Column& b) { return a.name < b.name; });
  return cols;
}

// Turns one schema entry into a Column. An entry with a non-empty list of child fields becomes a
// group and its type is not looked at; otherwise it is a leaf and must name a type. The depth is
// that of the list holding this entry.
Result<Column> ColumnFromConfig(const docs::ParsedConfig& conf, bool plain, int depth) {
  Column c;
  VT_ASSIGN_OR_RETURN(c.name, conf.FieldString({"name"}));
  std::vector<docs::ParsedConfig> fields;
  if (conf.Contains({"fields"})) {
    Result<std::vector<docs::ParsedConfig>> got = conf.FieldAnyList({"fields"});
    if (got.ok()) fields = std::move(*got);
  }
  // An empty list counts as no list, so such an entry is handled as a leaf and needs a type.
  if (!fields.empty()) {
    c.group = true;
    VT_ASSIGN_OR_RETURN(c.children, GroupFromConfig(fields, plain, depth + 1));
  } else {
    VT_ASSIGN_OR_RETURN(std::string type, conf.FieldString({"type"}));
    if (type == "BOOLEAN") {
      c.type = kBoolean;
    } else if (type == "INT32") {
      // Integer columns carry a converted and a logical annotation on top of the physical type,
      // and the bit width has to match that type.
      c.type = kInt32;
      c.converted = kConvertedInt32;
      c.logical = 10;
      c.int_bit_width = 32;
    } else if (type == "INT64") {
      c.type = kInt64;
      c.converted = kConvertedInt64;
      c.logical = 10;
      c.int_bit_width = 64;
    } else if (type == "FLOAT") {
      c.type = kFloat;
    } else if (type == "DOUBLE") {
      c.type = kDouble;
    } else if (type == "BYTE_ARRAY") {
      c.type = kByteArray;
    } else if (type == "UTF8") {
      // Same physical type as BYTE_ARRAY; the annotations alone mark the column as text.
      c.type = kByteArray;
      c.converted = kConvertedUTF8;
      c.logical = 1;
    } else {
      return Errorf("field %v type of '%v' not recognised", c.name, type);
    }
    // Set on leaves only, at whatever depth they sit, since groups hold no values of their own.
    // Without plain, the leaf keeps the encoding a Column starts with.
    if (plain) c.encoding = kPlain;
  }
  bool repeated = false, optional = false;
  // Both flags apply to groups as well as leaves. An absent key leaves its flag false, and with
  // neither set the column keeps the repetition a Column starts with.
  if (conf.Contains({"repeated"})) {
    VT_ASSIGN_OR_RETURN(repeated, conf.FieldBool({"repeated"}));
  }
  if (conf.Contains({"optional"})) {
    VT_ASSIGN_OR_RETURN(optional, conf.FieldBool({"optional"}));
  }
  if (repeated) c.repetition = kRepeated;
  if (optional) {
    if (repeated) return Errorf("column %v cannot be both repeated and optional", c.name);
    c.repetition = kOptional;
  }
  return c;
}

// Maps the config's compression name to the codec number given to WriteFile. The names must stay
// in step with the options listed in EncodeProcessorSpec, and matching is case-sensitive.
Result<int32_t> EncodeCodec(const std::string& name) {
  if (name == "uncompressed") return kUncompressed;
  if (name == "snappy") return kSnappy;
  if (name == "gzip") return kGzip;
  if (name == "brotli") return kBrotli;
  if (name == "zstd") return kZstd;
  if (name == "lz4raw") return kLz4Raw;
  return Errorf("default_compression type %v not recognised", name);
}

// Collapses each batch into a single message that holds a complete Parquet file. The schema and
// codec are fixed at construction, so every file from one processor shares them.
class encodeProcessor final : public component::processor::AutoObservedBatched {
 public:
  encodeProcessor(Column schema, int32_t codec) : schema_(std::move(schema)), codec_(codec) {}

  Task<Error> Close(Context) override { co_return Error(); }

  Task<Result<std::vector<message::Batch>>> ProcessBatch(component::processor::BatchProcContext&,
                                                         message::Batch batch) override {
    co_return Encode(batch);
  }

 private:
  // Gathers all rows first and writes afterwards, so a single message that is not structured,
  // holds an unusable number or is not an object fails the whole batch before anything is encoded.
  // An empty batch yields no output batches rather than a file without rows.
  Result<std::vector<message::Batch>> Encode(message::Batch& batch) {
    if (batch.empty()) return std::vector<message::Batch>{};
    std::vector<Value> rows;
    rows.reserve(batch.Len());
    for (size_t i = 0; i < batch.Len(); i++) {
      message::Part p = batch.At(i);
      VT_ASSIGN_OR_RETURN(const Value* v, p.AsStructured());
      // The scrub needs a mutable value while v is const, so it works on a local row.
      Value row = *v;
      VT_RETURN_IF_ERROR(ScrubJSONNumbers(row, 0));
      // Column names are matched against object keys, so a bare array, string or number cannot
      // form a row.
      if (!row.is(value::Kind::kObject)) {
        return Errorf("unable to encode message type %v as parquet row", value::ValueTypeName(row));
      }
      rows.push_back(std::move(row));
    }
    WriteOptions opts;
    opts.codec = codec_;
    Result<std::string> file = WriteFile(schema_, rows, opts);
    if (!file.ok()) return Errorf("encoding panic: %v", file.error().message());
    // The file travels in the Part taken from the first message; the other messages contribute
    // only their rows. Indexing at 0 relies on the empty-batch return above.
    message::Part first = batch.At(0);
    first.SetBytes(value::Bytes::Adopt(std::move(*file)));
    return std::vector<message::Batch>{
        message::Batch(std::vector<message::Part>{std::move(first)})};
  }

  Column schema_;
  int32_t codec_;
};

// ---- reading ----

class decodeProcessor final : public component::processor::AutoObserved {
 public:
  Task<Error> Close(Context) override { co_return Error(); }

  Task<Result<std::vector<message::Part>>> Process(Context, message::Part part) override {
    co_return Decode(part);
  }

 private:
  // Expects the message bytes to be one complete Parquet file. All rows are held in memory at
  // once, and an error while opening or reading returns no messages at all, even if some rows were
  // already decoded. A file without rows gives an empty list.
  static Result<std::vector<message::Part>> Decode(const message::Part& part) {
    VT_ASSIGN_OR_RETURN(std::unique_ptr<FileReader> r, OpenMemoryFile(part.AsBytes()));
    std::vector<Value> rows;
    VT_RETURN_IF_ERROR(ReadAllRows(*r, kReadBuffer, &rows));
    std::vector<message::Part> out;
    out.reserve(rows.size());
    for (Value& row : rows) {
      // Each row starts from a shallow copy of the source message, whose content is then replaced
      // by the row.
      message::Part p = part.ShallowCopy();
      p.SetStructuredMut(std::move(row));
      out.push_back(std::move(p));
    }
    return out;
  }
};

// ---- the input ----

boost::asio::thread_pool& FilePool() {
  // One pool of two threads serves every reader in the process, so at most two file jobs run at a
  // time and a slow one can hold up other inputs. The pool is allocated once on first use and
  // never destroyed, so no destructor joins its threads at process exit.
  static boost::asio::thread_pool* const pool = new boost::asio::thread_pool(2);
  return *pool;
}

// Gives FileReader random access to an open file. It borrows the handle without owning it, so the
// handle must outlive the source and any reader built on it.
class fileSource final : public Source {
 public:
  fileSource(ifs::File* f, uint64_t size) : f_(f), size_(size) {}
  uint64_t Size() const override { return size_; }
  Result<std::string_view> ReadAt(uint64_t off, size_t n, std::string& scratch) override {
    // Compares n with the space left instead of computing off + n, which could wrap around. With
    // size 100 and offset 90, a read of 20 fails since only 10 remain; a read of 0 bytes at offset
    // 100 passes.
    if (off > size_ || n > size_ - off) return Error("parquet: read past the end of the file");
    scratch.resize(n);
    size_t got = 0;
    // A single call may deliver fewer bytes than asked, so this continues until n are in. A call
    // that delivers none is an error, as the loop would otherwise never end.
    while (got < n) {
      VT_ASSIGN_OR_RETURN(size_t k, f_->ReadAt(scratch.data() + got, n - got, off + got));
      if (k == 0) return Error("parquet: file ended before its declared size");
      got += k;
    }
    // The view points into scratch, so it is valid only until the caller changes or frees that
    // string.
    return std::string_view(scratch);
  }

 private:
  ifs::File* f_;
  uint64_t size_;
};

// Keeps a handle together with the reader that may point into it. Members are destroyed in reverse
// order of declaration, so rdr must stay declared after handle to go first when Close was not
// called.
struct openParquetFile {
  std::unique_ptr<ifs::File> handle;
  std::unique_ptr<FileReader> rdr;
  // Drops the reader before its file is closed, since its source may hold a raw pointer to the
  // handle. Call it once only: handle is null afterwards, which is why callers discard the whole
  // object next.
  Error Close() {
    rdr.reset();
    Error err = handle->Close();
    handle.reset();
    return err;
  }
};

// Streams rows from a list of paths in order. Instances must be owned by a shared_ptr, as
// NewInputAsync arranges, because the pool jobs obtain their own reference through
// shared_from_this.
class parquetReader final : public component::input::Async,
                            public std::enable_shared_from_this<parquetReader> {
 public:
  parquetReader(bundle::NewManagementPtr mgr, size_t batch, std::vector<std::string> paths)
      : mgr_(std::move(mgr)),
        log_(mgr_->Logger()),
        batchSize_(batch),
        pathsRemaining_(std::move(paths)) {}

  // Nothing is opened here; the first ReadBatch opens the first file, so open errors surface
  // there.
  Task<Error> Connect(Context) override { co_return Error(); }

  Task<Result<component::input::ReadResult>> ReadBatch(Context) override {
    std::shared_ptr<parquetReader> self = shared_from_this();
    // The job holds its own reference, so the reader stays alive until the pool has finished with
    // it. Only the blocking read runs on the pool; the rows are wrapped into messages after the
    // await.
    auto work = [self]() { return self->ReadRows(); };
    Task<Result<std::vector<Value>>> pending = vt::core::RunOnPool(FilePool(), std::move(work));
    Result<std::vector<Value>> rows = co_await std::move(pending);
    if (!rows.ok()) co_return rows.error();
    std::vector<message::Part> parts;
    parts.reserve(rows->size());
    for (Value& row : *rows) {
      message::Part p;
      p.SetStructuredMut(std::move(row));
      parts.push_back(std::move(p));
    }
    component::input::ReadResult out;
    out.batch = message::Batch(std::move(parts));
    // Ignores the delivery result, so this class never reads a rejected batch again. Redelivery is
    // left to the wrapper NewInput adds for auto_replay_nacks.
    out.ack = [](Context, Error) -> Task<Error> { co_return Error(); };
    co_return out;
  }

  Task<Error> Close(Context) override {
    std::shared_ptr<parquetReader> self = shared_from_this();
    auto work = [self]() -> Error {
      // Waits for a ReadRows in progress, so a file is never closed in the middle of a read.
      // Without an open file, closing succeeds and does nothing, which also makes a repeated Close
      // harmless.
      std::lock_guard<std::mutex> lock(self->mut_);
      if (!self->openFile_) return Error();
      Error err = self->openFile_->Close();
      self->openFile_.reset();
      return err;
    };
    Task<Error> pending = vt::core::RunOnPool(FilePool(), std::move(work));
    co_return co_await std::move(pending);
  }

  // Whether a file is open (for tests).
  bool HasOpenFile() {
    std::lock_guard<std::mutex> lock(mut_);
    return openFile_ != nullptr;
  }

 private:
  // With mut_ held. Null with no error: the list is exhausted.
  Result<openParquetFile*> getOpenFile() {
    // The file stays open across calls until ReadRows reaches its end or Close runs. The pointer
    // returned is owned by openFile_ and dies with it.
    if (openFile_) return openFile_.get();
    if (pathsRemaining_.empty()) return static_cast<openParquetFile*>(nullptr);
    std::string path = pathsRemaining_.front();
    // The path leaves the list before the open is tried, so a file that fails to open is reported
    // once and the next call moves on to the following path.
    pathsRemaining_.erase(pathsRemaining_.begin());
    std::shared_ptr<ifs::FS> fs = mgr_->FS();
    VT_ASSIGN_OR_RETURN(std::unique_ptr<ifs::File> handle, fs->Open(path));
    auto opened = std::make_unique<openParquetFile>();
    Result<std::unique_ptr<FileReader>> rdr = OpenHandle(*handle);
    if (!rdr.ok()) {
      (void)handle->Close();
      return rdr.error();
    }
    // Moving the unique_ptr leaves the file object at the same address, so the pointer a
    // fileSource took in OpenHandle remains valid.
    opened->handle = std::move(handle);
    opened->rdr = std::move(*rdr);
    openFile_ = std::move(opened);
    log_->Debug("Consuming parquet data from file '%v'", path);
    return openFile_.get();
  }

  // Picks the access method: random reads through fileSource where the handle allows them,
  // otherwise the whole file loaded into memory. On failure the handle is left open for
  // getOpenFile to close.
  Result<std::unique_ptr<FileReader>> OpenHandle(ifs::File& handle) {
    VT_ASSIGN_OR_RETURN(ifs::FileInfo info, handle.Stat());
    if (info.IsDir()) return Error("parquet: path is a directory");
    uint64_t size = static_cast<uint64_t>(info.size);
    if (handle.CanReadAt()) return FileReader::Open(std::make_shared<fileSource>(&handle, size));
    log_->Warn(
        "Target filesystem does not support ReadAt, falling back to fully in-memory consumption, "
        "this may cause excessive memory usage.");
    std::string all;
    char buf[1 << 16];
    for (;;) {
      VT_ASSIGN_OR_RETURN(size_t n, handle.Read(buf, sizeof(buf)));
      if (n == 0) break;
      // Checked before the append, so the buffer never grows past the bound. A file of exactly
      // kMaxMemoryFileBytes is still accepted.
      if (all.size() + n > kMaxMemoryFileBytes) {
        return Errorf("parquet: file exceeds the in-memory file bound of %d bytes",
                      kMaxMemoryFileBytes);
      }
      all.append(buf, n);
    }
    return FileReader::Open(MemorySource(value::Bytes::Adopt(std::move(all))));
  }

  // Runs on the pool and returns the rows of one batch. Every pass starts with rows empty and
  // returns as soon as some arrive, so a batch never mixes files: with batch_count 10, files of 3
  // and 2 rows give two batches, not one of 5.
  Result<std::vector<Value>> ReadRows() {
    std::lock_guard<std::mutex> lock(mut_);
    std::vector<Value> rows;
    for (;;) {
      VT_ASSIGN_OR_RETURN(openParquetFile * f, getOpenFile());
      // Tells the caller that the input is finished. The path list stays empty, so later calls
      // give the same answer.
      if (f == nullptr) return component::ErrTypeClosed();
      bool eof = false;
      Error err = f->rdr->Read(batchSize_, &rows, &eof);
      // The file is closed as soon as its end is seen, even when this pass also produced rows, so
      // the next call starts on the next path. A failed close is only logged, and the rows already
      // read are still delivered.
      if (eof) {
        if (Error cerr = f->Close())
          log_->Error("Failed to close file cleanly: %v", cerr.message());
        openFile_.reset();
      }
      // If the file ended without giving rows or an error, the loop goes on to the next path
      // instead of returning an empty batch.
      if (!rows.empty()) return rows;
      if (err) return err;
    }
  }

  // Must stay declared before log_: members are initialised in declaration order, and log_ calls
  // Logger() through mgr_ because the constructor argument has been moved from by then.
  bundle::NewManagementPtr mgr_;
  log::ModularPtr log_;
  size_t batchSize_;
  std::vector<std::string> pathsRemaining_;
  // Guards openFile_ and pathsRemaining_, which are used from whichever pool thread runs the job.
  // It is held for a whole read, so HasOpenFile can block for that long.
  std::mutex mut_;
  std::unique_ptr<openParquetFile> openFile_;
};

}  // namespace

// Fills in what the three specs have in common; each caller then adds its own description,
// examples and config fields.
docs::ComponentSpec BaseSpec(std::string name, std::string_view type, std::string_view status,
                             std::string category, std::string summary) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::string(type);
  s.Status = std::string(status);
  s.Version = "1.0.0";
  s.Plugin = true;
  s.Categories = {std::move(category)};
  s.Summary = std::move(summary);
  return s;
}

// Wraps finished file bytes in a batch of one message, based on the first message of the given
// batch. That batch must not be empty.
std::vector<message::Batch> FileBatch(message::Batch& batch, std::string file) {
  message::Part first = batch.At(0);
  first.SetBytes(value::Bytes::Adopt(std::move(file)));
  return std::vector<message::Batch>{message::Batch(std::vector<message::Part>{std::move(first)})};
}

docs::ComponentSpec EncodeProcessorSpec() {
  docs::ComponentSpec s = BaseSpec(
      "parquet_encode", docs::TypeProcessor, docs::StatusExperimental, "Parsing",
      "Encodes [Parquet files](https://parquet.apache.org/docs/) from a batch of structured "
      "messages.");
  s.Description = kExperimentalNote;
  s.Examples = {{"Writing Parquet Files to AWS S3",
                 "In this example we use the batching mechanism of an `aws_s3` output in order to "
                 "write each batch as a Parquet file.",
                 "output:\n"
                 "  aws_s3:\n"
                 "    bucket: TODO\n"
                 "    path: 'stuff/${! timestamp_unix() }-${! uuid_v4() }.parquet'\n"
                 "    batching:\n"
                 "      count: 1000\n"
                 "      period: 10s\n"
                 "      processors:\n"
                 "        - parquet_encode:\n"
                 "            schema:\n"
                 "              - name: id\n"
                 "                type: INT64\n"
                 "              - name: weight\n"
                 "                type: DOUBLE\n"
                 "              - name: content\n"
                 "                type: BYTE_ARRAY\n"
                 "            default_compression: zstd\n"}};
  // The type options here repeat the names ColumnFromConfig compares against, so a new type has to
  // be added in both places. Child fields are declared as free-form values because entries nest to
  // arbitrary depth; their content is checked only when the schema is built.
  docs::FieldSpecs entry = {
      docs::FieldString("name", "The name of the column."),
      docs::FieldString("type",
                        "The type of the column, only applicable for leaf columns with no "
                        "child fields. Some logical types can be specified here such as UTF8.")
          .HasOptions({"BOOLEAN", "INT32", "INT64", "FLOAT", "DOUBLE", "BYTE_ARRAY", "UTF8"})
          .Optional(),
      docs::FieldBool("repeated", "Whether the field is repeated.").HasDefault(Value::Bool(false)),
      docs::FieldBool("optional", "Whether the field is optional.").HasDefault(Value::Bool(false)),
      docs::FieldAnything("fields", "A list of child fields.").Array().Optional(),
  };
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldObject("schema", "Parquet schema.").Array().WithChildren(std::move(entry)),
      docs::FieldString("default_compression", "The default compression type to use for fields.")
          .HasOptions({"uncompressed", "snappy", "gzip", "brotli", "zstd", "lz4raw"})
          .HasDefault(Value::String("uncompressed")),
      docs::FieldString(
          "default_encoding",
          "The default encoding type to use for fields. A custom default encoding "
          "is only necessary when consuming data with libraries that do not support "
          "`DELTA_LENGTH_BYTE_ARRAY` and is therefore best left unset where possible.")
          .HasOptions({"DELTA_LENGTH_BYTE_ARRAY", "PLAIN"})
          .HasDefault(Value::String("DELTA_LENGTH_BYTE_ARRAY"))
          .Advanced()
          .AtVersion("1.0.0"),
  });
  return s;
}

// Resolves the complete config up front, so a bad type, codec or nesting depth fails at
// construction and not on the first batch.
Result<component::processor::V1Ptr> NewEncodeProcessor(const docs::ParsedConfig& conf,
                                                       const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> entries, conf.FieldObjectList({"schema"}));
  VT_ASSIGN_OR_RETURN(std::string enc, conf.FieldString({"default_encoding"}));
  // The root is an unnamed group that stands for the row itself; the configured entries become its
  // children.
  Column root;
  root.group = true;
  // PLAIN is the one encoding name tested for; any other value leaves the leaves with their
  // starting encoding.
  VT_ASSIGN_OR_RETURN(root.children, GroupFromConfig(entries, enc == "PLAIN", 1));
  VT_ASSIGN_OR_RETURN(std::string comp, conf.FieldString({"default_compression"}));
  VT_ASSIGN_OR_RETURN(int32_t codec, EncodeCodec(comp));
  return component::processor::NewAutoObservedBatchedProcessor(
      "parquet_encode", std::make_shared<encodeProcessor>(std::move(root), codec), mgr);
}

docs::ComponentSpec DecodeProcessorSpec() {
  docs::ComponentSpec s = BaseSpec(
      "parquet_decode", docs::TypeProcessor, docs::StatusExperimental, "Parsing",
      "Decodes [Parquet files](https://parquet.apache.org/docs/) into a batch of structured "
      "messages.");
  s.Description = kExperimentalNote;
  s.Examples = {{"Reading Parquet Files from AWS S3",
                 "In this example we consume files from AWS S3 as they're written by listening "
                 "onto an SQS queue for upload events. We make sure to use the `to_the_end` "
                 "scanner which means files are read into memory in full, which then allows us "
                 "to use a `parquet_decode` processor to expand each file into a batch of "
                 "messages. Finally, we write the data out to local files as newline delimited "
                 "JSON.",
                 "input:\n"
                 "  aws_s3:\n"
                 "    bucket: TODO\n"
                 "    prefix: foos/\n"
                 "    scanner:\n"
                 "      to_the_end: {}\n"
                 "    sqs:\n"
                 "      url: TODO\n"
                 "  processors:\n"
                 "    - parquet_decode: {}\n"
                 "\n"
                 "output:\n"
                 "  file:\n"
                 "    codec: lines\n"
                 "    path: './foos/${! meta(\"s3_key\") }.jsonl'\n"}};
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldBool("byte_array_as_string",
                      "Whether to extract BYTE_ARRAY and FIXED_LEN_BYTE_ARRAY values as strings "
                      "rather than byte slices in all cases. Values with a logical type of UTF8 "
                      "will automatically be extracted as strings irrespective of this field. "
                      "Enabling this field makes serialising the data as JSON more intuitive as "
                      "`[]byte` values are serialised as base64 encoded strings by default.")
          .HasDefault(Value::Bool(false))
          .Deprecated(),
  });
  return s;
}

Result<component::processor::V1Ptr> NewDecodeProcessor(const docs::ParsedConfig&,
                                                       const bundle::NewManagementPtr& mgr) {
  return component::processor::NewAutoObservedProcessor("parquet_decode",
                                                        std::make_shared<decodeProcessor>(), mgr);
}

docs::ComponentSpec InputSpec() {
  docs::ComponentSpec s =
      BaseSpec("parquet", docs::TypeInput, docs::StatusExperimental, "Local",
               "Reads and decodes [Parquet files](https://parquet.apache.org/docs/) into a stream "
               "of structured messages.");
  s.Description =
      "This input uses an own Parquet implementation whose behaviour may still change outside "
      "of major version releases.\n\n"
      "By default any BYTE_ARRAY or FIXED_LEN_BYTE_ARRAY value will be extracted as a byte "
      "slice (`[]byte`) unless the logical type is UTF8, in which case they are extracted as a "
      "string. BYTE_ARRAY values without annotation are read as strings as well. Byte slices "
      "serialise to JSON as base64 text; a mapping converts them, for example "
      "`root.foo = this.foo.string()` or `root.foo = this.foo.encode(\"hex\")`.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("paths",
                        "A list of file paths to read from. Each file will be read sequentially "
                        "until the list is exhausted, at which point the input will close. Glob "
                        "patterns are permitted, including super globs (double star).")
          .Array(),
      docs::FieldInt("batch_count",
                     "Optionally process records in batches. This can help to speed up the "
                     "consumption of exceptionally large files. When the end of the file is "
                     "reached the remaining records are processed as a (potentially smaller) "
                     "batch.")
          .HasDefault(Value::Int(1))
          .Advanced(),
      component::input::AutoReplayNacksField(),
  });
  return s;
}

Result<component::input::AsyncPtr> NewInputAsync(const docs::ParsedConfig& conf,
                                                 const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::vector<std::string> paths, conf.FieldStringList({"paths"}));
  std::shared_ptr<ifs::FS> fs = mgr->FS();
  // Patterns are expanded once, here, so files that appear later are not picked up.
  VT_ASSIGN_OR_RETURN(std::vector<std::string> expanded, filepath::Globs(*fs, paths));
  // No match is a warning and not an error: the reader is still built, and its first read reports
  // the end of input. Two paths a and b are logged as [a b].
  if (expanded.empty()) {
    std::string listed = "[";
    for (size_t i = 0; i < paths.size(); i++) listed += (i ? " " : "") + paths[i];
    listed += "]";
    mgr->Logger()->Warn("Paths %v did not match any files", listed);
  }
  VT_ASSIGN_OR_RETURN(int64_t batch, conf.FieldInt({"batch_count"}));
  // Has to come before the cast to size_t, where a negative count such as -1 would turn into a
  // huge batch size.
  if (batch <= 0) return Errorf("batch_size must be >0, got %v", batch);
  return component::input::AsyncPtr(
      std::make_shared<parquetReader>(mgr, static_cast<size_t>(batch), std::move(expanded)));
}

Result<component::input::StreamedPtr> NewInput(const docs::ParsedConfig& conf,
                                               bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(component::input::AsyncPtr in, NewInputAsync(conf, mgr));
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  // The replay wrapper goes around the bare reader, inside AsyncReader, so it sees the result of
  // each delivery. It also has to come before mgr is moved from below.
  if (replay) in = component::input::AsyncPreserver::New(std::move(in), mgr->Metrics());
  return component::input::StreamedPtr(
      component::input::AsyncReader::New("parquet", std::move(in), std::move(mgr)));
}

}  // namespace morva::impl::parquet
