/*
 * Turns a codec name such as `gzip/csv` into a constructor that cuts a byte stream into batches of
 * messages. GetReader resolves the whole-name aliases and `auto`; ChainedReader splits other names
 * at slashes and nests stream stages, one structured codec and any `multipart` into closures. When
 * a stream is opened, its bytes pass through the stages into the reader, and the source's
 * acknowledgement goes in behind a guard that lets one call through. Names are checked when the
 * constructor is made, except that `auto` and the pattern of `regex` wait for a stream.
 */
#include "morva/internal/codec/reader.h"

#include <re2/re2.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/avro/stream.h"
#include "morva/internal/impl/scanner/aggregate.h"
#include "morva/internal/impl/scanner/bom.h"
#include "morva/internal/impl/scanner/csv_reader.h"
#include "morva/internal/impl/scanner/decompress_stream.h"
#include "morva/internal/impl/scanner/streams.h"
#include "morva/internal/impl/scanner/tar_reader.h"
#include "pkg/core/sprintf.h"

namespace morva::codec {

namespace {

namespace sc = impl::scanner;
using component::scanner::ReadCloserPtr;
using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// A stream stage: converts the stream before it is cut.
using StreamStage = std::function<ReadCloserPtr(ReadCloserPtr)>;

// Readers built by the scanners' machinery, acknowledging through the aggregation.
ReaderConstructor Counted(std::function<Result<sc::SimpleBatchScannerPtr>(ReadCloserPtr)> make) {
  // `make` stays in the closure and runs anew for each opened stream, so per-stream state such as
  // the csv header must live in the scanner it returns. The aggregation then ties that scanner's
  // batches to the source's single acknowledgement.
  return [make = std::move(make)](const std::string&, ReadCloserPtr stream,
                                  ReaderAckFn ack) -> Result<ReaderPtr> {
    VT_ASSIGN_OR_RETURN(sc::SimpleBatchScannerPtr s, make(std::move(stream)));
    return sc::AutoAggregateBatchScannerAcks(std::move(s), std::move(ack));
  };
}

// `csv`, `csv:x`, `csv-safe` and `csv-safe:x`: one object from header name to field text per
// data row. The safe form turns a malformed row into a message with an empty object and the
// row's number and failure in its metadata; a failure of the stream itself still ends it.
class csvReader final : public sc::SimpleBatchScanner {
 public:
  csvReader(ReadCloserPtr stream, std::string delim, bool safe)
      : r_(std::move(stream)),
        reader_(r_.get(), sc::CSVOptions{std::move(delim), false}),
        safe_(safe) {}

  Task<Result<message::Batch>> NextBatch(Context) override {
    // The header is read by the first call rather than the constructor, since reading has to be
    // awaited. A header row that fails to parse is an error in the safe form too; only data rows
    // are turned into messages on failure.
    if (!have_headers_) {
      Result<bool> got = co_await reader_.Read(&headers_);
      if (!got.ok()) co_return got.error();
      if (!*got) co_return Error("csv stream holds no header row");
      have_headers_ = true;
    }
    std::vector<std::string> fields;
    Result<bool> got = co_await reader_.Read(&fields);
    Error err;
    if (!got.ok()) {
      err = got.error();
      // Only a parse error in the safe form falls through, with err still set; that is what later
      // leaves the object empty and adds row_parse_error.
      if (!safe_ || !sc::IsCSVParseError(err)) co_return err;
    } else if (!*got) {
      co_return component::ErrTypeClosed();
    }
    message::Part p;
    value::Object obj;
    if (!err) {
      // The shorter of the two lengths bounds the loop. With headers a,b the fields 1,2,3 give a=1
      // and b=2, and a lone 1 gives only a. A repeated header keeps the last value: a,a over 1,2
      // gives a=2.
      for (size_t i = 0; i < fields.size() && i < headers_.size(); ++i) {
        obj.insert_or_assign(value::Bytes(headers_[i]), Value::String(std::move(fields[i])));
      }
    }
    p.SetStructuredMut(Value::MakeObject(std::move(obj)));
    if (safe_) {
      // Counted before use from a start of 1, so the first data row is number 2. Malformed rows
      // count as well, which keeps later numbers in step with the rows read.
      ++row_;
      p.MetaSetMut("row_number", Value::Int(row_));
      bool empty = fields.empty();
      if (!empty) {
        const std::string& f = fields[0];
        // Decided by the first field alone; a field holding nothing but whitespace counts as
        // empty.
        empty = f.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
      }
      p.MetaSetMut("row_empty", Value::Bool(empty));
      if (err) p.MetaSetMut("row_parse_error", Value::String(err.message()));
    }
    co_return sc::OnePart(std::move(p));
  }

