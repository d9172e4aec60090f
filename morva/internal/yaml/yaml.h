#pragma once

// The YAML node layer of the stream processor's configuration: libyaml's event parser fills a
// tree that keeps what a linter, a sanitiser and an editor need and a plain loader drops: each
// node's kind, explicit tag, scalar style, text, anchor, the node an alias refers to, its line
// and column, and the comment that follows it on its line. The emitter writes a tree back as
// YAML; emitting what was parsed from emitted text gives the same text again.
//
// Scalars resolve by the YAML 1.2 core schema (`Resolve`): "~", "null" and an empty plain
// scalar are null, "true"/"false" (also capitalised or upper case) bools, decimal, "0o" octal
// and "0x" hexadecimal integers are ints, decimals with a point or exponent and ".inf"/".nan"
// floats; everything else ("yes", "on", "0755" stays an int, "1_000" a string) is a string.
//
// Outside text is bounded: its size, the nesting depth and the count of nodes are checked as
// the events arrive. Aliases stay aliases in the tree (a document of aliases upon aliases stays
// small); walks that expand them (`ToJSON`) charge every node they visit against a budget, so
// an exponential document is refused instead of filling memory. An alias to an anchor whose
// node is not finished (an alias inside its own anchor) is an error, so the tree holds no cycle.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace morva::yaml {

enum class Kind { kScalar, kSequence, kMapping, kAlias };
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kFlow, kBlock };

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  Kind kind = Kind::kScalar;
  // The tag as written, in short form ("!!str" for the core schema's, "!local" as it stands);
  // empty when none was written. `ShortTag` gives the resolved one.
  std::string tag;
  // Scalars: how the text was written. Sequences and mappings: kFlow or kBlock.
  Style style = Style::kPlain;
  std::string value;   // a scalar's text; an alias's anchor name
  std::string anchor;  // the anchor defined on this node, if any
  NodePtr target;      // an alias's node
  int line = 0;        // 1-based position of the node's first character (its anchor or tag)
  int column = 0;
  std::string comment;  // "# ..." following the node on the line where it ends
  // A sequence's items; a mapping's keys and values, alternating.
  std::vector<NodePtr> children;

  static NodePtr Scalar(std::string text, Style style = Style::kPlain);
  static NodePtr Mapping();
  static NodePtr Sequence();
};

struct Limits {
  size_t max_bytes = size_t{16} << 20;  // the text
  int max_depth = 256;                  // nested sequences and mappings
  size_t max_nodes = size_t{4} << 20;   // nodes of one parse (aliases count once)
};

// The documents of the text (an empty text has none). Errors name the line and column.
vt::core::Result<std::vector<NodePtr>> ParseAll(std::string_view text, const Limits& limits = {});
// The text's single document; an empty text gives a null scalar, more than one is an error.
vt::core::Result<NodePtr> Parse(std::string_view text, const Limits& limits = {});
// The text's first document, or a null scalar when it has none; what follows the first
// document is not read, so it may hold anything.
vt::core::Result<NodePtr> ParseFirst(std::string_view text, const Limits& limits = {});

// Writes the node as a YAML document: block style unless a collection was written in flow
// style, two spaces of indentation, scalars in their style where it can carry the text (else
// double-quoted), anchors, aliases, explicit tags and comments kept.
std::string Emit(const Node& node);

// Whether the text, written as a plain scalar in block context, reads back as that same text:
// no indicator or line break stops it, and the core schema resolves it as "!!str".
bool IsPlainText(std::string_view text);

// The core schema's tag of a scalar written plain with no tag: "!!null", "!!bool", "!!int",
// "!!float" or "!!str".
std::string_view Resolve(std::string_view plain);
// The node's tag: its explicit tag when written ("!" alone is "!!str"), else "!!map", "!!seq",
// the resolved tag of a plain scalar, "!!str" for other scalars; an alias has its target's.
std::string ShortTag(const Node& node);

// Leaves aliases for what they name (a node tagged "!!merge" as written stays as it is).
const Node& Unwrap(const Node& node);
// The same for a shared handle, kept so that the node it names can be edited.
NodePtr UnwrapPtr(NodePtr node);

// Whether a mapping key is the "<<" merge key: plain and untagged, or tagged "!!merge".
bool IsMergeKey(const Node& key);

// The document as compact JSON, keys in document order, aliases expanded and "<<" merge keys
// applied (a later key wins, merged pairs never replace the mapping's own). Every node visited
// costs one of `max_nodes`, and the text may not exceed `max_bytes`.
struct ExpandBudget {
  size_t max_nodes = size_t{1} << 20;
  size_t max_bytes = size_t{64} << 20;
};
vt::core::Result<std::string> ToJSON(const Node& node, ExpandBudget budget = {});

// What the node holds with every alias replaced by a copy of its node, measured without making
// the copies: each node of the tree is measured once, so an exponential document is sized in
// time and memory linear in its text, before any walk that expands it starts. Fails only on an
// alias that refers to a node holding it (a tree built in code) or when memory runs out.
struct ExpansionSize {
  size_t nodes = 0;
  size_t bytes = 0;
};
// What counts: by default every node, keys included, and each scalar's text. Otherwise the way
// a decoding into values charges it: only values are nodes, a key costs its text, a "<<" pair
// costs what it merges, and each scalar value `scalar_bytes` beyond its text.
struct ExpansionCost {
  bool every_node = true;
  size_t scalar_bytes = 0;
};
vt::core::Result<ExpansionSize> MeasureExpansion(const Node& node, const ExpansionCost& cost = {});

// Whether the node's expansion (every node and scalar text counted) has at most `max_nodes`
// nodes and `max_bytes` bytes; an error saying which it exceeds when not.
vt::core::Error CheckExpansion(const Node& node, const ExpandBudget& budget = {});

}  // namespace morva::yaml
