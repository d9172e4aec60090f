/*
 * Turns a list of CSV files into batches of structured messages, one open file at a time, and ties
 * each file's removal to the acknowledgement of its batches. Connect opens the next file;
 * ReadBatch pulls records through readNext, shapes them with toMessage and returns an
 * acknowledgement that ends in SettleBatch. At a file's end readNext drops the parser and reports
 * ErrNotConnected, so the caller must Connect again, until the path list is empty and
 * ErrTypeClosed comes back. Delivery counters have a mutex per file, apart from the reader's own,
 * because acknowledgements can arrive after the reader has moved on.
 */
#include "morva/internal/impl/io/input_csv.h"

#include <string_view>
#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/filepath/glob.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::io {

namespace {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Whether the text is exactly one UTF-8 character.
bool OneCharacter(const std::string& s) {
  // The first byte tells how long the character must be, and the bytes after it must be
  // continuation bytes. "§" is C2 A7: length 2 equals the size and A7 & C0 is 80, so it passes.
  // "ab" fails because length 1 differs from size 2.
  if (s.empty()) return false;
  size_t len = scanner::UTF8CharLen(static_cast<unsigned char>(s[0]));
  if (len == 0 || len != s.size()) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// A record that only has a number of fields other than the file's first record.
bool FieldCountOnly(const Error& err) {
  constexpr std::string_view kWrongCount = "wrong number of fields";
  std::string_view msg = err.message();
  // Matching the end of the message lets the parser put anything, such as a position, before it.
  // The length check has to come before substr: for a shorter message the unsigned subtraction
  // would wrap and substr would throw.
  return scanner::IsCSVParseError(err) && msg.size() >= kWrongCount.size() &&
         msg.substr(msg.size() - kWrongCount.size()) == kWrongCount;
}

// One batch of the file is settled: acknowledged (result), or found empty (success).
Task<Error> SettleBatch(std::shared_ptr<csvFileDelivery> d, Error result) {
  bool done = false;
  bool ok = false;
  {
    // The decision is made under the lock and the removal runs after it is released, so the mutex
    // is not held across a co_await.
    std::lock_guard<std::mutex> lock(d->mu);
    --d->pending;
    // One failed batch marks the file for good; later successes do not clear it.
    if (result) d->failed = true;
    // With batches A and B out and the end read, pending goes 2, 1, 0 and the second call settles
    // the file, whichever batch it is for. Before the end is read a count of 0 means nothing,
    // since more batches may follow.
    if (d->ended && d->pending == 0 && !d->settled) {
      d->settled = true;
      done = true;
      ok = !d->failed;
    }
  }
  if (!done) co_return Error();
  co_return co_await RemoveDeliveredFile(d->fs, d->path, d->remove && ok, d->log, Error());
}

// Keeps the file for good: closed before its end, or abandoned after a failure.
void Abandon(const std::shared_ptr<csvFileDelivery>& d) {
  std::lock_guard<std::mutex> lock(d->mu);
  // With settled set, a later SettleBatch still lowers the count but never reaches the removal.
  d->settled = true;
}

// Paths still to be opened, in reading order. The open callback shares ownership of it, so the
// position in the list carries over from one Connect to the next.
struct pathList {
  std::mutex mu;
  std::vector<std::string> paths;
};

// The shared pointers are taken by value so that the coroutine's own frame keeps them alive across
// its suspensions.
Task<Result<csvScannerInfo>> OpenNextCSV(std::shared_ptr<pathList> list,
                                         std::shared_ptr<ifs::FS> fs, bool remove,
                                         log::ModularPtr log) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(list->mu);
    if (list->paths.empty()) co_return component::ErrTypeClosed();
    // The path is only copied here and leaves the list after a successful open. If the open fails
    // it stays at the front, and the next Connect tries the same file again instead of skipping
    // it.
    path = list->paths.front();
  }
  Result<openedFile> opened = co_await OpenListedFile(fs, path, log);
  if (!opened.ok()) co_return opened.error();
  {
    std::lock_guard<std::mutex> lock(list->mu);
    if (!list->paths.empty()) list->paths.erase(list->paths.begin());
  }
  csvScannerInfo info;
  info.handle = std::make_unique<fileSource>(std::move(opened->file));
  // Each file gets a delivery record of its own, so late acknowledgements for one file cannot
  // disturb the count of the next. ReadBatch uses this pointer without a null check, so any handle
  // constructor must fill it.
  info.deleteFn = std::make_shared<csvFileDelivery>();
  info.deleteFn->fs = std::move(fs);
  info.deleteFn->path = path;
  info.deleteFn->remove = remove;
  info.deleteFn->log = std::move(log);
  info.currentPath = std::move(path);
  info.modTimeUnix = opened->mod_time_unix;
  co_return info;
}

}  // namespace

