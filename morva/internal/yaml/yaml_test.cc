/*
 * Checks the YAML layer through its public calls: parsing, tag resolution, emitting, limits and
 * alias expansion. Trees come from literal text, a fixture or code, and small helpers parse them
 * and walk to a node by keys. Round-trip tests emit a tree, parse the result and emit again,
 * comparing text, and in places JSON or node values as well, since stable text alone doesn't prove
 * that the meaning survived. The last test needs python3 with its yaml module, and jq, on the
 * machine.
 */
#include "morva/internal/yaml/yaml.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/core/test_temp_dir.h"

namespace morva::yaml {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that the parser sees the file's exact bytes. A file that can't be opened
// gives an empty string, which parses to a null scalar, so the failure shows up later, at the
// first lookup in the tree.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(fs::path(YAML_FIXTURES_DIR) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed parse is recorded without ending the test, and an empty scalar is returned so that
// callers can still dereference the result. Lookups in that scalar find no children and give null.
NodePtr MustParse(std::string_view text) {
  auto n = Parse(text);
  EXPECT_TRUE(n.ok()) << n.error().message() << "\n" << text;
  return n.ok() ? *n : Node::Scalar("");
}

// The value of `key` in a mapping, or null.
const Node* Get(const Node& map, std::string_view key) {
  // The map may be an alias to one. Merge keys aren't applied: a key that arrives through "<<"
  // isn't found here.
  const Node& m = Unwrap(map);
  // Children alternate key and value, so keys sit at even indexes; `i + 1` keeps an empty list or
  // a last key without a value from being read past the end. With duplicate keys the first wins.
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    if (m.children[i]->value == key) return m.children[i + 1].get();
  }
  return nullptr;
}

// Follows one key per level, where a sequence takes its index as decimal text: {"inputs", "3"} is
// the fourth input. Aliases are followed on the way, but the last node is returned as it stands,
// so it may itself be an alias. The pointer is borrowed from the tree and lives only as long as
// that.
const Node* Path(const Node& root, std::initializer_list<std::string_view> keys) {
  const Node* n = &root;
  for (std::string_view k : keys) {
    // An earlier step found nothing; stopping here lets callers test just the final result.
    if (n == nullptr) return nullptr;
    const Node& u = Unwrap(*n);
    if (u.kind == Kind::kSequence) {
      // std::stoul throws on a key that isn't a number, so a path into a sequence must use digits.
      size_t i = std::stoul(std::string(k));
      n = i < u.children.size() ? u.children[i].get() : nullptr;
    } else {
      n = Get(u, k);
    }
  }
  return n;
}

