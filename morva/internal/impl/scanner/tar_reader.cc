#include "morva/internal/impl/scanner/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::scanner {

namespace {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

constexpr size_t kBlock = 512;

const Error& ErrHeader() {
  static const Error e("invalid tar header");
  return e;
}

const Error& ErrTruncated() {
  static const Error e("unexpected end of tar archive");
  return e;
}

// An octal field (spaces and NULs around it allowed) or a base-256 one (high bit of the first
// byte set); -1 when it is neither.
int64_t Number(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    if (static_cast<unsigned char>(f[0]) & 0x40) return -1;  // negative
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x3F;
    for (size_t i = 1; i < f.size(); ++i) {
      if (v > (uint64_t{1} << 55)) return -1;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
  int64_t v = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (INT64_MAX >> 3)) return -1;
    v = v * 8 + (f[i] - '0');
    any = true;
  }
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return -1;
  }
  return any ? v : 0;
}

std::string CString(const char* p, size_t n) {
  const void* z = std::memchr(p, 0, n);
  return std::string(p, z ? static_cast<const char*>(z) - p : n);
}

bool ChecksumOK(const char* h) {
  int64_t want = Number(std::string_view(h + 148, 8));
  if (want < 0) return false;
  int64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == want;
}

// A decimal number of a PAX record or a sparse map; -1 when it is not one.
int64_t Decimal(std::string_view s) {
  if (s.empty()) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A sparse map: the regions of the file that hold data, in order; the stored data is their
// bytes one after another, and the rest of the file is zeros.
struct SparseRegion {
  int64_t offset;
  int64_t length;
};

// What a PAX header says of a sparse file (the GNU extension). Formats 0.0 and 0.1 carry the
// map in the header (repeated offset and numbytes records, or one comma-separated map), format
// 1.0 at the head of the data.
struct PaxSparse {
  bool any = false;
  std::string major, minor, name;
  int64_t realsize = -1;
  std::vector<SparseRegion> map;
};

// The file of `realsize` bytes that the regions and their stored bytes describe.
Result<std::string> ExpandSparse(const std::vector<SparseRegion>& map, int64_t realsize,
                                 std::string_view stored) {
  const int64_t cap = codec::MaxStreamBytes();
  if (realsize < 0) return ErrHeader();
  if (realsize > cap) return codec::ErrStreamTooLarge(cap);
  int64_t end = 0;
  int64_t used = 0;
  for (const SparseRegion& r : map) {
    if (r.offset < end || r.length < 0 || r.offset > realsize || r.length > realsize - r.offset) {
      return ErrHeader();
    }
    end = r.offset + r.length;
    used += r.length;
  }
  if (used != static_cast<int64_t>(stored.size())) return ErrHeader();
  std::string out;
  out.reserve(static_cast<size_t>(realsize));
  size_t at = 0;
  for (const SparseRegion& r : map) {
    out.resize(static_cast<size_t>(r.offset), '\0');
    out.append(stored.substr(at, static_cast<size_t>(r.length)));
    at += static_cast<size_t>(r.length);
  }
  out.resize(static_cast<size_t>(realsize), '\0');
  return out;
}

// The regions of an old-style GNU sparse header or extension block: `n` pairs of 12-byte octal
// fields from `p`, ending early at an empty pair.
Error OldGnuRegions(const char* p, int n, std::vector<SparseRegion>* map) {
  for (int i = 0; i < n; ++i, p += 24) {
    if (p[0] == '\0') break;
    int64_t off = Number(std::string_view(p, 12));
    int64_t len = Number(std::string_view(p + 12, 12));
    if (off < 0 || len < 0) return ErrHeader();
    map->push_back({off, len});
  }
  return Error();
}

// The map at the head of a format 1.0 PAX sparse file's data: the number of regions, then each
// region's offset and length, one decimal per line, padded to a whole block; what follows is
// the regions' stored bytes.
Result<std::vector<SparseRegion>> PaxSparseMap(std::string_view* data) {
  std::string_view d = *data;
  size_t at = 0;
  auto next = [&]() -> int64_t {
    size_t nl = d.find('\n', at);
    if (nl == std::string_view::npos) return -1;
    int64_t v = Decimal(d.substr(at, nl - at));
    at = nl + 1;
    return v;
  };
  int64_t count = next();
  // Each region takes at least four bytes of the map.
  if (count < 0 || count > static_cast<int64_t>(d.size() / 4)) return ErrHeader();
  std::vector<SparseRegion> map;
  for (int64_t i = 0; i < count; ++i) {
    int64_t off = next();
    int64_t len = next();
    if (off < 0 || len < 0) return ErrHeader();
    map.push_back({off, len});
  }
  size_t body = (at + kBlock - 1) / kBlock * kBlock;
  if (body > d.size()) return ErrHeader();
  data->remove_prefix(body);
  return map;
}

// The records of a PAX extended header: "<len> <key>=<value>\n".
Error ParsePax(std::string_view data, std::string* path, int64_t* size, PaxSparse* sparse) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return ErrHeader();
    int64_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9' || len > (int64_t{1} << 40)) return ErrHeader();
      len = len * 10 + (data[i] - '0');
    }
    if (len <= static_cast<int64_t>(sp) + 1 || static_cast<size_t>(len) > data.size() ||
        data[static_cast<size_t>(len) - 1] != '\n') {
      return ErrHeader();
    }
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(len) - sp - 2);
    data.remove_prefix(static_cast<size_t>(len));
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return ErrHeader();
    std::string_view key = rec.substr(0, eq);
    std::string_view val = rec.substr(eq + 1);
    if (key == "path") {
      *path = std::string(val);
    } else if (key == "size") {
      int64_t v = Decimal(val);
      if (v < 0) return ErrHeader();
      *size = v;
    } else if (key.starts_with("GNU.sparse.")) {
      key.remove_prefix(11);
      if (key == "major") {
        sparse->major = std::string(val);
      } else if (key == "minor") {
        sparse->minor = std::string(val);
      } else if (key == "name") {
        sparse->name = std::string(val);
      } else if (key == "realsize" || key == "size") {
        sparse->realsize = Decimal(val);
        if (sparse->realsize < 0) return ErrHeader();
      } else if (key == "offset") {
        int64_t v = Decimal(val);
        if (v < 0) return ErrHeader();
        sparse->map.push_back({v, 0});
      } else if (key == "numbytes") {
        int64_t v = Decimal(val);
        if (v < 0 || sparse->map.empty()) return ErrHeader();
        sparse->map.back().length = v;
      } else if (key == "map") {
        sparse->map.clear();
        std::vector<int64_t> nums;
        while (!val.empty()) {
          size_t comma = val.find(',');
          int64_t v = Decimal(val.substr(0, comma));
          if (v < 0) return ErrHeader();
          nums.push_back(v);
          val.remove_prefix(comma == std::string_view::npos ? val.size() : comma + 1);
        }
        if (nums.size() % 2 != 0) return ErrHeader();
        for (size_t i = 0; i < nums.size(); i += 2) sparse->map.push_back({nums[i], nums[i + 1]});
      }
      sparse->any = true;
    }
  }
  return Error();
}

}  // namespace

