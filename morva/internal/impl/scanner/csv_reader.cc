#include "morva/internal/impl/scanner/csv_reader.h"

#include <cstring>
#include <utility>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::scanner {

namespace {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

constexpr size_t kReadSize = 4096;

const Error& ParseMarker() {
  static const Error e("csv parse error");
  return e;
}

// A delimiter the reader can work with: one valid UTF-8 character that is not NUL, a line end,
// a quote or U+FFFD.
bool ValidDelimiter(const std::string& d) {
  if (d.empty() || d.size() > 4) return false;
  if (d == "\xEF\xBF\xBD") return false;
  unsigned char c = static_cast<unsigned char>(d[0]);
  if (UTF8CharLen(c) != d.size()) return false;
  for (size_t i = 1; i < d.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & 0xC0) != 0x80) return false;
  }
  return !(d.size() == 1 && (c == 0 || c == '\n' || c == '\r' || c == '"'));
}

}  // namespace

bool IsCSVParseError(const Error& err) { return vt::core::Is(err, ParseMarker()); }

size_t UTF8CharLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 0;
}

CSVReader::CSVReader(component::scanner::ReadCloser* source, CSVOptions opts)
    : source_(source), opts_(std::move(opts)) {
  if (!ValidDelimiter(opts_.delimiter)) stopped_ = Error("csv: invalid field or comment delimiter");
}

Error CSVReader::ParseError(const char* what) const {
  return Error::Wrap(vt::core::Sprintf("parse error on line %v: %v", line_, what), ParseMarker());
}

Task<void> CSVReader::Ensure(size_t n) {
  while (Avail() < n && !at_end_) {
    // The record being read stays in the buffer, so that a read that gives up can start again.
    if (mark_ > 0) {
      std::memmove(buf_.data(), buf_.data() + mark_, end_ - mark_);
      end_ -= mark_;
      pos_ -= mark_;
      mark_ = 0;
    }
    if (buf_.size() < end_ + kReadSize) buf_.resize(end_ + kReadSize);
    Result<size_t> got = co_await source_->Read(buf_.data() + end_, kReadSize);
    if (!got.ok() && vt::core::Is(got.error(), component::ErrTimeout())) {
      timed_out_ = true;
      co_return;
    }
    if (!got.ok()) {
      at_end_ = true;
      stopped_ = got.error();
    } else if (*got == 0) {
      at_end_ = true;
    } else {
      end_ += *got;
    }
  }
}

Error CSVReader::Rewind() {
  timed_out_ = false;
  pos_ = mark_;
  line_ = mark_line_;
  return component::ErrTimeout();
}

Task<void> CSVReader::SkipLine() {
  const int64_t cap = codec::MaxStreamBytes();
  for (;;) {
    // The record stays held from its start until the line is skipped.
    if (static_cast<int64_t>(pos_ - mark_) > cap) {
      stopped_ = codec::ErrStreamTooLarge(cap);
      co_return;
    }
    if (Avail() == 0) co_await Ensure(1);
    if (Avail() == 0 || timed_out_) co_return;
    char c = buf_[pos_++];
    if (c == '\n') {
      ++line_;
      co_return;
    }
  }
}

