#pragma once

// The compiled form of an AWK program: a tree of expressions and statements whose names are
// resolved to slots (globals, function locals, built-ins, custom functions). A Program is
// immutable once compiled and is shared by every thread that runs it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/impl/awk/interpreter.h"
#include "re2/re2.h"

namespace morva::impl::awk {

// Special variables hold the first global slots, in this order.
enum Special : int32_t {
  kNF,
  kNR,
  kFNR,
  kFS,
  kOFS,
  kORS,
  kRS,
  kSUBSEP,
  kCONVFMT,
  kOFMT,
  kRSTART,
  kRLENGTH,
  kFILENAME,
  kENVIRON,
  kARGC,
  kARGV,
  kNumSpecials,
};
extern const char* const kSpecialNames[kNumSpecials];

enum class Builtin : uint8_t {
  kLength,
  kSubstr,
  kIndex,
  kSplit,
  kSub,
  kGsub,
  kMatch,
  kSprintf,
  kSin,
  kCos,
  kAtan2,
  kExp,
  kLog,
  kSqrt,
  kInt,
  kRand,
  kSrand,
  kTolower,
  kToupper,
  kSystem,
  kClose,
  kFflush,
};

enum class Op : uint8_t {
  kNum,        // num
  kStr,        // str
  kRegex,      // re: matches $0 unless used where a regular expression is wanted
  kGlobal,     // idx
  kLocal,      // idx
  kField,      // kids[0]
  kIndex,      // array (sub: 0 global, 1 local; idx), kids: subscripts
  kIn,         // array as kIndex, kids: subscripts
  kAssign,     // kids[0] lvalue, kids[1] value
  kAugAssign,  // sub: '+', '-', '*', '/', '%', '^'
  kCond,       // kids: cond, then, else
  kAnd,
  kOr,
  kNot,
  kNeg,
  kPlus,   // unary plus: the numeric value
  kArith,  // sub: '+', '-', '*', '/', '%', '^'
  kConcat,
  kCmp,    // sub: '<', 'l' (<=), '>', 'g' (>=), '=' (==), '!' (!=)
  kMatch,  // sub: 1 for !~; kids: string, regex
  kPreInc,
  kPreDec,
  kPostInc,
  kPostDec,
  kCall,     // idx: user function; kids: arguments
  kBuiltin,  // sub: Builtin; kids: arguments
  kNative,   // idx: custom function; kids: arguments
  kGetline,  // sub: 0 plain, 1 from file (kids[1]), 2 from command (kids[1]); kids[0] lvalue
             // or null
  kGroup,    // a parenthesised list: only valid before `in` or as print's arguments
};

struct Expr {
  Op op;
  uint8_t sub = 0;
  int32_t idx = 0;
  double num = 0;
  std::string str;
  std::shared_ptr<const RE2> re;
  std::vector<Expr*> kids;
};

enum class StmtKind : uint8_t {
  kExpr,    // expr
  kPrint,   // args; redirect: sub '>' 'a' (>>) '|', target
  kPrintf,  // same
  kIf,      // cond, body, orelse
  kWhile,   // cond, body
  kDo,      // body, cond
  kFor,     // init, cond, step, body
  kForIn,   // var (lvalue expr), array (sub, idx), body
  kBlock,   // stmts
  kNext,
  kNextFile,
  kExit,    // expr (may be null)
  kReturn,  // expr (may be null)
  kBreak,
  kContinue,
  kDelete,  // array (sub, idx), args: subscripts (empty: the whole array)
  kGetlineStmt,
};

struct Stmt {
  StmtKind kind;
  uint8_t sub = 0;
  int32_t idx = 0;
  Expr* expr = nullptr;  // expression, condition or exit/return value
  Expr* init = nullptr;
  Expr* step = nullptr;
  Expr* target = nullptr;  // print redirection target, for-in variable
  std::vector<Expr*> args;
  // A file target computed at run time, and the directory of its fixed leading text.
  bool dynamic_target = false;
  std::string fixed_dir;
  Stmt* body = nullptr;
  Stmt* orelse = nullptr;
  std::vector<Stmt*> stmts;
};

struct Function {
  std::string name;
  int32_t nparams = 0;
  int32_t nlocals = 0;  // parameters are the locals
  Stmt* body = nullptr;
};

struct Rule {
  Expr* begin = nullptr;   // null: every record
  Expr* end = nullptr;     // the end of a range pattern, else null
  Stmt* action = nullptr;  // null: print $0
  bool range = false;
};

// Regular expressions built from strings at run time, shared by the runs of one program.
struct DynamicCache {
  std::mutex mu;
  absl::flat_hash_map<std::string, std::shared_ptr<const RE2>> m;
};

struct Program {
  std::vector<Stmt*> begins;
  std::vector<Rule> rules;
  std::vector<Stmt*> ends;
  std::vector<Function> functions;
  std::vector<std::string> globals;  // names by slot, the specials first
  absl::flat_hash_map<std::string, int32_t> global_slots;
  // Whether the program starts commands or writes or reads files (system, pipes, redirections).
  bool uses_local_io = false;
  SignatureTable natives;
  // Largest number of regular expressions built from strings at run time that are kept.
  size_t dynamic_cache = 64;
  std::shared_ptr<DynamicCache> regex_cache = std::make_shared<DynamicCache>();

  std::vector<std::unique_ptr<Expr>> expr_arena;
  std::vector<std::unique_ptr<Stmt>> stmt_arena;
};

}  // namespace morva::impl::awk