docs::ComponentSpec CSVInputSpec() {
  docs::ComponentSpec s;
  s.Name = "csv";
  s.Type = std::string(docs::TypeInput);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Local"};
  s.Summary =
      "Reads one or more CSV files as structured records following the format described in RFC "
      "4180.";
  s.Description =
      "This input offers more control over CSV parsing than the `csv` scanner of other inputs.\n\n"
      "When parsing with a header row each line of the file will be consumed as a structured "
      "object, where the key names are determined from the header now. For example, the "
      "following CSV file:\n\n"
      "```csv\nfoo,bar,baz\nfirst foo,first bar,first baz\nsecond foo,second bar,second baz\n"
      "```\n\n"
      "Would produce the following messages:\n\n"
      "```json\n{\"foo\":\"first foo\",\"bar\":\"first bar\",\"baz\":\"first baz\"}\n"
      "{\"foo\":\"second foo\",\"bar\":\"second bar\",\"baz\":\"second baz\"}\n```\n\n"
      "If, however, the field `parse_header_row` is set to `false` then arrays are produced "
      "instead, like follows:\n\n"
      "```json\n[\"first foo\",\"first bar\",\"first baz\"]\n"
      "[\"second foo\",\"second bar\",\"second baz\"]\n```\n\n"
      "### Metadata\n\n"
      "This input adds the following metadata fields to each message:\n\n"
      "```text\n- header\n- path\n- mod_time_unix\n- mod_time (RFC3339)\n```\n\n"
      "The metadata field `header` is only set when `parse_header_row` is `true`.\n\n"
      "### Output CSV column order\n\n"
      "When creating CSV from messages, the columns must be sorted lexicographically to make the "
      "output deterministic. Alternatively, when using the `csv` input, one can leverage the "
      "`header` metadata field to retrieve the column order:\n\n"
      "```yaml\n"
      "input:\n"
      "  csv:\n"
      "    paths:\n"
      "      - ./foo.csv\n"
      "      - ./bar.csv\n"
      "    parse_header_row: true\n\n"
      "  processors:\n"
      "    - mapping: |\n"
      "        map escape_csv {\n"
      "          root = if this.re_match(\"[\\\"\\n,]+\") {\n"
      "            \"\\\"\" + this.replace_all(\"\\\"\", \"\\\"\\\"\") + \"\\\"\"\n"
      "          } else {\n"
      "            this\n"
      "          }\n"
      "        }\n\n"
      "        let header = if count(@path) == 1 {\n"
      "          @header.map_each(c -> c.apply(\"escape_csv\")).join(\",\") + \"\\n\"\n"
      "        } else { \"\" }\n\n"
      "        root = $header + @header.map_each(c -> this.get(c).or(\"\").apply(\"escape_csv\"))"
      ".join(\",\")\n\n"
      "output:\n"
      "  file:\n"
      "    path: ./output/${! @path.filepath_split().index(-1) }\n"
      "```\n";
  s.Footnotes =
      "This input is particularly useful when consuming CSV from files too large to parse "
      "entirely within memory. However, in cases where CSV is consumed from other input types "
      "it's also possible to parse them using the `parse_csv` method of the mapping language.";
  // The defaults given here are what csvReaderFromParsed sees for omitted fields. `paths` has
  // none, and the limits on `delimiter` and `batch_count` are checked there, not by this
  // declaration.
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString(
          "paths",
          "A list of file paths to read from. Each file will be read sequentially "
          "until the list is exhausted, at which point the input will close. Glob "
          "patterns are supported, including super globs (double star).",
          {Value::MakeArray({Value::String("/tmp/foo.csv"), Value::String("/tmp/bar/*.csv"),
                             Value::String("/tmp/data/**/*.csv")})})
          .Array(),
      docs::FieldBool("parse_header_row",
                      "Whether to reference the first row as a header row. If set to true the "
                      "output structure for messages will be an object where field keys are "
                      "determined by the header row. Otherwise, each message will consist of an "
                      "array of values from the corresponding CSV row.")
          .HasDefault(Value::Bool(true)),
      docs::FieldString("delimiter",
                        "The delimiter to use for splitting values in each record. It must be a "
                        "single character.")
          .HasDefault(Value::String(",")),
      docs::FieldBool("lazy_quotes",
                      "If set to `true`, a quote may appear in an unquoted field and a "
                      "non-doubled quote may appear in a quoted field.")
          .HasDefault(Value::Bool(false))
          .AtVersion("1.0.0"),
      docs::FieldBool("delete_on_finish",
                      "Whether to delete input files from the disk once they are fully consumed.")
          .Advanced()
          .HasDefault(Value::Bool(false)),
      docs::FieldInt("batch_count",
                     "Optionally process records in batches. This can help to speed up the "
                     "consumption of exceptionally large CSV files. When the end of the file is "
                     "reached the remaining records are processed as a (potentially smaller) "
                     "batch.")
          .Advanced()
          .HasDefault(Value::Int(1)),
      AutoReplayNacksField(),
  });
  return s;
}

