/*
 * Splits a command line into words without a shell, in one pass that tracks whether a word is
 * open, and refuses shell operators wherever they would have had an effect. It also holds the
 * shared error for command output that outgrew its budget.
 */
#include "morva/internal/impl/awk/commands.h"

#include <string>
#include <utility>
#include <vector>

namespace morva::impl::awk {

using vt::core::Error;
using vt::core::Result;

const vt::core::Error& ErrOutputOverBudget() {
  static const vt::core::Error* e = new vt::core::Error("awk: command output over budget");
  return *e;
}

Result<std::vector<std::string>> SplitCommand(std::string_view command) {
  static const Error kShell("awk: shell syntax in commands is not supported");
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Set before the quotes are looked at, so that '' or "" yields an empty word. Quoted and bare
    // parts that touch join into one word: a'b c'd gives "ab cd".
    in_word = true;
    if (c == '\'') {
      const size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return kShell;
      word.append(command.substr(i + 1, close - i - 1));
      i = close;
      continue;
    }
    if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        const char q = command[i];
        if (q == '`' || (q == '$' && i + 1 < command.size() && command[i + 1] == '(')) {
          return kShell;
        }
        // Inside double quotes a backslash escapes just a quote or another backslash; before
        // anything else it is kept as text.
        if (q == '\\' && i + 1 < command.size() &&
            (command[i + 1] == '"' || command[i + 1] == '\\')) {
          ++i;
        }
        word.push_back(command[i]);
      }
      if (i >= command.size()) return kShell;
      continue;
    }
    switch (c) {
      case ';':
      case '&':
      case '|':
      case '<':
      case '>':
      case '`':
        return kShell;
      case '$':
        // Any other $ is plain text: $HOME reaches the command unexpanded.
        if (i + 1 < command.size() && command[i + 1] == '(') return kShell;
        break;
      case '\\':
        // Outside quotes a backslash makes the next character literal, so \; gives a semicolon
        // instead of the error.
        if (i + 1 < command.size()) {
          word.push_back(command[++i]);
          continue;
        }
        break;
      default:
        break;
    }
    word.push_back(c);
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return Error("awk: empty command");
  return words;
}

}  // namespace morva::impl::awk
