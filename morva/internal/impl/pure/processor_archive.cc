/*
 * Packs a whole batch into a single message. The format name is resolved once, at construction, to
 * a function that reads a working batch and leaves the packed result in its message 0.
 * ProcessBatch prepares that working batch, supplies a callback that makes entry headers, and
 * returns message 0 alone, or the error. Only tar and zip use the callback, which evaluates the
 * path expression per message; their output passes through a libarchive writer that appends to a
 * string. The packing functions need at least one message, which ProcessBatch ensures.
 */
#include "morva/internal/impl/pure/processor_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/pure/processor_bytes_spec.h"
#include "morva/internal/message/blob.h"
#include "morva/internal/message/collapsed_count.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// The file information of one entry; the modification time is read when the header is made.
struct fakeInfo {
  // Stays empty when the path expression fails for the message.
  std::string name;
  // Has to equal the length of the data given to Add, because it is written in the entry's header,
  // ahead of the data.
  int64_t size = 0;
  // Octal: read and write for owner, group and others, listed as -rw-rw-rw-.
  int mode = 0666;
};

using headerFunc = std::function<fakeInfo(size_t, const message::Part&)>;
using archiveFunc = std::function<Error(const headerFunc&, message::Batch&)>;

// A libarchive writer into a string.
class MemoryArchive {
 public:
  MemoryArchive() : a_(archive_write_new()) {}
  // Freeing an archive that was not closed closes it first, which can still call Write. That works
  // here because out_ is destroyed only after this body has run.
  ~MemoryArchive() { archive_write_free(a_); }
  // Not copyable: the handle is owned, and libarchive keeps the address of this object's out_.
  MemoryArchive(const MemoryArchive&) = delete;
  MemoryArchive& operator=(const MemoryArchive&) = delete;

  // The format comes before its options, and all settings come before the open. A step runs only
  // if the one before it returned ARCHIVE_OK, so Fail reports the first one that did not.
  Error Open(bool zip) {
    // Restricted pax writes plain ustar headers and adds an extended header only for an entry that
    // needs it, such as one with a 155-character name and no slash.
    int rc = zip ? archive_write_set_format_zip(a_) : archive_write_set_format_pax_restricted(a_);
    if (rc == ARCHIVE_OK && zip) rc = archive_write_set_options(a_, "zip:compression=deflate");
    // No padding to a whole record: the archive ends after its end-of-archive blocks.
    if (rc == ARCHIVE_OK) rc = archive_write_set_bytes_in_last_block(a_, 1);
    if (rc == ARCHIVE_OK)
      rc = archive_write_open(a_, &out_, nullptr, &MemoryArchive::Write, nullptr);
    return rc == ARCHIVE_OK ? Error() : Fail();
  }

  // Writes one regular file: its header, then its data. Open must have succeeded first.
  Error Add(const fakeInfo& info, std::string_view data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, info.name.c_str());
    archive_entry_set_size(e, info.size);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, static_cast<mode_t>(info.mode));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Whole seconds, with the nanosecond part set to zero.
    archive_entry_set_mtime(e, std::chrono::duration_cast<std::chrono::seconds>(now).count(), 0);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    int rc = archive_write_header(a_, e);
    // The entry stays ours after the header is written, so it is freed before the result is
    // checked and the error return does not leak it.
    archive_entry_free(e);
    // A warning still counts as written; ARCHIVE_FAILED and ARCHIVE_FATAL are the codes below
    // ARCHIVE_WARN.
    if (rc < ARCHIVE_WARN) return Fail();
    // One call may take only part of the data, so the loop drops what was taken and goes on. A
    // count of zero is a failure too, otherwise the loop would never end. An empty message skips
    // the loop and leaves an entry of size 0.
    while (!data.empty()) {
      la_ssize_t n = archive_write_data(a_, data.data(), data.size());
      if (n <= 0) return Fail();
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

  // Ends the archive; what ending it fails with is not reported.
  std::string Finish() {
    (void)archive_write_close(a_);
    // Taken only after the close, which writes the end of the archive (the central directory for
    // zip) through Write. The object must not be used for writing afterwards.
    return std::move(out_);
  }

 private:
  // Reports the full n as consumed, so libarchive has nothing left over to offer again.
  static la_ssize_t Write(struct archive*, void* client, const void* buf, size_t n) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  Error Fail() const {
    // Null when libarchive recorded no message, hence the fallback text.
    const char* msg = archive_error_string(a_);
    return Error(msg != nullptr ? msg : "archive write failed");
  }

  struct archive* a_;
  // Its address is the client data handed over in Open, so it must stay in place while the archive
  // is open.
  std::string out_;
};

