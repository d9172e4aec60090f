/*
 * Finds a time zone by name and answers which offset, daylight flag and abbreviation hold at an
 * instant. LocateTimeZone looks in a process-wide cache, then in a zone directory, then in the
 * built-in table; the bytes found go through TimeZone::Parse, which checks them fully so that At
 * can index without checks. At uses the listed transitions and, after the last of them, the POSIX
 * rule from the file's footer, if there is one. The cache and its lock are the only mutable state
 * shared between calls.
 */
#include "morva/internal/value/tz_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "morva/internal/value/timestamp.h"
#include "morva/internal/value/tzdata_embedded.h"
#include "pkg/core/sprintf.h"

namespace morva::value {
namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

constexpr int64_t kSecondsPerDay = 86'400;
// A compiled zone file is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxZoneFileBytes = 1 << 20;

// ---- POSIX TZ rules ----

class RuleReader {
 public:
  // Keeps a view, so the text must outlive the reader. A method that fails may already have
  // consumed characters, so callers give up on failure and do not try another reading.
  explicit RuleReader(std::string_view s) : s_(s) {}

  bool Done() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }

  // An abbreviation: three or more letters, or any of letters, digits, '+' and '-' in <>.
  bool Abbrev(std::string* out) {
    size_t start = i_;
    // The brackets allow abbreviations with digits or signs, as in "<+0530>-5:30"; without them
    // the sign would be taken as the start of the offset.
    if (Take('<')) {
      start = i_;
      while (i_ < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '+' || s_[i_] == '-')) {
        ++i_;
      }
      *out = std::string(s_.substr(start, i_ - start));
      return Take('>') && out->size() >= 3;
    }
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    *out = std::string(s_.substr(start, i_ - start));
    return out->size() >= 3;
  }

  // [+|-]hh[:mm[:ss]] in seconds, hours up to max_hours.
  bool Seconds(int32_t* out, int max_hours) {
    // The sign is kept apart from the hours so that "-0:30" gives -1800; a negative zero hour
    // would lose it.
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    int h = 0, m = 0, sec = 0;
    if (!Number(&h, 0, max_hours)) return false;
    if (Take(':')) {
      if (!Number(&m, 0, 59)) return false;
      if (Take(':') && !Number(&sec, 0, 59)) return false;
    }
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  // Reads at most four digits, so v cannot overflow; a fifth digit stays unread and makes the next
  // step fail. On failure *out is left as it was.
  bool Number(int* out, int lo, int hi) {
    size_t start = i_;
    int v = 0;
    while (i_ < s_.size() && i_ - start < 4 && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      v = v * 10 + (s_[i_++] - '0');
    }
    if (i_ == start || v < lo || v > hi) return false;
    *out = v;
    return true;
  }

  // Reads one change date: "M10.5.0" is month, week and weekday, "J60" a day counted from 1
  // without February 29, and a bare number a day counted from 0. An optional "/time" follows.
  bool Change(PosixRule::Change* c) {
    using Kind = PosixRule::Change::Kind;
    if (Take('M')) {
      c->kind = Kind::kMonthWeekDay;
      if (!Number(&c->month, 1, 12) || !Take('.') || !Number(&c->week, 1, 5) || !Take('.') ||
          !Number(&c->day, 0, 6)) {
        return false;
      }
    } else if (Take('J')) {
      c->kind = Kind::kJulianNoLeap;
      if (!Number(&c->day, 1, 365)) return false;
    } else {
      c->kind = Kind::kZeroBasedDay;
      if (!Number(&c->day, 0, 365)) return false;
    }
    // Two in the morning holds unless a "/time" part overwrites it.
    c->time = 7200;
    // Times of day may run from -167 to 167 hours, so that a change can fall on another day.
    return !Take('/') || Seconds(&c->time, 167);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The Unix day of a change in that year.
int64_t ChangeDay(const PosixRule::Change& c, int64_t year) {
  using Kind = PosixRule::Change::Kind;
  const int64_t jan1 = DaysFromCivil(year, 1, 1);
  switch (c.kind) {
    case Kind::kJulianNoLeap: {
      // Day 60 is March 1 in every year: February 29 is never counted.
      int64_t d = jan1 + c.day - 1;
      if (IsLeapYear(year) && c.day >= 60) ++d;
      return d;
    }
    case Kind::kZeroBasedDay:
      // Unlike the J form this counts February 29: day 59 is February 29 in a leap year and March
      // 1 in others.
      return jan1 + c.day;
    case Kind::kMonthWeekDay: {
      const int64_t first = DaysFromCivil(year, c.month, 1);
      // 1970-01-01 was a Thursday (4).
      const int weekday = static_cast<int>(((first % 7) + 7 + 4) % 7);
      // The first matching weekday, then whole weeks. For "M3.2.0" in 2024, March 1 is a Friday
      // (5), so (0 - 5 + 7) % 7 = 2 leads to March 3 and one more week to March 10. Week 5 means
      // the last such weekday: "M10.5.0" first lands on November 3 and the loop below steps back
      // to October 27.
      int64_t d = first + (c.day - weekday + 7) % 7 + 7 * (c.week - 1);
      const int64_t next_month = first + DaysInMonth(year, c.month);
      while (d >= next_month) d -= 7;
      return d;
    }
  }
  return jan1;
}

}  // namespace

// For "CET-1CEST,M3.5.0,M10.5.0/3" this gives a standard offset of 3600, a daylight offset of
// 7200, and changes on the last Sundays of March and October at 02:00 and 03:00 local time. The
// whole text must be used up, or the rule is refused.
Result<PosixRule> ParsePosixRule(std::string_view text) {
  PosixRule r;
  RuleReader in(text);
  int32_t west = 0;
  const Error bad = Errorf("invalid time zone rule %s", vt::core::Quote(text));
  if (!in.Abbrev(&r.std.abbrev) || !in.Seconds(&west, 24)) return bad;
  // POSIX counts offsets as positive to the west, the rest of this code as positive to the east,
  // hence the change of sign.
  r.std.offset = -west;
  if (in.Done()) return r;
  r.has_dst = true;
  if (!in.Abbrev(&r.dst.abbrev)) return bad;
  // Daylight time is one hour ahead of standard time unless the rule writes its own offset, which
  // can only stand before the comma.
  r.dst.offset = r.std.offset + 3600;
  if (!in.Done() && !in.Peek(',')) {
    if (!in.Seconds(&west, 24)) return bad;
    r.dst.offset = -west;
  }
  if (in.Done()) {
    // The rule POSIX assumes when none is written: the United States' since 2007.
    r.start = {PosixRule::Change::Kind::kMonthWeekDay, 0, 3, 2, 7200};
    r.end = {PosixRule::Change::Kind::kMonthWeekDay, 0, 11, 1, 7200};
    return r;
  }
  if (!in.Take(',') || !in.Change(&r.start) || !in.Take(',') || !in.Change(&r.end) || !in.Done()) {
    return bad;
  }
  return r;
}

// Here std is the member describing standard time, not the namespace, and this-> is needed where a
// local has the name of a member.
ZoneInfo PosixRule::At(int64_t unix_seconds) const {
  if (!has_dst) return ZoneInfo{std.offset, false, std.abbrev};
  const int64_t year = CivilFromDays(FloorDiv(unix_seconds + std.offset, kSecondsPerDay)).year;
  // The change into daylight time is given in standard time, the change back in daylight time.
  const int64_t start =
      ChangeDay(this->start, year) * kSecondsPerDay + this->start.time - std.offset;
  const int64_t end = ChangeDay(this->end, year) * kSecondsPerDay + this->end.time - dst.offset;
  // Where daylight time spans the new year, the start falls later in the year than the end, and
  // daylight time is then everything outside the stretch from end to start.
  const bool in_dst = start < end ? (unix_seconds >= start && unix_seconds < end)
                                  : (unix_seconds < end || unix_seconds >= start);
  return in_dst ? ZoneInfo{dst.offset, true, dst.abbrev} : ZoneInfo{std.offset, false, std.abbrev};
}

namespace {

// ---- TZif files ----

class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  size_t left() const { return s_.size() - i_; }
  bool Skip(size_t n) {
    if (n > left()) return false;
    i_ += n;
    return true;
  }
  std::string_view Take(size_t n) {
    std::string_view out = s_.substr(i_, n);
    i_ += out.size();
    return out;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint8_t>(s_[i_++]);
    return v;
  }
  int64_t I64() {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | static_cast<uint8_t>(s_[i_++]);
    return static_cast<int64_t>(v);
  }
  uint8_t U8() { return static_cast<uint8_t>(s_[i_++]); }
  std::string_view rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;

  // The bytes of the data block that follows, with times of time_bytes each.
  uint64_t DataBytes(int time_bytes) const {
    // Widened to 64 bits before multiplying so that large counts in a damaged header cannot wrap
    // to a small size. With 8-byte times, one transition, two types and 8 abbreviation bytes come
    // to 9 + 12 + 8 = 29.
    return uint64_t{timecnt} * (time_bytes + 1) + uint64_t{typecnt} * 6 + charcnt +
           uint64_t{leapcnt} * (time_bytes + 4) + isstdcnt + isutcnt;
  }
};

bool ReadHeader(Bytes& b, Header* h) {
  // 44 is 4 bytes of magic, 1 of version, 15 reserved and six 4-byte counts, so no read below can
  // pass the end.
  if (b.left() < 44) return false;
  if (b.Take(4) != "TZif") return false;
  h->version = b.Take(1)[0];
  b.Skip(15);
  h->isutcnt = b.U32();
  h->isstdcnt = b.U32();
  h->leapcnt = b.U32();
  h->timecnt = b.U32();
  h->typecnt = b.U32();
  h->charcnt = b.U32();
  return true;
}

}  // namespace

