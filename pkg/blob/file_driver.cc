#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/blob/driver.h"
#include "pkg/blob/file_listing.h"
#include "pkg/blob/shared_sync.h"
#include "pkg/core/fileio.h"
#include "pkg/core/sprintf.h"

namespace vt::blob {

namespace {

namespace fs = std::filesystem;
using stream::streamtypes::IOResult;

// Side files hold the attributes of an object; temporary files hold uploads in progress.
constexpr std::string_view kAttrsExt = ".attrs";
constexpr std::string_view kTmpExt = ".vttmp";
constexpr auto kStaleTempAge = std::chrono::hours(24);

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return Error(core::Sprintf("%s %s: %s", what, path, std::strerror(err)));
}

std::string Hex(std::string_view raw) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1])));
  }
  return out;
}

core::WallTime MTime(const struct stat& st) {
  return core::WallTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

class FileReader final : public ReadCloseStream {
 public:
  FileReader(int fd, int64_t pos, int64_t end) : fd_(fd), pos_(pos), end_(end) {}
  ~FileReader() override { Close(); }
  IOResult Read(char* p, size_t len) override {
    if (fd_ < 0) return {0, Error("blob: read from a closed reader")};
    if (pos_ >= end_) return {0, core::ErrEOF()};
    size_t want = std::min<uint64_t>(len, static_cast<uint64_t>(end_ - pos_));
    ssize_t n;
    do {
      n = ::pread(fd_, p, want, pos_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {0, Error(core::Sprintf("read: %s", std::strerror(errno)))};
    // The file shrank under the reader: the range it was opened for cannot be served whole.
    if (n == 0) return {0, core::ErrUnexpectedEOF()};
    pos_ += n;
    return {static_cast<size_t>(n), {}};
  }
  Result<uint8_t> ReadByte() override {
    char c;
    IOResult r = Read(&c, 1);
    if (r.n == 0) return r.err;
    return static_cast<uint8_t>(c);
  }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
  int64_t pos_, end_;
};

// The side file of an upload holds no digest: hashing each file as it was written took a quarter
// of a produce's CPU, and the digest is rarely asked for, so Attributes computes it from the data
// when the side file gives none (side files written earlier carry an "md5").
std::string AttrsJSON(const BucketWriterOptions& opts) {
  boost::json::object o;
  o["content_type"] = opts.content_type;
  boost::json::object md;
  for (const auto& [k, v] : opts.metadata) md[k] = v;
  o["metadata"] = std::move(md);
  return boost::json::serialize(o);
}

// The raw MD5 digest of a file's contents.
Result<std::string> FileMD5(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
  std::vector<char> buf(1 << 20);
  int read_err = 0;
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_err = errno;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && read_err == 0 && EVP_DigestFinal_ex(md, out, &len) == 1;
  EVP_MD_CTX_free(md);
  if (read_err != 0) return ErrnoError("read", path, read_err);
  if (!ok) return Error(core::Sprintf("blob: cannot digest %s", path));
  return std::string(reinterpret_cast<char*>(out), len);
}

Error WriteAll(int fd, const std::string& path, const char* p, size_t len) {
  const int err = core::WriteFully(fd, p, len);
  return err == 0 ? Error() : ErrnoError("write", path, err);
}

Error SyncFD(int fd, const std::string& path, bool data_only) {
  const int err = core::SyncFully(fd, data_only);
  return err == 0 ? Error() : ErrnoError("sync", path, err);
}

// A unique temporary name beside `path`; the suffix keeps it out of listings.
std::string TempName(const std::string& path) {
  static std::atomic<uint64_t> seq{0};
  return core::Sprintf("%s.%d.%d%s", path, ::getpid(), seq.fetch_add(1), kTmpExt);
}

// The file-system steps of durable writes, shared by every writer of one driver. Directory
// entries made durable once (the chain from a directory up to the root) are remembered, so a
// steady stream of writes into known directories syncs only the directory of each file; writes
// that need one directory synced at about the same time share one sync of it.
class Durability {
 public:
  Durability(fs::path root, FileDriverOptions opts)
      : root_(std::move(root)), opts_(std::move(opts)) {}

  Error Step(FileSyncStep step, const std::string& path) const {
    return opts_.sync_hook ? opts_.sync_hook(step, path) : Error();
  }

  Error SyncFile(FileSyncStep step, int fd, const std::string& path) const {
    VT_RETURN_IF_ERROR(Step(step, path));
    return SyncFD(fd, path, true);
  }

  Error Rename(FileSyncStep step, const std::string& from, const std::string& to) const {
    VT_RETURN_IF_ERROR(Step(step, to));
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", to, errno);
    return {};
  }

  // Syncs `dir`, which holds the entries a write just renamed, and then the parent of every
  // directory between it and the root whose own entry is not known to be durable yet (those
  // the write created, or that another process created and may not have synced).
  // A directory is remembered only once the whole chain above it is synced: one remembered
  // after a later sync failed would end the next write's walk below the unsynced parent.
  Error SyncDirs(const fs::path& dir) {
    VT_RETURN_IF_ERROR(SyncDir(dir));
    std::vector<std::string> synced;
    for (fs::path d = dir; d != root_ && d.has_parent_path(); d = d.parent_path()) {
      {
        std::lock_guard lock(mu_);
        if (durable_.count(d.string())) break;
      }
      VT_RETURN_IF_ERROR(SyncDir(d.parent_path()));
      synced.push_back(d.string());
    }
    std::lock_guard lock(mu_);
    durable_.insert(synced.begin(), synced.end());
    return {};
  }

 private:
  struct DirSync {
    SharedSync sync;
    int users = 0;
  };

  Error SyncDir(const fs::path& dir) {
    const std::string path = dir.string();
    std::shared_ptr<DirSync> s;
    {
      std::lock_guard lock(mu_);
      auto& slot = dir_syncs_[path];
      if (!slot) slot = std::make_shared<DirSync>();
      ++slot->users;
      s = slot;
    }
    Error err = s->sync.Sync([&] { return SyncDirNow(path); });
    std::lock_guard lock(mu_);
    if (--s->users == 0) dir_syncs_.erase(path);
    return err;
  }

  Error SyncDirNow(const std::string& path) const {
    VT_RETURN_IF_ERROR(Step(FileSyncStep::kSyncDir, path));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open", path, errno);
    Error err = SyncFD(fd, path, false);
    ::close(fd);
    return err;
  }

  const fs::path root_;
  const FileDriverOptions opts_;
  std::mutex mu_;
  std::unordered_set<std::string> durable_;
  std::unordered_map<std::string, std::shared_ptr<DirSync>> dir_syncs_;
};

// An upload into a temporary file. Close makes it durable and moves it into place: data synced,
// the attributes (written to a temporary file) synced and renamed, data renamed, directories
// synced. Until then the key does not exist; a failed Close leaves nothing behind.
class FileWriter final : public WriteCloseStream {
 public:
  FileWriter(std::shared_ptr<Durability> dur, Context ctx, std::string final_path,
             std::string tmp_path, int fd, BucketWriterOptions opts)
      : dur_(std::move(dur)),
        ctx_(std::move(ctx)),
        final_(std::move(final_path)),
        tmp_(std::move(tmp_path)),
        fd_(fd),
        opts_(std::move(opts)) {}
  ~FileWriter() override {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(tmp_.c_str());
    }
  }
  IOResult Write(const char* p, size_t len) override {
    if (fd_ < 0) return {0, Error("blob: write to a closed writer")};
    if (failed_) return {0, failed_};
    if (Error e = WriteAll(fd_, tmp_, p, len)) {
      failed_ = e;
      return {0, failed_};
    }
    return {len, {}};
  }
  Error WriteByte(uint8_t b) override {
    char c = static_cast<char>(b);
    return Write(&c, 1).err;
  }
  Error Close() override {
    if (fd_ < 0) return Error("blob: writer already closed");
    int fd = fd_;
    fd_ = -1;
    // A writer whose write failed never stores a partial object.
    Error err = failed_;
    if (!err) err = ctx_.Err();
    const std::string attrs = final_ + std::string(kAttrsExt);
    const std::string attrs_tmp = TempName(attrs);
    int afd = -1;
    if (!err) err = StartAttrs(attrs_tmp, &afd);
    if (!err) err = dur_->SyncFile(FileSyncStep::kSyncData, fd, tmp_);
    if (!err) err = dur_->SyncFile(FileSyncStep::kSyncAttrs, afd, attrs_tmp);
    if (::close(fd) != 0 && !err) err = ErrnoError("close", tmp_, errno);
    if (afd >= 0 && ::close(afd) != 0 && !err) err = ErrnoError("close", attrs_tmp, errno);
    if (!err) err = dur_->Rename(FileSyncStep::kRenameAttrs, attrs_tmp, attrs);
    if (!err) err = dur_->Rename(FileSyncStep::kRenameData, tmp_, final_);
    if (err) {
      ::unlink(tmp_.c_str());
      if (afd >= 0) ::unlink(attrs_tmp.c_str());
      return err;
    }
    // The object is in place; it is reported stored only once its directory entries are durable.
    return dur_->SyncDirs(fs::path(final_).parent_path());
  }

 private:
  // Writes the attributes into their temporary file and starts writing them out, so that the
  // data's sync finds them on their way and their own sync has little left to wait for.
  Error StartAttrs(const std::string& path, int* fd_out) {
    const std::string json = AttrsJSON(opts_);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoError("open", path, errno);
    *fd_out = fd;
    VT_RETURN_IF_ERROR(WriteAll(fd, path, json.data(), json.size()));
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
  }

  std::shared_ptr<Durability> dur_;
  Context ctx_;
  std::string final_, tmp_;
  int fd_;
  BucketWriterOptions opts_;
  Error failed_;
};

// Removes the temporary files of writes that never finished, once they are older than `age`.
void RemoveStaleTempFiles(const fs::path& root, core::Duration age) {
  const auto cutoff = fs::file_time_type::clock::now() -
                      std::chrono::duration_cast<fs::file_time_type::duration>(age);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || !EndsWith(it->path().native(), kTmpExt)) continue;
    auto mtime = it->last_write_time(fec);
    if (!fec && mtime < cutoff) fs::remove(it->path(), fec);
  }
}

}  // namespace

