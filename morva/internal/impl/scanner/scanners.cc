/*
 * Turns a byte source into messages for the `lines`, `re_match`, `chunker` and `to_the_end`
 * scanners, and offers the same building blocks as plain functions. Each constructor reads its
 * config once and returns a creator whose callback builds a fresh stream object per source, which
 * owns that source. Lines and pattern segments go through tokenStream, where a split rule decides
 * the cuts; chunks and whole streams go through GatherBytes, which collects into a buffer the
 * scanner keeps between calls. The end of a stream is reported as ErrTypeClosed.
 */
#include "morva/internal/impl/scanner/scanners.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/scanner/aggregate.h"
#include "morva/internal/impl/scanner/streams.h"
#include "morva/internal/impl/scanner/token_reader.h"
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

// A scanner over the tokens of a split rule; empty tokens are skipped when asked.
class tokenStream final : public SimpleBatchScanner {
 public:
  tokenStream(ReadCloserPtr source, SplitFn split, int64_t max_token, bool omit_empty)
      : source_(std::move(source)),
        reader_(source_.get(), std::move(split), max_token),
        omit_empty_(omit_empty) {}

  Task<Result<message::Batch>> NextBatch(Context) override {
    for (;;) {
      value::Bytes token;
      Result<bool> got = co_await reader_.NextBytes(&token);
      if (!got.ok()) co_return got.error();
      if (!*got) co_return component::ErrTypeClosed();
      // Loops rather than returning an empty batch, so a run of blank lines costs the caller no
      // extra calls.
      if (omit_empty_ && token.empty()) continue;
      // A share of the read buffer, or a copy of a short token.
      co_return OnePart(MessageOf(std::move(token)));
    }
  }

  // Not a coroutine, so it cannot wait for the source. False leaves *out untouched and says
  // nothing about why there was no token; NextBatch is the one that reports the end or an error.
  bool TryNextBatch(message::Batch* out) override {
    value::Bytes token;
    while (reader_.TryNextBytes(&token)) {
      if (omit_empty_ && token.empty()) continue;
      *out = OnePart(MessageOf(std::move(token)));
      return true;
    }
    return false;
  }

  // Affects only messages made after this call; a second call replaces the earlier prototype.
  bool MakeMessagesLike(const message::Part& prototype) override {
    stamp_.emplace(prototype);
    return true;
  }

  Task<Error> Close(Context) override { co_return co_await source_->Close(); }

 private:
  message::Part MessageOf(value::Bytes token) {
    if (!stamp_) return message::Part(std::move(token));
    return stamp_->Make(std::move(token));
  }

  // Has to stay declared before reader_, which is built from source_.get(): members are
  // initialised in declaration order, whatever the initialiser list says.
  ReadCloserPtr source_;
  TokenReader reader_;
  bool omit_empty_;
  // Makes every message as a copy of the prototype MakeMessagesLike gave, when it gave one.
  std::optional<message::PartStamp> stamp_;
};