TEST(YAMLParse, KeepsPositionsStylesAnchorsAliasesAndComments) {
  const std::string text =
      "# head\n"
      "a: &anchor\n"
      "  b: 1 # one\n"
      "  c: 'two'\n"
      "list: # the list\n"
      "  - \"x\"\n"
      "  - *anchor\n"
      "  - |\n"
      "    line one\n"
      "    line two\n"
      "flow: {k: [1, 2]} # flow\n"
      "tagged: !!str 5\n"
      "merged:\n"
      "  <<: *anchor\n"
      "  d: 4\n";
  NodePtr root = MustParse(text);
  ASSERT_EQ(root->kind, Kind::kMapping);
  const Node* a = Get(*root, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->anchor, "anchor");
  EXPECT_EQ(a->line, 2);
  // Column 4 is the '&': a node's position starts at its anchor, not at its first key on the next
  // line.
  EXPECT_EQ(a->column, 4);
  const Node* b = Get(*a, "b");
  EXPECT_EQ(b->line, 3);
  EXPECT_EQ(b->column, 6);
  EXPECT_EQ(b->comment, "# one");
  EXPECT_EQ(ShortTag(*b), "!!int");
  EXPECT_EQ(Get(*a, "c")->style, Style::kSingleQuoted);
  EXPECT_EQ(ShortTag(*Get(*a, "c")), "!!str");

  const Node& list = *Get(*root, "list");
  EXPECT_EQ(root->children[2]->comment, "# the list");  // the key's: its value starts below
  ASSERT_EQ(list.children.size(), 3u);
  EXPECT_EQ(list.children[0]->style, Style::kDoubleQuoted);
  EXPECT_EQ(list.children[1]->kind, Kind::kAlias);
  // Compares addresses: the alias points to the very node that defines the anchor, not to a copy.
  EXPECT_EQ(list.children[1]->target.get(), a);
  EXPECT_EQ(list.children[2]->style, Style::kLiteral);
  EXPECT_EQ(list.children[2]->value, "line one\nline two\n");
  EXPECT_EQ(list.children[2]->line, 8);

  const Node& flow = *Get(*root, "flow");
  EXPECT_EQ(flow.style, Style::kFlow);
  EXPECT_EQ(flow.comment, "# flow");
  EXPECT_EQ(Get(*root, "tagged")->tag, "!!str");
  EXPECT_EQ(ShortTag(*Get(*root, "tagged")), "!!str");
  const Node& merged = *Get(*root, "merged");
  EXPECT_EQ(merged.children[0]->value, "<<");
  EXPECT_EQ(merged.children[1]->kind, Kind::kAlias);
  auto json = ToJSON(merged);
  ASSERT_TRUE(json.ok()) << json.error().message();
  // The mapping's own "d" comes before the merged pairs although "<<" is written first. The quoted
  // "two" stays a string while 1 and 4 become numbers.
  EXPECT_EQ(*json, "{\"d\":4,\"b\":1,\"c\":\"two\"}");
}

// libyaml counts positions in characters; comments are found by bytes.
TEST(YAMLParse, CommentsAfterTextThatIsNotASCII) {
  // "\xC3\xA9t\xC3\xA9" is 3 characters but 5 bytes, so the first value ends at character 6 and
  // byte 8 of its line. A column used as a byte offset would land inside the value and miss the
  // comment. The byte-order mark in front adds three more bytes, and isn't emitted again.
  NodePtr root = MustParse(
      "\xEF\xBB\xBF"
      "a: \xC3\xA9t\xC3\xA9 # one\nb: \xE2\x82\xAC\nc: x # three\n");
  EXPECT_EQ(Get(*root, "a")->comment, "# one");
  EXPECT_EQ(Get(*root, "b")->comment, "");
  EXPECT_EQ(Get(*root, "c")->comment, "# three");
  EXPECT_EQ(Emit(*root), "a: \xC3\xA9t\xC3\xA9 # one\nb: \xE2\x82\xAC\nc: x # three\n");
}

// The pairs sit on both sides of each rule: "NULL" is null but "nULL" a string, "0o17" an int but
// 18 has no octal reading, "0x10" an int but the upper-case prefix isn't accepted, "1e3" a float
// but "1e" lacks its exponent digits, and ".nan" takes no sign.
TEST(YAMLResolve, CoreSchemaTags) {
  struct Case {
    const char* plain;
    const char* tag;
  } cases[] = {
      {"", "!!null"},      {"~", "!!null"},      {"null", "!!null"},  {"NULL", "!!null"},
      {"nULL", "!!str"},   {"true", "!!bool"},   {"False", "!!bool"}, {"TRUE", "!!bool"},
      {"yes", "!!str"},    {"on", "!!str"},      {"y", "!!str"},      {"0", "!!int"},
      {"-12", "!!int"},    {"+7", "!!int"},      {"0755", "!!int"},   {"0o17", "!!int"},
      {"0o18", "!!str"},   {"0x10", "!!int"},    {"0x1G", "!!str"},   {"0X10", "!!str"},
      {"1_000", "!!str"},  {"12:30", "!!str"},   {"1.5", "!!float"},  {"-.5", "!!float"},
      {"1.", "!!float"},   {"1e3", "!!float"},   {"1e", "!!str"},     {".", "!!str"},
      {".inf", "!!float"}, {"-.Inf", "!!float"}, {".NaN", "!!float"}, {".nan", "!!float"},
      {"+.nan", "!!str"},  {"5s", "!!str"},      {"0x", "!!str"},     {"- 1", "!!str"},
  };
  // Resolve gives a string_view, so this compares the text of the tags and not pointers.
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.plain), c.tag) << "'" << c.plain << "'";
}