// The option functions are friends of csvReader, which lets the callbacks they return write its
// private fields. They check nothing; the values must have been validated by the caller.
csvReaderOption optCSVSetComma(std::string comma) {
  return [comma](csvReader& r) { r.comma_ = comma; };
}
csvReaderOption optCSVSetExpectHeader(bool expect) {
  return [expect](csvReader& r) { r.expectHeader_ = expect; };
}
csvReaderOption optCSVSetGroupCount(int64_t n) {
  return [n](csvReader& r) { r.groupCount_ = n; };
}
csvReaderOption optCSVSetLazyQuotes(bool lazy) {
  return [lazy](csvReader& r) { r.lazyQuotes_ = lazy; };
}
csvReaderOption optCSVSetDeleteOnFinish(bool del) {
  return [del](csvReader& r) { r.delete_ = del; };
}

// Options run in the order given, so a later one overrides an earlier one for the same field.
std::shared_ptr<csvReader> newCSVReader(csvHandleCtor handleCtor,
                                        std::function<void(Context)> onClose,
                                        const std::vector<csvReaderOption>& opts) {
  auto r = std::shared_ptr<csvReader>(new csvReader());
  r->handleCtor_ = std::move(handleCtor);
  r->onClose_ = std::move(onClose);
  for (const csvReaderOption& opt : opts) opt(*r);
  return r;
}

// Validates the whole configuration before building the reader and opens no CSV file itself. Globs
// are expanded once, here, so files that appear later under a matching name are not picked up.
Result<std::shared_ptr<csvReader>> csvReaderFromParsed(const docs::ParsedConfig& conf,
                                                       const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::string delim, conf.FieldString({"delimiter"}));
  if (!OneCharacter(delim)) return Error("delimiter value must be exactly one character");
  VT_ASSIGN_OR_RETURN(std::vector<std::string> paths, conf.FieldStringList({"paths"}));
  std::shared_ptr<ifs::FS> fs = mgr->FS();
  Result<std::vector<std::string>> expanded = filepath::Globs(*fs, paths);
  if (!expanded.ok()) return vt::core::Errorf("failed to resolve path glob: %w", expanded.error());
  // A pattern that matches nothing adds no path, so the list can be empty even though `paths` was
  // set.
  if (expanded->empty()) return Error("requires at least one input file path");
  VT_ASSIGN_OR_RETURN(int64_t batch_count, conf.FieldInt({"batch_count"}));
  // With 0 the loop in ReadBatch would never run, leaving it with neither a message nor an error
  // to return.
  if (batch_count < 1) return Error("batch_count must be at least 1");
  VT_ASSIGN_OR_RETURN(bool header, conf.FieldBool({"parse_header_row"}));
  VT_ASSIGN_OR_RETURN(bool lazy, conf.FieldBool({"lazy_quotes"}));
  VT_ASSIGN_OR_RETURN(bool del, conf.FieldBool({"delete_on_finish"}));

  auto list = std::make_shared<pathList>();
  list->paths = std::move(*expanded);
  log::ModularPtr log = mgr->Logger();
  // The callback is a plain function that returns the coroutine, not a coroutine itself; its
  // captures are copied into OpenNextCSV's parameters, so the task does not depend on the callback
  // object.
  csvHandleCtor open = [list, fs, del, log](Context) -> Task<Result<csvScannerInfo>> {
    return OpenNextCSV(list, fs, del, log);
  };
  return newCSVReader(
      std::move(open), [](Context) {},
      {optCSVSetComma(delim), optCSVSetExpectHeader(header), optCSVSetGroupCount(batch_count),
       optCSVSetLazyQuotes(lazy), optCSVSetDeleteOnFinish(del)});
}