Result<std::unique_ptr<TimeZone>> TimeZone::Parse(std::string name, std::string_view data) {
  // Built before name is moved into the zone, so that the later returns can still use it.
  const Error bad = Errorf("time zone %s: not a valid zone file", name);
  Bytes b(data);
  Header h;
  if (!ReadHeader(b, &h)) return bad;
  int time_bytes = 4;
  if (h.version >= '2') {
    // Version 2 and later repeat the data with 64-bit times after the version 1 block.
    if (h.DataBytes(4) > b.left() || !b.Skip(h.DataBytes(4)) || !ReadHeader(b, &h)) return bad;
    time_bytes = 8;
  } else if (h.version != 0) {
    return bad;
  }
  // At least one type is needed because At falls back to the first one, and transitions refer to
  // types by a single byte, hence the limit of 256. The size check covers every read of the data
  // block that follows.
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0 || h.DataBytes(time_bytes) > b.left() ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) || (h.isutcnt != 0 && h.isutcnt != h.typecnt)) {
    return bad;
  }
  auto z = std::unique_ptr<TimeZone>(new TimeZone());
  z->name_ = std::move(name);
  z->transitions_.reserve(h.timecnt);
  for (uint32_t k = 0; k < h.timecnt; ++k) {
    // The cast to a signed 32-bit value keeps times before 1970 negative when they are widened.
    const int64_t t = time_bytes == 8 ? b.I64() : static_cast<int32_t>(b.U32());
    // Times must rise strictly, since At searches them by bisection.
    if (!z->transitions_.empty() && t <= z->transitions_.back()) return bad;
    z->transitions_.push_back(t);
  }
  z->type_of_.reserve(h.timecnt);
  for (uint32_t k = 0; k < h.timecnt; ++k) {
    const uint8_t idx = b.U8();
    if (idx >= h.typecnt) return bad;
    z->type_of_.push_back(idx);
  }
  for (uint32_t k = 0; k < h.typecnt; ++k) {
    const int32_t offset = static_cast<int32_t>(b.U32());
    const uint8_t dst = b.U8();
    const uint8_t abbrev = b.U8();
    if (dst > 1 || abbrev >= h.charcnt || offset <= -89'999 || offset >= 93'600) return bad;
    z->types_.push_back(Type{offset, dst == 1, abbrev});
  }
  z->abbrevs_ = std::string(b.Take(h.charcnt));
  // Each abbreviation index is below charcnt, so a NUL at the very end guarantees that At finds a
  // terminator inside the block.
  if (z->abbrevs_.back() != '\0') return bad;
  // Leap seconds and the standard/UT indicators are not used, but must be passed over to reach the
  // footer.
  b.Skip(uint64_t{h.leapcnt} * (time_bytes + 4) + h.isstdcnt + h.isutcnt);
  if (time_bytes == 8) {
    // The footer: a newline, the POSIX rule (perhaps empty) and a newline.
    std::string_view rest = b.rest();
    if (rest.size() < 2 || rest.front() != '\n') return bad;
    const size_t nl = rest.find('\n', 1);
    if (nl == std::string_view::npos) return bad;
    std::string_view text = rest.substr(1, nl - 1);
    if (!text.empty()) {
      Result<PosixRule> rule = ParsePosixRule(text);
      // name has been moved from by now, so the message takes it from the zone.
      if (!rule.ok()) return Errorf("time zone %s: %v", z->name_, rule.error());
      z->rule_ = std::move(*rule);
      z->has_rule_ = true;
    }
  }
  return z;
}

