/*
 * Turns text into a URL slug in stages, each working on the output of the one before: trim, drop
 * quotes, unify dashes, apply the language's substitutions, transliterate to ASCII, then
 * lower-case and join with "-". The order matters, since the language table has to see letters
 * such as "ä" before transliteration reduces them to plain ones. The substitution tables are built
 * once and shared by all threads, while each thread has its own transliterator.
 */
#include "morva/internal/impl/lang/slug.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morva::impl::lang {
namespace {

using Subs = std::vector<std::pair<std::string, std::string>>;

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes above 127 are where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The substitutions of a language, before transliteration.
const Subs& LanguageSubs(std::string_view code) {
  // Built on first use, which the language makes safe against concurrent callers, and never freed,
  // so the returned references stay valid until the process ends.
  static const auto* tables = [] {
    auto* t = new std::map<std::string, Subs>();
    // Stores a full copy of the list under each code, so "de" and "deu" find equal tables.
    auto add = [t](std::initializer_list<const char*> codes, Subs subs) {
      for (const char* c : codes) (*t)[c] = subs;
    };
    add({"bg", "bgr"}, {{"&", "i"}, {"@", "kliomba"}});
    add({"cs", "ces"}, {{"&", "a"}, {"@", "zavinac"}});
    // Without these pairs transliteration would reduce "ä" to "a": "Käse" gives "kaese" in German
    // but "kase" in English.
    add({"de", "deu"}, {{"&", "und"},
                        {"@", "an"},
                        {"Ä", "Ae"},
                        {"ä", "ae"},
                        {"Ö", "Oe"},
                        {"ö", "oe"},
                        {"Ü", "Ue"},
                        {"ü", "ue"},
                        {"ß", "ss"}});
    add({"el", "ell", "gr"}, {{"&", "kai"}, {"@", "sto"}});
    add({"en", "eng"}, {{"&", "and"}, {"@", "at"}});
    add({"es", "spa"}, {{"&", "y"}, {"@", "en"}});
    add({"fi", "fin"}, {{"&", "ja"}, {"@", "at"}});
    add({"fr", "fra"}, {{"&", "et"}, {"@", "arobase"}});
    add({"hu", "hun"}, {{"&", "es"}, {"@", "kukac"}});
    add({"id", "idn", "ind"}, {{"&", "dan"}, {"@", "di"}});
    add({"it", "ita"}, {{"&", "e"}, {"@", "chiocciola"}});
    add({"kk", "kz", "kaz"}, {{"&", "jane"}, {"@", "at"}});
    add({"nb", "nob", "nn", "nno"}, {{"&", "og"},
                                     {"@", "at"},
                                     {"Æ", "AE"},
                                     {"æ", "ae"},
                                     {"Ø", "OE"},
                                     {"ø", "oe"},
                                     {"Å", "AA"},
                                     {"å", "aa"}});
    add({"nl", "nld"}, {{"&", "en"}, {"@", "at"}});
    add({"pl", "pol"}, {{"&", "i"}, {"@", "na"}});
    add({"ro", "rou"}, {{"&", "si"}, {"@", "la"}});
    add({"sl", "slv"}, {{"&", "in"}, {"@", "afna"}});
    add({"sv", "swe"}, {{"&", "och"}, {"@", "snabel a"}});
    add({"tr", "tur"}, {{"&", "ve"}, {"@", "at"}});
    return t;
  }();
  auto it = tables->find(Lower(code));
  // The "en" entry must stay in the table, since the result of this second lookup is dereferenced
  // unchecked.
  if (it == tables->end()) it = tables->find("en");
  return it->second;
}

// Replaces from left to right and goes on behind the inserted text, so a replacement that contains
// the searched text is not replaced again. The searched text must not be empty, as it would then
// match at every position without end.
void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s->find(from, pos)) != std::string::npos) {
    s->replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Any script to Latin, then Latin to ASCII; one transliterator per thread, since an instance may
// not be shared.
std::string ToASCII(const std::string& s) {
  thread_local std::unique_ptr<icu::Transliterator> tr = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    // On failure the thread keeps a null transliterator and does not try again. ToASCII then
    // returns the text without transliterating it, and Slug treats bytes it does not take for
    // letters or digits as separators.
    if (U_FAILURE(status)) t.reset();
    return t;
  }();
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  if (tr != nullptr) tr->transliterate(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string Slug(std::string_view text, std::string_view lang) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string s(text.substr(b, e - b));
  // Quotes vanish instead of becoming separators, so "d'Eau" gives "deau" and not "d-eau". The
  // last entry is the UTF-8 form of the right single quotation mark.
  for (const char* drop : {"\"", "'", "\xE2\x80\x99"}) ReplaceAll(&s, drop, "");
  for (const char* dash : {"\xE2\x80\x92", "\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\x95"}) {
    ReplaceAll(&s, dash, "-");
  }
  for (const auto& [from, to] : LanguageSubs(lang)) {
    // Words stand apart from their neighbours.
    const bool word = from == "&" || from == "@";
    // The blanks become separators below: "R&D" turns into "R and D" and then "r-and-d", where a
    // bare replacement would give "randd".
    ReplaceAll(&s, from, word ? " " + to + " " : to);
  }
  s = ToASCII(s);
  std::string out;
  out.reserve(s.size());
  bool dash = false;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_') {
      // A separator is only remembered until the next kept character, so a run of any length
      // writes one "-" and a run at the end writes none. "a, b!" gives "a-b".
      if (dash) out.push_back('-');
      dash = false;
      out.push_back(static_cast<char>(std::tolower(u)));
    } else {
      dash = true;
    }
  }
  // Removes the "-" that a leading separator run left, along with "-" and "_" from the text
  // itself. Text without a letter or digit, such as "!!!", ends as an empty slug.
  size_t l = 0, r = out.size();
  while (l < r && (out[l] == '-' || out[l] == '_')) ++l;
  while (r > l && (out[r - 1] == '-' || out[r - 1] == '_')) --r;
  return out.substr(l, r - l);
}

}  // namespace morva::impl::lang