Task<Error> csvReader::Connect(Context ctx) {
  {
    std::lock_guard<std::mutex> lock(mut_);
    // Connecting while a file is open succeeds and changes nothing, so the file is not reopened
    // from its start.
    if (scanner_) co_return Error();
  }
  // Only the reader task connects, reads and closes, so nothing opens a file meanwhile.
  Result<csvScannerInfo> info = co_await handleCtor_(ctx);
  if (!info.ok()) co_return info.error();
  std::lock_guard<std::mutex> lock(mut_);
  // The handle is taken out before the rest of the info is moved, so that handle_ is its one owner
  // and scannerInfo_ keeps just the path, time and delivery record.
  handle_ = std::move(info->handle);
  scannerInfo_ = std::move(*info);
  scanner::CSVOptions opts;
  opts.delimiter = comma_;
  opts.lazy_quotes = lazyQuotes_;
  // The parser holds a plain pointer into handle_, so the handle must outlive it. That is why
  // readNext and Close reset scanner_ before they move the handle away.
  scanner_ = std::make_unique<scanner::CSVReader>(handle_.get(), std::move(opts));
  co_return Error();
}

Task<Result<std::vector<std::string>>> csvReader::readNext() {
  std::vector<std::string> record;
  // Three outcomes: true with a record, false at the end of the file, or an error. A record may be
  // filled in even with an error, which the next check relies on.
  Result<bool> got = co_await scanner_->Read(&record);
  if (got.ok() && *got) co_return record;
  // A row with too many or too few values is passed on as read unless strict_ is set, and
  // toMessage decides its shape.
  if (!got.ok() && !record.empty() && !strict_ && FieldCountOnly(got.error())) co_return record;
  // After a malformed record the file stays open, so the next call goes on with the record that
  // follows.
  if (!got.ok() && scanner::IsCSVParseError(got.error())) co_return got.error();
  // The end of the file, or a failure of the file itself: either way it is done with.
  std::unique_ptr<component::scanner::ReadCloser> handle;
  std::shared_ptr<csvFileDelivery> delivery;
  {
    std::lock_guard<std::mutex> lock(mut_);
    scanner_.reset();
    // The next file has its own header row, so the names must not carry over.
    header_.reset();
    handle = std::move(handle_);
    delivery = scannerInfo_.deleteFn;
  }
  // Closing happens outside the lock, and its result is dropped because nothing more is wanted
  // from the file.
  if (handle) (void)co_await handle->Close();
  if (!got.ok()) {
    if (delivery) Abandon(delivery);
    co_return got.error();
  }
  if (delivery) {
    std::lock_guard<std::mutex> lock(delivery->mu);
    // Setting this does not settle anything by itself. ReadBatch still counts the batch being
    // built as pending, so the settling falls to that batch or to an older one still
    // unacknowledged.
    delivery->ended = true;
  }
  co_return component::ErrNotConnected();
}

// With header a,b the row 4 becomes {"a":"4"}, while 1,2,3 has a value without a name and becomes
// an array. Without a header row every record takes the array branch.
message::Part csvReader::toMessage(const std::vector<std::string>& record) const {
  message::Part p;
  if (header_ && header_->size() >= record.size()) {
    value::Object obj;
    for (size_t i = 0; i < record.size(); ++i) {
      // A repeated name overwrites: header a,a with row 1,2 gives {"a":"2"}.
      obj[value::Bytes((*header_)[i])] = Value::String(record[i]);
    }
    p.SetStructuredMut(Value::MakeObject(std::move(obj)));
    value::Array names;
    names.reserve(header_->size());
    for (const std::string& h : *header_) names.push_back(Value::String(h));
    // The whole header goes into the metadata, in column order, even when the row was shorter;
    // object keys alone would not keep that order.
    p.MetaSetMut("header", Value::MakeArray(std::move(names)));
  } else {
    value::Array values;
    values.reserve(record.size());
    for (const std::string& v : record) values.push_back(Value::String(v));
    p.SetStructuredMut(Value::MakeArray(std::move(values)));
  }
  return p;
}