fs::path FileListingStart(const fs::path& root, const std::string& prefix) {
  size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) return root;
  std::string_view dir(prefix.data(), slash);
  fs::path start = root;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string_view::npos) next = dir.size();
    std::string_view part = dir.substr(pos, next - pos);
    // Keys are resolved lexically, so "a/../b" names "b": such prefixes walk the whole root.
    if (part.empty() || part == "." || part == "..") return root;
    start /= std::string(part);
    pos = next + 1;
  }
  return start;
}

namespace {

class FileDriver final : public Driver {
 public:
  FileDriver(fs::path root, FileDriverOptions opts)
      : root_(root), dur_(std::make_shared<Durability>(std::move(root), std::move(opts))) {}

  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    if (Error e = ctx.Err()) return e;
    if (offset < 0) return Error(core::Sprintf("blob: invalid offset %d", offset));
    VT_ASSIGN_OR_RETURN(std::string path, PathFor(key));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return NotFoundError(key);
      return ErrnoError("open", path, errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return NotFoundError(key);
    }
    int64_t size = st.st_size;
    int64_t begin = std::min(offset, size);
    int64_t end = size;
    if (length >= 0 && length < size - begin) end = begin + length;
    return ReadStreamPtr(std::make_unique<FileReader>(fd, begin, end));
  }