// Up to two leftmost non-overlapping matches, as (start, end) pairs. Before the end of the stream
// a match reaching the last byte read is not counted: the bytes still to come may extend it or
// undo it (an empty match of `$` or `\b` at the end of what was read is no match in the stream).
std::vector<std::pair<size_t, size_t>> TwoMatches(const re2::RE2& re, std::string_view data,
                                                  bool at_end) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t pos = 0;
  std::optional<size_t> prev_end;
  while (out.size() < 2 && pos <= data.size()) {
    re2::StringPiece m;
    // The search gets all of data and a start offset, not a substring, so `^` and `\b` still see
    // the bytes before pos.
    if (!re.Match(data, pos, data.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    size_t s = static_cast<size_t>(m.data() - data.data());
    size_t e = s + m.size();
    if (!at_end && e == data.size()) break;
    // With `a*` on "ab" at the end of the stream, the first match is (0, 1). The next is empty at
    // 1, touching it, so it is passed over and the search goes on at 2, giving (2, 2).
    if (s == e && prev_end && *prev_end == s) {
      pos = s + 1;  // an empty match right after the previous one does not count
      continue;
    }
    out.emplace_back(s, e);
    prev_end = e;
    // An empty match moves pos one byte on, or the same match would be found again.
    pos = e > s ? e : e + 1;
  }
  return out;
}

// A token runs from one match up to the start of the next, and bytes before the first match form a
// token of their own. With pattern `X`, "aXbXc" gives "a", "Xb" and "Xc". Two matches are looked
// for because the second one shows where a token that starts with the first ends.
SplitFn ReMatchSplitRule(std::shared_ptr<const re2::RE2> re) {
  return [re](std::string_view data, bool at_end) -> Split {
    // Without this check the empty rest would reach the last branch for the end of the stream and
    // come out as an empty token.
    if (at_end && data.empty()) return Split{};
    std::vector<std::pair<size_t, size_t>> m = TwoMatches(*re, data, at_end);
    if (m.size() == 1) {
      if (!at_end) return Split{};
      // A match at the front owns all that is left. Otherwise the bytes before it go out first,
      // and the next call finds the match at 0.
      if (m[0].first == 0) return Split{data.size(), data};
      return Split{m[0].first, data.substr(0, m[0].first)};
    }
    if (m.size() == 2) {
      // The cut is at least 1 in both cases, since a second match never starts at 0, so every
      // split moves forward.
      size_t cut = m[0].first == 0 ? m[1].first : m[0].first;
      return Split{cut, data.substr(0, cut)};
    }
    if (at_end) return Split{data.size(), data};
    return Split{};
  };
}

// Reads until `max` bytes are held or the source ends (*ended tells which); the buffer grows
// with what arrives rather than by `max` at once.
Task<Error> GatherBytes(component::scanner::ReadCloser& src, size_t max, std::string* out,
                        bool* ended) {
  constexpr size_t kReadStep = 64 * 1024;
  *ended = false;
  // With max 150000 the reads ask for at most 65536, 65536 and 18928 bytes. Reaching max leaves
  // *ended false even if the source has nothing more, as only a read of 0 bytes sets it.
  while (out->size() < max) {
    size_t at = out->size();
    size_t want = std::min(max - at, kReadStep);
    out->resize(at + want);
    Result<size_t> got = co_await src.Read(out->data() + at, want);
    if (!got.ok()) {
      // Takes back the room made for this read, so *out holds only bytes that arrived and a later
      // call can append to them.
      out->resize(at);
      co_return got.error();
    }
    out->resize(at + *got);
    if (*got == 0) {
      *ended = true;
      break;
    }
  }
  co_return Error();
}

// A scanner that lets go of its source once the source has ended; Close closes it if still held.
class releasingScanner : public SimpleBatchScanner {
 public:
  explicit releasingScanner(ReadCloserPtr source) : source_(std::move(source)) {}

  Task<Error> Close(Context) override {
    if (!source_) co_return Error();
    Error err = co_await source_->Close();
    source_.reset();
    co_return err;
  }

 protected:
  // The result of closing is dropped, so the last message still goes out. With source_ reset, a
  // later Close has nothing to do and returns no error.
  Task<void> Release() {
    (void)co_await source_->Close();
    source_.reset();
  }

  ReadCloserPtr source_;
};

// Sends messages of exactly size_ bytes, except that the last may be shorter: size 4 over 10 bytes
// gives 4, 4 and 2. size_ must be at least 1, which NewChunkerScanner checks; NewChunkStream
// passes its argument on unchecked.
class chunkerScanner final : public releasingScanner {
 public:
  chunkerScanner(ReadCloserPtr source, int64_t size)
      : releasingScanner(std::move(source)), size_(static_cast<size_t>(size)) {}

  Task<Result<message::Batch>> NextBatch(Context) override {
    if (!source_) co_return component::ErrTypeClosed();
    bool ended = false;
    Error err = co_await GatherBytes(*source_, size_, &chunk_, &ended);
    if (err) co_return err;  // what was gathered stays for the next call
    // Reached when the source ended right on a chunk boundary, or was empty: there is no short
    // chunk to send.
    if (chunk_.empty()) co_return component::ErrTypeClosed();
    if (ended) co_await Release();
    co_return OneMessage(std::exchange(chunk_, std::string()));
  }

 private:
  size_t size_;
  std::string chunk_;
};

// Sends one message holding the whole stream. Unlike the chunker it has no check for an empty
// buffer, so an empty source gives one empty message before ErrTypeClosed.
class toTheEndScanner final : public releasingScanner {
 public:
  explicit toTheEndScanner(ReadCloserPtr source) : releasingScanner(std::move(source)) {}

  Task<Result<message::Batch>> NextBatch(Context) override {
    // Going over the cap is final: what was read has been thrown away, so every later call repeats
    // the error instead of sending the rest of the stream as if it were whole.
    if (failed_) co_return failed_;
    if (!source_) co_return component::ErrTypeClosed();
    const int64_t limit = codec::MaxStreamBytes();
    bool ended = false;
    // One byte past the cap tells a stream of exactly the cap from a longer one.
    Error err = co_await GatherBytes(*source_, static_cast<size_t>(limit) + 1, &all_, &ended);
    if (err) co_return err;  // what was read stays for the next call
    // With a cap of 100, a stream of 100 bytes leaves room for one more read, which finds the end.
    // A stream of 101 fills the buffer first, and ended stays false.
    if (!ended) {
      all_ = std::string();
      failed_ = codec::ErrStreamTooLarge(limit);
      co_return failed_;
    }
    co_await Release();
    co_return OneMessage(std::exchange(all_, std::string()));
  }

 private:
  std::string all_;
  Error failed_;
};

}  // namespace

