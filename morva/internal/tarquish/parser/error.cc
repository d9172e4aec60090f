/*
 * Builds parse error records and renders them as text. A record keeps the input still unread at
 * the failure, so a position is worked out by comparing its length with that of the whole input,
 * which the caller must pass in. Failures inside imported files travel as an ImportError payload
 * holding the file's own content and error, and the position methods recurse into it. ToError and
 * NewImportError wrap records as general errors.
 */
#include "morva/internal/tarquish/parser/error.h"

#include <algorithm>
#include <utility>

#include "pkg/core/sprintf.h"

namespace morva::tarquish::parser {

using vt::core::Sprintf;

// Merges the expectations of another failure, while this record's position and any cause it
// already has are kept.
void Error::Add(const Error& from) {
  Expected.insert(Expected.end(), from.Expected.begin(), from.Expected.end());
  if (!Err) Err = from.Err;
}

std::string Error::errorMsg(bool include_got) const {
  // At most five characters of the unread input are quoted; an empty snippet means the input
  // ended.
  const std::string snippet = Input.Sub(0, 5).ToUTF8();
  std::string msg = Err ? Err.message() : std::string();
  if (Expected.empty()) {
    if (msg.empty()) {
      msg =
          snippet.empty() ? "encountered unexpected end of input" : "encountered unexpected input";
    }
    if (include_got && !snippet.empty()) msg += ": " + snippet;
    return msg;
  }
  if (!msg.empty()) msg += ": ";
  std::vector<std::string> names;
  // Drops repeated names but keeps the order of first appearance, as several alternatives may
  // expect the same thing.
  for (const std::string& e : Expected) {
    if (std::find(names.begin(), names.end(), e) == names.end()) names.push_back(e);
  }
  msg += "expected ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Two names give "a or b"; three give "a, b, or c".
      if (i + 1 < names.size()) {
        msg += ", ";
      } else {
        msg += names.size() == 2 ? " or " : ", or ";
      }
    }
    msg += names[i];
  }
  if (include_got) msg += snippet.empty() ? ", but reached end of input" : ", got: " + snippet;
  return msg;
}

std::string Error::Text() const { return errorMsg(true); }

namespace {

const ImportError* ImportCause(const Error& e) {
  return e.Err ? dynamic_cast<const ImportError*>(e.Err.payload()) : nullptr;
}

}  // namespace

std::string Error::ErrorAtPosition(const text::Runes& input) const {
  std::string msg;
  if (const ImportError* ie = ImportCause(*this)) {
    // The inner position is measured against the imported file's content, while the position put
    // in front below is that of the failure in the importing text.
    msg = Sprintf("failed to parse import '%v': %v", ie->filepath,
                  ie->perr->ErrorAtPosition(ie->content));
  } else {
    msg = errorMsg(false);
  }
  const text::LineCol lc = text::LineAndColOf(input, Input);
  return Sprintf("line %v char %v: %v", lc.line, lc.column, msg);
}

std::string Error::ErrorAtChar(const text::Runes& input) const {
  std::string msg;
  if (const ImportError* ie = ImportCause(*this)) {
    msg = Sprintf("failed to parse import '%v': %v", ie->filepath,
                  ie->perr->ErrorAtChar(ie->content));
  } else {
    msg = errorMsg(false);
  }
  // With 10 characters in all and 7 unread, pos is 3 and the text says char 4. An unread part
  // longer than the input falls back to char 1.
  const size_t pos = input.size() >= Input.size() ? input.size() - Input.size() : 0;
  return Sprintf("char %v: %v", pos + 1, msg);
}

std::string Error::ErrorAtPositionStructured(std::string_view filepath,
                                             const text::Runes& input) const {
  const ImportError* ie = ImportCause(*this);
  const std::string header =
      ie != nullptr ? Sprintf("failed to parse import '%v'", ie->filepath) : errorMsg(false);

  // The line the failure lies on, and its 0-based column, by the walk of LineAndColOf.
  const std::u32string_view all = input.view();
  size_t offset = all.size() >= Input.size() ? all.size() - Input.size() : 0;
  size_t start = 0;
  int64_t line = 1;
  size_t len = 0;
  while (true) {
    const size_t feed = all.find(U'\n', start);
    len = (feed == std::u32string_view::npos ? all.size() : feed) - start;
    if (feed == std::u32string_view::npos || offset < len + 1) break;
    offset -= len + 1;
    start = feed + 1;
    ++line;
  }
  const size_t column = offset;
  // Long lines are cut 60 characters past the failure column, but the text before it is kept whole
  // so that the caret still lines up.
  const std::string shown = input.Sub(start, std::min(len, column + 60)).ToUTF8();
  const std::string line_str = std::to_string(line);
  const std::string padding(line_str.size(), ' ');
  const std::string file_str = filepath.empty() ? std::string() : std::string(filepath) + ": ";
  std::string out =
      Sprintf("%vline %v char %v: %v\n%v |\n%v | %v\n%v | %v^---", file_str, line_str, column + 1,
              header, padding, line_str, shown, padding, std::string(column, ' '));
  // The header names only the imported file; its own failure follows as a separate block, and so
  // on for nested imports.
  if (ie != nullptr) {
    out += "\n\n";
    out += ie->perr->ErrorAtPositionStructured(ie->filepath, ie->content);
  }
  return out;
}

ErrorPtr NewError(text::Runes input, std::vector<std::string> expected) {
  auto e = std::make_shared<Error>();
  e->Input = std::move(input);
  e->Expected = std::move(expected);
  return e;
}

ErrorPtr NewFatalError(text::Runes input, vt::core::Error cause,
                       std::vector<std::string> expected) {
  ErrorPtr e = NewError(std::move(input), std::move(expected));
  e->Err = std::move(cause);
  return e;
}

vt::core::Error ToError(std::shared_ptr<const Error> e) {
  // Text and cause are copied out first because e is moved into the payload in the same call,
  // where the order of evaluating arguments is not fixed.
  std::string text = e->Text();
  vt::core::Error cause = e->Err;
  return vt::core::Error::WithPayload(std::move(text), std::move(e), std::move(cause));
}

vt::core::Error NewImportError(std::string path, text::Runes content,
                               std::shared_ptr<const Error> perr) {
  auto ie = std::make_shared<ImportError>();
  ie->filepath = std::move(path);
  ie->content = std::move(content);
  ie->perr = std::move(perr);
  std::string text = ie->perr->Text();
  return vt::core::Error::WithPayload(std::move(text), std::move(ie));
}

}  // namespace morva::tarquish::parser