  Task<Error> Close(Context) override { co_return co_await r_->Close(); }

 private:
  // Must stay declared before reader_, which is built from the raw pointer r_.get() and must not
  // outlive the stream.
  ReadCloserPtr r_;
  sc::CSVReader reader_;
  bool safe_;
  std::vector<std::string> headers_;
  bool have_headers_ = false;
  int32_t row_ = 1;  // the header row
};

// `tar`: one message per archive entry holding its data.
class tarReader final : public sc::SimpleBatchScanner {
 public:
  explicit tarReader(ReadCloserPtr stream) : r_(std::move(stream)), reader_(r_.get()) {}

  Task<Result<message::Batch>> NextBatch(Context) override {
    sc::TarEntry e;
    Result<bool> got = co_await reader_.Next(&e);
    if (!got.ok()) co_return got.error();
    // The end of the archive becomes ErrTypeClosed, the signal by which the code reading from this
    // scanner knows that nothing more will come.
    if (!*got) co_return component::ErrTypeClosed();
    co_return sc::OnePart(message::Part(value::Bytes::Adopt(std::move(e.data))));
  }

  Task<Error> Close(Context) override { co_return co_await r_->Close(); }

 private:
  // Declared before reader_ for the same reason as in csvReader: reader_ works on a raw pointer to
  // this stream.
  ReadCloserPtr r_;
  sc::TarReader reader_;
};

// `all-bytes`: the whole stream, up to the process-wide cap, as one message whose
// acknowledgement is the source's own.
class allBytesReader final : public Reader {
 public:
  allBytesReader(ReadCloserPtr i, ReaderAckFn ack) : i_(std::move(i)), ack_(std::move(ack)) {}

  Task<Result<component::scanner::NextResult>> Next(Context ctx) override {
    if (consumed_) co_return component::ErrTypeClosed();
    // Read on each call, so a cap changed after the stream was opened still applies to it.
    const int64_t limit = MaxStreamBytes();
    bool ended = false;
    // One byte past the cap tells a stream of exactly the cap from a longer one.
    Error err = co_await sc::Gather(*i_, static_cast<size_t>(limit) + 1, &all_, &ended);
    // A read that gave up ends nothing: what was read stays for the next call.
    if (err && vt::core::Is(err, component::ErrTimeout())) co_return err;
    // Set before anything is acknowledged or returned. From here on Next reports the end, and
    // Close leaves the acknowledgement to the failure path below or to whoever received the batch.
    consumed_ = true;
    // With a cap of 10, up to 11 bytes are asked for. A stream of 10 bytes ends within that
    // request and passes; one that fills all 11 has not ended and is refused.
    if (!err && !ended) err = ErrStreamTooLarge(limit);
    if (err) {
      // Drops the gathered bytes at once, which can be as many as the cap plus one, instead of
      // holding them until the reader is destroyed.
      all_ = std::string();
      (void)co_await ack_(ctx, err);
      co_return err;
    }
    component::scanner::NextResult out;
    out.batch = sc::OneMessage(std::exchange(all_, std::string()));
    out.ack = ack_;
    co_return out;
  }

  Task<Error> Close(Context ctx) override {
    // A stream that was never delivered is answered with the shutdown error, so its source learns
    // that the data was not processed. After a completed read this is skipped, because the
    // acknowledgement then belongs to the batch.
    if (!consumed_) {
      Error shutting_down = sc::ErrServiceShuttingDown();
      (void)co_await ack_(ctx, shutting_down);
    }
    co_return co_await i_->Close();
  }