docs::ComponentSpec ScannerSpec(std::string name, std::string summary, docs::FieldSpec config) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::string(docs::TypeScanner);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Summary = std::move(summary);
  s.Config = std::move(config);
  return s;
}

message::Batch OnePart(message::Part p) {
  message::Batch b;
  b.Append(std::move(p));
  return b;
}

message::Batch OneMessage(std::string bytes) {
  return OnePart(message::Part(value::Bytes::Adopt(std::move(bytes))));
}

SimpleBatchScannerPtr NewTokenStream(ReadCloserPtr source, SplitFn split, int64_t max_token,
                                     bool omit_empty) {
  return std::make_unique<tokenStream>(std::move(source), std::move(split), max_token, omit_empty);
}

SimpleBatchScannerPtr NewChunkStream(ReadCloserPtr source, int64_t size) {
  return std::make_unique<chunkerScanner>(std::move(source), size);
}

SplitFn ReMatchSplit(std::shared_ptr<const re2::RE2> re) { return ReMatchSplitRule(std::move(re)); }

Task<Error> Gather(component::scanner::ReadCloser& src, size_t max, std::string* out, bool* ended) {
  return GatherBytes(src, max, out, ended);
}

docs::ComponentSpec LinesScannerSpec() {
  return ScannerSpec(
      "lines", "Split an input stream into a message per line of data.",
      docs::FieldComponent().WithChildren({
          docs::FieldString("custom_delimiter",
                            "Use a provided custom delimiter for detecting the end of a line "
                            "rather than a single line break.")
              .Optional(),
          docs::FieldInt("max_buffer_size",
                         "Set the maximum buffer size for storing line data, this limits the "
                         "maximum size that a line can be without causing an error.")
              .HasDefault(Value::Int(65536)),
          docs::FieldBool("omit_empty", "Omit empty lines.").HasDefault(Value::Bool(false)),
      }));
}

