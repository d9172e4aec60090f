/*
 * Exercises the importers against real temporary trees, then through whole parses. The first tests
 * call Import directly and compare contents or error text, covering path resolution, file types,
 * size limits and confinement. The last two run ParseMapping, to see an inner failure rendered
 * with its own file's position and to see the byte budget shared by all imports of one parse.
 */
#include "morva/internal/tarquish/parser/importer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/parser/parse_state.h"
#include "morva/internal/tarquish/testutil/language.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::tarquish::parser {
namespace {

namespace fs = std::filesystem;

// A directory tree of its own, removed afterwards.
class TempTree : public vt::core::testing::TempDir {
 public:
  TempTree() : TempDir("vt_importer") {}
};

// Folds content and error into one string, so a single comparison checks either outcome.
std::string Read(const ImporterPtr& imp, std::string_view path) {
  vt::core::Result<std::string> r = imp->Import(path);
  return r.ok() ? *r : "error: " + r.error().message();
}

TEST(ImporterTest, FileSystemWorkedExample) {
  TempTree t;
  TempTree other;
  t.Write("lib/a", "A");
  t.Write("lib/c", "C");
  t.Write("b", "B");
  const std::string d = other.Write("abs/d", "D");

  ImporterPtr cfg = NewOSImporterAt(t.path());
  EXPECT_EQ(Read(cfg, "lib/a"), "A");
  // Rooted now at the tree's lib directory: "../b" climbs back to the top, and "c" is found next
  // to "a".
  ImporterPtr lib = cfg->RelativeToFile("lib/a");
  EXPECT_EQ(Read(lib, "../b"), "B");
  EXPECT_EQ(Read(lib, "c"), "C");
  EXPECT_EQ(Read(cfg, d), "D");
  EXPECT_EQ(Read(lib, d), "D");
  // An absolute file path replaces the root by its own directory, so the bare name "d" is found in
  // the other tree.
  EXPECT_EQ(Read(cfg->RelativeToFile(d), "d"), "D");
  // Re-rooting accumulates: "lib/x" leads to lib, then "../y" leads from there back to the top,
  // where "b" lies.
  EXPECT_EQ(Read(cfg->RelativeToFile("lib/x")->RelativeToFile("../y"), "b"), "B");
  // Re-rooting for a file in the same directory keeps the importer.
  EXPECT_EQ(cfg->RelativeToFile("b"), cfg);
  // "./b" has the directory ".", so it too returns the same object and not an equal copy.
  EXPECT_EQ(cfg->RelativeToFile("./b"), cfg);
  EXPECT_EQ(Read(cfg, "missing"),
            "error: open " + t.path() + "/missing: no such file or directory");
  // An empty path resolves to the root itself, which is a directory.
  EXPECT_EQ(Read(cfg, ""), "error: read " + t.path() + ": is a directory");

  EXPECT_EQ(ResolveImportPath("", "lib//./a"), "lib/a");
  // Absolute paths are not even cleaned, whereas the relative "../x" below is, and climbs out of
  // "/cfg" to "/x": this function resolves but does not confine.
  EXPECT_EQ(ResolveImportPath("/cfg", "/a/../b"), "/a/../b");
  EXPECT_EQ(ResolveImportPath("/cfg", "../x"), "/x");
  EXPECT_EQ(PathDir("lib/a"), "lib");
  EXPECT_EQ(PathDir("a"), ".");
  EXPECT_EQ(PathDir(""), ".");
  EXPECT_EQ(PathDir("/a"), "/");
  EXPECT_EQ(PathDir("./x/../y/z"), "y");
}

TEST(ImporterTest, ReadsOnlyBoundedRegularFiles) {
  TempTree t;
  const std::string fifo = t.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The two sizes straddle the limit: exactly the limit is read in full, one byte more is refused.
  t.Write("exact", std::string(kImportByteLimit, 'x'));
  t.Write("over", std::string(kImportByteLimit + 1, 'x'));
  ImporterPtr imp = NewOSImporterAt(t.path());
  // Neither blocks: the FIFO has no writer and the device never ends.
  EXPECT_EQ(Read(imp, "fifo"), "error: open " + fifo + ": not a regular file");
  EXPECT_EQ(Read(imp, "/dev/zero"), "error: open /dev/zero: not a regular file");
  EXPECT_EQ(Read(imp, "exact").size(), kImportByteLimit);
  EXPECT_EQ(Read(imp, "over"), "error: read " + t.path() +
                                   "/over: the file is larger than the import limit of 1048576 "
                                   "bytes");

  // The limit holds for content from a custom reader as well, though only after the reader has
  // produced it.
  ImporterPtr big = newCustomImporter([](std::string_view) -> vt::core::Result<std::string> {
    return std::string(kImportByteLimit + 1, 'y');
  });
  EXPECT_EQ(Read(big, "x"),
            "error: read x: the file is larger than the import limit of 1048576 bytes");
}

TEST(ImporterTest, CustomAndDisabledImporters) {
  // Declared before the importer because the lambda appends to it through a reference.
  std::vector<std::string> asked;
  ImporterPtr custom =
      newCustomImporter([&asked](std::string_view p) -> vt::core::Result<std::string> {
        asked.emplace_back(p);
        if (p == "fail") return vt::core::Error("no such thing");
        return std::string("content");
      });
  EXPECT_EQ(Read(custom, "./x/y"), "content");
  EXPECT_EQ(Read(custom->RelativeToFile("x/y"), "z"), "content");
  EXPECT_EQ(Read(custom, "/a/../b"), "content");
  EXPECT_EQ(Read(custom, ""), "content");
  EXPECT_EQ(Read(custom, "fail"), "error: no such thing");
  // The paths as the reader saw them: "./x/y" cleaned, "z" joined to the new root "x", the
  // absolute path untouched, and the empty path as the root ".". The failing path is recorded too,
  // as the reader's error passes through unchanged.
  EXPECT_EQ(asked, (std::vector<std::string>{"x/y", "x/z", "/a/../b", ".", "fail"}));

  ImporterPtr off = NewDisabledImporter();
  // Re-rooting cannot switch imports back on, not even with an absolute path.
  for (const ImporterPtr& imp : {off, off->RelativeToFile("a/b"), off->RelativeToFile("/c/d")}) {
    EXPECT_EQ(Read(imp, "lib/x"), "error: imports are disabled in this context");
  }
}

TEST(ImporterTest, ConfinedImporterStaysBelowItsRoot) {
  TempTree t;
  TempTree outside;
  t.Write("lib/a", "A");
  t.Write("b", "B");
  const std::string secret = outside.Write("secret", "S");
  // Three links for three cases: a file outside, a file inside by a relative target, and a
  // directory outside, where the path leaves the tree in the middle and not at its last part.
  ASSERT_EQ(::symlink(secret.c_str(), (t.path() + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("lib/a", (t.path() + "/in").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (t.path() + "/outdir").c_str()), 0);

  ImporterPtr jail = NewConfinedImporter(t.path());
  EXPECT_EQ(Read(jail, "lib/a"), "A");
  EXPECT_EQ(Read(jail, "in"), "A");
  // A ".." is accepted when the cleaned path, here "b", stays below the root.
  EXPECT_EQ(Read(jail, "./lib/../b"), "B");
  EXPECT_EQ(Read(jail, secret),
            "error: import " + secret + ": absolute paths are not allowed here");
  EXPECT_EQ(Read(jail, "../x"), "error: import ../x: the path leads outside the import root");
  EXPECT_EQ(Read(jail, "lib/../../x"),
            "error: import lib/../../x: the path leads outside the import root");
  // "out" looks harmless as text and passes the lexical checks; it is refused only once the link
  // has been followed and the real path compared with the root.
  EXPECT_NE(Read(jail, "out").find("the file lies outside the import root"), std::string::npos);
  EXPECT_NE(Read(jail, "outdir/secret").find("the file lies outside the import root"),
            std::string::npos);

  // The new importer starts at lib but keeps the original root as its boundary, so "../b" is
  // allowed and "../../x" is not.
  ImporterPtr lib = jail->RelativeToFile("lib/a");
  EXPECT_EQ(Read(lib, "../b"), "B");
  EXPECT_EQ(Read(lib, "../../x"), "error: import ../../x: the path leads outside the import root");
  EXPECT_EQ(jail->RelativeToFile("b"), jail);
}

// The rendering of a failure inside an imported file, read from a real tree.
TEST(ImporterTest, FailuresInsideImportedFilesAreRenderedWithTheirOwnPosition) {
  ASSERT_FALSE(testutil::StartLanguage()) << testutil::StartLanguage().message();
  TempTree tree;
  // The second line has a stray "5" at its char 10. The line before it is 12 code points long,
  // which makes it char 22 of the file.
  tree.Write("lib/common", "root = this\nroot = 5 5");
  const Context ctx = testutil::LanguageContext().WithImporter(NewOSImporterAt(tree.path()));
  const std::string text = "root = this\nimport \"lib/common\"";
  Result<mapping::ExecutorPtr> r = ParseMapping(ctx, text);
  ASSERT_FALSE(r.ok());
  const text::Runes main = text::Runes::FromUTF8(text);
  // Two positions appear: the import statement in the main text, then the failure counted within
  // the imported file.
  EXPECT_EQ(r.Err->ErrorAtPosition(main),
            "line 2 char 1: failed to parse import 'lib/common': line 2 char 10: expected line "
            "break");
  EXPECT_EQ(r.Err->ErrorAtPositionStructured("", main),
            "line 2 char 1: failed to parse import 'lib/common'\n  |\n2 | import \"lib/common\"\n"
            "  | ^---\n\nlib/common: line 2 char 10: expected line break\n  |\n2 | root = 5 5\n"
            "  |          ^---");
  EXPECT_EQ(r.Err->ErrorAtChar(main),
            "char 13: failed to parse import 'lib/common': char 22: expected line break");
}

// The imports of one parse together read at most kImportBytesPerParse bytes.
TEST(ImporterTest, ImportsOfOneParseShareAByteBudget) {
  ASSERT_FALSE(testutil::StartLanguage()) << testutil::StartLanguage().message();
  // Leaves 64 bytes for the wrapping "map ... { root = ... }" text, so each file stays under the
  // single-file limit and only the shared budget can fail.
  const size_t pad = kImportByteLimit - 64;
  const Context ctx = testutil::LanguageContext().CustomImporter(
      [pad](std::string_view path) -> vt::core::Result<std::string> {
        // The map is named after the path, so no two files define the same one.
        return "map " + std::string(path) + " {\n  root = \"" + std::string(pad, 'x') + "\"\n}\n";
      });
  std::string text;
  // The quotient is the number of full-size files the budget holds. The files are only a few bytes
  // short of full size, so one more goes over.
  const size_t files = kImportBytesPerParse / kImportByteLimit + 1;
  for (size_t i = 0; i < files; ++i) text += "import \"m" + std::to_string(i) + "\"\n";
  text += "root = 1";
  Result<mapping::ExecutorPtr> r = ParseMapping(ctx, text);
  ASSERT_FALSE(r.ok());
  // The line number equals the number of files: every earlier import succeeded, and the last one
  // crossed the budget.
  EXPECT_EQ(r.Err->ErrorAtPosition(text::Runes::FromUTF8(text)),
            "line " + std::to_string(files) +
                " char 1: failed to read import: the imports of this mapping read more than " +
                std::to_string(kImportBytesPerParse) + " bytes");
  // One file fewer fits.
  const std::string fewer = text.substr(text.find('\n') + 1);
  // Cutting the text after its first line break drops one import. It also shows that the budget
  // starts afresh with each parse, since the failed one had used it up.
  EXPECT_TRUE(ParseMapping(ctx, fewer).ok());
}

}  // namespace
}  // namespace morva::tarquish::parser
