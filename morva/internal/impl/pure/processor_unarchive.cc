/*
 * Expands one message into several according to a configured format. NewUnarchiveProcessor turns
 * the format name into a single function through strToUnarchiver, and unarchiveProc calls that
 * function for each message. The produced messages start as shallow copies of the input, which is
 * how its metadata reaches them, and then get their own content. Each format limits the memory its
 * output may hold, counting afresh for every input, and a function returns either the full list or
 * an error, never a partial list.
 */
#include "morva/internal/impl/pure/processor_unarchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/pure/processor_bytes_spec.h"
#include "morva/internal/message/blob.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/json_scan.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace morva::impl::pure {

namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;
using Parts = std::vector<message::Part>;
using unarchiveFunc = std::function<Result<Parts>(const message::Part&)>;

// A copy of the input with new raw content.
message::Part WithBytes(const message::Part& in, value::Bytes b) {
  message::Part p = in.ShallowCopy();
  p.SetBytes(std::move(b));
  return p;
}

// A copy of the input with a structured value; null becomes the raw content "null".
message::Part WithValue(const message::Part& in, value::Value v) {
  message::Part p = in.ShallowCopy();
  if (v.is_null()) {
    p.SetBytes(value::Bytes("null"));
  } else {
    p.SetStructuredMut(std::move(v));
  }
  return p;
}

// Sets a text metadata value; the empty text removes the key.
void MetaSetText(message::Part& p, std::string_view key, std::string_view v) {
  // The message starts with the input's metadata, so a key of the same name set earlier in the
  // pipeline would show through if an empty value were simply skipped.
  if (v.empty()) {
    p.MetaDelete(key);
  } else {
    p.MetaSetMut(key, value::Value::String(v));
  }
}

// What one produced message costs in memory beyond its content: its record, metadata copy and
// slot in the batch. A message made of many tiny items (a run of line feeds, an array of
// zeros) would otherwise grow into far more memory than its own bytes.
constexpr int64_t kPartCost = 256;

// The memory that the messages made from one input may hold, charged as each is made.
class partBudget {
 public:
  partBudget() : cap_(codec::MaxStreamBytes()) {}
  // Charges one more message holding `bytes` of its own content.
  Error Charge(int64_t bytes) {
    // Even an empty message costs kPartCost. The total is raised before it is compared, so a
    // caller has to stop at the first error.
    used_ += kPartCost + bytes;
    return used_ > cap_ ? codec::ErrStreamTooLarge(cap_) : Error();
  }
  // Charges `n` more messages sharing the input's bytes.
  Error ChargeParts(size_t n) {
    // Dividing the room left, instead of multiplying n, keeps a huge count from overflowing. With
    // 1000 bytes left, 1000 / 256 allows 3 more messages and refuses 4.
    if (static_cast<int64_t>(n) > (cap_ - used_) / kPartCost) return codec::ErrStreamTooLarge(cap_);
    used_ += static_cast<int64_t>(n) * kPartCost;
    return Error();
  }

 private:
  int64_t cap_;
  int64_t used_ = 0;
};

// ---- tar and zip ----

class MemoryReader {
 public:
  MemoryReader() : a_(archive_read_new()) {}
  ~MemoryReader() { archive_read_free(a_); }
  // The destructor frees the libarchive handle, so a copy would free it twice.
  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;

  // Call once, before Entries. libarchive reads straight from `data` without copying it, so the
  // buffer has to outlive this reader. One format is enabled and no decompression filter, so a
  // gzipped tar is not unpacked. The seekable zip reader works from the central directory.
  Error Open(bool zip, std::string_view data) {
    int rc =
        zip ? archive_read_support_format_zip_seekable(a_) : archive_read_support_format_tar(a_);
    if (rc == ARCHIVE_OK) rc = archive_read_open_memory(a_, data.data(), data.size());
    return rc == ARCHIVE_OK ? Error() : Fail();
  }

