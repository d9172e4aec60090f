#pragma once

// A tar archive reader over a byte source, shared by the `tar` scanner and the `tar` codec
// reader: POSIX ustar headers with their name prefix, GNU long names and PAX extended headers
// (path and size), both checked against the header checksum. Each entry's data is read whole,
// held as it arrives rather than at the size its header announces; an entry that declares more
// than the process-wide byte cap of codec/read_limit.h fails before anything is allocated for it. A
// source read that gives up (ErrTimeout) fails the archive. A sparse file (GNU's own headers, or
// PAX sparse formats 0.0, 0.1 and 1.0) comes whole, its holes as zeros, within the same cap.

#include <cstdint>
#include <string>

#include "morva/internal/component/scanner/interface.h"

namespace morva::impl::scanner {

struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;
};

class TarReader {
 public:
  // The source must outlive the reader.
  explicit TarReader(component::scanner::ReadCloser* source) : source_(source) {}

  // The next entry: true, false at the end of the archive, or an error, which is sticky.
  vt::core::Task<vt::core::Result<bool>> Next(TarEntry* entry);

 private:
  // Exactly n bytes, or "unexpected end of tar archive" / the source's error.
  vt::core::Task<vt::core::Error> ReadFull(char* buf, size_t n, bool* clean_end);
  vt::core::Task<vt::core::Error> ReadData(int64_t size, std::string* out);

  component::scanner::ReadCloser* source_;
  vt::core::Error stopped_;
  bool done_ = false;
};

}  // namespace morva::impl::scanner
