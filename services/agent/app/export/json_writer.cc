/*
 * Turns decoded records into one JSON document, gathered in buf_ and appended to a file
 * descriptor. The calls go New, WriteRecord once per record, Finalize, then Close; Flush is where
 * the bytes reach the descriptor. Finalize is required: neither Close nor the destructor writes
 * what is still buffered or adds the closing "]}".
 */
#include "services/agent/app/export/json_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/blob/driver_util.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/attr.h"

namespace vt::app::exporter {
namespace {

// Output is written in pieces of about this size, so memory stays flat however many records
// a page holds.
constexpr size_t kFlushBytes = 64 << 10;

constexpr std::string_view kOpening = "{\"records\":[";

void AppendHTMLSafeJSONString(std::string* out, std::string_view s) {
  const size_t start = out->size();
  logging::AppendJSONString(out, s);
  // The escaped form holds "<", ">" and "&" only as themselves, so replacing them afterwards
  // cannot touch an escape sequence.
  if (out->find_first_of("<>&", start) == std::string::npos) return;
  std::string escaped;
  escaped.reserve(out->size() - start + 16);
  for (size_t i = start; i < out->size(); ++i) {
    char c = (*out)[i];
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else if (c == '&') {
      escaped += "\\u0026";
    } else {
      escaped.push_back(c);
    }
  }
  out->resize(start);
  out->append(escaped);
}

std::string_view TimestampTypeText(int32_t t) {
  switch (t) {
    case 0:
      return "create_time";
    case 1:
      return "log_append_time";
    default:
      return "unknown";
  }
}

// *need_comma must start out false for each object: the first member sets it and later ones get a
// comma. The name goes in unescaped, so it must be plain text.
void AppendMember(std::string* out, bool* need_comma, std::string_view name) {
  if (*need_comma) out->push_back(',');
  *need_comma = true;
  out->push_back('"');
  out->append(name);
  out->append("\":");
}

void AppendBase64(std::string* out, std::string_view bytes) {
  out->push_back('"');
  out->append(blob::Base64Encode(bytes));
  out->push_back('"');
}

core::Error OSError(std::string_view op, const std::string& path, int err) {
  return core::Error(core::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

}  // namespace

void AppendRecordJSON(std::string* out, const stream::segment::DecodedRecord& rec) {
  out->push_back('{');
  bool comma = false;
  if (!rec.key.empty()) {
    AppendMember(out, &comma, "key");
    AppendBase64(out, rec.key);
  }
  if (rec.key_is_null) {
    AppendMember(out, &comma, "key_is_null");
    out->append("true");
  }
  if (!rec.value.empty()) {
    AppendMember(out, &comma, "value");
    AppendBase64(out, rec.value);
  }
  if (rec.value_is_null) {
    AppendMember(out, &comma, "value_is_null");
    out->append("true");
  }
  if (rec.timestamp_ns != 0) {
    AppendMember(out, &comma, "timestamp_ns");
    out->append(std::to_string(rec.timestamp_ns));
  }
  AppendMember(out, &comma, "timestamp_type");
  out->push_back('"');
  out->append(TimestampTypeText(rec.timestamp_type));
  out->push_back('"');
  if (!rec.headers.empty()) {
    AppendMember(out, &comma, "headers");
    out->push_back('[');
    for (size_t i = 0; i < rec.headers.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->push_back('{');
      bool hcomma = false;
      if (!rec.headers[i].Key.empty()) {
        AppendMember(out, &hcomma, "key");
        AppendHTMLSafeJSONString(out, rec.headers[i].Key);
      }
      // Headers carry no null marker here, so a null and an empty value both leave the member out.
      if (!rec.headers[i].Value.empty()) {
        AppendMember(out, &hcomma, "value");
        AppendBase64(out, rec.headers[i].Value);
      }
      out->push_back('}');
    }
    out->push_back(']');
  }
  out->push_back('}');
}

core::Result<std::unique_ptr<JsonWriter>> JsonWriter::New(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OSError("open", path, errno);
  std::unique_ptr<JsonWriter> w(new JsonWriter(fd, path));
  w->buf_.append(kOpening);
  // Writing the opening now makes an unwritable target fail here and not after records have been
  // decoded.
  if (core::Error err = w->Flush()) return err;  // the destructor closes the file
  return w;
}

JsonWriter::~JsonWriter() { (void)Close(); }

core::Error JsonWriter::WriteRecord(const stream::segment::DecodedRecord& rec) {
  if (first_record_) {
    first_record_ = false;
  } else {
    buf_.push_back(',');  // in place of the previous record's line break
  }
  AppendRecordJSON(&buf_, rec);
  return buf_.size() >= kFlushBytes ? Flush() : core::Error();
}

core::Error JsonWriter::Finalize() {
  if (!first_record_) buf_.push_back('\n');
  buf_.append("]}");
  return Flush();
}

// One write may take only part of the buffer: if 60 of 100 bytes go out, the next call starts at
// offset 60 and asks for the other 40.
core::Error JsonWriter::Flush() {
  if (fd_ < 0) return core::Error(core::Sprintf("write %s: file already closed", path_));
  size_t off = 0;
  while (off < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because later calls may change errno. The buffer is dropped because part of it
      // may already be written, and a later Flush would send that part twice.
      int e = errno;
      buf_.clear();
      return OSError("write", path_, e);
    }
    off += static_cast<size_t>(n);
  }
  buf_.clear();
  return {};
}

// May be called again: fd_ is -1 after the first call, so the destructor can follow an explicit
// Close. Linux releases the descriptor even when close reports EINTR, so that is neither retried
// nor an error.
core::Error JsonWriter::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  int e = errno;
  fd_ = -1;
  if (rc != 0 && e != EINTR) return OSError("close", path_, e);
  return {};
}

}  // namespace vt::app::exporter