// Message 0 is both an input and the place for the result, so it is replaced only after the last
// message has been read. An error returns before that and leaves the batch unchanged.
Error fileArchive(bool zip, const headerFunc& hdr, message::Batch& batch) {
  MemoryArchive a;
  VT_RETURN_IF_ERROR(a.Open(zip));
  for (size_t i = 0; i < batch.Len(); ++i) {
    const message::Part& p = batch.At(i);
    // Holds the bytes while Add reads them through a view.
    value::Bytes raw = p.AsBytes();
    VT_RETURN_IF_ERROR(a.Add(hdr(i, p), raw.view()));
  }
  batch.At(0).SetBytes(value::Bytes::Adopt(a.Finish()));
  return Error();
}

Error tarArchive(const headerFunc& hdr, message::Batch& batch) {
  return fileArchive(false, hdr, batch);
}

Error zipArchive(const headerFunc& hdr, message::Batch& batch) {
  return fileArchive(true, hdr, batch);
}

// Takes no names, so the path expression is not evaluated. Messages "a" and "bc" give 15 bytes: a
// count of 4, then 4+1 and 4+2.
Error binaryArchive(const headerFunc&, message::Batch& batch) {
  std::vector<value::Bytes> parts;
  parts.reserve(batch.Len());
  for (size_t i = 0; i < batch.Len(); ++i) parts.push_back(batch.At(i).AsBytes());
  VT_ASSIGN_OR_RETURN(value::Bytes blob, message::SerializeBytes(parts));
  batch.At(0).SetBytes(std::move(blob));
  return Error();
}

// The separator goes between messages and not after the last: "a" and "bc" joined by a line break
// give "a\nbc", and a single message comes out as it was.
Error joinArchive(std::string_view sep, message::Batch& batch) {
  std::string out;
  for (size_t i = 0; i < batch.Len(); ++i) {
    if (i > 0) out.append(sep);
    out.append(batch.At(i).AsBytes().view());
  }
  batch.At(0).SetBytes(value::Bytes::Adopt(std::move(out)));
  return Error();
}

Error linesArchive(const headerFunc&, message::Batch& batch) { return joinArchive("\n", batch); }

Error concatenateArchive(const headerFunc&, message::Batch& batch) {
  return joinArchive("", batch);
}

// Stops at the first message that does not parse. {"a":1} and [2] become [{"a":1},[2]], in batch
// order.
Error jsonArrayArchive(const headerFunc&, message::Batch& batch) {
  value::Array docs;
  docs.reserve(batch.Len());
  for (size_t i = 0; i < batch.Len(); ++i) {
    // Read only: the messages are the caller's, and a failure passes them on as they came.
    Result<const value::Value*> v = batch.At(i).AsStructured();
    if (!v.ok()) return Errorf("failed to parse message as JSON: %v", v.error());
    docs.push_back(**v);
  }
  batch.At(0).SetStructuredMut(value::Value::MakeArray(std::move(docs)));
  return Error();
}

// Names match exactly, including case, so "TAR" is refused.
Result<archiveFunc> strToArchiver(const std::string& name) {
  if (name == "tar") return archiveFunc(tarArchive);
  if (name == "zip") return archiveFunc(zipArchive);
  if (name == "binary") return archiveFunc(binaryArchive);
  if (name == "lines") return archiveFunc(linesArchive);
  if (name == "concatenate") return archiveFunc(concatenateArchive);
  if (name == "json_array") return archiveFunc(jsonArrayArchive);
  return Errorf("archive format not recognised: %v", name);
}

class archiveProc final : public component::processor::AutoObservedBatched {
 public:
  archiveProc(archiveFunc fn, tarquish::field::ExpressionPtr path, log::ModularPtr log)
      : archive_(std::move(fn)), path_(std::move(path)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  Task<Result<Batches>> ProcessBatch(component::processor::BatchProcContext&,
                                     message::Batch batch) override {
    Batches out;
    // No messages give no batches; past this point there is a message 0 to write to.
    if (batch.Len() == 0) co_return out;
    // The archive is written into a copy of the first message, so a failure leaves the batch as
    // it came.
    message::Batch work(batch);
    // Replacing slot 0 with its own copy keeps the packed content out of batch, which the path
    // expression still reads.
    message::Part first = batch.At(0).ShallowCopy();
    work.Set(0, first);
    // Captures by reference, which holds because the callback is used only while this call is
    // running.
    headerFunc hdr = [&](size_t i, const message::Part& p) {
      fakeInfo info;
      info.size = static_cast<int64_t>(p.AsBytes().size());
      // Evaluated against the original batch at index i, so a function such as meta reads the
      // message being packed.
      Result<std::string> name = path_->String(static_cast<int64_t>(i), &batch);
      if (!name.ok()) {
        // A failed name is logged and does not by itself stop the archive; the header goes on with
        // an empty name.
        log_->Error("Name interpolation error: %s", name.error().message());
      } else {
        info.name = std::move(*name);
      }
      return info;
    };
    if (Error err = archive_(hdr, work)) {
      log_->Error("Failed to create archive: %v", err);
      co_return err;
    }
    message::Part packed = work.At(0);
    // Records how many messages went into this one: a batch of three gives 3.
    packed = packed.WithContext(
        message::CtxWithCollapsedCount(packed.GetContext(), static_cast<int64_t>(batch.Len())));
    out.emplace_back(std::vector<message::Part>{packed});
    co_return out;
  }

 private:
  archiveFunc archive_;
  tarquish::field::ExpressionPtr path_;
  log::ModularPtr log_;
};

}  // namespace

