/*
 * Gives every YAML node a short tag and follows aliases to the node they stand for. ShortTag looks
 * at an explicit tag first, then the kind, then the quoting style, and asks Resolve only about
 * plain untagged scalars. Resolve judges by the text alone and converts nothing.
 */
#include <cctype>

#include "morva/internal/yaml/yaml.h"

namespace morva::yaml {
namespace {

// Empty input fails, so a bare "-" is no integer. The cast matters because isdigit and isxdigit
// are undefined for negative char values.
bool AllOf(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int IsOctal(int c) { return c >= '0' && c <= '7'; }

bool IsInt(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return AllOf(s.substr(2), IsOctal);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return AllOf(s.substr(2), isxdigit);
  // A sign goes with decimal digits only: "-0x10" loses its "-" and then fails at the 'x'. A
  // leading zero doesn't mean octal, so "010" is decimal.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return AllOf(s, isdigit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::string_view rest = s;
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  size_t i = 0, digits = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::string_view Resolve(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return "!!bool";
  }
  // Tested before float because IsFloat accepts "12" as well.
  if (IsInt(s)) return "!!int";
  if (s == ".nan" || s == ".NaN" || s == ".NAN" || IsFloat(s)) return "!!float";
  return "!!str";
}

std::string ShortTag(const Node& node) {
  if (node.kind == Kind::kAlias) return node.target ? ShortTag(*node.target) : "!!str";
  if (node.tag == "!") return "!!str";
  if (!node.tag.empty()) return node.tag;
  switch (node.kind) {
    case Kind::kMapping:
      return "!!map";
    case Kind::kSequence:
      return "!!seq";
    default:
      break;
  }
  if (node.style != Style::kPlain) return "!!str";
  return std::string(Resolve(node.value));
}

// An alias without a target comes back as itself, so callers can still meet kAlias here.
const Node& Unwrap(const Node& node) {
  const Node* n = &node;
  while (n->kind == Kind::kAlias && n->target) n = n->target.get();
  return *n;
}

NodePtr UnwrapPtr(NodePtr node) {
  while (node && node->kind == Kind::kAlias && node->target) node = node->target;
  return node;
}

}  // namespace morva::yaml