Task<Result<component::input::ReadResult>> csvReader::ReadBatch(Context ctx) {
  std::shared_ptr<csvFileDelivery> delivery;
  std::string path;
  int64_t mod = kZeroTimeUnix;
  {
    std::lock_guard<std::mutex> lock(mut_);
    // A held failure is reported once and cleared, ahead of any further reading, so errors keep
    // their place between the records around them.
    if (heldErr_) {
      Error held = heldErr_;
      heldErr_ = Error();
      co_return held;
    }
    if (!scanner_) co_return component::ErrNotConnected();
    delivery = scannerInfo_.deleteFn;
    path = scannerInfo_.currentPath;
    mod = scannerInfo_.modTimeUnix;
  }
  // The batch being built counts as pending, so that the file's end, if read now, cannot remove
  // the file before these messages are delivered.
  {
    std::lock_guard<std::mutex> lock(delivery->mu);
    ++delivery->pending;
  }
  message::Batch batch;
  Error stopped;
  for (int64_t i = 0; i < groupCount_; ++i) {
    Result<std::vector<std::string>> rec = co_await readNext();
    // The first good record after opening becomes the header and is not a message, so another is
    // read in its place. In a file with just a header that second read meets the end.
    if (rec.ok() && expectHeader_ && !header_) {
      {
        std::lock_guard<std::mutex> lock(mut_);
        header_ = *rec;
      }
      rec = co_await readNext();
    }
    if (!rec.ok()) {
      stopped = rec.error();
      // Reading must stop here: at the end of the file scanner_ is already null and another
      // readNext would dereference it. It also means a batch never mixes records of two files.
      break;
    }
    batch.Append(toMessage(*rec));
  }
  // No message means no acknowledgement will ever come, so the pending count is given back here.
  // For an empty file, or one whose earlier batches are already acknowledged, this is the call
  // that settles it.
  if (batch.empty()) {
    Error removed = co_await SettleBatch(delivery, Error());
    co_return removed ? removed : stopped;
  }
  // The batch goes out first and the failure waits for the next call. The end of the file needs no
  // holding, since a null scanner_ makes the next read return ErrNotConnected anyway.
  if (stopped && scanner::IsCSVParseError(stopped)) {
    std::lock_guard<std::mutex> lock(mut_);
    heldErr_ = stopped;
  }
  (void)ctx;
  SetFileMetadata(batch, FileMetadata(path, mod));
  component::input::ReadResult out;
  out.batch = std::move(batch);
  // The acknowledgement owns a share of the delivery record and does not touch the reader, so it
  // can be called after later files are opened or the reader is gone. Each call lowers the count,
  // so it must run once per batch.
  out.ack = [delivery](Context, Error result) -> Task<Error> {
    return SettleBatch(delivery, std::move(result));
  };
  co_return out;
}

Task<Error> csvReader::Close(Context ctx) {
  onClose_(ctx);
  std::unique_ptr<component::scanner::ReadCloser> handle;
  std::shared_ptr<csvFileDelivery> delivery;
  {
    std::lock_guard<std::mutex> lock(mut_);
    scanner_.reset();
    handle = std::move(handle_);
    delivery = scannerInfo_.deleteFn;
  }
  // No handle means that nothing was opened, or that the file already reached its end. In the
  // latter case the delivery record is left alone, so outstanding acknowledgements can still
  // remove the file.
  if (!handle) co_return Error();
  // Unread records remain, so the file must be kept even if every batch taken from it succeeds.
  if (delivery) Abandon(delivery);
  co_return co_await handle->Close();
}

// Configuration errors come back from here before RunReplayed wraps the reader.
Result<component::input::StreamedPtr> NewCSVInput(const docs::ParsedConfig& conf,
                                                  bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<csvReader> in, csvReaderFromParsed(conf, mgr));
  return RunReplayed("csv", conf, std::move(in), std::move(mgr));
}

}  // namespace morva::impl::io