  // The file's pages mapped from the page cache and faulted in at once: no copy of them and no
  // fresh memory. Objects are written once under a temporary name and renamed into place, never
  // changed after, so a mapping keeps the bytes it was made with (an object deleted or replaced
  // meanwhile keeps its old file's pages until the mapping goes). The bucket's folder is the
  // agent's own: a file cut short by another process under a live mapping would fault its reader.
  std::optional<MappedRange> MapRange(const Context& ctx, const std::string& key, int64_t offset,
                                      int64_t length) override {
    if (ctx.Err() || offset < 0 || length <= 0) return std::nullopt;
    static const int64_t kPage = ::sysconf(_SC_PAGESIZE);
    if (kPage <= 0 || offset % kPage != 0) return std::nullopt;
    Result<std::string> path = PathFor(key);
    if (!path.ok()) return std::nullopt;
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    void* p = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size - offset >= length) {
      p = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED | MAP_POPULATE, fd,
                 static_cast<off_t>(offset));
    }
    ::close(fd);
    if (p == MAP_FAILED) return std::nullopt;
    const size_t n = static_cast<size_t>(length);
    MappedRange m;
    m.bytes = std::string_view(static_cast<const char*>(p), n);
    m.owner = std::shared_ptr<void>(p, [n](void* q) { ::munmap(q, n); });
    m.held = n;
    return m;
  }

  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    if (Error e = ctx.Err()) return e;
    VT_ASSIGN_OR_RETURN(std::string path, PathFor(key));
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return Error(core::Sprintf("blob: create directories for %s: %s", path, ec.message()));
    std::string tmp = TempName(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoError("open", tmp, errno);
    return WriteStreamPtr(std::make_unique<FileWriter>(dur_, ctx, path, tmp, fd, opts));
  }

  Error Delete(const Context& ctx, const std::string& key) override {
    if (Error e = ctx.Err()) return e;
    VT_ASSIGN_OR_RETURN(std::string path, PathFor(key));
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return NotFoundError(key);
      return ErrnoError("remove", path, errno);
    }
    ::unlink((path + std::string(kAttrsExt)).c_str());
    return {};
  }

  ListIteratorPtr List(const BucketListOptions& opts) override {
    std::vector<ListEntry> entries;
    std::error_code ec;
    const fs::path start = FileListingStart(root_, opts.prefix);
    if (start != root_ && !fs::is_directory(start, ec)) {
      return NewSliceListIterator({}, opts);  // nothing stored under the prefix
    }
    for (auto it = fs::recursive_directory_iterator(start, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string key = it->path().lexically_relative(root_).generic_string();
      if (EndsWith(key, kAttrsExt) || EndsWith(key, kTmpExt)) continue;
      if (key.compare(0, opts.prefix.size(), opts.prefix) != 0) continue;
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0) continue;
      ListEntry e;
      e.key = std::move(key);
      e.size = st.st_size;
      e.mod_time = MTime(st);
      entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.key < b.key; });
    if (ec) return std::make_unique<ErrorIterator>(Error(ec.message()));
    return NewSliceListIterator(std::move(entries), opts);
  }

  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    if (Error e = ctx.Err()) return e;
    VT_ASSIGN_OR_RETURN(std::string path, PathFor(key));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFoundError(key);
    ObjectAttributes a;
    a.size = st.st_size;
    a.mod_time = MTime(st);
    a.create_time = a.mod_time;
    std::ifstream f(path + std::string(kAttrsExt), std::ios::binary);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      boost::system::error_code jec;
      boost::json::value v = boost::json::parse(ss.str(), jec);
      if (!jec && v.is_object()) {
        const auto& o = v.as_object();
        if (auto* ct = o.if_contains("content_type"); ct && ct->is_string()) {
          a.content_type = std::string(ct->as_string());
        }
        if (auto* md = o.if_contains("metadata"); md && md->is_object()) {
          for (const auto& kv : md->as_object()) {
            if (kv.value().is_string()) {
              a.metadata[std::string(kv.key())] = std::string(kv.value().as_string());
            }
          }
        }
        if (auto* m = o.if_contains("md5"); m && m->is_string()) {
          a.md5 = Unhex(std::string(m->as_string()));
        }
      }
    }
    if (a.md5.empty()) {
      VT_ASSIGN_OR_RETURN(a.md5, FileMD5(path));
    }
    a.etag = "\"" + Hex(a.md5) + "\"";
    return a;
  }

  Result<std::string> SignedURL(const Context&, const std::string&,
                                const SignedURLOptions&) override {
    return Error("blob (code=Unimplemented): signed URLs are not supported by file buckets",
                 core::Kind::kUnimplemented);
  }

 private:
  class ErrorIterator final : public ListIterator {
   public:
    explicit ErrorIterator(Error e) : e_(std::move(e)) {}
    Result<ListEntry> Next(const Context&) override { return e_; }

   private:
    Error e_;
  };

  // The path of a key, refused when it would leave the root or collide with side files.
  Result<std::string> PathFor(const std::string& key) const {
    if (key.empty() || key.find('\0') != std::string::npos) {
      return Error(core::Sprintf("blob: invalid key %s", core::Quote(key)),
                   core::Kind::kInvalidArgument);
    }
    if (EndsWith(key, kAttrsExt) || EndsWith(key, kTmpExt)) {
      return Error(core::Sprintf("blob: invalid key %s: reserved suffix", core::Quote(key)),
                   core::Kind::kInvalidArgument);
    }
    fs::path p = (root_ / fs::path(key)).lexically_normal();
    fs::path rel = p.lexically_relative(root_);
    if (fs::path(key).is_absolute() || rel.empty() || *rel.begin() == ".." || rel == "." ||
        key.back() == '/') {
      return Error(
          core::Sprintf("blob: key %s resolves outside the bucket directory", core::Quote(key)),
          core::Kind::kInvalidArgument);
    }
    return p.string();
  }

  fs::path root_;
  std::shared_ptr<Durability> dur_;
};

}  // namespace

std::string_view FileSyncStepName(FileSyncStep step) {
  switch (step) {
    case FileSyncStep::kSyncData:
      return "sync data";
    case FileSyncStep::kSyncAttrs:
      return "sync attributes";
    case FileSyncStep::kRenameAttrs:
      return "rename attributes";
    case FileSyncStep::kRenameData:
      return "rename data";
    case FileSyncStep::kSyncDir:
      return "sync directory";
  }
  return "unknown";
}

Result<DriverPtr> NewFileDriver(const std::string& dir, FileDriverOptions opts) {
  if (dir.empty()) return Error("open file bucket: empty directory path");
  std::error_code ec;
  fs::path root = fs::absolute(fs::path(dir), ec).lexically_normal();
  if (ec) return Error(core::Sprintf("open file bucket %s: %s", dir, ec.message()));
  if (!root.has_filename()) root = root.parent_path();
  if (!fs::is_directory(root, ec)) {
    return Error(core::Sprintf("open file bucket: %s is not an existing directory", dir));
  }
  RemoveStaleTempFiles(root, kStaleTempAge);
  return DriverPtr(std::make_shared<FileDriver>(std::move(root), std::move(opts)));
}

}  // namespace vt::blob