ZoneInfo TimeZone::At(int64_t unix_seconds) const {
  // Finds the first transition after the instant, so one at exactly that second already counts.
  // With transitions at 100 and 200, second 99 gets the first type, 100 the type of the first
  // transition, and 200 the rule, or the last transition's type if there is no rule.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix_seconds);
  if (it == transitions_.end() && has_rule_) return rule_.At(unix_seconds);
  // Before the first transition the first type holds.
  const Type& t =
      it == transitions_.begin() ? types_[0] : types_[type_of_[it - transitions_.begin() - 1]];
  return ZoneInfo{t.offset, t.dst, std::string_view(abbrevs_.c_str() + t.abbrev)};
}

namespace {

bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-' &&
        c != '.' && c != '/') {
      return false;
    }
  }
  size_t start = 0;
  // The <= lets a trailing slash yield one last empty part, so "Europe/" is refused.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The zone file's bytes: regular files only (the name has no ".." part, so it stays inside the
// directory but for the database's own symbolic links), at most kMaxZoneFileBytes.
Result<std::string> ReadZoneFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the check for a
  // regular file comes afterwards, on the descriptor, so it applies to the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxZoneFileBytes) {
    ::close(fd);
    return Errorf("%s is not a zone file", path);
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // read may return fewer bytes than asked or be interrupted by a signal, so it is repeated until
  // the size is reached or nothing more comes.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the zero bytes left over if the file turned out shorter than fstat reported.
  out.resize(got);
  return out;
}

