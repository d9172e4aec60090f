/*
 * Builds one error value per listed protocol code and answers lookups from the resulting map. The
 * first call to an accessor or a lookup of a nonzero code runs Codes(), which expands the code
 * list through Make() into a map that is only read afterwards. ErrorForCode() and the named
 * accessors both draw from that map, which is why their results compare equal by identity. As()
 * finds the record behind an error, and IsRetriable() relies on it.
 */
#include "zolvane/pkg/kerr/kerr.h"

#include <cctype>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace zolvane::kerr {

namespace {

// "InvalidGroupID" -> "INVALID_GROUP_ID": a word starts at every capital letter, except that
// "ID" stays one word.
std::string MessageFromName(std::string_view name) {
  // Both conditions look at neighbours, so the order of letters matters.
  // "FetchSessionTopicIDError" gives "FETCH_SESSION_TOPIC_ID_ERROR": the 'I' opens a word, the 'D'
  // after it is joined on, and the 'E' opens the next word. An empty name gives an empty string.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The cast to unsigned char is required because std::isupper and std::toupper have undefined
    // behaviour for negative values other than EOF, and plain char may be signed.
    bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    // Tests for a capital 'D' right after a capital 'I'. The i > 0 check must come before name[i -
    // 1], or the first letter would read in front of the view.
    bool second_of_id = c == 'D' && i > 0 && name[i - 1] == 'I';
    // The i > 0 test keeps a leading underscore off the message, since each name in the list
    // begins with a capital.
    if (upper && i > 0 && !second_of_id) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Maps a code to its finished error value. Code 0 has no entry, and the accessors keep references
// to the stored values, so entries must not be erased or replaced once the table is built.
struct Table {
  std::unordered_map<int16_t, vt::core::Error> by_code;
};

// Creates the record and the error value that carries it. Each call makes a new record with its
// own identity, so it must run only while the table is filled; calling it per lookup would break
// comparison by identity. Inside this namespace a bare Error is the record type, while
// vt::core::Error is the value passed around.
vt::core::Error Make(int16_t code, std::string_view name, bool retriable,
                     std::string_view description) {
  auto rec = std::make_shared<Error>();
  rec->Message = MessageFromName(name);
  rec->Code = code;
  rec->Retriable = retriable;
  rec->Description = std::string(description);
  // The text has to be composed before rec is moved into WithPayload, because it reads two of the
  // record's fields.
  std::string text = rec->Message + ": " + rec->Description;
  return vt::core::Error::WithPayload(std::move(text), std::move(rec));
}

// Built once and never destroyed: tasks still running at exit may hold these errors.
const Table& Codes() {
  // Initialisation of a function-local static runs once even when several threads make the first
  // call together; the others wait for it to finish. Later calls only read the map.
  static const Table* t = [] {
    auto* table = new Table;
    // The list holds 117 codes (-1 and 1 to 116), so the reservation lets the fill run without a
    // rehash.
    table->by_code.reserve(118);
// #name turns the identifier in the list into the string that Make() converts, so accessor name
// and message text come from the same token. emplace keeps the first entry when a code occurs
// twice, so codes in the list must be unique.
#define ZOLVANE_KERR_ADD(code, name, retriable, description) \
  table->by_code.emplace(code, Make(code, #name, retriable, description));
    ZOLVANE_KERR_CODES(ZOLVANE_KERR_ADD)
#undef ZOLVANE_KERR_ADD
    return table;
  }();
  return *t;
}

}  // namespace

// Defines an accessor that looks its code up on the first call and keeps the reference in a
// static. at() would throw for a missing code, but the table is filled from the same list, so each
// accessor finds its entry. The reference stays valid because the table is neither changed nor
// destroyed.
#define ZOLVANE_KERR_DEFINE(code, name, retriable, description) \
  const vt::core::Error& name() {                               \
    static const vt::core::Error& e = Codes().by_code.at(code); \
    return e;                                                   \
  }
// Uses the same list as the declarations in the header, so each declared accessor gets its
// definition.
ZOLVANE_KERR_CODES(ZOLVANE_KERR_DEFINE)
#undef ZOLVANE_KERR_DEFINE

vt::core::Error ErrorForCode(int16_t code) {
  // Zero must be handled before the lookup. It is not in the table, so without this line a
  // successful response would be reported as UnknownServerError().
  if (code == 0) return {};
  const auto& m = Codes().by_code;
  auto it = m.find(code);
  // Returns the value stored for -1, so an unlisted code such as 117 compares equal to
  // UnknownServerError() and is not retriable.
  if (it == m.end()) return UnknownServerError();
  return it->second;
}

const Error* As(const vt::core::Error& err) { return vt::core::As<Error>(err); }

bool IsRetriable(const vt::core::Error& err) {
  const Error* rec = As(err);
  // The null check covers errors that carry no record, such as one made from plain text; they
  // count as not retriable.
  return rec != nullptr && rec->Retriable;
}

}  // namespace zolvane::kerr
