#pragma once

// The parse failure record and its renderings.
//
// A failure notes where it happened (the input that remained at that point, a tail of the text
// being parsed), why (an optional cause; a failure with a cause is fatal) and what would have been
// accepted there (expected names, in the order gathered). Making one costs only the record; text
// is produced when a failure is shown:
//   Text()                          "expected line break, got: bar ="
//   ErrorAtPosition(text)           "line 2 char 5: expected line break"
//   ErrorAtChar(text)               "char 9: expected line break"
//   ErrorAtPositionStructured(...)  four lines: the message with its position, a gutter, the
//                                   failing line and a caret under the failing character.
// While a parse runs, combinators amend the record they were handed (relabel its expected names,
// make it fatal, merge alternatives); once the parse is over it travels, frozen, as the payload of
// a core::Error (ToError), found with core::As<parser::Error>.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/tarquish/text/runes.h"
#include "pkg/core/error.h"

namespace morva::tarquish::parser {

class Error : public vt::core::ErrorPayload {
 public:
  text::Runes Input;                  // the input that remained where the parse failed
  vt::core::Error Err;                // the cause; set means fatal
  std::vector<std::string> Expected;  // what would have been accepted there

  bool IsFatal() const { return static_cast<bool>(Err); }
  const vt::core::Error& Unwrap() const { return Err; }
  // Appends from's expected names after these, and takes its cause when this has none.
  void Add(const Error& from);

  // The plain message with its "got" part.
  std::string Text() const;
  std::string errorMsg(bool include_got) const;
  // "line %v char %v: %v", input being the whole text that was parsed.
  std::string ErrorAtPosition(const text::Runes& input) const;
  // "char %v: %v", counting code points from the start of the text.
  std::string ErrorAtChar(const text::Runes& input) const;
  // The four-line excerpt with a caret; filepath (may be empty) prefixes the first line.
  std::string ErrorAtPositionStructured(std::string_view filepath, const text::Runes& input) const;
};

using ErrorPtr = std::shared_ptr<Error>;

ErrorPtr NewError(text::Runes input, std::vector<std::string> expected = {});
ErrorPtr NewFatalError(text::Runes input, vt::core::Error cause,
                       std::vector<std::string> expected = {});

// The failure as an error value: its text is Text(), its payload the record, its cause Err.
vt::core::Error ToError(std::shared_ptr<const Error> e);

// The cause of a failed import whose file did not parse: that file's text and failure, so that
// positions inside it can be rendered. Its text is the inner failure's plain message.
class ImportError : public vt::core::ErrorPayload {
 public:
  std::string filepath;  // as written in the importing mapping
  text::Runes content;   // the imported file
  std::shared_ptr<const Error> perr;
};

vt::core::Error NewImportError(std::string path, text::Runes content,
                               std::shared_ptr<const Error> perr);

// The line and column (from 1) at which clip, a tail of input, starts.
using text::LineAndColOf;

}  // namespace morva::tarquish::parser
