/*
 * Loads a file into a string in 16 KiB chunks, after Stat has ruled out other file types and
 * oversized files.
 */
#include "morva/internal/impl/pure/read_regular_file.h"

#include <sys/stat.h>

#include <memory>

#include "morva/internal/tarquish/query/number_ops.h"

namespace morva::impl::pure {

using vt::core::Error;
using vt::core::Result;

Result<std::string> ReadRegularFile(ifs::FS& fs, const std::string& path, bool quiet_read_errors) {
  constexpr uint64_t kMax = tarquish::query::kMaxDataDrivenBytes;
  const Error too_large(path + ": larger than " + std::to_string(kMax) + " bytes");
  VT_ASSIGN_OR_RETURN(ifs::FileInfo info, fs.Stat(path));
  if (!S_ISREG(info.mode)) return Error(path + ": not a regular file");
  // The cast turns a negative size into a huge number, so it is refused here too.
  if (static_cast<uint64_t>(info.size) > kMax) return too_large;
  VT_ASSIGN_OR_RETURN(std::unique_ptr<ifs::File> f, fs.Open(path));
  std::string text;
  char buf[16 * 1024];
  Error err;
  for (;;) {
    Result<size_t> n = f->Read(buf, sizeof buf);
    if (!n.ok()) {
      // In quiet mode err stays empty, so the text read before the failure is returned as a
      // success.
      if (!quiet_read_errors) err = n.error();
      break;
    }
    if (*n == 0) break;
    // The size from Stat is not relied on, and text stays within kMax.
    if (text.size() + *n > kMax) {  // the file grew after it was looked up
      err = too_large;
      break;
    }
    text.append(buf, *n);
  }
  (void)f->Close();
  if (err) return err;
  return text;
}

}  // namespace morva::impl::pure