docs::ComponentSpec ArchiveProcessorSpec() {
  docs::ComponentSpec s = StableProcessorSpec(
      "archive", {"Parsing", "Utility"},
      "Archives all the messages of a batch into a single message according to the selected "
      "archive format.");
  s.Description =
      "Some archive formats (such as tar, zip) treat each archive item (message part) as a file "
      "with a path. Since message parts only contain raw data a unique path must be generated "
      "for each part. This can be done by using function interpolations on the 'path' field as "
      "described in the interpolation documentation. For types that aren't file based (such as "
      "binary) the file field is ignored.\n\nThe resulting archived message adopts the metadata "
      "of the first message part of the batch.\n\nThe functionality of this processor depends "
      "on being applied across messages that are batched.";
  docs::FieldSpec path =
      docs::FieldString("path",
                        "The path to set for each message in the archive (when applicable).")
          .IsInterpolated()
          .HasDefault(value::Value::String(""));
  path.Examples = {value::Value::String("${!count(\"files\")}-${!timestamp_unix_nano()}.txt"),
                   value::Value::String("${!meta(\"kafka_key\")}-${!json(\"id\")}.json")};
  // The option names are listed again in strToArchiver, and the two must agree: a name added only
  // here would be documented but refused at construction.
  s.Config = docs::FieldObject("", "").WithChildren(
      {docs::FieldString("format", "The archiving format to apply.")
           .HasAnnotatedOptions({
               "binary",
               "Archive messages to a binary blob format: a 32-bit big-endian count of "
               "messages, then each message as a 32-bit big-endian length and its bytes.",
               "concatenate",
               "Join the raw contents of each message into a single binary message.",
               "json_array",
               "Attempt to parse each message as a JSON document and append the result to an "
               "array, which becomes the contents of the resulting message.",
               "lines",
               "Join the raw contents of each message and insert a line break between each one.",
               "tar",
               "Archive messages to a unix standard tape archive.",
               "zip",
               "Archive messages to a zip file.",
           }),
       path});
  s.Examples = {
      {"Tar Archive",
       "If we had JSON messages in a batch each of the form:\n\n```json\n{\"doc\":{\"id\":"
       "\"foo\",\"body\":\"hello world 1\"}}\n```\n\nAnd we wished to tar archive them, setting "
       "their filenames to their respective unique IDs (with the extension `.json`), our config "
       "might look like this:",
       "pipeline:\n  processors:\n    - archive:\n        format: tar\n        path: "
       "${!json(\"doc.id\")}.json\n"}};
  return s;
}

Result<component::processor::V1Ptr> NewArchiveProcessor(const docs::ParsedConfig& conf,
                                                        bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::string format, conf.FieldString({"format"}));
  VT_ASSIGN_OR_RETURN(std::string path, conf.FieldString({"path"}));
  // Resolved before the path is parsed, so a bad format is the error reported when both are wrong.
  VT_ASSIGN_OR_RETURN(archiveFunc fn, strToArchiver(format));
  // Parsed once here and evaluated later for each packed entry, so a syntax error stops
  // construction instead of appearing per message.
  Result<tarquish::field::ExpressionPtr> expr = mgr->TarquEnvironment()->NewField(path);
  if (!expr.ok()) {
    return Errorf("failed to parse interpolated field '%v': %v", conf.FullDotPath({"path"}),
                  expr.error());
  }
  return component::processor::NewAutoObservedBatchedProcessor(
      "archive", std::make_shared<archiveProc>(std::move(fn), std::move(*expr), mgr->Logger()),
      mgr);
}

}  // namespace morva::impl::pure