 private:
  ReadCloserPtr i_;
  ReaderAckFn ack_;
  bool consumed_ = false;
  // Kept in the object and not in Next, so that bytes gathered before a timeout survive until the
  // next call.
  std::string all_;
};

// The source acknowledgement that only its first call reaches.
ReaderAckFn AckOnce(ReaderAckFn ack) {
  // The flag is shared because the returned function can be copied, and all copies must count as
  // one.
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [ack = std::move(ack), called](Context ctx, Error err) -> Task<Error> {
    // The exchange sets the flag and reads its old value in one step, so of two simultaneous calls
    // exactly one sees false and goes on. Later calls get an empty error at once, without waiting
    // for the first to finish. The inner lambda captures nothing, so its coroutine does not depend
    // on the temporary closure.
    if (called->exchange(true)) return []() -> Task<Error> { co_return Error(); }();
    return ack(std::move(ctx), std::move(err));
  };
}

bool IsEmptyBatch(const message::Batch& b) {
  if (b.empty()) return true;
  // Only a lone part without bytes is the separator; a batch of several empty parts is ordinary
  // content.
  return b.Len() == 1 && b.At(0).AsBytes().size() == 0;
}

Task<Error> AckAll(std::shared_ptr<std::vector<ReaderAckFn>> acks, Context ctx, Error err) {
  // Taken one after another in the order the batches were gathered. Each gets its own copy of err,
  // and a failure in one does not keep the rest from being called.
  for (ReaderAckFn& a : *acks) (void)co_await a(ctx, err);
  co_return Error();
}

// `multipart`: the messages of the reader before it gathered into batches that end at an empty
// message.
class multipartReader final : public Reader {
 public:
  explicit multipartReader(ReaderPtr child) : child_(std::move(child)) {}

  Task<Result<component::scanner::NextResult>> Next(Context ctx) override {
    for (;;) {
      Result<component::scanner::NextResult> got = co_await child_->Next(ctx);
      if (!got.ok()) {
        // A read that gave up keeps what was gathered for the next call.
        if (vt::core::Is(got.error(), component::ErrTimeout())) co_return got.error();
        // The child's end closes the last batch even without a trailing empty message. The lines
        // a, b, "", c give the batches [a, b] and [c], and the call after that finds parts_ empty
        // and passes the end on.
        if (vt::core::Is(got.error(), component::ErrTypeClosed()) && !parts_.empty()) break;
        parts_ = message::Batch();
        acks_.clear();
        co_return got.error();
      }
      if (IsEmptyBatch(got->batch)) {
        // The separator is never delivered, so nobody downstream could acknowledge it. It is
        // acknowledged here without an error, or the source's aggregated acknowledgement would
        // keep waiting for it.
        Error none;
        (void)co_await got->ack(ctx, none);
        // Separators at the start or in a row make no empty batches; the loop simply reads on.
        if (!parts_.empty()) break;
        continue;
      }
      for (size_t i = 0; i < got->batch.Len(); ++i) parts_.Append(got->batch.At(i));
      // Kept in step with parts_: one entry per child batch, however many parts that batch holds.
      acks_.push_back(std::move(got->ack));
    }
    // Both members are emptied by exchange, so the next call starts a fresh batch. The
    // acknowledgements sit behind a shared pointer because the function that holds them may be
    // copied.
    auto acks = std::make_shared<std::vector<ReaderAckFn>>(std::exchange(acks_, {}));
    component::scanner::NextResult out;
    out.batch = std::exchange(parts_, message::Batch());
    out.ack = [acks](Context c, Error e) { return AckAll(acks, std::move(c), std::move(e)); };
    co_return out;
  }

  Task<Error> Close(Context ctx) override { co_return co_await child_->Close(ctx); }