  // Every entry's name and content, in archive order, holding at most `cap` bytes in all.
  Result<Parts> Entries(const message::Part& in, int64_t cap) {
    Parts out;
    // Counts content bytes plus kPartCost for each finished entry.
    int64_t held = 0;
    for (;;) {
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(a_, &e);
      if (rc == ARCHIVE_EOF) return out;
      // Codes from ARCHIVE_WARN upwards still deliver a usable header, so a warning does not end
      // the archive.
      if (rc < ARCHIVE_WARN) return Fail();
      // Zip names marked UTF-8 come out as stored only in their UTF-8 form; other names are the
      // stored bytes.
      const char* raw_name = archive_entry_pathname_utf8(e);
      if (raw_name == nullptr) raw_name = archive_entry_pathname(e);
      std::string name = raw_name != nullptr ? raw_name : "";
      // A declared size is checked before anything is read for it.
      if (archive_entry_size_is_set(e) && archive_entry_size(e) > cap - held) {
        return Errorf("archive entry %q: %v", name, codec::ErrStreamTooLarge(cap));
      }
      std::string content;
      if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
        // The check above has already bounded this size by the cap, so a false header cannot force
        // a larger reservation.
        content.reserve(static_cast<size_t>(archive_entry_size(e)));
      }
      char buf[64 * 1024];
      for (;;) {
        la_ssize_t n = archive_read_data(a_, buf, sizeof(buf));
        if (n < 0) return Fail();
        if (n == 0) break;
        // The bytes really read are counted as well, since an entry may declare no size or a wrong
        // one.
        held += n;
        if (held > cap) return Errorf("archive entry %q: %v", name, codec::ErrStreamTooLarge(cap));
        content.append(buf, static_cast<size_t>(n));
      }
      // Charging each entry bounds archives made of many empty files: with a cap of 1000, three of
      // them hold 768 and the fourth, at 1024, is refused.
      held += kPartCost;
      if (held > cap) return Errorf("archive entry %q: %v", name, codec::ErrStreamTooLarge(cap));
      message::Part p = WithBytes(in, value::Bytes::Adopt(std::move(content)));
      MetaSetText(p, "archive_filename", name);
      out.push_back(std::move(p));
    }
  }

 private:
  Error Fail() const {
    // libarchive may have no message to give, so a fixed text stands in for a null pointer.
    const char* msg = archive_error_string(a_);
    return Error(msg != nullptr ? msg : "malformed archive");
  }
  struct archive* a_;
};

// Empty input yields no messages, whereas zipUnarchive reports it as an error. `raw` is declared
// before the reader so that it is destroyed after it.
Result<Parts> tarUnarchive(const message::Part& in) {
  value::Bytes raw = in.AsBytes();
  if (raw.size() == 0) return Parts{};
  MemoryReader r;
  VT_RETURN_IF_ERROR(r.Open(false, raw.view()));
  return r.Entries(in, codec::MaxStreamBytes());
}

// Reads a little-endian number of up to 4 bytes; the bytes 50 4b 05 06 give 0x06054b50. The caller
// must make sure that at + width lies within the data. The cast to uint8_t keeps bytes from 0x80
// up from being sign-extended.
uint32_t LE(std::string_view d, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint32_t{static_cast<uint8_t>(d[at + i])} << (8 * i);
  return v;
}

// What ZipNames keeps of a central directory entry: where its local header starts, how many bytes
// its data take in the file, and its name.
struct zipName {
  uint32_t offset;
  uint32_t compressed;
  std::string name;
};