Task<Result<bool>> CSVReader::Read(std::vector<std::string>* fields) {
  fields->clear();
  mark_ = pos_;
  mark_line_ = line_;
  const std::string& delim = opts_.delimiter;
  const size_t need = delim.size() > 2 ? delim.size() : 2;
  const int64_t cap = codec::MaxStreamBytes();
  // A line ends at a line feed, a carriage return and line feed, or a carriage return that is
  // the stream's last byte; the length of the ending, 0 when none starts here. (Ensure(need)
  // holds two bytes unless the stream has ended.)
  auto line_end = [&]() -> size_t {
    if (Avail() == 0) return 0;
    if (buf_[pos_] == '\n') return 1;
    if (buf_[pos_] != '\r') return 0;
    if (Avail() >= 2) return buf_[pos_ + 1] == '\n' ? 2 : 0;
    return at_end_ ? 1 : 0;
  };
  // Skip empty lines before the record.
  for (;;) {
    if (stopped_) co_return stopped_;
    if (Avail() < need) co_await Ensure(need);
    if (timed_out_) co_return Rewind();
    if (Avail() == 0) {
      if (stopped_) co_return stopped_;
      co_return false;
    }
    size_t ending = line_end();
    if (ending == 0) break;
    pos_ += ending;
    ++line_;
    // An empty line is done with once passed: it is not held with the record.
    mark_ = pos_;
    mark_line_ = line_;
  }
  const int64_t start_line = line_;
  std::string field;
  bool quoted = false;
  bool field_start = true;
  auto at_delim = [&] {
    return Avail() >= delim.size() &&
           std::memcmp(buf_.data() + pos_, delim.data(), delim.size()) == 0;
  };
  for (;;) {
    if (Avail() < need) co_await Ensure(need);
    if (timed_out_) co_return Rewind();
    // What the record holds: its bytes in the buffer, and a string for every field so far.
    const int64_t held = static_cast<int64_t>(pos_ - mark_ + fields->size() * sizeof(std::string));
    if (held > cap) {
      stopped_ = codec::ErrStreamTooLarge(cap);
      co_return stopped_;
    }
    if (Avail() == 0) {
      if (stopped_) co_return stopped_;
      if (quoted && !opts_.lazy_quotes) {
        fields->push_back(std::move(field));
        co_return ParseError("extraneous or missing \" in quoted-field");
      }
      fields->push_back(std::move(field));
      break;
    }
    char c = buf_[pos_];
    if (quoted) {
      ++pos_;
      if (c == '"') {
        if (Avail() < 1) co_await Ensure(1);
        if (timed_out_) co_return Rewind();
        if (Avail() > 0 && buf_[pos_] == '"') {
          field.push_back('"');
          ++pos_;
          continue;
        }
        if (Avail() < need) co_await Ensure(need);
        if (timed_out_) co_return Rewind();
        bool ends = Avail() == 0 || line_end() > 0 || at_delim();
        if (ends) {
          quoted = false;
          continue;
        }
        if (opts_.lazy_quotes) {
          field.push_back('"');
          continue;
        }
        fields->push_back(std::move(field));
        Error err = ParseError("extraneous or missing \" in quoted-field");
        co_await SkipLine();
        if (timed_out_) co_return Rewind();
        if (codec::IsStreamTooLarge(stopped_)) co_return stopped_;
        co_return err;
      }
      if (c == '\n') ++line_;
      field.push_back(c);
      continue;
    }
    if (field_start && c == '"') {
      ++pos_;
      quoted = true;
      field_start = false;
      continue;
    }
    if (at_delim()) {
      pos_ += delim.size();
      fields->push_back(std::move(field));
      field.clear();
      field_start = true;
      continue;
    }
    if (size_t ending = line_end(); ending > 0) {
      pos_ += ending;
      ++line_;
      fields->push_back(std::move(field));
      break;
    }
    if (c == '"' && !opts_.lazy_quotes) {
      fields->push_back(std::move(field));
      Error err = ParseError("bare \" in non-quoted-field");
      co_await SkipLine();
      if (timed_out_) co_return Rewind();
      if (codec::IsStreamTooLarge(stopped_)) co_return stopped_;
      co_return err;
    }
    ++pos_;
    field.push_back(c);
    field_start = false;
  }
  const int64_t n = static_cast<int64_t>(fields->size());
  if (expected_fields_ < 0) {
    expected_fields_ = n;
  } else if (n != expected_fields_) {
    co_return Error::Wrap(
        vt::core::Sprintf("record on line %v: wrong number of fields", start_line), ParseMarker());
  }
  co_return true;
}

}  // namespace morva::impl::scanner