// A 400-line configuration: every node keeps its place, and emitting is a fixed point that
// keeps the document's meaning.
TEST(YAMLEmit, AConfigurationRoundTripsToAFixedPoint) {
  const std::string text = ReadFixture("pipeline.yaml");
  NodePtr root = MustParse(text);
  const Node* address = Path(*root, {"http", "address"});
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->line, 3);
  EXPECT_EQ(address->column, 12);
  EXPECT_EQ(address->comment, "# where the API listens");
  const Node* mapping =
      Path(*root, {"input", "broker", "inputs", "3", "processors", "0", "mapping"});
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(mapping->style, Style::kLiteral);
  EXPECT_EQ(mapping->line, 20 + 3 * 17 + 10);
  EXPECT_EQ(mapping->column, 22);  // the '|'
  const Node* group = Path(*root, {"input", "broker", "inputs", "11", "kafka", "consumer_group"});
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->comment, "# one group per source");

  const std::string once = Emit(*root);
  NodePtr again = MustParse(once);
  const std::string twice = Emit(*again);
  EXPECT_EQ(once, twice);
  // Equal texts would also result if the first emission had lost something for good, so the JSON
  // of the original tree is compared with that of the reparsed one.
  auto before = ToJSON(*root);
  auto after = ToJSON(*again);
  ASSERT_TRUE(before.ok()) << before.error().message();
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*before, *after);
  // Comments and anchors survive the trip.
  EXPECT_NE(once.find("consumer_group: group-11 # one group per source"), std::string::npos);
  EXPECT_NE(once.find("&defaults"), std::string::npos);
  // JSON expands aliases and merges, so only the text can show that they were kept as written.
  EXPECT_NE(once.find("<<: [*defaults, *limits]"), std::string::npos);
  // The literal's text is indented two spaces beyond its key, which itself starts after the "- ":
  // 10, 12, then 14 columns.
  EXPECT_NE(once.find("          - mapping: |\n              root = this\n"), std::string::npos)
      << once;
}

