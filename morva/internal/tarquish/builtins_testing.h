#pragma once

// Running mappings with the real built-ins, as the program's start-up registers them, over
// batches whose messages carry content, metadata and errors.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/tarquish/text/runes.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/value.h"

namespace morva::tarquish::builtins_testing {

using value::Value;

inline void StartOnce() {
  static const vt::core::Error* started = new vt::core::Error(Start(DefaultSteps()));
  ASSERT_FALSE(*started) << started->message();
}

struct Msg {
  Msg(std::string c, std::map<std::string, Value> m = {}, std::string e = {})  // NOLINT
      : content(std::move(c)), meta(std::move(m)), error(std::move(e)) {}
  Msg(const char* c) : content(c) {}  // NOLINT
  std::string content;
  std::map<std::string, Value> meta;
  std::string error;  // set as the message's error when not empty
};

inline message::Batch MakeBatch(const std::vector<Msg>& msgs) {
  message::Batch b;
  for (const Msg& m : msgs) {
    message::Part p(value::Bytes(m.content));
    for (const auto& [k, v] : m.meta) p.MetaSetMut(k, v);
    if (!m.error.empty()) p.ErrorSet(vt::core::Error(m.error));
    b.Append(std::move(p));
  }
  return b;
}

// One parsed mapping run over every message of a batch in turn, with the same executor: the
// output bytes of each, "<deleted>", "Error(<text>)", or one "Parse(<text>)" for a mapping that
// does not parse.
inline std::vector<std::string> RunAll(std::string_view mapping, const std::vector<Msg>& msgs) {
  parser::Result<mapping::ExecutorPtr> exec =
      parser::ParseMapping(parser::GlobalContext(), mapping);
  if (!exec.ok())
    return {"Parse(" + exec.Err->ErrorAtPosition(text::Runes::FromUTF8(mapping)) + ")"};
  message::Batch batch = MakeBatch(msgs);
  std::vector<std::string> out;
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto r = exec.Payload->MapPart(static_cast<int64_t>(i), batch);
    if (!r.ok()) {
      out.push_back("Error(" + r.error().message() + ")");
    } else if (!r->has_value()) {
      out.push_back("<deleted>");
    } else {
      out.push_back((*r)->AsBytes().str());
    }
  }
  return out;
}

// The output for the first message of msgs (one message of "{}" by default).
inline std::string Map(std::string_view mapping, const std::vector<Msg>& msgs = {{"{}"}}) {
  return RunAll(mapping, msgs)[0];
}

// want as RunAll gives it: a JSON string stands for a text root, which is written raw.
inline std::string AsOutput(const std::string& want) {
  if (want.size() < 2 || want.front() != '"' || want.back() != '"') return want;
  auto v = value::DecodeJSON(want);
  if (!v.ok() || !v->is(value::Kind::kString)) return want;
  return v->str().str();
}

// A mapping, the one message it maps, and the output wanted (AsOutput).
struct Case {
  std::string mapping;
  std::string input;
  std::string want;
};
// The same over a batch, for its first message.
struct BatchCase {
  std::string mapping;
  std::vector<Msg> batch;
  std::string want;
};

inline void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Map(c.mapping, {{c.input}}), AsOutput(c.want)) << c.mapping;
}
inline void RunCases(const std::vector<BatchCase>& cases) {
  for (const BatchCase& c : cases)
    EXPECT_EQ(Map(c.mapping, c.batch), AsOutput(c.want)) << c.mapping;
}

// The value of expr for the first message (from `root.v = <expr>`, so that kinds stay as they
// are), or the error.
inline vt::core::Result<Value> Eval(std::string_view expr,
                                    const std::vector<Msg>& msgs = {{"{}"}}) {
  std::string mapping = "root.v = " + std::string(expr);
  parser::Result<mapping::ExecutorPtr> exec =
      parser::ParseMapping(parser::GlobalContext(), mapping);
  if (!exec.ok()) {
    return vt::core::Error("Parse(" + exec.Err->ErrorAtPosition(text::Runes::FromUTF8(mapping)) +
                           ")");
  }
  message::Batch batch = MakeBatch(msgs);
  auto r = exec.Payload->MapPart(0, batch);
  if (!r.ok()) return r.error();
  if (!r->has_value()) return vt::core::Error("<deleted>");
  auto v = (*r)->AsStructured();
  if (!v.ok()) return v.error();
  auto it = (*v)->object().find(std::string_view("v"));
  if (it == (*v)->object().end()) return vt::core::Error("<no value>");
  return it->second;
}

}  // namespace morva::tarquish::builtins_testing