// Binary search, so kEntries must stay sorted by name in byte order.
const tzdata::Entry* FindBuiltIn(std::string_view name) {
  const tzdata::Entry* begin = tzdata::kEntries;
  const tzdata::Entry* end = tzdata::kEntries + tzdata::kEntryCount;
  const tzdata::Entry* it = std::lower_bound(
      begin, end, name,
      [](const tzdata::Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  return it != end && std::string_view(it->name) == name ? it : nullptr;
}

}  // namespace

// An empty dir selects the built-in table. Failure to read a file is reported as an unknown zone,
// while a file that was read but is malformed returns the error from Parse.
Result<std::unique_ptr<TimeZone>> LoadTimeZone(std::string_view name, const std::string& dir) {
  if (!ValidZoneName(name)) return Errorf("unknown time zone %s", name);
  if (!dir.empty()) {
    Result<std::string> data = ReadZoneFile(dir + "/" + std::string(name));
    if (!data.ok()) return Errorf("unknown time zone %s", name);
    return TimeZone::Parse(std::string(name), *data);
  }
  const tzdata::Entry* e = FindBuiltIn(name);
  if (e == nullptr) return Errorf("unknown time zone %s", name);
  return TimeZone::Parse(
      std::string(name),
      std::string_view(reinterpret_cast<const char*>(tzdata::kData) + e->offset, e->size));
}

Result<const TimeZone*> LocateTimeZone(std::string_view name) {
  static std::mutex mu;
  // Entries are never removed and each zone is held by pointer, so the addresses handed out stay
  // valid as the map grows. The transparent comparison lets find take a string_view without
  // building a string.
  static std::map<std::string, std::unique_ptr<TimeZone>, std::less<>> zones;
  // Held while loading too, so two threads asking for the same new name do not both load it.
  std::lock_guard lock(mu);
  if (auto it = zones.find(name); it != zones.end()) return it->second.get();
  const char* env = std::getenv("TZDIR");
  const std::string dir = env == nullptr ? "/usr/share/zoneinfo" : env;
  // Stands as the result when TZDIR is set but empty; the directory is then skipped and the
  // built-in table is tried.
  Result<std::unique_ptr<TimeZone>> z = Error("no zone directory");
  if (!dir.empty()) z = LoadTimeZone(name, dir);
  // Also reached when the directory has a file for the name that does not parse. If this attempt
  // fails as well, its error is the one returned, and nothing is cached, so a later call tries
  // again.
  if (!z.ok()) z = LoadTimeZone(name, "");
  if (!z.ok()) return z.error();
  // Taken before z is moved into the map; the move hands over ownership but leaves the zone at the
  // same address.
  const TimeZone* out = z->get();
  zones.emplace(std::string(name), std::move(*z));
  return out;
}

std::vector<std::string> BuiltInTimeZoneNames() {
  std::vector<std::string> out;
  for (size_t k = 0; k < tzdata::kEntryCount; ++k) out.emplace_back(tzdata::kEntries[k].name);
  return out;
}

}  // namespace morva::value
