/*
 * Turns YAML text into node trees by handling libyaml's events one at a time. A collection waits
 * on a stack from its start event to its end event and is then added to its parent, or becomes the
 * document's root; a finished root moves to the document list. Aliases are linked to their targets
 * during this pass, so an anchor must come before its use. Comments do not arrive as events, so
 * they are cut out of the source text by the positions libyaml reports. The public parse functions
 * differ in how many documents they read or accept.
 */
#include <yaml.h>

#include <map>
#include <set>

#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"

namespace morva::yaml {
namespace {

using vt::core::Errorf;
using vt::core::Result;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Shortens a core tag, so "tag:yaml.org,2002:int" becomes "!!int". A local tag such as "!x" stays
// as it is, and no tag gives an empty string.
std::string ShortForm(const yaml_char_t* tag) {
  if (tag == nullptr) return {};
  std::string_view t(reinterpret_cast<const char*>(tag));
  if (t.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    return "!!" + std::string(t.substr(kCoreTagPrefix.size()));
  }
  return std::string(t);
}

// The copy ends at the first NUL byte, so scalar values, which may contain one, are taken with
// their length instead.
std::string Text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// Serves a single Run, which moves the documents out. It holds a view of the text, so the caller's
// buffer must stay alive until Run returns.
class Builder {
 public:
  Builder(std::string_view text, const Limits& limits, bool first_only = false)
      : text_(text), first_only_(first_only), limits_(limits) {
    // libyaml reads UTF-8 after a byte-order mark it skips; in UTF-16 text its positions name no
    // byte of ours, so no comment is looked for.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") cursor_byte_ = base_ = 3;
    utf16_ = text_.substr(0, 2) == "\xFF\xFE" || text_.substr(0, 2) == "\xFE\xFF";
  }

  Result<std::vector<NodePtr>> Run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return vt::core::Error("out of memory starting YAML");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    vt::core::Error err;
    for (bool done = false; !done && !err;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        // Must be read before yaml_parser_delete, which wipes the problem text and position held
        // in the parser.
        err = ParserError(parser);
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      err = Handle(event);
      // A document is added to the list at its end event, so the first one is complete here and
      // those after it are not built.
      if (first_only_ && !documents_.empty()) done = true;
      // The nodes hold copies of the event's strings, so the event can be freed once Handle
      // returns, even with an error.
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    if (err) return err;
    return std::move(documents_);
  }

 private:
  static vt::core::Error ParserError(const yaml_parser_t& p) {
    std::string what = p.problem != nullptr ? p.problem : "invalid YAML";
    if (p.context != nullptr) what = std::string(p.context) + ": " + what;
    return Errorf("yaml: line %d, column %d: %s", p.problem_mark.line + 1,
                  p.problem_mark.column + 1, what);
  }

  static vt::core::Error At(const yaml_mark_t& m, const std::string& what) {
    return Errorf("yaml: line %d, column %d: %s", m.line + 1, m.column + 1, what);
  }

  NodePtr Make(Kind kind, const yaml_event_t& e) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->line = static_cast<int>(e.start_mark.line) + 1;
    n->column = static_cast<int>(e.start_mark.column) + 1;
    return n;
  }

  // The byte offset of libyaml's position `index`, which counts characters.
  size_t ByteAt(size_t index) {
    // The cursor remembers the last pair found, so positions asked for in rising order cost one
    // pass over the text in total; a smaller index starts again from base_. Characters and bytes
    // differ after non-ASCII text: in "é: x" the colon is character 1 but byte 2.
    if (index < cursor_char_) cursor_char_ = 0, cursor_byte_ = base_;
    while (cursor_char_ < index && cursor_byte_ < text_.size()) {
      ++cursor_byte_;
      while (cursor_byte_ < text_.size() &&
             (static_cast<unsigned char>(text_[cursor_byte_]) & 0xC0) == 0x80) {
        ++cursor_byte_;
      }
      ++cursor_char_;
    }
    return cursor_byte_;
  }

  std::string CommentAfter(size_t index, bool key) {
    return utf16_ ? std::string() : CommentAtByte(ByteAt(index), key);
  }