// The names of the central directory, in the order of their local headers, as stored. Entries
// whose data overlap, which the archive reader would otherwise fold into one, are refused. None
// when the directory is not a plain one (zip64 or damaged), which leaves it to the reader.
Result<std::optional<std::vector<zipName>>> ZipNames(std::string_view d) {
  // The end record has 22 fixed bytes and a trailing comment of at most 65535, so it cannot start
  // more than 65557 bytes before the end.
  const size_t lowest = d.size() > 65557 ? d.size() - 65557 : 0;
  // Searches backwards from the last place where the record fits. `at` is unsigned, so the loop
  // leaves through the test against `lowest` at the bottom, before it could step below zero.
  for (size_t at = d.size() >= 22 ? d.size() - 22 : 0; d.size() >= 22; --at) {
    if (LE(d, at, 4) == 0x06054b50) {
      const uint32_t count = LE(d, at + 10, 2), size = LE(d, at + 12, 4), start = LE(d, at + 16, 4);
      // These values mark zip64 or a directory that would run into the end record. The sum is
      // taken in 64 bits because start + size could wrap around in 32.
      if (count == 0xffff || start == 0xffffffffu || uint64_t{start} + size > at) break;
      std::vector<zipName> names;
      size_t p = start;
      for (uint32_t i = 0; i < count; ++i) {
        // The fixed part of a directory entry is 46 bytes, and it has to fit before any field is
        // read. A wrong signature gives up on the names without failing the message.
        if (p + 46 > at || LE(d, p, 4) != 0x02014b50) return std::optional<std::vector<zipName>>();
        const uint32_t n = LE(d, p + 28, 2), extra = LE(d, p + 30, 2), comment = LE(d, p + 32, 2);
        if (p + 46 + n > at) return std::optional<std::vector<zipName>>();
        names.push_back({LE(d, p + 42, 4), LE(d, p + 20, 4), std::string(d.substr(p + 46, n))});
        // The extra field and comment are skipped unread; if their lengths lead too far, the
        // bounds check of the next round catches it.
        p += 46 + n + extra + comment;
      }
      // zipUnarchive pairs these names with the reader's entries by index, so the order here has
      // to match the order in which the reader returns them.
      std::stable_sort(names.begin(), names.end(),
                       [](const zipName& a, const zipName& b) { return a.offset < b.offset; });
      for (size_t i = 1; i < names.size(); ++i) {
        const zipName& prev = names[i - 1];
        // A local header has 30 fixed bytes before its name, so this is the least room an entry
        // needs. An entry at offset 0 with 10 compressed bytes rules out a next entry before
        // offset 40, and two entries sharing an offset are refused whatever their size.
        if (uint64_t{prev.offset} + 30 + prev.compressed > names[i].offset) {
          return Errorf("zip: entries %q and %q overlap", prev.name, names[i].name);
        }
      }
      return std::optional<std::vector<zipName>>(std::move(names));
    }
    if (at == lowest) break;
  }
  return std::optional<std::vector<zipName>>();
}

// The names are read first, so overlapping entries are refused before any content is unpacked.
Result<Parts> zipUnarchive(const message::Part& in) {
  value::Bytes raw = in.AsBytes();
  if (raw.size() == 0) return Error("zip: not a valid zip file");
  VT_ASSIGN_OR_RETURN(std::optional<std::vector<zipName>> names, ZipNames(raw.view()));
  MemoryReader r;
  VT_RETURN_IF_ERROR(r.Open(true, raw.view()));
  VT_ASSIGN_OR_RETURN(Parts out, r.Entries(in, codec::MaxStreamBytes()));
  // The reader gives names in this process's character set only; the stored bytes are the names.
  if (names.has_value() && names->size() == out.size()) {
    for (size_t i = 0; i < out.size(); ++i)
      MetaSetText(out[i], "archive_filename", (*names)[i].name);
  }
  return out;
}

// ---- byte ranges ----

Result<Parts> binaryUnarchive(const message::Part& in) {
  VT_ASSIGN_OR_RETURN(std::vector<value::Bytes> items, message::DeserializeBytes(in.AsBytes()));
  // The number of messages is known up front, so one charge on a temporary budget covers them
  // before any is built.
  VT_RETURN_IF_ERROR(partBudget().ChargeParts(items.size()));
  Parts out;
  out.reserve(items.size());
  for (value::Bytes& b : items) out.push_back(WithBytes(in, std::move(b)));
  return out;
}

// The line feed separates and does not terminate, so n of them give n + 1 messages: "a\nb\n"
// becomes "a", "b" and an empty message, and empty input becomes one empty message. A carriage
// return before the line feed stays in the line.
Result<Parts> linesUnarchive(const message::Part& in) {
  value::Bytes raw = in.AsBytes();
  partBudget budget;
  Parts out;
  size_t start = 0;
  for (;;) {
    VT_RETURN_IF_ERROR(budget.ChargeParts(1));
    size_t nl = raw.view().find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(WithBytes(in, raw.Slice(start)));
      return out;
    }
    out.push_back(WithBytes(in, raw.Slice(start, nl - start)));
    start = nl + 1;
  }
}

// ---- JSON ----

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Documents may follow each other with or without white space, so `{"a":1} [2]` gives two
// messages. Input holding nothing but white space gives none, and one malformed document fails the
// whole input.
Result<Parts> jsonDocumentsUnarchive(const message::Part& in) {
  value::Bytes raw = in.AsBytes();
  std::string_view t = raw.view();
  value::DecodeOptions opts;
  opts.use_number = false;
  partBudget budget;
  Parts out;
  size_t pos = 0;
  for (;;) {
    while (pos < t.size() && IsSpace(t[pos])) ++pos;
    if (pos == t.size()) return out;
    size_t end = pos + value::FirstJSONValue(t.substr(pos));
    // The charge is the length of the document's text, made before decoding so that an oversized
    // stream stops early.
    VT_RETURN_IF_ERROR(budget.Charge(static_cast<int64_t>(end - pos)));
    VT_ASSIGN_OR_RETURN(value::Value v, value::DecodeJSON(t.substr(pos, end - pos), opts));
    out.push_back(WithValue(in, std::move(v)));
    pos = end;
  }
}

