// tarquish-run: runs a mapping (a file, or an interpolated string given with --field) over
// newline-delimited messages read from standard input, and prints one line per message:
//   the new message's bytes (a document in the JSON writer's form, other content as it is),
//   <Message deleted>           when the mapping deleted it,
//   Error("<text>")             when mapping it failed; the text is a JSON string, so an error
//                               of several lines (a schema's violations) stays on one line.
// Each message's line is written out before the next message is mapped, so whatever ends the
// process keeps the lines of the messages before. A mapping that does not parse is reported on
// standard error with its file, line and a caret under the failing character, and the exit
// status is 1. All messages of the input form one batch, so references to other messages of the
// batch resolve. Mappings are parsed and run on a thread with the stack mappings are measured
// for (kMappingThreadStackBytes).
//
// The functions and methods available are those of the language's start-up: the grammar and the
// built-in catalogue.
//
// tarquish-run --docs starts the language as the program does (the built-in catalogue) and prints
// the records of every function and method as one JSON document:
//   {"functions":[<record>,...],"methods":[<record>,...]}, each list sorted by name.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/query/registry.h"
#include "morva/internal/tarquish/query/stack.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"

namespace {

namespace parser = morva::tarquish::parser;
using morva::tarquish::text::Runes;

constexpr const char* kUsage =
    "usage: tarquish-run MAPPING_FILE < messages\n"
    "       tarquish-run --field TEXT < messages\n"
    "       tarquish-run --docs\n";

// Whole lines of standard input, without their line feeds (and carriage returns); a last line
// without a line feed counts, an empty input has no messages.
std::vector<std::string> ReadMessages(std::istream& in) {
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

morva::message::Batch BatchOf(const std::vector<std::string>& lines) {
  std::vector<morva::message::Part> parts;
  parts.reserve(lines.size());
  for (const std::string& l : lines) parts.emplace_back(morva::value::Bytes(l));
  return morva::message::Batch(std::move(parts));
}

// One message's line, written out at once.
void PrintLine(std::string_view line) { std::cout << line << '\n' << std::flush; }

void PrintError(std::string_view text) {
  vt::core::Result<std::string> quoted =
      morva::value::EncodeJSON(morva::value::Value::String(std::string(text)));
  PrintLine("Error(" + (quoted.ok() ? *quoted : std::string("\"\"")) + ")");
}

int RunFile(const std::string& path, const std::vector<std::string>& lines) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::cerr << "tarquish-run: cannot read " << path << "\n";
    return 2;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();

  // Imports in the file resolve from the file's own directory.
  const parser::Context ctx = parser::GlobalContext().WithImporterRelativeToFile(path);
  parser::Result<morva::tarquish::mapping::ExecutorPtr> exec = parser::ParseMapping(ctx, text);
  if (!exec.ok()) {
    std::cerr << exec.Err->ErrorAtPositionStructured(path, Runes::FromUTF8(text)) << "\n";
    return 1;
  }
  morva::message::Batch batch = BatchOf(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto out = exec.Payload->MapPart(static_cast<int>(i), batch);
    if (!out.ok()) {
      PrintError(out.error().message());
      continue;
    }
    if (!out->has_value()) {
      PrintLine("<Message deleted>");
      continue;
    }
    auto bytes = (*out)->AsBytesChecked();
    if (!bytes.ok()) {
      PrintError(bytes.error().message());
      continue;
    }
    PrintLine(bytes->view());
  }
  return 0;
}

int RunField(const std::string& text, const std::vector<std::string>& lines) {
  parser::Result<morva::tarquish::field::ExpressionPtr> expr =
      parser::ParseField(parser::GlobalContext(), text);
  if (!expr.ok()) {
    std::cerr << expr.Err->ErrorAtPositionStructured("--field", Runes::FromUTF8(text)) << "\n";
    return 1;
  }
  morva::message::Batch batch = BatchOf(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto s = expr.Payload->String(static_cast<int64_t>(i), &batch);
    if (!s.ok()) {
      PrintError(s.error().message());
      continue;
    }
    PrintLine(*s);
  }
  return 0;
}

// Writes the records of specs as a JSON array; false after the first record that cannot be
// written (reported on standard error).
template <class Spec>
bool PrintRecords(const std::vector<Spec>& specs) {
  std::cout << "[";
  for (size_t i = 0; i < specs.size(); ++i) {
    vt::core::Result<std::string> json = morva::tarquish::query::SpecJSON(specs[i]);
    if (!json.ok()) {
      std::cerr << "tarquish-run: " << specs[i].Name << ": " << json.error().message() << "\n";
      return false;
    }
    std::cout << (i == 0 ? "" : ",") << *json;
  }
  std::cout << "]";
  return true;
}

int PrintDocs() {
  if (vt::core::Error err = morva::tarquish::Start(morva::tarquish::DefaultSteps())) {
    std::cerr << "tarquish-run: start-up failed: " << err.message() << "\n";
    return 2;
  }
  std::cout << "{\"functions\":";
  if (!PrintRecords(morva::tarquish::query::AllFunctions()->Docs())) return 1;
  std::cout << ",\"methods\":";
  if (!PrintRecords(morva::tarquish::query::AllMethods()->Docs())) return 1;
  std::cout << "}\n";
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--docs") return PrintDocs();
  const bool field = args.size() == 2 && args[0] == "--field";
  if (!field && (args.size() != 1 || args[0].empty() || args[0][0] == '-')) {
    std::cerr << kUsage;
    return 2;
  }
  if (vt::core::Error err = morva::tarquish::Start(morva::tarquish::DefaultSteps())) {
    std::cerr << "tarquish-run: start-up failed: " << err.message() << "\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> lines = ReadMessages(std::cin);
  int rc = 0;
  auto thread = morva::tarquish::query::MappingThread::Start(
      [&] { rc = field ? RunField(args[1], lines) : RunFile(args[0], lines); });
  if (!thread.ok()) {
    std::cerr << "tarquish-run: " << thread.error().message() << "\n";
    return 2;
  }
  (*thread)->Join();
  std::cout.flush();
  return rc;
}