TEST(YAMLEmit, ScalarsKeepTheirMeaningInEveryStyle) {
  auto map = Node::Mapping();
  auto add = [&](std::string key, NodePtr value) {
    map->children.push_back(Node::Scalar(std::move(key)));
    map->children.push_back(std::move(value));
  };
  add("plain", Node::Scalar("word"));
  add("needs quotes", Node::Scalar("a: b # c"));
  add("leading dash", Node::Scalar("- x"));
  // Plain style makes this an int, and it must come back as one: quoting it would keep the text
  // but change its tag.
  add("negative", Node::Scalar("-5"));
  add("newline", Node::Scalar("one\ntwo"));
  add("single", Node::Scalar("it's", Style::kSingleQuoted));
  add("control", Node::Scalar(std::string("bell\x07", 5), Style::kDoubleQuoted));
  add("literal", Node::Scalar("a\n  b\n", Style::kLiteral));
  add("strip", Node::Scalar("no end", Style::kLiteral));
  add("keep", Node::Scalar("end\n\n", Style::kLiteral));
  add("indented first line", Node::Scalar("  x\n", Style::kLiteral));
  // The next two differ only in style: plain and empty is null, quoted and empty is a string. The
  // tag comparison below tells them apart.
  add("empty", Node::Scalar(""));
  add("quoted empty", Node::Scalar("", Style::kDoubleQuoted));
  add("document marker", Node::Scalar("--- x"));
  // Characters a reader skips or folds travel escaped.
  add("byte-order mark", Node::Scalar("\xEF\xBB\xBF"
                                      "x"));
  add("line separator", Node::Scalar("a\xE2\x80\xA8"
                                     "b",
                                     Style::kSingleQuoted));
  add("next line", Node::Scalar("a\xC2\x85"
                                "b",
                                Style::kLiteral));
  add("tab first", Node::Scalar("\t?\n\tx\n", Style::kLiteral));
  auto seq = Node::Sequence();
  // A comma is harmless in a block plain scalar but separates items in a flow sequence, so this
  // text can't be written plain here.
  seq->children.push_back(Node::Scalar("a,b"));
  seq->children.push_back(Node::Scalar("x:?y"));  // libyaml refuses any ':' of a flow plain
  seq->style = Style::kFlow;
  add("flow", seq);
  const std::string text = Emit(*map);
  NodePtr back = MustParse(text);
  ASSERT_EQ(back->children.size(), map->children.size()) << text;
  // Starts at 1 and steps by 2 to visit values only; the key before each one names the case on
  // failure.
  for (size_t i = 1; i < map->children.size(); i += 2) {
    EXPECT_EQ(Unwrap(*back->children[i]).kind, map->children[i]->kind) << text;
    if (map->children[i]->kind == Kind::kScalar) {
      EXPECT_EQ(back->children[i]->value, map->children[i]->value) << text;
      EXPECT_EQ(ShortTag(*back->children[i]), ShortTag(*map->children[i]))
          << map->children[i - 1]->value << "\n"
          << text;
    }
  }
  EXPECT_EQ(Emit(*back), text);
  // Tags keep bytes a tag may not hold as %XX, and a whole URI in its verbatim form.
  for (std::string text : {"!a%02b x\n", "!a%21b x\n", "!a%23b x\n", "!<tag:x.org,2000:a> x\n"}) {
    NodePtr tagged = MustParse(text);
    EXPECT_EQ(Emit(*tagged), text);
  }
  EXPECT_EQ(Emit(*MustParse(Emit(*MustParse("!!%00 x")))), "!<tag:yaml.org,2002:> x\n");
  // The tree holds the decoded byte, not "%02". The literal is split because "\x02b" would be read
  // as the single character 0x2B.
  EXPECT_EQ(MustParse("!a%02b x")->tag,
            "!a\x02"
            "b");
  // A key's comment before a tagged collection stays the key's.
  {
    const std::string text = "k: # c\n  !t\n  a: 1\n";
    const std::string once = Emit(*MustParse(text));
    EXPECT_EQ(once, text);
    EXPECT_EQ(Emit(*MustParse(once)), once);
  }
  // Keys too long to be implicit, in block and in flow mappings.
  for (std::string text : {"? " + std::string(1500, 'k') + "\n: v\n",
                           "? {? " + std::string(1500, 'k') + " : v}\n: w\n"}) {
    // YAML limits an implicit key to 1024 characters, so a key of 1500 must be emitted with "? "
    // again or the second parse fails.
    const std::string once = Emit(*MustParse(text));
    EXPECT_EQ(Emit(*MustParse(once)), once);
  }
  // A document that starts with a byte-order mark of its text.
  NodePtr bom =
      MustParse(Emit(*Node::Scalar("\xEF\xBB\xBF"
                                   "\"z")));
  // A reader drops a byte-order mark that opens the stream. Written raw, the mark would vanish and
  // the quote after it would open a quoted scalar, so the value survives only if both are escaped.
  EXPECT_EQ(bom->value,
            "\xEF\xBB\xBF"
            "\"z");
}