// Folds the value kinds into JSON type names for error messages, so the different number
// representations all read as "number".
std::string_view KindName(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kNull:
      return "null";
    case value::Kind::kBool:
      return "bool";
    case value::Kind::kInt:
    case value::Kind::kUint:
    case value::Kind::kFloat:
    case value::Kind::kNumber:
      return "number";
    case value::Kind::kString:
    case value::Kind::kBytes:
      return "string";
    case value::Kind::kArray:
      return "array";
    case value::Kind::kObject:
      return "object";
    default:
      return "unknown";
  }
}

Result<Parts> jsonArrayUnarchive(const message::Part& in) {
  // AsStructuredMut needs a mutable part and `in` is const, so the parsing happens on a shallow
  // copy.
  message::Part copy = in.ShallowCopy();
  Result<value::Value*> v = copy.AsStructuredMut();
  if (!v.ok()) return Errorf("failed to parse message into JSON array: %v", v.error());
  if (!(*v)->is(value::Kind::kArray)) {
    return Errorf("failed to parse message into JSON array: invalid type '%v'", KindName(**v));
  }
  // The charge comes after parsing, when the element count is known, but before any message is
  // built.
  VT_RETURN_IF_ERROR(partBudget().ChargeParts((*v)->array().size()));
  Parts out;
  for (const value::Value& e : (*v)->array()) out.push_back(WithValue(in, e));
  return out;
}

// Works like jsonArrayUnarchive, with one message for each member. An empty key leaves the message
// without `archive_key`, because MetaSetText removes the key for empty text.
Result<Parts> jsonMapUnarchive(const message::Part& in) {
  message::Part copy = in.ShallowCopy();
  Result<value::Value*> v = copy.AsStructuredMut();
  if (!v.ok()) return Errorf("failed to parse message into JSON map: %v", v.error());
  if (!(*v)->is(value::Kind::kObject)) {
    return Errorf("failed to parse message into JSON map: invalid type '%v'", KindName(**v));
  }
  VT_RETURN_IF_ERROR(partBudget().ChargeParts((*v)->object().size()));
  Parts out;
  for (const auto& kv : (*v)->object()) {
    message::Part p = WithValue(in, kv.second);
    MetaSetText(p, "archive_key", kv.first.view());
    out.push_back(std::move(p));
  }
  return out;
}

// ---- CSV ----

// RFC 4180 records: quoted fields may hold the delimiter, line breaks and doubled quotes; a
// carriage return before a line feed ends the record with it; blank lines are skipped.
class CSVReader {
 public:
  // `text` is only viewed, so it has to outlive the reader.
  CSVReader(std::string_view text, std::string delim) : t_(text), delim_(std::move(delim)) {}