  // The "# ..." that follows position `at` on its line, if nothing else does. After a key, the
  // ':' that ends it is passed over, so a comment there belongs to a key whose value starts on
  // a later line.
  std::string CommentAtByte(size_t at, bool key) const {
    auto skip = [&](size_t i) {
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
      return i;
    };
    size_t i = skip(at);
    if (key && i < text_.size() && text_[i] == ':') i = skip(i + 1);
    // A '#' counts only after a blank or at the start of the text. Other text in between, such as
    // the comma in "a, # x", means no comment is found.
    if (i >= text_.size() || text_[i] != '#' ||
        (i > 0 && text_[i - 1] != ' ' && text_[i - 1] != '\t')) {
      return {};
    }
    size_t end = text_.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text_.size();
    std::string c(text_.substr(i, end - i));
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.pop_back();
    return c;
  }

  // A mapping's children alternate key, value, so an even count means a key comes next. Ask before
  // Add, which changes the count, and for a collection that ends, after it has left the stack, so
  // that the top is its parent.
  bool NextIsKey() const {
    if (stack_.empty()) return false;
    const Node& top = *stack_.back();
    return top.kind == Kind::kMapping && top.children.size() % 2 == 0;
  }

  // The count is not reset between documents, so the limit applies to the whole stream. Aliases
  // count as one node each, whatever they point to.
  vt::core::Error Count() {
    if (++nodes_ > limits_.max_nodes) {
      return Errorf("yaml: the document has more than %d nodes", limits_.max_nodes);
    }
    return {};
  }

  // A later anchor of the same name replaces the earlier one for the aliases that follow.
  void Anchor(const yaml_char_t* anchor, const NodePtr& n) {
    if (anchor == nullptr) return;
    n->anchor = Text(anchor);
    anchors_[n->anchor] = n;
    open_.insert(n.get());
  }

  vt::core::Error Add(NodePtr n) {
    if (stack_.empty()) {
      if (root_) return vt::core::Error("yaml: a second root node in one document");
      root_ = std::move(n);
      return {};
    }
    stack_.back()->children.push_back(std::move(n));
    return {};
  }

