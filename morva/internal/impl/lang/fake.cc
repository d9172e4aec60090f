/*
 * Makes random sample values such as names, dates, addresses, ids and text, chosen by generator
 * name. FakeValue looks the name up in a table of functions built on first use and runs the one it
 * finds. Those functions combine small helpers that pick from fixed lists or format random
 * numbers. The randomness comes from FastBytes, either through Rand or as raw bytes in Hex, so the
 * draws share one process-wide source.
 */
#include "morva/internal/impl/lang/fake.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "morva/internal/impl/lang/ids.h"
#include "morva/internal/tarquish/query/codecs.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::lang {
namespace {

using value::Value;
using vt::core::Result;

// Fills the integer's own bytes, so the 64-bit range is covered. The Error from FastBytes is
// dropped because that function returns an empty one.
uint64_t Rand() {
  uint64_t v = 0;
  FastBytes(reinterpret_cast<unsigned char*>(&v), sizeof(v));
  return v;
}
// Both ends are included: Between(1, 12) takes Rand() % 12, which is 0 to 11, and adds 1. It needs
// lo <= hi, since hi = lo - 1 would divide by zero, and hi - lo + 1 must fit in int64_t.
int64_t Between(int64_t lo, int64_t hi) {
  return lo + static_cast<int64_t>(Rand() % static_cast<uint64_t>(hi - lo + 1));
}
// The remainder by N keeps the index inside the array, whose size is deduced, so a list can grow
// without a change here. The result is a std::string so that callers can join it with +.
template <size_t N>
std::string Pick(const std::array<const char*, N>& a) {
  return a[Rand() % N];
}
// Builds text rather than a number, so leading zeros survive and the length is exactly n.
std::string Digits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + Rand() % 10));
  return s;
}
std::string Lower(std::string s) {
  // The cast to unsigned char matters for bytes above 127: where char is signed they are negative,
  // and std::tolower is undefined for such values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Pad2(int64_t v) { return vt::core::Sprintf("%02d", v); }

constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 21> kCenturies = {
    "I",   "II",   "III", "IV", "V",   "VI",   "VII",   "VIII", "IX", "X",  "XI",
    "XII", "XIII", "XIV", "XV", "XVI", "XVII", "XVIII", "XIX",  "XX", "XXI"};
constexpr std::array<const char*, 12> kZones = {
    "Europe/London",    "Europe/Berlin",       "America/New_York",  "America/Chicago",
    "America/Denver",   "America/Los_Angeles", "Asia/Tokyo",        "Asia/Kolkata",
    "Australia/Sydney", "Africa/Cairo",        "America/Sao_Paulo", "Pacific/Auckland"};
// Word also feeds domain names and URL paths, so entries should stay plain lower-case ASCII. They
// must not be empty, as Sentence changes the first character.
constexpr std::array<const char*, 24> kWords = {
    "alias", "atque", "autem", "beatae", "culpa",  "dolor",  "eius",   "enim",
    "fugit", "harum", "illum", "ipsum",  "labore", "magnam", "minima", "neque",
    "nihil", "omnis", "porro", "quia",   "rerum",  "sequi",  "totam",  "velit"};
constexpr std::array<const char*, 8> kDomains = {"com", "net", "org", "info",
                                                 "biz", "io",  "dev", "ru"};
// These names are also lower-cased into user names and put unescaped into the JSON of the jwt
// generator, so a quote or backslash in one would break that JSON.
constexpr std::array<const char*, 16> kMale = {
    "James",  "John",    "Robert", "Michael", "William", "David", "Richard", "Joseph",
    "Thomas", "Charles", "Daniel", "Matthew", "Anthony", "Mark",  "Paul",    "Steven"};
constexpr std::array<const char*, 16> kFemale = {
    "Mary",  "Patricia", "Jennifer", "Linda", "Elizabeth", "Barbara",  "Susan",  "Jessica",
    "Sarah", "Karen",    "Nancy",    "Lisa",  "Betty",     "Margaret", "Sandra", "Ashley"};
constexpr std::array<const char*, 16> kLast = {
    "Smith",     "Johnson",  "Williams",  "Brown", "Jones",  "Garcia",   "Miller", "Davis",
    "Rodriguez", "Martinez", "Hernandez", "Lopez", "Wilson", "Anderson", "Taylor", "Moore"};
// Entries are strings and not chars because one of these characters takes several bytes in UTF-8;
// Pick returns it whole.
constexpr std::array<const char*, 12> kChineseFirst = {"伟", "芳", "娜", "敏", "静", "丽",
                                                       "强", "磊", "军", "洋", "勇", "艳"};
constexpr std::array<const char*, 12> kChineseLast = {"王", "李", "张", "刘", "陈", "杨",
                                                      "黄", "赵", "吴", "周", "徐", "孙"};
constexpr std::array<const char*, 5> kCards = {"VISA", "MasterCard", "American Express", "Discover",
                                               "JCB"};
constexpr std::array<const char*, 10> kCurrencies = {"USD", "EUR", "GBP", "JPY", "CHF",
                                                     "CAD", "AUD", "CNY", "SEK", "NZD"};

std::string Word() { return Pick(kWords); }
std::string Sentence() {
  std::string s;
  const int n = static_cast<int>(Between(4, 10));
  for (int i = 0; i < n; ++i) {
    std::string w = Word();
    // Word returns a copy, so raising its first letter leaves the list untouched.
    if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    if (i > 0) s += ' ';
    s += w;
  }
  return s + ".";
}
std::string Paragraph() {
  std::string s;
  const int n = static_cast<int>(Between(3, 6));
  // Sentences bring their own full stop, so a single space between them is enough.
  for (int i = 0; i < n; ++i) s += (i > 0 ? " " : "") + Sentence();
  return s;
}
std::string Username() { return Lower(Pick(kMale)) + Digits(2); }
std::string DomainName() { return Word() + "." + Pick(kDomains); }
// The argument counts bytes, and the text is twice as long: Hex(6) gives 12 characters.
std::string Hex(int bytes) {
  std::string raw(static_cast<size_t>(bytes), '\0');
  FastBytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  return tarquish::query::codecs::EncodeHex(raw);
}
// Shapes 16 random bytes as a version 4 UUID. The indexes refer to the 32 hex digits before
// hyphens are added, so both digits must be set before the text is cut into groups of 8, 4, 4, 4
// and 12.
std::string Uuid(bool hyphens) {
  std::string h = Hex(16);
  h[12] = '4';
  // The variant digit must have the top bits 10, which leaves 8, 9, a and b.
  h[16] = "89ab"[Rand() % 4];
  if (!hyphens) return h;
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}
// JWT parts use the URL alphabet without padding.
std::string Base64URL(std::string_view s) {
  return tarquish::query::codecs::EncodeBase64(s, tarquish::query::codecs::Base64::kRawURL);
}
std::string CardNumber() {
  // Sixteen digits whose Luhn check holds.
  std::string d = "4" + Digits(14);
  // The sum runs from the right over the 15 digits that precede the check digit, so the digit at i
  // = 0 is next to it and is doubled. Subtracting 9 equals adding the two digits of the product: 7
  // doubles to 14 and counts as 5.
  int sum = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    int v = d[d.size() - 1 - i] - '0';
    if (i % 2 == 0) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  // Brings the sum up to a multiple of ten. For a 4 followed by fourteen zeros the 4 is doubled,
  // the sum is 8 and the check digit is 2. The outer remainder turns 10 into 0 when the sum
  // already is a multiple.
  return d + static_cast<char>('0' + (10 - sum % 10) % 10);
}

using Gen = std::function<Value()>;

// The table is built once, on the first call, and is not destroyed, so it stays usable while the
// process exits. Keys must be lower case because FakeValue lower-cases the name before the lookup;
// a key with a capital letter would not be found.
const std::map<std::string, Gen>& Generators() {
  static const auto* gens = new std::map<std::string, Gen>{
      {"latitude",
       [] { return Value::Float(static_cast<double>(Between(-90'000'000, 90'000'000)) / 1e6); }},
      {"longitude",
       [] { return Value::Float(static_cast<double>(Between(-180'000'000, 180'000'000)) / 1e6); }},
      {"unix_time", [] { return Value::Int(Between(0, 2'000'000'000)); }},
      {"date",
       [] {
         // Days stop at 28 so that the date exists in whichever month and year are drawn.
         return Value::String(vt::core::Sprintf("%d-%s-%s", Between(1970, 2030),
                                                Pad2(Between(1, 12)), Pad2(Between(1, 28))));
       }},
      {"time_string",
       [] {
         return Value::String(Pad2(Between(0, 23)) + ":" + Pad2(Between(0, 59)) + ":" +
                              Pad2(Between(0, 59)));
       }},
      {"month_name", [] { return Value::String(Pick(kMonths)); }},
      {"year_string", [] { return Value::String(std::to_string(Between(1970, 2030))); }},
      {"day_of_week", [] { return Value::String(Pick(kWeekdays)); }},
      {"day_of_month", [] { return Value::String(std::to_string(Between(1, 28))); }},
      {"timestamp",
       [] {
         // Uses the same limit of 28 days as the date generator, as its parts are drawn
         // independently too.
         return Value::String(vt::core::Sprintf(
             "%d-%s-%s %s:%s:%s", Between(1970, 2030), Pad2(Between(1, 12)), Pad2(Between(1, 28)),
             Pad2(Between(0, 23)), Pad2(Between(0, 59)), Pad2(Between(0, 59))));
       }},
      {"century", [] { return Value::String(Pick(kCenturies)); }},
      {"timezone", [] { return Value::String(Pick(kZones)); }},
      {"time_period", [] { return Value::String(Rand() % 2 ? "AM" : "PM"); }},
      {"email", [] { return Value::String(Username() + "@" + DomainName()); }},
      {"mac_address",
       [] {
         std::string h = Hex(6), out;
         // Cuts the 12 hex digits into six pairs, with a colon in front of each pair but the
         // first.
         for (size_t i = 0; i < 12; i += 2) out += (i ? ":" : "") + h.substr(i, 2);
         return Value::String(out);
       }},
      {"domain_name", [] { return Value::String(DomainName()); }},
      {"url", [] { return Value::String("https://www." + DomainName() + "/" + Word()); }},
      {"username", [] { return Value::String(Username()); }},
      {"ipv4",
       [] {
         // The first and last numbers leave out 0 and 255; the middle two use the full range.
         return Value::String(vt::core::Sprintf("%d.%d.%d.%d", Between(1, 254), Between(0, 255),
                                                Between(0, 255), Between(1, 254)));
       }},
      {"ipv6",
       [] {
         std::string h = Hex(16), out;
         // Writes the eight groups in full, without shortening zeros, so the text has 39
         // characters.
         for (size_t i = 0; i < 32; i += 4) out += (i ? ":" : "") + h.substr(i, 4);
         return Value::String(out);
       }},
      {"password",
       [] {
         static constexpr char kChars[] =
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*";
         std::string s;
         // sizeof counts the terminating zero of the literal; subtracting one keeps it out of the
         // result.
         for (int i = 0; i < 16; ++i) s += kChars[Rand() % (sizeof(kChars) - 1)];
         return Value::String(s);
       }},
      {"jwt",
       [] {
         // The header and payload are encoded JSON, but the third part is random text and not a
         // signature over them, so the token has the right shape without verifying.
         return Value::String(Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              Base64URL(vt::core::Sprintf(R"({"name":"%s","iat":%d})", Pick(kMale),
                                                          Between(0, 2'000'000'000))) +
                              "." + Base64URL(Hex(16)));
       }},
      {"word", [] { return Value::String(Word()); }},
      {"sentence", [] { return Value::String(Sentence()); }},
      {"paragraph", [] { return Value::String(Paragraph()); }},
      {"cc_type", [] { return Value::String(Pick(kCards)); }},
      {"cc_number", [] { return Value::String(CardNumber()); }},
      {"currency", [] { return Value::String(Pick(kCurrencies)); }},
      {"amount_with_currency",
       [] {
         // Pad2 keeps the cents at two digits: 12 and 5 give "12.05".
         return Value::String(vt::core::Sprintf("%s %d.%s", Pick(kCurrencies), Between(1, 9999),
                                                Pad2(Between(0, 99))));
       }},
      {"title_male", [] { return Value::String(Rand() % 2 ? "Mr." : "Dr."); }},
      {"title_female", [] { return Value::String(Rand() % 2 ? "Ms." : "Mrs."); }},
      {"first_name", [] { return Value::String(Rand() % 2 ? Pick(kMale) : Pick(kFemale)); }},
      {"first_name_male", [] { return Value::String(Pick(kMale)); }},
      {"first_name_female", [] { return Value::String(Pick(kFemale)); }},
      {"last_name", [] { return Value::String(Pick(kLast)); }},
      {"name",
       [] {
         return Value::String((Rand() % 2 ? Pick(kMale) : Pick(kFemale)) + " " + Pick(kLast));
       }},
      {"gender", [] { return Value::String(Rand() % 2 ? "Male" : "Female"); }},
      {"chinese_first_name", [] { return Value::String(Pick(kChineseFirst)); }},
      {"chinese_last_name", [] { return Value::String(Pick(kChineseLast)); }},
      {"chinese_name", [] { return Value::String(Pick(kChineseLast) + Pick(kChineseFirst)); }},
      {"phone_number", [] { return Value::String(Digits(3) + "-" + Digits(3) + "-" + Digits(4)); }},
      {"toll_free_phone_number",
       [] { return Value::String("(888) " + Digits(3) + "-" + Digits(4)); }},
      {"e164_phone_number", [] { return Value::String("+1" + Digits(10)); }},
      {"uuid_hyphenated", [] { return Value::String(Uuid(true)); }},
      {"uuid_digit", [] { return Value::String(Uuid(false)); }},
  };
  return *gens;
}

}  // namespace

Result<Value> FakeValue(std::string_view name) {
  // The empty name is answered before the lookup, with one sentence of 4 to 10 words.
  if (name.empty()) return Value::String(Sentence());
  const auto& gens = Generators();
  auto it = gens.find(Lower(std::string(name)));
  // The error quotes the caller's spelling, not the lower-cased copy used for the lookup.
  if (it == gens.end()) return vt::core::Errorf("invalid faker function: %s", name);
  return it->second();
}

}  // namespace morva::impl::lang