  // The next record, or none at the end of the text.
  Result<std::optional<std::vector<std::string>>> Next() {
    while (pos_ < t_.size() && (t_[pos_] == '\n' || t_.substr(pos_, 2) == "\r\n")) {
      pos_ += t_[pos_] == '\n' ? 1 : 2;
      ++line_;
    }
    if (pos_ >= t_.size()) return std::optional<std::vector<std::string>>();
    // A quoted field can span lines and advance line_, so the line where the record began is kept
    // for error messages.
    const int record_line = line_;
    std::vector<std::string> fields;
    for (;;) {
      std::string field;
      // A quote opens a quoted field only as the field's first character; later in an unquoted
      // field it is an error.
      if (pos_ < t_.size() && t_[pos_] == '"') {
        ++pos_;
        for (;;) {
          if (pos_ >= t_.size()) {
            return Errorf(
                "record on line %d; parse error on line %d: extraneous or missing \" "
                "in quoted-field",
                record_line, line_);
          }
          const char c = t_[pos_];
          if (c == '"') {
            // A doubled quote stands for one quote and the field goes on, so the text "a""b" with
            // its outer quotes yields a"b.
            if (pos_ + 1 < t_.size() && t_[pos_ + 1] == '"') {
              field += '"';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          if (c == '\n') ++line_;
          field += c;
          ++pos_;
        }
        // After the closing quote only a delimiter, a line end or the end of the text may follow.
        if (pos_ < t_.size() && !AtDelim() && !AtLineEnd()) {
          return Errorf("parse error on line %d: extraneous or missing \" in quoted-field", line_);
        }
      } else {
        while (pos_ < t_.size() && !AtDelim() && !AtLineEnd()) {
          if (t_[pos_] == '"') {
            return Errorf("parse error on line %d: bare \" in non-quoted-field", line_);
          }
          field += t_[pos_++];
        }
      }
      fields.push_back(std::move(field));
      // Going round again after a delimiter means that a trailing one adds an empty field: "a,"
      // gives "a" and "".
      if (AtDelim()) {
        pos_ += delim_.size();
        continue;
      }
      // The end of the record.
      if (pos_ < t_.size()) pos_ += t_[pos_] == '\n' ? 1 : 2;
      ++line_;
      // The first record, which is the header, fixes the field count. Later records must match it,
      // which keeps the header index in csvUnarchive within range.
      if (want_ < 0) want_ = static_cast<int>(fields.size());
      if (static_cast<int>(fields.size()) != want_) {
        return Errorf("record on line %d: wrong number of fields", record_line);
      }
      return std::optional<std::vector<std::string>>(std::move(fields));
    }
  }

 private:
  // The delimiter may take several bytes in UTF-8, so it is compared as a whole. At the end of the
  // text the substring is empty and this is false.
  bool AtDelim() const { return t_.substr(pos_, delim_.size()) == delim_; }
  // Reads t_[pos_] directly, so callers first check that pos_ is inside the text. A carriage
  // return without a line feed after it is ordinary field content.
  bool AtLineEnd() const { return t_[pos_] == '\n' || t_.substr(pos_, 2) == "\r\n"; }

  std::string_view t_;
  std::string delim_;
  size_t pos_ = 0;
  int line_ = 1;
  int want_ = -1;
};

// The returned function owns its copy of the delimiter and makes a new reader for each message, so
// no parsing state passes from one message to the next.
unarchiveFunc csvUnarchive(std::string delim) {
  return [delim](const message::Part& in) -> Result<Parts> {
    if (delim == "\"" || delim == "\r" || delim == "\n") {
      return Error("failed to parse message as csv: csv: invalid field or comment delimiter");
    }
    value::Bytes raw = in.AsBytes();
    CSVReader r(raw.view(), delim);
    Result<std::optional<std::vector<std::string>>> header = r.Next();
    if (!header.ok()) return Errorf("failed to parse message as csv: %v", header.error());
    partBudget budget;
    Parts out;
    // Without a header there is nothing to name the fields by, so empty text gives no messages, as
    // does a header with no rows.
    if (!header->has_value()) return out;
    for (;;) {
      Result<std::optional<std::vector<std::string>>> rec = r.Next();
      if (!rec.ok()) return Errorf("failed to parse message as csv: %v", rec.error());
      if (!rec->has_value()) return out;
      int64_t fields = 0;
      // Each field costs kPartCost on top of its text, and Charge adds one more for the message:
      // the row "a,bc" comes to 257 + 258 + 256 = 771.
      for (const std::string& f : **rec) fields += static_cast<int64_t>(f.size() + kPartCost);
      if (Error err = budget.Charge(fields))
        return Errorf("failed to parse message as csv: %v", err);
      value::Object obj;
      for (size_t i = 0; i < (*rec)->size(); ++i) {
        // When a header name occurs twice, the later column overwrites the earlier one.
        obj[value::Bytes((**header)[i])] = value::Value::String(std::move((**rec)[i]));
      }
      out.push_back(WithValue(in, value::Value::MakeObject(std::move(obj))));
    }
  };
}

// Runs once, while the processor is built, so an unknown format is reported then and not for each
// message.
Result<unarchiveFunc> strToUnarchiver(const std::string& name) {
  if (name == "csv") return csvUnarchive(",");
  if (name == "tar") return unarchiveFunc(tarUnarchive);
  if (name == "zip") return unarchiveFunc(zipUnarchive);
  if (name == "lines") return unarchiveFunc(linesUnarchive);
  if (name == "binary") return unarchiveFunc(binaryUnarchive);
  if (name == "json_map") return unarchiveFunc(jsonMapUnarchive);
  if (name == "json_array") return unarchiveFunc(jsonArrayUnarchive);
  if (name == "json_documents") return unarchiveFunc(jsonDocumentsUnarchive);
  if (name.rfind("csv:", 0) == 0) {
    std::string delim = name.substr(4);
    if (delim.empty()) return Error("csv format requires a non-empty delimiter");
    // The first character must cover the whole text: a two-byte letter is accepted, while "ab"
    // decodes to length 1 against a size of 2 and is refused.
    if (vt::core::DecodeRune(delim, 0).len != delim.size()) {
      return Error("csv format requires a single character delimiter");
    }
    return csvUnarchive(std::move(delim));
  }
  return Errorf("archive format not recognised: %v", name);
}

// Wraps the chosen function as a processor and keeps no state between messages.
class unarchiveProc final : public component::processor::AutoObserved {
 public:
  unarchiveProc(unarchiveFunc fn, log::ModularPtr log)
      : unarchive_(std::move(fn)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  Task<Result<Parts>> Process(vt::core::Context, message::Part part) override {
    Result<Parts> out = unarchive_(part);
    if (!out.ok()) {
      log_->Error("Failed to unarchive message part: %v", out.error());
      // The error stands for the whole input message; nothing extracted before the failure is
      // returned.
      co_return out.error();
    }
    co_return std::move(*out);
  }

 private:
  unarchiveFunc unarchive_;
  log::ModularPtr log_;
};

}  // namespace

docs::ComponentSpec UnarchiveProcessorSpec() {
  docs::ComponentSpec s = StableProcessorSpec(
      "unarchive", {"Parsing", "Utility"},
      "Unarchives messages according to the selected archive format into multiple messages "
      "within a batch.");
  s.Description =
      "When a message is unarchived the new messages replace the original message in the "
      "batch. Messages that are selected but fail to unarchive (invalid format) will remain "
      "unchanged in the message batch but will be flagged as having failed, allowing you to "
      "error handle them.\n\n## Metadata\n\nThe metadata found on the messages handled by this "
      "processor will be copied into the resulting messages. For the unarchive formats that "
      "contain file information (tar, zip), a metadata field is also added to each message "
      "called `archive_filename` with the extracted filename.";
  // The option names have to agree with the ones strToUnarchiver compares against; "csv:x" stands
  // for its "csv:" prefix followed by any accepted delimiter.
  s.Config = docs::FieldObject("", "").WithChildren(
      {docs::FieldString("format", "The unarchiving format to apply.")
           .HasAnnotatedOptions({
               "binary",
               "Extract messages from a binary blob format: a 32-bit big-endian count of "
               "messages, then each message as a 32-bit big-endian length and its bytes.",
               "csv",
               "Attempt to parse the message as a csv file (header required) and for each row in "
               "the file expands its contents into a json object in a new message.",
               "csv:x",
               "Attempt to parse the message as a csv file (header required) and for each row in "
               "the file expands its contents into a json object in a new message using a custom "
               "delimiter. The custom delimiter must be a single character, e.g. the format "
               "\"csv:\\t\" would consume a tab delimited file.",
               "json_array",
               "Attempt to parse a message as a JSON array, and extract each element into its own "
               "message.",
               "json_documents",
               "Attempt to parse a message as a stream of concatenated JSON documents. Each parsed "
               "document is expanded into a new message.",
               "json_map",
               "Attempt to parse the message as a JSON map and for each element of the map "
               "expands its contents into a new message. A metadata field is added to each "
               "message called `archive_key` with the relevant key from the top-level map.",
               "lines",
               "Extract the lines of a message each into their own message.",
               "tar",
               "Extract messages from a unix standard tape archive.",
               "zip",
               "Extract messages from a zip file.",
           })
           .LinterTarqu("")});
  return s;
}

Result<component::processor::V1Ptr> NewUnarchiveProcessor(const docs::ParsedConfig& conf,
                                                          component::ObservabilityPtr obs) {
  VT_ASSIGN_OR_RETURN(std::string format, conf.FieldString({"format"}));
  VT_ASSIGN_OR_RETURN(unarchiveFunc fn, strToUnarchiver(format));
  return component::processor::NewAutoObservedProcessor(
      "unarchive", std::make_shared<unarchiveProc>(std::move(fn), obs->Logger()), obs);
}

}  // namespace morva::impl::pure