  vt::core::Error Handle(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        root_.reset();
        // An alias cannot reach an anchor of an earlier document.
        anchors_.clear();
        return {};
      case YAML_DOCUMENT_END_EVENT:
        documents_.push_back(root_ ? root_ : Node::Scalar(""));
        root_.reset();
        return {};
      case YAML_ALIAS_EVENT: {
        if (auto err = Count()) return err;
        NodePtr n = Make(Kind::kAlias, e);
        n->value = Text(e.data.alias.anchor);
        auto it = anchors_.find(n->value);
        if (it == anchors_.end()) return At(e.start_mark, "unknown anchor '" + n->value + "'");
        // Rejecting "&a [*a]" here keeps cycles out of parsed trees, and the code that follows
        // aliases depends on that. The test is on the node, not the name: in "&a [&a x, *a]" the
        // alias means the finished scalar x and is accepted.
        if (open_.count(it->second.get())) {
          return At(e.start_mark, "anchor '" + n->value + "' is used inside its own node");
        }
        n->target = it->second;
        n->comment = CommentAfter(e.end_mark.index, NextIsKey());
        return Add(std::move(n));
      }
      case YAML_SCALAR_EVENT: {
        if (auto err = Count()) return err;
        NodePtr n = Make(Kind::kScalar, e);
        n->tag = ShortForm(e.data.scalar.tag);
        // A non-specific "!" keeps its meaning (a string) through ShortTag.
        n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            n->style = Style::kSingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            n->style = Style::kDoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            n->style = Style::kLiteral;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            n->style = Style::kFolded;
            break;
          default:
            n->style = Style::kPlain;
            break;
        }
        if (n->style == Style::kLiteral || n->style == Style::kFolded) {
          // The comment of a block scalar follows its header ("| # ..."), before the text.
          size_t header = text_.find_first_of("|>", ByteAt(e.start_mark.index));
          if (header != std::string_view::npos) {
            size_t i = header + 1;
            while (i < text_.size() &&
                   std::string_view("+-0123456789").find(text_[i]) != std::string_view::npos)
              ++i;
            n->comment = utf16_ ? std::string() : CommentAtByte(i, false);
          }
        } else {
          n->comment = CommentAfter(e.end_mark.index, NextIsKey());
        }
        Anchor(e.data.scalar.anchor, n);
        // A scalar is complete at once. Left open, it would make later aliases to it fail as if
        // they were inside it.
        open_.erase(n.get());
        return Add(std::move(n));
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (auto err = Count()) return err;
        // Tested before the push: with max_depth 2, two collections may be open and a third is an
        // error.
        if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
          return At(e.start_mark,
                    vt::core::Sprintf("nested deeper than %d levels", limits_.max_depth));
        }
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        NodePtr n = Make(seq ? Kind::kSequence : Kind::kMapping, e);
        n->tag = ShortForm(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        const bool flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                              : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        n->style = flow ? Style::kFlow : Style::kBlock;
        // Registered before the children arrive, so an alias among them is found and reported as
        // used inside its own node, not tied to an earlier anchor of that name.
        Anchor(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, n);
        stack_.push_back(n);
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        NodePtr n = std::move(stack_.back());
        stack_.pop_back();
        open_.erase(n.get());
        // A block collection's end mark lies past its last line, where a comment would belong to
        // something else, so only flow collections look for one.
        if (n->style == Style::kFlow) n->comment = CommentAfter(e.end_mark.index, NextIsKey());
        return Add(std::move(n));
      }
      default:
        return {};
    }
  }

  std::string_view text_;
  bool first_only_ = false;  // stop reading after the first document
  size_t base_ = 0;          // where libyaml's first character is
  bool utf16_ = false;
  size_t cursor_char_ = 0, cursor_byte_ = 0;  // a known pair of positions, moving forward
  Limits limits_;
  size_t nodes_ = 0;
  std::vector<NodePtr> stack_;
  NodePtr root_;
  std::map<std::string, NodePtr> anchors_;
  std::set<const Node*> open_;  // anchored nodes not finished yet
  std::vector<NodePtr> documents_;
};

}  // namespace

NodePtr Node::Scalar(std::string text, Style style) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kScalar;
  n->style = style;
  n->value = std::move(text);
  return n;
}

// Starts empty; callers append keys and values in turn to children. While it stays empty, the
// emitter writes it as {} despite the block style.
NodePtr Node::Mapping() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kMapping;
  n->style = Style::kBlock;
  return n;
}

NodePtr Node::Sequence() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kSequence;
  n->style = Style::kBlock;
  return n;
}

namespace {

// The size is checked before libyaml starts, and a text of exactly max_bytes passes. Running out
// of memory while building comes back as an error, not an exception.
Result<std::vector<NodePtr>> Build(std::string_view text, const Limits& limits, bool first_only) {
  if (text.size() > limits.max_bytes) {
    return Errorf("yaml: the text of %d bytes exceeds the limit of %d bytes", text.size(),
                  limits.max_bytes);
  }
  try {
    Builder b(text, limits, first_only);
    return b.Run();
  } catch (const std::bad_alloc&) {
    return vt::core::Error("yaml: out of memory");
  }
}

}  // namespace

Result<std::vector<NodePtr>> ParseAll(std::string_view text, const Limits& limits) {
  return Build(text, limits, /*first_only=*/false);
}

Result<NodePtr> ParseFirst(std::string_view text, const Limits& limits) {
  auto docs = Build(text, limits, /*first_only=*/true);
  if (!docs.ok()) return docs.error();
  // A stream with no document, such as one of comments alone, reads as an empty plain scalar.
  if (docs->empty()) return Node::Scalar("");
  return std::move(docs->front());
}

Result<NodePtr> Parse(std::string_view text, const Limits& limits) {
  auto docs = ParseAll(text, limits);
  if (!docs.ok()) return docs.error();
  if (docs->empty()) return Node::Scalar("");
  // By now the whole stream has been parsed, so a syntax error in a second document is reported in
  // place of this message.
  if (docs->size() > 1) return vt::core::Error("yaml: expected one document, found several");
  return std::move(docs->front());
}

}  // namespace morva::yaml