// Hostile documents fail with a clear error (their time and memory are measured in bench/).
// The first document only: what follows it is never read, broken or not.
TEST(YAMLParse, FirstDocumentOnly) {
  struct Case {
    std::string text, first;
  } cases[] = {
      {"a: 1\n---\nb: 2\n", "a: 1\n"},
      {"a: 1\n---\nb: [unclosed\n", "a: 1\n"},
      {"--- x\n...\n--- y\n", "x\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    auto got = ParseFirst(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(Emit(**got), c.first) << c.text;
  }
  // The same text that ParseFirst accepts is refused by Parse, which wants a single document.
  EXPECT_FALSE(Parse("a: 1\n---\nb: 2\n").ok());
  // Here the unclosed sequence is in the first document itself, so the error is reached.
  EXPECT_FALSE(ParseFirst("a: [1\n---\nb: 2\n").ok());
}

// Texts that may be written plain and read back as the same text, and those that may not.
TEST(YAMLEmit, IsPlainText) {
  // Indicators count only in certain places: ':' needs a space or the end after it, '#' a space
  // before it, '-' a space after it. "yes" is a string in the core schema.
  for (const char* s : {"abc", "yes", "a b", "a:b", "0755x", "1_000", "-a", "a#b"}) {
    EXPECT_TRUE(IsPlainText(s)) << s;
  }
  // Refused for different reasons: "12" or "~" would resolve to another type, "a: b" or "[a" would
  // be read as structure, " a" would lose its space, and "---" would start a document.
  for (const char* s : {"", "true", "12", "0x1f", "1.5", "~", "null", ".inf", "a: b", "a #b", "- a",
                        "-", "[a", "*a", "a:", " a", "a\nb", "---", "#a"}) {
    EXPECT_FALSE(IsPlainText(s)) << s;
  }
}

TEST(YAMLLimits, HostileDocumentsFailClearly) {
  std::string laughs =
      "a: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
  // Each level lists nine aliases to the one before, so the strings grow ninefold per line: 9
  // under a, 81 under b, 729 under c, while the text grows by a single line.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  NodePtr bomb = MustParse(laughs);  // the tree itself stays small
  // ToJSON and CheckExpansion both run with the default budget of 1 << 20 = 1048576 nodes; the
  // first gives up during its walk, the second without walking the copies.
  auto expanded = ToJSON(*bomb);
  ASSERT_FALSE(expanded.ok());
  EXPECT_NE(expanded.error().message().find("visits more than"), std::string::npos)
      << expanded.error().message();
  // Measured without expanding: 9^9 strings of three bytes.
  EXPECT_EQ(CheckExpansion(*bomb).message(),
            "yaml: expanding the document's aliases gives more than 1048576 nodes");

  // `error` is a part of the expected message. The 100000 brackets are also unclosed, so getting
  // the depth error shows that the limit acts before the end of the text is reached.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"alias cycle", "a: &a [1, *a]\n", "anchor 'a' is used inside its own node"},
      {"unknown alias", "a: *nope\n", "unknown anchor 'nope'"},
      {"deep flow nesting", std::string(100000, '['), "nested deeper than 256 levels"},
      {"deep block nesting",
       [] {
         std::string t;
         // Each key is indented two spaces more than the last, giving 300 nested mappings against
         // the limit of 256.
         for (int i = 0; i < 300; ++i) t += std::string(static_cast<size_t>(2 * i), ' ') + "a:\n";
         return t;
       }(),
       "nested deeper than 256 levels"},
      {"invalid UTF-8", "a: \"\xff\xfe\"\n", "invalid leading UTF-8 octet"},
      {"truncated UTF-8", "a: b\xc3", "incomplete UTF-8 octet sequence"},
      {"syntax", "a: [1, 2\n", "line 2, column 1"},
      {"too large", std::string((size_t{16} << 20) + 1, 'a'), "exceeds the limit of"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos)
        << c.name << ": " << got.error().message();
  }
  Limits few;
  // Eleven items and the sequence around them make 12 nodes.
  few.max_nodes = 10;
  auto many = Parse("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]", few);
  ASSERT_FALSE(many.ok());
  EXPECT_NE(many.error().message().find("more than 10 nodes"), std::string::npos);
}