Task<Error> TarReader::ReadFull(char* buf, size_t n, bool* clean_end) {
  size_t got_total = 0;
  if (clean_end) *clean_end = false;
  while (got_total < n) {
    Result<size_t> got = co_await source_->Read(buf + got_total, n - got_total);
    // The archive's place is lost with a read that gave up, so it is a failure here, not a
    // wait to repeat.
    if (!got.ok() && vt::core::Is(got.error(), component::ErrTimeout())) {
      co_return vt::core::Errorf("tar archive read gave up: %v", got.error().message());
    }
    if (!got.ok()) co_return got.error();
    if (*got == 0) {
      if (got_total == 0 && clean_end) {
        *clean_end = true;
        co_return Error();
      }
      co_return ErrTruncated();
    }
    got_total += *got;
  }
  co_return Error();
}

Task<Error> TarReader::ReadData(int64_t size, std::string* out) {
  const int64_t cap = codec::MaxStreamBytes();
  if (size > cap) co_return codec::ErrStreamTooLarge(cap);
  // Grown as the bytes arrive, so that a header claiming much costs only what truly comes.
  constexpr size_t kStep = 64 * 1024;
  out->clear();
  const size_t want = static_cast<size_t>(size);
  while (out->size() < want) {
    const size_t at = out->size();
    const size_t n = std::min(want - at, std::max(kStep, at));
    out->resize(at + n);
    Error err = co_await ReadFull(out->data() + at, n, nullptr);
    if (err) {
      out->clear();
      co_return err;
    }
  }
  size_t pad = (kBlock - static_cast<size_t>(size) % kBlock) % kBlock;
  char skip[kBlock];
  co_return co_await ReadFull(skip, pad, nullptr);
}