 private:
  ReaderPtr child_;
  message::Batch parts_;  // gathered for the batch being made
  std::vector<ReaderAckFn> acks_;
};

// The structured codecs; not found without an error means the element is none of them.
Result<std::optional<ReaderConstructor>> PartReader(const std::string& name,
                                                    const ReaderConfig& conf) {
  const int64_t max = conf.MaxScanTokenSize;
  auto lines = [max](std::string delim) {
    return Counted([max, delim](ReadCloserPtr s) -> Result<sc::SimpleBatchScannerPtr> {
      // The empty delimiter is what plain `lines` passes. `delim:` cannot reach this with one,
      // since an empty argument is refused below.
      return sc::NewTokenStream(std::move(s), sc::LinesSplit(delim), max, false);
    });
  };
  auto csv = [](std::string delim, bool safe) {
    return Counted([delim, safe](ReadCloserPtr s) -> Result<sc::SimpleBatchScannerPtr> {
      return sc::SimpleBatchScannerPtr(std::make_unique<csvReader>(std::move(s), delim, safe));
    });
  };
  // Writes rest only when the prefix matches, so the checks below can share one variable. It
  // captures name by reference and must therefore not be kept in a returned constructor.
  auto starts = [&name](std::string_view prefix, std::string* rest) {
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    *rest = name.substr(prefix.size());
    return true;
  };
  auto one_char = [](const std::string& s) {
    // Compares the length that the first byte announces with the whole size, so a multi-byte
    // character passes while ";;" does not. It reads s[0], so callers test for an empty string
    // first.
    return sc::UTF8CharLen(static_cast<unsigned char>(s[0])) == s.size();
  };
  if (name == "csv") return std::optional(csv(",", false));
  if (name == "csv-safe") return std::optional(csv(",", true));
  if (name == "tar") {
    return std::optional(Counted([](ReadCloserPtr s) -> Result<sc::SimpleBatchScannerPtr> {
      return sc::SimpleBatchScannerPtr(std::make_unique<tarReader>(std::move(s)));
    }));
  }
  if (name == "lines") return std::optional(lines(""));
  auto avro_ocf = [](impl::avro::DatumForm form) {
    return Counted([form](ReadCloserPtr s) -> Result<sc::SimpleBatchScannerPtr> {
      return impl::avro::NewContainerStream(std::move(s), form);
    });
  };
  if (name == "avro-ocf") return std::optional(avro_ocf(impl::avro::DatumForm::kLogicalText));
  if (name == "all-bytes") {
    return std::optional(ReaderConstructor(
        [](const std::string&, ReadCloserPtr s, ReaderAckFn ack) -> Result<ReaderPtr> {
          return ReaderPtr(std::make_unique<allBytesReader>(std::move(s), std::move(ack)));
        }));
  }
  std::string rest;
  if (starts("avro-ocf:", &rest)) {
    // The argument is matched whole, including "marshaler=", so `avro-ocf:json` is refused. Plain
    // `avro-ocf` above takes the same form as `marshaler=logical`.
    if (rest != "marshaler=json" && rest != "marshaler=logical") {
      return Error("avro-ocf codec requires a non-empty marshaler");
    }
    return std::optional(avro_ocf(rest == "marshaler=json" ? impl::avro::DatumForm::kAvroJSONValue
                                                           : impl::avro::DatumForm::kLogicalText));
  }
  if (starts("delim:", &rest)) {
    if (rest.empty()) return Error("custom delimiter codec requires a non-empty delimiter");
    return std::optional(lines(rest));
  }
  if (starts("csv:", &rest)) {
    if (rest.empty()) return Error("csv codec requires a non-empty delimiter");
    if (!one_char(rest)) return Error("csv codec requires a single character delimiter");
    return std::optional(csv(rest, false));
  }
  if (starts("csv-safe:", &rest)) {
    if (rest.empty()) return Error("csv-safe codec requires a non-empty delimiter");
    if (!one_char(rest)) return Error("csv-safe codec requires a single character delimiter");
    return std::optional(csv(rest, true));
  }
  if (starts("chunker:", &rest)) {
    int64_t n = 0;
    const char* end = rest.data() + rest.size();
    const char* from = rest.data();
    // from_chars takes no leading plus, so it is skipped by hand and `chunker:+10` means 10.
    if (from != end && *from == '+') ++from;
    std::from_chars_result r = std::from_chars(from, end, n);
    // The number must fill the whole argument: "10k" stops before the end and is reported as
    // invalid syntax, while a number beyond int64_t is reported as out of range.
    if (rest.empty() || r.ec != std::errc() || r.ptr != end) {
      Error cause =
          Errorf("parsing %q: %v", rest,
                 r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
      return Error::Wrap(
          vt::core::Sprintf("invalid chunk size for chunker codec: %v", cause.message()), cause);
    }
    // A chunk of no bytes would never move the stream on.
    if (n < 1) return Errorf("chunker codec requires a chunk size of at least 1, got %v", n);
    return std::optional(Counted([n](ReadCloserPtr s) -> Result<sc::SimpleBatchScannerPtr> {
      return sc::NewChunkStream(std::move(s), n);
    }));
  }
  if (starts("regex:", &rest)) {
    if (rest.empty()) return Error("regex codec requires a non-empty delimiter");
    // Built without Counted because the pattern is compiled each time a stream is opened. A bad
    // pattern therefore fails there and not in GetReader. The splitter shares ownership of the
    // compiled pattern, which outlives this call.
    return std::optional(ReaderConstructor(
        [rest, max](const std::string&, ReadCloserPtr s, ReaderAckFn ack) -> Result<ReaderPtr> {
          re2::RE2::Options opts;
          opts.set_log_errors(false);
          auto re = std::make_shared<const re2::RE2>(rest, opts);
          if (!re->ok()) return Error("error parsing regexp: " + re->error());
          return sc::AutoAggregateBatchScannerAcks(
              sc::NewTokenStream(std::move(s), sc::ReMatchSplit(re), max, false), std::move(ack));
        }));
  }
  // An empty optional and not an error, so that ChainedReader can still try the name as
  // `multipart`.
  return std::optional<ReaderConstructor>();
}

// A stream whose stage could not start: every read fails with why; closing closes the source.
class failedStream final : public component::scanner::ReadCloser {
 public:
  failedStream(ReadCloserPtr source, Error err)
      : source_(std::move(source)), err_(std::move(err)) {}
  Task<Result<size_t>> Read(char*, size_t) override { co_return err_; }
  Task<Error> Close() override { co_return co_await source_->Close(); }

 private:
  ReadCloserPtr source_;
  Error err_;
};

// `gzip` and `pgzip`: the gzip decoder of the compression table, members one after another.
// Its header is checked by the first read.
ReadCloserPtr GzipStage(ReadCloserPtr s) {
  Result<ReadCloserPtr> d = sc::DecompressStream(impl::pure::GzipDecompressReader(), std::move(s));
  if (!d.ok()) return std::make_unique<failedStream>(std::move(s), d.error());
  return std::move(*d);
}

std::optional<StreamStage> StreamStageFor(const std::string& name) {
  if (name == "gzip" || name == "pgzip") return StreamStage(GzipStage);
  if (name == "skipbom") return StreamStage(sc::SkipBOM);
  return std::nullopt;
}

// Splits at every slash, also inside an argument, so a delimiter or pattern cannot contain one.
// Empty pieces are kept: "gzip//csv" gives "gzip", "" and "csv", and the empty one is later
// reported as not recognised.
std::vector<std::string> SplitNames(const std::string& name) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = name.find('/', from);
    out.push_back(name.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return out;
}

// Walks the elements from left to right with at most one pending stage and one reader. Stages are
// accepted only before the reader, just one structured codec is allowed, and `multipart` needs a
// reader before it. `gzip/csv` thus works, while `csv/gzip` fails with "unable to follow codec
// 'csv' with 'gzip'".
Result<ReaderConstructor> ChainedReader(const std::string& name, const ReaderConfig& conf) {
  std::vector<std::string> elems = SplitNames(name);
  std::optional<StreamStage> stage;
  std::optional<ReaderConstructor> reader;
  std::string prev;
  for (const std::string& e : elems) {
    if (std::optional<StreamStage> s = StreamStageFor(e)) {
      if (reader) return Errorf("unable to follow codec '%v' with '%v'", prev, e);
      if (stage) {
        // Stages run in the order written: `gzip/skipbom/csv` gives SkipBOM(GzipStage(s)), so the
        // byte order mark is looked for in the decompressed bytes. The old stage is moved into its
        // own variable first because the variable it came from is assigned the combined one.
        StreamStage first = std::move(*stage);
        StreamStage second = std::move(*s);
        stage = [first, second](ReadCloserPtr r) { return second(first(std::move(r))); };
      } else {
        stage = std::move(s);
      }
      prev = e;
      continue;
    }
    VT_ASSIGN_OR_RETURN(std::optional<ReaderConstructor> part, PartReader(e, conf));
    if (part) {
      if (reader) return Errorf("unable to follow codec '%v' with '%v'", prev, e);
      if (stage) {
        StreamStage st = std::move(*stage);
        ReaderConstructor inner = std::move(*part);
        // The stage wraps the stream each time one is opened, and the path passes through
        // untouched for the reader inside.
        reader = [st, inner](const std::string& path, ReadCloserPtr s, ReaderAckFn ack) {
          return inner(path, st(std::move(s)), std::move(ack));
        };
        // The stage now lives in the reader's closure. Nothing later may use it again, since a
        // further stage is refused once a reader exists.
        stage.reset();
      } else {
        reader = std::move(part);
      }
      prev = e;
      continue;
    }
    if (e != "multipart") return Errorf("codec was not recognised: %v", e);
    if (!reader) return Errorf("unable to codec '%v' must be preceded by a structured codec", e);
    // The earlier constructor is moved out before reader is assigned, so the new closure wraps it
    // and not itself. A repeated `multipart` wraps once more.
    ReaderConstructor inner = std::move(*reader);
    reader = [inner](const std::string& path, ReadCloserPtr s,
                     ReaderAckFn ack) -> Result<ReaderPtr> {
      VT_ASSIGN_OR_RETURN(ReaderPtr r, inner(path, std::move(s), std::move(ack)));
      return ReaderPtr(std::make_unique<multipartReader>(std::move(r)));
    };
    prev = e;
  }
  // Reached when all elements were stages, because unknown names have already returned.
  // `gzip/skipbom` is reported as "[gzip skipbom]".
  if (!reader) {
    std::string list = "[";
    for (size_t i = 0; i < elems.size(); ++i) list += (i ? " " : "") + elems[i];
    return Errorf("codec was not recognised: %v", list + "]");
  }
  // Every reader of the chain reaches its source through the once-only acknowledgement.
  ReaderConstructor built = std::move(*reader);
  return ReaderConstructor(
      [built](const std::string& path, ReadCloserPtr s, ReaderAckFn ack) -> Result<ReaderPtr> {
        // The guard is made per opened stream, not per constructor; a shared one would let only
        // the first stream acknowledge its source.
        return built(path, std::move(s), AckOnce(std::move(ack)));
      });
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Goes by the name alone, without looking at the content, and is case-sensitive. The double
// extensions are tested first because the last dot of "a.tar.gz" gives just ".gz". That extension
// on its own is not in the list, so "a.gz" falls to `all-bytes` and stays compressed.
std::string AutoCodecName(const std::string& path) {
  if (EndsWith(path, ".tar.gzip") || EndsWith(path, ".tar.gz")) return "gzip/tar";
  if (EndsWith(path, ".csv.gzip") || EndsWith(path, ".csv.gz")) return "gzip/csv";
  size_t slash = path.rfind('/');
  // The directory is cut off so that a dot in it does not count: "x.csv/data" has no extension and
  // gives `all-bytes`.
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  if (ext == ".csv") return "csv";
  if (ext == ".tar") return "tar";
  if (ext == ".tgz") return "gzip/tar";
  if (ext == ".avro") return "avro-ocf";
  return "all-bytes";
}

Result<ReaderConstructor> GetReader(const std::string& name, const ReaderConfig& conf) {
  // The aliases and `auto` are matched only as the whole name; inside a chain such as
  // `skipbom/csv-gzip` they are not recognised.
  if (name == "csv-gzip") return ChainedReader("gzip/csv", conf);
  if (name == "tar-gzip") return ChainedReader("gzip/tar", conf);
  if (name == "auto") {
    return ReaderConstructor(
        [conf](const std::string& path, ReadCloserPtr s, ReaderAckFn ack) -> Result<ReaderPtr> {
          // Resolved for each stream, so one configured `auto` can read "a.csv" and "b.tar"
          // differently. The recursion ends after one step, because AutoCodecName never returns
          // "auto".
          Result<ReaderConstructor> ctor = GetReader(AutoCodecName(path), conf);
          if (!ctor.ok()) return Errorf("failed to infer codec: %v", ctor.error().message());
          return (*ctor)(path, std::move(s), std::move(ack));
        });
  }
  return ChainedReader(name, conf);
}

// The annotated options are a flat list in which each codec is followed by its description, so a
// new codec needs two strings in that order. These texts only document the field; the names that
// work are decided in GetReader and the functions it calls, and both places have to be kept in
// step.
docs::FieldSpec NewReaderDocs(const std::string& name) {
  return docs::FieldString(
             name,
             "The way in which the bytes of a data source should be converted into discrete "
             "messages, codecs are useful for specifying how large files or continuous streams "
             "of data might be processed in small chunks rather than loading it all in memory. "
             "It's possible to consume lines using a custom delimiter with the `delim:x` codec, "
             "where x is the character sequence custom delimiter. Codecs can be chained with "
             "`/`, for example a gzip compressed CSV file can be consumed with the codec "
             "`gzip/csv`.",
             {Value::String("lines"), Value::String("delim:\t"), Value::String("delim:foobar"),
              Value::String("gzip/csv")})
      .Scalar()
      .HasAnnotatedOptions({
          "auto",
          "EXPERIMENTAL: Attempts to derive a codec for each file based on information such as "
          "the extension. For example, a .tar.gz file would be consumed with the `gzip/tar` "
          "codec. Defaults to all-bytes.",
          "all-bytes",
          "Consume the entire file as a single binary message.",
          "avro-ocf:marshaler=x",
          "EXPERIMENTAL: Consume a stream of Avro OCF datum. The `marshaler` parameter is "
          "optional and has the options: `logical` (default), `json`. Use `logical` if OCF "
          "contains logical types.",
          "chunker:x",
          "Consume the file in chunks of a given number of bytes.",
          "csv",
          "Consume structured rows as comma separated values, the first row must be a header "
          "row.",
          "csv:x",
          "Consume structured rows as values separated by a custom delimiter, the first row "
          "must be a header row. The custom delimiter must be a single character, e.g. the "
          "codec `\"csv:\\t\"` would consume a tab delimited file.",
          "csv-safe",
          "Consume structured rows like `csv`, but sends messages with empty maps on failure "
          "to parse. Includes row number and parsing errors (if any) in the message's "
          "metadata.",
          "csv-safe:x",
          "Consume structured rows like `csv:x` as values separated by a custom delimiter, but "
          "sends messages with empty maps on failure to parse. The custom delimiter must be a "
          "single character. Includes row number and parsing errors (if any) in the message's "
          "metadata.",
          "delim:x",
          "Consume the file in segments divided by a custom delimiter.",
          "gzip",
          "Decompress a gzip file, this codec should precede another codec, e.g. "
          "`gzip/all-bytes`, `gzip/tar`, `gzip/csv`, etc.",
          "pgzip",
          "Decompress a gzip file in parallel, this codec should precede another codec, e.g. "
          "`pgzip/all-bytes`, `pgzip/tar`, `pgzip/csv`, etc.",
          "lines",
          "Consume the file in segments divided by linebreaks.",
          "multipart",
          "Consumes the output of another codec and batches messages together. A batch ends "
          "when an empty message is consumed. For example, the codec `lines/multipart` could "
          "be used to consume multipart messages where an empty line indicates the end of "
          "each batch.",
          "regex:(?m)^\\d\\d:\\d\\d:\\d\\d",
          "Consume the file in segments divided by regular expression.",
          "skipbom",
          "Skip one or more byte order marks for each opened reader, this codec should precede "
          "another codec, e.g. `skipbom/csv`, etc.",
          "tar",
          "Parse the file as a tar archive, and consume each file of the archive as a "
          "message.",
      });
}

}  // namespace morva::codec
