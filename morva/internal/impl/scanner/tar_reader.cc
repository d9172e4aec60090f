#include "morva/internal/impl/scanner/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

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

// The records of a PAX extended header: "<len> <key>=<value>\n".
Error ParsePax(std::string_view data, std::string* path, int64_t* size) {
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
      int64_t v = 0;
      if (val.empty()) return ErrHeader();
      for (char c : val) {
        if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return ErrHeader();
        v = v * 10 + (c - '0');
      }
      *size = v;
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
        err = ParsePax(data, &pax_path, &pax_size);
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
    entry->name = std::move(name);
    entry->type = type == '\0' ? '0' : type;
    err = co_await ReadData(size, &entry->data);
    if (err) {
      stopped_ = err;
      co_return err;
    }
    co_return true;
  }
}

}  // namespace morva::impl::scanner