Task<Result<bool>> TarReader::Next(TarEntry* entry) {
  if (stopped_) co_return stopped_;
  if (done_) co_return false;
  std::string long_name;
  std::string pax_path;
  int64_t pax_size = -1;
  PaxSparse sparse;
  for (;;) {
    char h[kBlock];
    bool clean_end = false;
    Error err = co_await ReadFull(h, kBlock, &clean_end);
    if (!err && clean_end) {
      done_ = true;
      co_return false;
    }
    if (err) {
      stopped_ = err;
      co_return err;
    }
    if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) {
      // The end-of-archive marker; what follows it (a second zero block, padding) is not read.
      done_ = true;
      co_return false;
    }
    if (!ChecksumOK(h)) {
      stopped_ = ErrHeader();
      co_return stopped_;
    }
    int64_t size = Number(std::string_view(h + 124, 12));
    if (size < 0) {
      stopped_ = ErrHeader();
      co_return stopped_;
    }
    char type = h[156];
    if (type == 'L' || type == 'x' || type == 'g' || type == 'K') {
      std::string data;
      err = co_await ReadData(size, &data);
      if (err) {
        stopped_ = err;
        co_return err;
      }
      if (type == 'L') long_name = CString(data.data(), data.size());
      if (type == 'x') {
        err = ParsePax(data, &pax_path, &pax_size, &sparse);
        if (err) {
          stopped_ = err;
          co_return err;
        }
      }
      continue;
    }
    std::string name = CString(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0 && std::memcmp(h + 257, "ustar  ", 8) != 0) {
      std::string prefix = CString(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (!long_name.empty()) name = long_name;
    if (!pax_path.empty()) name = pax_path;
    if (pax_size >= 0) size = pax_size;
    // Links, directories and devices carry no data whatever their size field says.
    if (type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6') {
      size = 0;
    }
    // A sparse file's header lists the regions that hold data, and only those are stored.
    std::vector<SparseRegion> map;
    int64_t realsize = -1;
    bool is_sparse = false;
    if (type == 'S') {
      is_sparse = true;
      realsize = Number(std::string_view(h + 483, 12));
      err = OldGnuRegions(h + 386, 4, &map);
      bool extended = h[482] != '\0';
      // The extension blocks are held as the map they describe.
      int64_t held = 0;
      while (!err && extended) {
        held += kBlock;
        if (held > codec::MaxStreamBytes()) {
          err = codec::ErrStreamTooLarge(codec::MaxStreamBytes());
          break;
        }
        char ext[kBlock];
        err = co_await ReadFull(ext, kBlock, nullptr);
        if (!err) err = OldGnuRegions(ext, 21, &map);
        extended = ext[504] != '\0';
      }
    } else if (sparse.any && (type == '0' || type == '\0' || type == '7')) {
      if (!sparse.major.empty() && (sparse.major != "1" || sparse.minor != "0")) {
        err = vt::core::Errorf("tar: sparse file format %v.%v is not supported", sparse.major,
                               sparse.minor);
      }
      is_sparse = true;
      realsize = sparse.realsize;
      map = std::move(sparse.map);
      if (!sparse.name.empty()) name = sparse.name;
    }
    if (err) {
      stopped_ = err;
      co_return err;
    }
    entry->name = std::move(name);
    entry->type = type == '\0' ? '0' : type;
    err = co_await ReadData(size, &entry->data);
    if (!err && is_sparse) {
      std::string_view stored = entry->data;
      if (type != 'S' && sparse.major == "1") {
        Result<std::vector<SparseRegion>> m = PaxSparseMap(&stored);
        if (m.ok()) {
          map = std::move(*m);
        } else {
          err = m.error();
        }
      }
      if (!err) {
        Result<std::string> file = ExpandSparse(map, realsize, stored);
        if (file.ok()) {
          entry->data = std::move(*file);
        } else {
          err = file.error();
        }
      }
    }
    if (err) {
      entry->data.clear();
      stopped_ = err;
      co_return err;
    }
    co_return true;
  }
}

}  // namespace morva::impl::scanner