docs::ComponentSpec ReMatchScannerSpec() {
  return ScannerSpec(
      "re_match", "Split an input stream into segments matching against a regular expression.",
      docs::FieldComponent().WithChildren({
          docs::FieldString("pattern", "The pattern to match against.",
                            {Value::String("(?m)^\\d\\d:\\d\\d:\\d\\d")}),
          docs::FieldInt("max_buffer_size",
                         "Set the maximum buffer size for storing line data, this limits the "
                         "maximum size that a message can be without causing an error.")
              .HasDefault(Value::Int(65536)),
      }));
}

docs::ComponentSpec ChunkerScannerSpec() {
  return ScannerSpec("chunker", "Split an input stream into chunks of a given number of bytes.",
                     docs::FieldComponent().WithChildren({
                         docs::FieldInt("size", "The size of each chunk in bytes."),
                     }));
}

docs::ComponentSpec ToTheEndScannerSpec() {
  docs::ComponentSpec s =
      ScannerSpec("to_the_end",
                  "Read the input stream all the way until the end and deliver it as a single "
                  "message.",
                  docs::FieldObject("", "").HasDefault(Value::MakeObject()));
  s.Description =
      "> CAUTION: Some sources, such as TCP streams, do not have a logical end, therefore this "
      "scanner should only be used when the end of the stream is clearly defined, and the whole "
      "stream fits well within memory. A stream longer than the process-wide limit of bytes "
      "held in memory fails its read.";
  return s;
}

Result<CreatorPtr> NewLinesScanner(const docs::ParsedConfig& conf) {
  std::string delim;
  // The field is optional and has no default, so it may be read only when it is present.
  if (conf.Contains({"custom_delimiter"})) {
    VT_ASSIGN_OR_RETURN(delim, conf.FieldString({"custom_delimiter"}));
  }
  VT_ASSIGN_OR_RETURN(int64_t max, conf.FieldInt({"max_buffer_size"}));
  VT_ASSIGN_OR_RETURN(bool omit, conf.FieldBool({"omit_empty"}));
  return NewCreator([delim, max, omit](ReadCloserPtr src) -> SimpleBatchScannerPtr {
    return std::make_unique<tokenStream>(std::move(src), LinesSplit(delim), max, omit);
  });
}

// Compiles the pattern once, when the scanner is created, so a bad pattern fails there and not at
// the first read. The streams share the compiled expression through the shared_ptr in the
// callback, which is sound because matching on a const RE2 may run from several threads.
Result<CreatorPtr> NewReMatchScanner(const docs::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(std::string pattern, conf.FieldString({"pattern"}));
  VT_ASSIGN_OR_RETURN(int64_t max, conf.FieldInt({"max_buffer_size"}));
  re2::RE2::Options opts;
  // RE2 would otherwise also log a bad pattern itself; here the caller gets it as an error.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  // RE2 does not throw on a bad pattern, so ok() has to be asked before the expression is used.
  if (!re->ok()) return Error("error parsing regexp: " + re->error());
  return NewCreator([re, max](ReadCloserPtr src) -> SimpleBatchScannerPtr {
    return std::make_unique<tokenStream>(std::move(src), ReMatchSplit(re), max, false);
  });
}

Result<CreatorPtr> NewChunkerScanner(const docs::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(int64_t size, conf.FieldInt({"size"}));
  // A size of 0 would make GatherBytes return without reading, and the stream would look finished
  // at once; a negative one would turn into a huge size_t.
  if (size < 1) return vt::core::Errorf("chunker size must be at least 1, got %v", size);
  return NewCreator([size](ReadCloserPtr src) -> SimpleBatchScannerPtr {
    return std::make_unique<chunkerScanner>(std::move(src), size);
  });
}

Result<CreatorPtr> NewToTheEndScanner(const docs::ParsedConfig&) {
  return NewCreator([](ReadCloserPtr src) -> SimpleBatchScannerPtr {
    return std::make_unique<toTheEndScanner>(std::move(src));
  });
}

}  // namespace morva::impl::scanner
