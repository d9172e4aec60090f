#pragma once

// Statements of a mapping and the assignments they perform: into the new value (root or a path
// in it), one metadata key or the whole metadata of the new message, or a variable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/tarquish/text/runes.h"
#include "morva/internal/value/value.h"

namespace morva::message {
class Part;
}

namespace morva::tarquish::mapping {

using query::Error;
using query::FunctionContext;
using query::FunctionPtr;
using query::Result;

// What an assignment writes.
enum class TargetType : int {
  TargetMetadata = 0,  // metadata of the new message; one key, or empty for all of it
  TargetValue = 1,     // the new value; the assignment path, empty for the whole value
  TargetVariable = 2,  // a variable; the path is its name
};

struct TargetPath {
  TargetType Type = TargetType::TargetValue;
  std::vector<std::string> Path;

  friend bool operator==(const TargetPath&, const TargetPath&) = default;
};

// The writable metadata of the message being built.
class metaMsg {
 public:
  virtual ~metaMsg() = default;
  virtual void MetaDelete(std::string_view key) = 0;
  virtual Error MetaIterMut(
      absl::FunctionRef<Error(std::string_view, const value::Value&)> fn) const = 0;
  virtual void MetaSetMut(std::string_view key, value::Value v) = 0;
};

// The metadata of a message part, remembering whether anything was written.
class PartMeta final : public metaMsg {
 public:
  explicit PartMeta(message::Part* part) : part_(part) {}
  void MetaDelete(std::string_view key) override;
  Error MetaIterMut(
      absl::FunctionRef<Error(std::string_view, const value::Value&)> fn) const override;
  void MetaSetMut(std::string_view key, value::Value v) override;
  bool touched() const { return touched_; }

 private:
  message::Part* part_;
  bool touched_ = false;
};

// Where assignments write. Vars and Value belong to one run; Meta is nullptr where metadata
// cannot be assigned (named mappings, runs on a bare value).
struct AssignmentContext {
  query::VarTable* Vars = nullptr;
  metaMsg* Meta = nullptr;
  value::Value* Value = nullptr;
  // The members a new object made for Value gets room for at first; 0 for the usual room.
  size_t RootRoom = 0;
};

class Assignment {
 public:
  virtual ~Assignment() = default;
  // Writes v; the delete marker removes the target instead.
  virtual Error Apply(value::Value v, const AssignmentContext& ctx) const = 0;
  virtual TargetPath Target() const = 0;
};
using AssignmentPtr = std::shared_ptr<const Assignment>;

class Statement {
 public:
  virtual ~Statement() = default;
  virtual std::vector<TargetPath> AssignmentTargets() const = 0;
  virtual Error Execute(const FunctionContext& fn_ctx, const AssignmentContext& as_ctx) const = 0;
  // The text from this statement to the end of the parsed text, for its line in errors.
  virtual const text::Runes& Input() const = 0;
  virtual query::TargetsResult QueryTargets(const query::TargetsContext& ctx) const = 0;
};
using StatementPtr = std::shared_ptr<const Statement>;

// The failure of a statement inside a block (a branch of an if) carries that statement's text,
// so that it is reported at the line of the statement that failed rather than of the if.
class failedInnerStatement : public vt::core::ErrorPayload {
 public:
  text::Runes input;
};

// The text of the statement that err, a failure of s, belongs to: s itself, or the statement
// inside one of its blocks that failed.
const text::Runes& FailedStatementInput(const Statement& s, const Error& err);

// Evaluates query and hands its result to assignment; a result of nothing assigns nothing.
class SingleStatement final : public Statement {
 public:
  SingleStatement(text::Runes input, AssignmentPtr assignment, FunctionPtr query)
      : input_(std::move(input)), assignment_(std::move(assignment)), query_(std::move(query)) {}
  std::vector<TargetPath> AssignmentTargets() const override { return {assignment_->Target()}; }
  Error Execute(const FunctionContext& fn_ctx, const AssignmentContext& as_ctx) const override;
  const text::Runes& Input() const override { return input_; }
  query::TargetsResult QueryTargets(const query::TargetsContext& ctx) const override {
    return query_->QueryTargets(ctx);
  }

 private:
  text::Runes input_;
  AssignmentPtr assignment_;
  FunctionPtr query_;
};

// if / else if / else at the top of a mapping, each branch a list of statements.
class RootLevelIfStatement final : public Statement {
 public:
  explicit RootLevelIfStatement(text::Runes input) : input_(std::move(input)) {}
  // Appends a branch; a null query is the final else. Only the grammar calls it, while building.
  RootLevelIfStatement& Add(FunctionPtr query, std::vector<StatementPtr> statements);

  std::vector<TargetPath> AssignmentTargets() const override;
  Error Execute(const FunctionContext& fn_ctx, const AssignmentContext& as_ctx) const override;
  const text::Runes& Input() const override { return input_; }
  query::TargetsResult QueryTargets(const query::TargetsContext& ctx) const override;

 private:
  struct rootLevelIfStatementPair {
    FunctionPtr query;
    std::vector<StatementPtr> statements;
  };
  text::Runes input_;
  std::vector<rootLevelIfStatementPair> pairs_;
};

// Into the new value: the whole of it for an empty path, else the path inside it, creating
// objects on the way.
class JSONAssignment final : public Assignment {
 public:
  explicit JSONAssignment(std::vector<std::string> path) : path_(std::move(path)) {}
  Error Apply(value::Value v, const AssignmentContext& ctx) const override;
  TargetPath Target() const override { return {TargetType::TargetValue, path_}; }

 private:
  std::vector<std::string> path_;
};

// Into one metadata key, or (with no key) the whole metadata.
class MetaAssignment final : public Assignment {
 public:
  explicit MetaAssignment(std::optional<std::string> key) : key_(std::move(key)) {}
  Error Apply(value::Value v, const AssignmentContext& ctx) const override;
  TargetPath Target() const override;

 private:
  std::optional<std::string> key_;
};

class VarAssignment final : public Assignment {
 public:
  explicit VarAssignment(std::string name) : name_(std::move(name)) {}
  Error Apply(value::Value v, const AssignmentContext& ctx) const override;
  TargetPath Target() const override { return {TargetType::TargetVariable, {name_}}; }

 private:
  std::string name_;
};

std::shared_ptr<SingleStatement> NewSingleStatement(text::Runes input, AssignmentPtr assignment,
                                                    FunctionPtr query);
std::shared_ptr<RootLevelIfStatement> NewRootLevelIfStatement(text::Runes input);
std::shared_ptr<JSONAssignment> NewJSONAssignment(std::vector<std::string> path = {});
std::shared_ptr<MetaAssignment> NewMetaAssignment(std::optional<std::string> key);
std::shared_ptr<VarAssignment> NewVarAssignment(std::string name);

}  // namespace morva::tarquish::mapping