// The measure counts what an expansion would hold: each alias as a copy of its node.
TEST(YAMLLimits, CheckExpansionMeasuresAliasesAsCopies) {
  // 1 mapping + 2 keys + 2 values; the sequence of three holds 1 + 3, and its alias as much.
  NodePtr doc = MustParse("a: &s [xy, z, w]\nb: *s\n");
  // The sequence and its alias count 4 nodes each, so the total is 3 + 4 + 4 = 11. Bytes are 2 for
  // the keys and twice the 4 of "xy", "z" and "w", 10 in all. The limits are inclusive: 11 and 10
  // pass, one less of either fails. An empty message stands for success.
  struct Case {
    size_t max_nodes, max_bytes;
    std::string error;
  } cases[] = {
      {11, 10, ""},
      {10, 100, "yaml: expanding the document's aliases gives more than 10 nodes"},
      {100, 9, "yaml: expanding the document's aliases gives more than 9 bytes"},
  };
  for (const Case& c : cases) {
    ExpandBudget b;
    b.max_nodes = c.max_nodes;
    b.max_bytes = c.max_bytes;
    EXPECT_EQ(CheckExpansion(*doc, b).message(), c.error) << c.max_nodes << " " << c.max_bytes;
  }
  // A tree deeper than any call stack is measured too.
  NodePtr deep = Node::Sequence();
  Node* at = deep.get();
  // Built with a loop and a pointer to the innermost node, each owned by its parent: 200001 nodes
  // against a budget of 100000.
  for (int i = 0; i < 200000; ++i) {
    at->children.push_back(Node::Sequence());
    at = at->children.back().get();
  }
  ExpandBudget b;
  b.max_nodes = 100000;
  EXPECT_EQ(CheckExpansion(*deep, b).message(),
            "yaml: expanding the document's aliases gives more than 100000 nodes");
  // A cycle made in code is an error, not an endless walk.
  NodePtr loop = Node::Sequence();
  auto alias = std::make_shared<Node>();
  alias->kind = Kind::kAlias;
  alias->target = loop;
  loop->children.push_back(alias);
  EXPECT_EQ(CheckExpansion(*loop).message(), "yaml: an alias refers to a node that holds it");
  // The sequence and the alias hold each other through shared pointers; without this reset neither
  // would be freed.
  alias->target.reset();
  // Destroying it is recursive; take it apart from the bottom.
  while (!deep->children.empty()) {
    // The child is moved out first so that it outlives the assignment that replaces the list it
    // came from. It then dies with no children of its own, so each pass frees one level and the
    // destructor doesn't recurse.
    NodePtr child = std::move(deep->children.back());
    deep->children = std::move(child->children);
  }
}

// python3-yaml's C loader reads the configuration, and our emitted text, to our JSON.
TEST(YAMLPeer, PythonsCLoaderGivesOurJSON) {
  const vt::core::testing::TempDir dir("yaml-peer");
  const std::string text = ReadFixture("pipeline.yaml");
  NodePtr root = MustParse(text);
  auto ours = ToJSON(*root);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  // Each temporary stream is flushed and closed at the end of its statement, so the files are
  // complete before a command reads them.
  std::ofstream(dir / "ours.json") << *ours;
  std::ofstream(dir / "emitted.yaml") << Emit(*root);
  auto run = [&](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::string("<popen failed>");
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    // The shell reports the status of the last command in a pipeline, so a failing python3 piped
    // into jq isn't seen here; its missing output differs from the expected text instead.
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << out;
    return out;
  };
  // The path is appended after the trailing space and arrives as sys.argv[1]. PyYAML resolves
  // scalars by YAML 1.1, where a plain "yes" is a bool, so the fixture must keep to scalars that
  // both schemas read alike.
  const std::string load =
      "/usr/bin/python3 -c 'import sys, json, yaml; "
      "print(json.dumps(yaml.load(open(sys.argv[1]), Loader=yaml.CSafeLoader)))' ";
  // Sorting keys and reprinting with jq leaves only differences in content, not in key order or
  // spacing.
  const std::string want = run("jq -S . " + (dir / "ours.json").string());
  // Empty output on both sides would compare equal, so the expected text must hold something.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(run(load + (fs::path(YAML_FIXTURES_DIR) / "pipeline.yaml").string() + " | jq -S ."),
            want);
  EXPECT_EQ(run(load + (dir / "emitted.yaml").string() + " | jq -S ."), want);
}

}  // namespace
}  // namespace morva::yaml
