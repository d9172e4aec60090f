// The runtime: one Run per execution, walking the compiled tree. Errors that stop a run (a
// budget, a failed custom function, a refused command) unwind the evaluator as a private
// exception and come out of Execute as an ordinary error; exit and next inside functions unwind
// the same way to the rule that runs them.

#include "morva/internal/impl/awk/interpreter.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/impl/awk/ast.h"
#include "morva/internal/impl/awk/cell.h"
#include "morva/internal/impl/awk/commands.h"
#include "morva/internal/impl/awk/regex.h"
#include "pkg/core/path.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::awk {
namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// An awk array together with the bytes it has charged to the run. Keeping the tally here lets a
// whole-array delete, a split or the end of a function call give the charge back without walking
// the elements.
struct ArrayT {
  absl::flat_hash_map<std::string, Cell> m;
  int64_t bytes = 0;
};

// A variable has a scalar side and an array side, since awk does not declare which one a name is.
// arr stays null until the name is used or passed as an array; it is shared so that a parameter
// can point at the caller's array.
struct Var {
  Cell c;
  std::shared_ptr<ArrayT> arr;
};

// How a statement ended. Loops consume kBreak and kContinue, Call consumes kReturn, and kNext,
// kNextFile and kExit travel up to RunRules and RunProgram. Code that runs a statement has to hand
// on the values it does not handle, otherwise an exit inside a nested block would be lost.
enum class Flow : uint8_t { kNormal, kBreak, kContinue, kNext, kNextFile, kExit, kReturn };

// Thrown by Fail. ExecTop does not catch it, so it reaches Perform and ends the run.
struct Abort {
  Error err;
};
// Carries next, nextfile or exit out of a function body, where the call sits inside an expression
// and there is no Flow to return. ExecTop turns it back into a Flow, and the run goes on from
// there.
struct Unwind {
  Flow flow;
};

// Per-thread stack bounds, so that deep recursion fails its run before the stack runs out.
uintptr_t StackLow() {
  // Looked up once per thread and then reused. A result of 0 means the bounds could not be read;
  // Init then sets the guard to 0, and since no frame address is below 0, the depth checks no
  // longer trigger.
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    uintptr_t l = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) l = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
    return l;
  }();
  return low;
}
// The part of the stack left for work done after a depth check has passed, such as the 64 KiB read
// buffer in OpenInput and calls into libraries. 512 << 10 is 524288 bytes.
constexpr uintptr_t kStackReserve = 512 << 10;

// The highest index accepted for a field and for NF, so that a single assignment cannot ask for an
// unbounded number of cells.
constexpr size_t kMaxFieldIndex = 10'000'000;
constexpr size_t kBytesPerStep = 1024;

// The state of one execution. Budgets, record, streams and exit code start from their initial
// values and are not reset, so an object serves one Perform call, and on one thread, because
// stack_guard_ belongs to the thread that ran Init.
class Run {
 public:
  Run(const Program& p, const ExecOptions& o) : prog_(p), opts_(o) {}

  // CloseAll comes before the exit code is returned because closing can still fail the run: it is
  // where commands that were written to get executed. Text already appended to the output buffers
  // stays there when the run fails.
  Result<int> Perform() {
    try {
      Init();
      RunProgram();
      CloseAll();
      return exit_code_;
    } catch (Abort& a) {
      CloseAllQuietly();
      return a.err;
    } catch (const std::bad_alloc&) {
      CloseAllQuietly();
      return Error("awk: out of memory");
    }
  }

 private:
  // One open file or command, found by name in streams_. For input, data holds the whole content
  // and pos is the first unread byte. For kOutCmd, data gathers the text until Close runs the
  // command. fd belongs to kOutFile, and status keeps a kInCmd's exit status for close().
  struct Stream {
    enum Kind : uint8_t { kInFile, kInCmd, kOutFile, kOutCmd };
    Kind kind;
    std::string data;  // input read ahead, or what a command's standard input gets
    size_t pos = 0;
    int fd = -1;
    int status = 0;
  };

  [[noreturn]] void Fail(Error e) { throw Abort{std::move(e)}; }

  // Budgets.
  void Step() {
    if (++steps_ > opts_.limits.max_instructions) {
      Fail(Errorf("awk: instruction budget of %d exceeded", opts_.limits.max_instructions));
    }
    // The mask is zero at multiples of 1024, so the context is polled once in 1024 steps. Work can
    // jump over such a multiple, which is why it polls the context itself.
    if ((steps_ & 1023) == 0 && opts_.ctx.IsDone()) Fail(opts_.ctx.Err());
  }
  // Copying or scanning text costs a step per KiB as well, so that the budget bounds the time
  // of a run whose strings are large, not only how many statements it runs.
  void Work(size_t bytes) {
    // Text under 1 KiB adds nothing; above that the division rounds down, so 5000 bytes cost 4
    // steps.
    if (bytes < kBytesPerStep) return;
    steps_ += bytes / kBytesPerStep;
    if (steps_ > opts_.limits.max_instructions) {
      Fail(Errorf("awk: instruction budget of %d exceeded", opts_.limits.max_instructions));
    }
    if (opts_.ctx.IsDone()) Fail(opts_.ctx.Err());
  }
  // held_ estimates the memory the run keeps: variables, fields, streams and output. A negative n
  // gives memory back and is not checked against the limit, so a release cannot fail.
  void Charge(int64_t n) {
    held_ += n;
    if (n > 0 && held_ > static_cast<int64_t>(opts_.limits.max_memory)) MemoryFail();
  }
  // For text that is still being built: tests whether n more bytes would fit, but leaves held_
  // alone, so nothing has to be released afterwards.
  void CheckTemp(size_t n) {
    if (held_ + static_cast<int64_t>(n) > static_cast<int64_t>(opts_.limits.max_memory)) {
      MemoryFail();
    }
  }
  [[noreturn]] void MemoryFail() {
    Fail(Errorf("awk: memory budget of %d bytes exceeded", opts_.limits.max_memory));
  }

  // The special variables take the lowest slots, so prog_.globals has to hold at least those. NF
  // gets no value here because it is computed from fields_.
  void Init() {
    const size_t n = prog_.globals.size();
    globals_.resize(n);
    globals_[kFS].c = Cell::Str(" ");
    globals_[kOFS].c = Cell::Str(" ");
    globals_[kORS].c = Cell::Str("\n");
    globals_[kRS].c = Cell::Str("\n");
    globals_[kSUBSEP].c = Cell::Str("\034");
    globals_[kCONVFMT].c = Cell::Str("%.6g");
    globals_[kOFMT].c = Cell::Str("%.6g");
    globals_[kNR].c = Cell::Num(0);
    globals_[kFNR].c = Cell::Num(0);
    globals_[kRSTART].c = Cell::Num(0);
    globals_[kRLENGTH].c = Cell::Num(-1);
    globals_[kFILENAME].c = Cell::Str("");
    globals_[kARGC].c = Cell::Num(1);
    // ENVIRON stays empty (children's environment is not shown); ARGV is made on first use.
    convfmt_ = "%.6g";
    ofmt_ = "%.6g";
    const uintptr_t low = StackLow();
    stack_guard_ = low != 0 ? low + kStackReserve : 0;
    // Names that the program does not use, and names of special variables, are skipped without an
    // error. Values go through Cell::Input like fields do, so they are treated as input text and
    // not as string constants.
    for (const auto& [name, value] : opts_.variables) {
      auto it = prog_.global_slots.find(name);
      if (it == prog_.global_slots.end() || it->second < kNumSpecials) continue;
      Var& v = globals_[it->second];
      Charge(static_cast<int64_t>(value.size()) - static_cast<int64_t>(v.c.s.size()));
      v.c = Cell::Input(value);
    }
    // CallNative uses one index for both prog_.natives and opts_.natives, so a table that is too
    // short is refused before any statement runs. The two must also be in the same order, which is
    // not checked here.
    if (opts_.natives.size() < prog_.natives.size()) {
      Fail(Error("awk: custom functions are missing their implementations"));
    }
  }

  // A program with nothing but BEGIN actions does not enter the record loop. An END action alone
  // is enough to read the whole input, so that NR and $0 reflect the last record when it runs.
  void RunProgram() {
    Flow f = Flow::kNormal;
    for (Stmt* s : prog_.begins) {
      f = ExecTop(s);
      if (f == Flow::kExit) break;
    }
    if (f != Flow::kExit && (!prog_.rules.empty() || !prog_.ends.empty())) {
      // Filled just before the record loop starts, because in_begin_end takes an empty in_range_
      // to mean that no rule can be running.
      in_range_.assign(prog_.rules.size(), false);
      while (f != Flow::kExit && NextMainRecord(nullptr)) {
        f = RunRules();
        // The main input counts as a single file, so nextfile moves to its end and the next call
        // of NextMainRecord returns false.
        if (f == Flow::kNextFile) main_pos_ = opts_.input.size();
      }
    }
    // exit in BEGIN or in a rule still runs the END actions.
    for (Stmt* s : prog_.ends) {
      // Set before the action runs, so that next is refused in it and in the functions it calls.
      // By now in_range_ may be filled and no longer tells END from a rule.
      exiting_in_end_ = true;
      if (ExecTop(s) == Flow::kExit) break;
    }
  }

  // Tries the rules in program order against the current record. next skips the remaining rules
  // and comes back as kNormal, so the record loop simply goes on; exit and nextfile are returned
  // for RunProgram to act on.
  Flow RunRules() {
    for (size_t i = 0; i < prog_.rules.size(); ++i) {
      const Rule& r = prog_.rules[i];
      bool run = false;
      if (r.begin == nullptr) {
        run = true;
      } else if (!r.range) {
        run = CellTrue(Eval(r.begin));
      } else if (in_range_[i]) {
        // The record that closes a range still belongs to it, so run is set before the end pattern
        // is tested.
        run = true;
        if (CellTrue(Eval(r.end))) in_range_[i] = false;
      } else if (CellTrue(Eval(r.begin))) {
        run = true;
        // The end pattern is also tested on the record that opened the range. With /a/,/b/ the
        // record "ab" is a range of one record, and in_range_ stays false.
        in_range_[i] = !CellTrue(Eval(r.end));
      }
      if (!run) continue;
      Flow f = Flow::kNormal;
      // A pattern without an action prints the record. No statement is executed here, so the step
      // is counted by hand, and EnsureRecord brings record_ up to date in case fields were
      // assigned.
      if (r.action == nullptr) {
        Step();
        EnsureRecord();
        Write(nullptr, record_ + Ors());
      } else {
        f = ExecTop(r.action);
      }
      if (f == Flow::kNext) return Flow::kNormal;
      if (f == Flow::kExit || f == Flow::kNextFile) return f;
    }
    return Flow::kNormal;
  }

  // A top-level action: exit and next raised inside functions end here.
  Flow ExecTop(Stmt* s) {
    try {
      return Exec(s);
    } catch (const Unwind& u) {
      return u.flow;
    }
  }

  // Statements.
  Flow Exec(Stmt* s) {
    Step();
    switch (s->kind) {
      case StmtKind::kExpr:
        Eval(s->expr);
        return Flow::kNormal;
      case StmtKind::kPrint:
        Print(s);
        return Flow::kNormal;
      case StmtKind::kPrintf:
        Printf(s);
        return Flow::kNormal;
      case StmtKind::kBlock:
        for (Stmt* c : s->stmts) {
          const Flow f = Exec(c);
          // Anything but kNormal skips the rest of the block; the construct around it decides what
          // the value means.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case StmtKind::kIf:
        if (CellTrue(Eval(s->expr))) return Exec(s->body);
        if (s->orelse != nullptr) return Exec(s->orelse);
        return Flow::kNormal;
      case StmtKind::kWhile:
        while (CellTrue(Eval(s->expr))) {
          const Flow f = Exec(s->body);
          if (f == Flow::kBreak) break;
          // continue falls through to the next test of the condition, while next, exit and return
          // leave the loop and are passed upwards.
          if (f != Flow::kNormal && f != Flow::kContinue) return f;
          Step();
        }
        return Flow::kNormal;
      case StmtKind::kDo:
        do {
          const Flow f = Exec(s->body);
          if (f == Flow::kBreak) break;
          if (f != Flow::kNormal && f != Flow::kContinue) return f;
          Step();
        } while (CellTrue(Eval(s->expr)));
        return Flow::kNormal;
      case StmtKind::kFor:
        if (s->init != nullptr) Eval(s->init);
        // Without a condition the loop ends by a statement that leaves it or by a failure such as
        // the step budget.
        while (s->expr == nullptr || CellTrue(Eval(s->expr))) {
          const Flow f = Exec(s->body);
          if (f == Flow::kBreak) break;
          if (f != Flow::kNormal && f != Flow::kContinue) return f;
          // Reached after continue as well, because only the other values return above; break
          // skips it.
          if (s->step != nullptr) Eval(s->step);
          Step();
        }
        return Flow::kNormal;
      case StmtKind::kForIn:
        return ForIn(s);
      case StmtKind::kNext:
        if (in_begin_end()) Fail(Error("awk: next used in BEGIN or END"));
        return Flow::kNext;
      case StmtKind::kNextFile:
        if (in_begin_end()) Fail(Error("awk: nextfile used in BEGIN or END"));
        return Flow::kNextFile;
      case StmtKind::kExit:
        // A bare exit keeps the code set earlier, so "exit 3" in a rule followed by "exit" in END
        // still gives 3.
        if (s->expr != nullptr) exit_code_ = ExitCode(CellNumber(Eval(s->expr)));
        return Flow::kExit;
      case StmtKind::kReturn:
        // The value waits in ret_ until Call picks it up and clears it.
        ret_ = s->expr != nullptr ? Eval(s->expr) : Cell();
        return Flow::kReturn;
      case StmtKind::kBreak:
        return Flow::kBreak;
      case StmtKind::kContinue:
        return Flow::kContinue;
      case StmtKind::kDelete:
        Delete(s);
        return Flow::kNormal;
      case StmtKind::kGetlineStmt:
        return Flow::kNormal;
    }
    return Flow::kNormal;
  }

  // True in BEGIN, where in_range_ is still empty, in a program without rules, and in END. A
  // function gets the answer that applies to the action that called it.
  bool in_begin_end() const { return in_range_.empty() || exiting_in_end_; }

  // Clamps before the cast because converting a double outside the range of int is undefined. 3.9
  // gives 3, 1e12 gives 2147483647 and NaN gives 0.
  static int ExitCode(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(v, -2147483648.0, 2147483647.0));
  }

  // Walks a copy of the keys, since the body may insert or delete and a flat_hash_map's iterators
  // do not survive a rehash. Elements the body adds are not visited, and the order is the map's
  // own, which is unspecified.
  Flow ForIn(Stmt* s) {
    std::shared_ptr<ArrayT> arr = ArrayOf(s->sub, s->idx);
    std::vector<std::string> keys;
    keys.reserve(arr->m.size());
    for (const auto& [k, v] : arr->m) keys.push_back(k);
    for (std::string& k : keys) {
      if (!arr->m.contains(k)) continue;  // deleted by the body
      Store(s->target, Cell::Str(std::move(k)));
      const Flow f = Exec(s->body);
      if (f == Flow::kBreak) break;
      if (f != Flow::kNormal && f != Flow::kContinue) return f;
      Step();
    }
    return Flow::kNormal;
  }

  void Delete(Stmt* s) {
    std::shared_ptr<ArrayT> arr = ArrayOf(s->sub, s->idx);
    // Without a subscript the array is emptied but the ArrayT object stays, so parameters that
    // refer to it see it empty too.
    if (s->args.empty()) {
      Charge(-arr->bytes);
      arr->m.clear();
      arr->bytes = 0;
      return;
    }
    const std::string key = Subscript(s->args);
    auto it = arr->m.find(key);
    if (it == arr->m.end()) return;
    const int64_t bytes = static_cast<int64_t>(it->first.size() + it->second.s.size());
    arr->m.erase(it);
    arr->bytes -= bytes;
    Charge(-bytes);
  }

  // Variables and arrays.
  Var& VarOf(uint8_t local, int32_t idx) { return local ? (*locals_)[idx] : globals_[idx]; }
  // Creates the array on first use. The result is an owner and not a plain reference, because
  // callers go on to evaluate subscripts or loop bodies, which can call functions, and the array
  // has to outlive that.
  std::shared_ptr<ArrayT> ArrayOf(uint8_t local, int32_t idx) {
    Var& v = VarOf(local, idx);
    if (!v.arr) {
      v.arr = std::make_shared<ArrayT>();
      if (!local && idx == kARGV) v.arr->m.emplace("0", Cell::Str("awk"));
    }
    return v.arr;
  }

  // A single subscript is used as its own string; several are joined with SUBSEP, so a[1,2] has
  // the key "1\0342". Evaluating subscripts can have side effects, so a caller that needs the key
  // twice has to keep it.
  std::string Subscript(const std::vector<Expr*>& subs) {
    if (subs.size() == 1) return ToStr(Eval(subs[0]));
    std::string key;
    const std::string sep = ToStr(globals_[kSUBSEP].c);
    for (size_t i = 0; i < subs.size(); ++i) {
      if (i > 0) key += sep;
      key += ToStr(Eval(subs[i]));
      CheckTemp(key.size());
    }
    return key;
  }

  // Finds or creates an element; a new one is charged its key plus 32 bytes, so a key of 4 bytes
  // charges 36. The reference points into the map and holds only until the next insertion, so
  // evaluate nothing between taking it and using it.
  Cell& Element(ArrayT& arr, std::string key) {
    auto [it, inserted] = arr.m.try_emplace(std::move(key));
    if (inserted) {
      arr.bytes += static_cast<int64_t>(it->first.size()) + 32;
      Charge(static_cast<int64_t>(it->first.size()) + 32);
    }
    return it->second;
  }

  // Conversions with this run's CONVFMT.
  std::string ToStr(const Cell& c) { return CellString(c, convfmt_); }
  std::string ToStr(Cell&& c) {
    if (c.type == Cell::kNum) return NumberToString(c.n, convfmt_);
    return std::move(c.s);
  }
  // The form that print writes: numbers go through OFMT here, whereas ToStr uses CONVFMT. A cell
  // that is not a plain number keeps its own text.
  std::string OutputString(const Cell& c) {
    if (c.type == Cell::kNum) return NumberToString(c.n, ofmt_);
    return c.s;
  }
  std::string Ors() { return ToStr(globals_[kORS].c); }

  // Lvalues: the assigned value is stored after the right-hand side was evaluated.
  void Store(Expr* lv, Cell v) {
    switch (lv->op) {
      case Op::kGlobal:
        SetGlobal(lv->idx, std::move(v));
        return;
      case Op::kLocal: {
        Cell& c = (*locals_)[lv->idx].c;
        Charge(static_cast<int64_t>(v.s.size()) - static_cast<int64_t>(c.s.size()));
        c = std::move(v);
        return;
      }
      case Op::kField:
        SetField(FieldIndex(lv->kids[0]), std::move(v));
        return;
      case Op::kIndex: {
        std::shared_ptr<ArrayT> arr = ArrayOf(lv->sub, lv->idx);
        // The value v was computed before the subscript is. With i = 1, a[i++] = i therefore
        // stores 1 under "1" and leaves i at 2.
        std::string key = Subscript(lv->kids);
        StoreElement(*arr, std::move(key), std::move(v));
        return;
      }
      default:
        Fail(Error("awk: assignment to a value"));
    }
  }

  // Charges the difference in text size, because the old text is freed: replacing 10 bytes with 4
  // gives 6 back.
  void StoreElement(ArrayT& arr, std::string key, Cell v) {
    Cell& c = Element(arr, std::move(key));
    const int64_t delta = static_cast<int64_t>(v.s.size()) - static_cast<int64_t>(c.s.size());
    arr.bytes += delta;
    Charge(delta);
    c = std::move(v);
  }

  // An lvalue resolved once, for ++, -- and op= (so that a[i++] += 1 evaluates i++ once).
  struct Ref {
    Expr* lv;
    // -1 means the target is not a field. 0 is $0, which is why the tests are for >= 0.
    int field = -1;
    std::shared_ptr<ArrayT> arr;
    std::string key;
  };
  Ref Resolve(Expr* lv) {
    Ref r{lv};
    // FieldIndex refuses anything above kMaxFieldIndex, so the result fits in an int.
    if (lv->op == Op::kField) r.field = static_cast<int>(FieldIndex(lv->kids[0]));
    if (lv->op == Op::kIndex) {
      r.arr = ArrayOf(lv->sub, lv->idx);
      r.key = Subscript(lv->kids);
    }
    return r;
  }
  Cell LoadRef(const Ref& r) {
    if (r.field >= 0) return GetField(static_cast<size_t>(r.field));
    // Loading creates a missing element, as reading it in an expression does. The key is copied,
    // since StoreRef needs it again.
    if (r.arr) return Element(*r.arr, r.key);
    // A plain variable is read through Eval, which also covers NF; StoreRef's way back through
    // Store reaches SetNF in the same manner.
    return Eval(r.lv);
  }
  void StoreRef(const Ref& r, Cell v) {
    if (r.field >= 0) return SetField(static_cast<size_t>(r.field), std::move(v));
    if (r.arr) return StoreElement(*r.arr, r.key, std::move(v));
    Store(r.lv, std::move(v));
  }

  // Assignments to globals have to come through here, because some of them act on more than their
  // slot. NF is not stored at all: it resizes the fields.
  void SetGlobal(int32_t idx, Cell v) {
    if (idx == kNF) {
      SetNF(CellNumber(v));
      return;
    }
    // The current record keeps the separator it was read with.
    if (idx == kFS && !split_) EnsureSplit();
    // A record waiting to be rebuilt from assigned fields is joined with the OFS and CONVFMT in
    // force when they were assigned.
    if ((idx == kOFS || idx == kCONVFMT) && !record_valid_) EnsureRecord();
    Cell& c = globals_[idx].c;
    Charge(static_cast<int64_t>(v.s.size()) - static_cast<int64_t>(c.s.size()));
    c = std::move(v);
    // The conversions read convfmt_ and ofmt_, not the cells, so these copies have to follow each
    // assignment.
    if (idx == kCONVFMT) convfmt_ = ToStr(c);
    if (idx == kOFMT) ofmt_ = ToStr(c);
  }

  // Records and fields.
  void SetRecord(std::string text) {
    Charge(static_cast<int64_t>(text.size()) - static_cast<int64_t>(record_.size()));
    record_ = std::move(text);
    record_valid_ = true;
    // Splitting is left to the first use of a field or of NF. The old cells stay in fields_, still
    // charged, until EnsureSplit replaces them.
    split_ = false;
  }
  // Rebuilds $0 from the fields after a field or NF was assigned. Code that reads record_ directly
  // has to call this first, or it may see text from before the assignment.
  void EnsureRecord() {
    if (record_valid_) return;
    std::string r;
    const std::string ofs = ToStr(globals_[kOFS].c);
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) r += ofs;
      r += ToStr(fields_[i]);
      CheckTemp(r.size());
    }
    Charge(static_cast<int64_t>(r.size()) - static_cast<int64_t>(record_.size()));
    record_ = std::move(r);
    record_valid_ = true;
  }

  // Splits $0 by FS when a field or NF is first needed. Code that uses fields_ directly has to
  // call this first.
  void EnsureSplit() {
    if (split_) return;
    EnsureRecord();
    Charge(-fields_bytes_);
    fields_.clear();
    std::vector<std::string> parts;
    SplitText(record_, ToStr(globals_[kFS].c), nullptr, &parts);
    fields_bytes_ = 0;
    for (std::string& p : parts) {
      // Each field is charged its text plus 32 bytes. The total is kept so that the next split can
      // release it in one step.
      fields_bytes_ += static_cast<int64_t>(p.size()) + 32;
      fields_.push_back(Cell::Input(std::move(p)));
    }
    Charge(fields_bytes_);
    split_ = true;
  }

  // The fraction is dropped, so $1.9 is $1. Negative numbers and NaN fail the run, and the upper
  // bound is tested before the conversion to an integer.
  size_t FieldIndex(Expr* e) {
    const double d = CellNumber(Eval(e));
    if (d < 0 || std::isnan(d)) Fail(Errorf("awk: trying to access out of range field %v", d));
    if (d > static_cast<double>(kMaxFieldIndex)) Fail(Errorf("awk: field index %v too large", d));
    return static_cast<size_t>(d);
  }

  Cell GetField(size_t i) {
    if (i == 0) {
      EnsureRecord();
      return Cell::Input(record_);
    }
    EnsureSplit();
    // Reading past the last field gives an uninitialised value and adds no fields, unlike
    // SetField.
    if (i > fields_.size()) return Cell();
    return fields_[i - 1];
  }

  // Assigning $0 replaces the record and discards the split. Assigning past the last field fills
  // the gap with empty ones: on a record of two fields, $5 = "x" charges 3 * 32 bytes plus the
  // text, makes fields 3 and 4 empty and NF 5.
  void SetField(size_t i, Cell v) {
    if (i == 0) {
      SetRecord(ToStr(std::move(v)));
      return;
    }
    EnsureSplit();
    if (i > fields_.size()) {
      Charge(static_cast<int64_t>(i - fields_.size()) * 32);
      fields_bytes_ += static_cast<int64_t>(i - fields_.size()) * 32;
      fields_.resize(i, Cell::Str(""));
    }
    // A number stays a number: print writes it with OFMT, and $0 is rebuilt with CONVFMT.
    Charge(static_cast<int64_t>(v.s.size()) - static_cast<int64_t>(fields_[i - 1].s.size()));
    fields_bytes_ +=
        static_cast<int64_t>(v.s.size()) - static_cast<int64_t>(fields_[i - 1].s.size());
    fields_[i - 1] = std::move(v);
    // From here the fields are the source and the text is stale. split_ stays true, otherwise
    // EnsureSplit would overwrite the assignment with a split of the record.
    record_valid_ = false;
  }

  // The current record is split first, because the new count applies to its fields. On "a b c", NF
  // = 2 drops the third field and NF = 5 adds two empty ones. $0 is rebuilt with OFS on its next
  // use even when the count stays the same.
  void SetNF(double d) {
    EnsureSplit();
    if (d < 0 || std::isnan(d) || d > static_cast<double>(kMaxFieldIndex)) {
      Fail(Errorf("awk: NF set to %v", d));
    }
    const auto n = static_cast<size_t>(d);
    if (n > fields_.size()) {
      Charge(static_cast<int64_t>(n - fields_.size()) * 32);
      fields_bytes_ += static_cast<int64_t>(n - fields_.size()) * 32;
    }
    fields_.resize(n, Cell::Str(""));
    record_valid_ = false;
  }

  // Splits text as FS (or split's separator) says: " " on runs of blanks, another single
  // character at each occurrence of it, anything longer as a regular expression. In paragraph
  // mode (RS empty) a newline separates fields as well.
  void SplitText(std::string_view text, const std::string& fs, const RE2* re,
                 std::vector<std::string>* out) {
    // Empty text has no fields, so NF is 0 and split returns 0. The searches below would produce
    // one empty piece instead.
    if (text.empty()) return;
    const bool paragraph = ToStr(globals_[kRS].c).empty();
    if (re == nullptr && fs == " ") {
      size_t i = 0;
      for (;;) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        if (i >= text.size()) return;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
        out->emplace_back(text.substr(start, i - start));
      }
    }
    // An empty separator makes each byte a piece of its own. The test for re matters because Split
    // passes an empty fs along with a regular expression.
    if (re == nullptr && fs.empty()) {
      for (char c : text) out->emplace_back(1, c);
      return;
    }
    if (re == nullptr && fs.size() == 1 && fs[0] != '\\' && !paragraph) {
      // Empty pieces are kept: with ",", the text "a,,b" gives "a", "" and "b", and "a," gives "a"
      // and "".
      size_t start = 0;
      for (;;) {
        const size_t at = text.find(fs[0], start);
        if (at == std::string_view::npos) {
          out->emplace_back(text.substr(start));
          return;
        }
        out->emplace_back(text.substr(start, at - start));
        start = at + 1;
      }
    }
    // Owns the compiled expression while re points at it, so it has to live until the matching
    // loop is done.
    std::shared_ptr<const RE2> dyn;
    if (re == nullptr) {
      std::string pattern = fs;
      if (fs.size() == 1 && fs[0] != ' ') pattern = fs == "\\" ? "\\\\" : "[" + fs + "]";
      if (paragraph) pattern = "(" + pattern + ")|\n";
      dyn = DynamicRegex(pattern);
      re = dyn.get();
    }
    size_t start = 0;
    size_t pos = 0;
    re2::StringPiece m;
    while (pos <= text.size() && re->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      const size_t ms = static_cast<size_t>(m.data() - text.data());
      if (m.empty()) {  // empty matches separate nothing
        pos = ms + 1;
        continue;
      }
      out->emplace_back(text.substr(start, ms - start));
      start = pos = ms + m.size();
    }
    out->emplace_back(text.substr(start));
  }

  // Looks in the run's own map first, which needs no lock, then in the cache shared by the
  // program's runs. Compiling happens outside the mutex, so other runs are not held up; two runs
  // may compile the same text, and emplace then keeps the first entry. A pattern that does not
  // compile fails the run.
  std::shared_ptr<const RE2> DynamicRegex(const std::string& text) {
    auto it = run_regex_.find(text);
    if (it != run_regex_.end()) return it->second;
    std::shared_ptr<const RE2> re;
    DynamicCache& cache = ProgramCache();
    {
      std::lock_guard lock(cache.mu);
      auto c = cache.m.find(text);
      if (c != cache.m.end()) re = c->second;
    }
    if (!re) {
      Result<std::shared_ptr<const RE2>> r = CompileRegex(text, RegexSource::kDynamic);
      if (!r.ok()) Fail(r.error());
      re = *r;
      std::lock_guard lock(cache.mu);
      // Both caches stop taking entries when they are full and evict nothing, so a program that
      // builds many different patterns may compile the later ones again at each use.
      if (cache.m.size() < prog_.dynamic_cache) cache.m.emplace(text, re);
    }
    if (run_regex_.size() < 16) run_regex_.emplace(text, re);
    return re;
  }

  DynamicCache& ProgramCache() { return *prog_.regex_cache; }

  // A regular expression literal is owned by the tree. Any other expression is evaluated and
  // compiled as a pattern, and *hold then keeps the result alive, as the caches may not have taken
  // it. The caller must keep hold for as long as it uses the reference.
  const RE2& RegexOf(Expr* e, std::shared_ptr<const RE2>* hold) {
    if (e->op == Op::kRegex) return *e->re;
    *hold = DynamicRegex(ToStr(Eval(e)));
    return **hold;
  }

  // Reading records: the main input by RS.
  bool NextRecordFrom(std::string_view data, size_t* pos, std::string* rec) {
    // RS is read anew for each record, so a change takes effect from the next record on.
    const std::string rs = ToStr(globals_[kRS].c);
    // Being at the end yields no record, so with RS "\n" the input "a\nb\n" has two records and no
    // empty third one.
    if (*pos >= data.size()) return false;
    if (rs.empty()) {
      size_t p = *pos;
      while (p < data.size() && data[p] == '\n') ++p;
      if (p >= data.size()) {
        *pos = data.size();
        return false;
      }
      // Paragraph mode. In "\n\na\nb\n\n\nc\n" the leading newlines are skipped, so p is 2; the
      // blank line is found at 5, the record is "a\nb", and *pos moves past all the newlines to 8,
      // where "c" starts.
      size_t end = data.find("\n\n", p);
      if (end == std::string_view::npos) {
        // The last paragraph has no blank line after it; its trailing newlines are not part of the
        // record.
        size_t e = data.size();
        while (e > p && data[e - 1] == '\n') --e;
        rec->assign(data.substr(p, e - p));
        *pos = data.size();
        return true;
      }
      rec->assign(data.substr(p, end - p));
      while (end < data.size() && data[end] == '\n') ++end;
      *pos = end;
      return true;
    }
    if (rs.size() == 1) {
      const size_t end = data.find(rs[0], *pos);
      if (end == std::string_view::npos) {
        rec->assign(data.substr(*pos));
        *pos = data.size();
      } else {
        rec->assign(data.substr(*pos, end - *pos));
        *pos = end + 1;
      }
      return true;
    }
    std::shared_ptr<const RE2> re = DynamicRegex(rs);
    re2::StringPiece m;
    size_t search = *pos;
    while (search <= data.size() && re->Match(data, search, data.size(), RE2::UNANCHORED, &m, 1)) {
      // An empty match cannot separate records. The search moves on while *pos still marks the
      // start of the record.
      if (m.empty()) {
        ++search;
        continue;
      }
      const size_t ms = static_cast<size_t>(m.data() - data.data());
      rec->assign(data.substr(*pos, ms - *pos));
      *pos = ms + m.size();
      return true;
    }
    rec->assign(data.substr(*pos));
    *pos = data.size();
    return true;
  }

  // Counts in the variables themselves, so a program that assigns NR or FNR makes the count go on
  // from its value.
  void CountRecord(bool fnr) {
    SetGlobal(kNR, Cell::Num(CellNumber(globals_[kNR].c) + 1));
    if (fnr) SetGlobal(kFNR, Cell::Num(CellNumber(globals_[kFNR].c) + 1));
  }

  // The next record of the main input into var (or $0).
  bool NextMainRecord(Expr* var) {
    std::string rec;
    // The record loop and a plain getline share main_pos_, so a getline inside a rule takes the
    // record that the loop would have read next.
    if (!NextRecordFrom(opts_.input, &main_pos_, &rec)) return false;
    CheckTemp(rec.size());
    if (var == nullptr) {
      SetRecord(std::move(rec));
    } else {
      Store(var, Cell::Input(std::move(rec)));
    }
    CountRecord(true);
    return true;
  }

  // Output.
  bool IsStdout(const std::string& name) const { return name == "/dev/stdout" || name == "-"; }

  // The destination is evaluated for every print. Text for standard output and standard error goes
  // to the caller's buffers and stays charged for the rest of the run; other names go to a stream
  // that is opened on first use.
  void Write(Stmt* s, std::string text) {
    if (s == nullptr || s->target == nullptr) {
      Charge(static_cast<int64_t>(text.size()));
      opts_.out->append(text);
      return;
    }
    const std::string name = ToStr(Eval(s->target));
    if (IsStdout(name)) {
      Charge(static_cast<int64_t>(text.size()));
      opts_.out->append(text);
      return;
    }
    if (name == "/dev/stderr") {
      Charge(static_cast<int64_t>(text.size()));
      opts_.err->append(text);
      return;
    }
    // Applies to files whose name is computed at run time. The path is cleaned before it is
    // compared with fixed_dir, so ".." parts are resolved first. A name that is already open is
    // not reported again.
    if (s->sub != '|' && s->dynamic_target && opts_.on_path_escape && !streams_.contains(name)) {
      const std::string cleaned = vt::core::CleanPath(name);
      if (!vt::core::PathWithin(s->fixed_dir, cleaned)) opts_.on_path_escape(cleaned, s->fixed_dir);
    }
    Stream& st = OpenOutput(name, s->sub);
    // The text is gathered here, and the command runs once, when it is closed, with all of it as
    // standard input.
    if (st.kind == Stream::kOutCmd) {
      Charge(static_cast<int64_t>(text.size()));
      st.data.append(text);
      return;
    }
    WriteFd(st.fd, text, name);
  }

  // write may accept only part of the text, so the loop goes on with the rest. An interrupted call
  // is repeated; other errors fail the run.
  void WriteFd(int fd, std::string_view text, const std::string& name) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(Errorf("awk: writing %s: %s", name, std::strerror(errno)));
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // A name is passed to the system as a C string, which a NUL byte would cut short.
  void CheckNul(const std::string& name) {
    if (name.find('\0') != std::string::npos) {
      Fail(Errorf("awk: the name %q holds a NUL byte", name));
    }
  }

  void CheckSpecialFile(const std::string& name) {
    if (name.rfind("/inet", 0) == 0) Fail(Error("awk: /inet/ special files are not supported"));
  }

  // Callers have looked the name up before, since an entry that already exists would be replaced.
  Stream& NewStream(const std::string& name, Stream::Kind kind) {
    if (static_cast<int>(streams_.size()) >= opts_.limits.max_streams) {
      Fail(Errorf("awk: more than %d open files and commands", opts_.limits.max_streams));
    }
    auto& st = streams_[name];
    st = std::make_unique<Stream>();
    st->kind = kind;
    return *st;
  }

  // An open name keeps its stream, so print > "f" truncates the file on the first write and later
  // ones add to it. After close("f") the next print truncates it again.
  Stream& OpenOutput(const std::string& name, uint8_t mode) {
    auto it = streams_.find(name);
    if (it != streams_.end()) {
      if (it->second->kind == Stream::kOutFile || it->second->kind == Stream::kOutCmd) {
        return *it->second;
      }
      Fail(Errorf("awk: %s is open for reading", name));
    }
    CheckSpecialFile(name);
    CheckNul(name);
    if (mode == '|') {
      if (opts_.commands == nullptr) Fail(Error("awk: commands are not allowed here"));
      return NewStream(name, Stream::kOutCmd);
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs that are started later.
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == 'a' ? O_APPEND : O_TRUNC);
    const int fd = ::open(name.c_str(), flags, 0644);
    if (fd < 0) Fail(Errorf("awk: cannot open %s for writing: %s", name, std::strerror(errno)));
    Stream& st = NewStream(name, Stream::kOutFile);
    st.fd = fd;
    return st;
  }

  CommandResult RunCommand(const std::string& cmd, std::string input) {
    if (opts_.commands == nullptr) Fail(Error("awk: commands are not allowed here"));
    CheckNul(cmd);
    // The output is held within what the budget has left, not first gathered whole.
    const auto room = static_cast<size_t>(
        std::max<int64_t>(1, static_cast<int64_t>(opts_.limits.max_memory) - held_));
    Result<CommandResult> r = opts_.commands->Run(opts_.ctx, cmd, std::move(input), room);
    // Output that exceeds the room is reported as the run's own memory failure and not as an error
    // of the command.
    if (!r.ok() && vt::core::Is(r.error(), ErrOutputOverBudget())) MemoryFail();
    if (!r.ok()) Fail(r.error());
    Charge(static_cast<int64_t>(r->out.size() + r->err.size()));
    Work(r->out.size() + r->err.size());
    return std::move(*r);
  }

  // Runs a command that was written to, its output going to this run's buffers.
  int FinishOutCmd(const std::string& name, Stream& st) {
    // Released before the command starts, so that the input's share of the budget is available for
    // the output.
    Charge(-static_cast<int64_t>(st.data.size()));
    CommandResult r = RunCommand(name, std::move(st.data));
    opts_.out->append(r.out);
    opts_.err->append(r.err);
    return r.status;
  }

  // Takes the stream out of the map before finishing it, so the name is free again even while its
  // command runs. Returns -1 for a name that is not open. An input command has already run, so its
  // saved status is returned.
  int Close(const std::string& name) {
    auto it = streams_.find(name);
    if (it == streams_.end()) return -1;
    std::unique_ptr<Stream> st = std::move(it->second);
    streams_.erase(it);
    int status = 0;
    switch (st->kind) {
      case Stream::kOutFile:
        if (::close(st->fd) != 0) status = -1;
        break;
      case Stream::kOutCmd:
        status = FinishOutCmd(name, *st);
        break;
      case Stream::kInCmd:
        status = st->status;
        Charge(-static_cast<int64_t>(st->data.size()));
        break;
      case Stream::kInFile:
        Charge(-static_cast<int64_t>(st->data.size()));
        break;
    }
    return status;
  }

  void CloseAll() {
    while (!streams_.empty()) {
      // A copy, because Close erases the entry that owns the key. The order is the map's own, so
      // several pending commands run in an unspecified order.
      const std::string name = streams_.begin()->first;
      Close(name);
    }
  }
  // Used after a failure: files are closed without looking at the result, and commands still
  // waiting for their input are dropped, not run.
  void CloseAllQuietly() {
    for (auto& [name, st] : streams_) {
      if (st->kind == Stream::kOutFile && st->fd >= 0) ::close(st->fd);
    }
    streams_.clear();
  }

  // getline from a file or a command: the stream is read (or the command run) on first use.
  Stream* OpenInput(const std::string& name, bool command) {
    auto it = streams_.find(name);
    if (it != streams_.end()) {
      if (it->second->kind == Stream::kInFile || it->second->kind == Stream::kInCmd) {
        return it->second.get();
      }
      Fail(Errorf("awk: %s is open for writing", name));
    }
    CheckSpecialFile(name);
    CheckNul(name);
    if (command) {
      // The command runs to its end here; getline then hands out the stored output record by
      // record.
      CommandResult r = RunCommand(name, "");
      Stream& st = NewStream(name, Stream::kInCmd);
      st.data = std::move(r.out);
      st.status = r.status;
      Charge(-static_cast<int64_t>(r.err.size()));
      opts_.err->append(r.err);
      Charge(static_cast<int64_t>(r.err.size()));
      return &st;
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A null result makes getline return -1, so an unreadable file does not fail the run.
    if (fd < 0) return nullptr;
    std::string data;
    char buf[65536];
    // The file is read whole, so text added to it later is not seen until the name is closed and
    // read again.
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return nullptr;
      }
      if (n == 0) break;
      CheckTemp(data.size() + static_cast<size_t>(n));
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Work(data.size());
    Stream& st = NewStream(name, Stream::kInFile);
    Charge(static_cast<int64_t>(data.size()));
    st.data = std::move(data);
    return &st;
  }

  // e->sub names the source: 0 is the main input, 1 a file and 2 a command. The result is 1 for a
  // record, 0 at the end and -1 when the source cannot be read. Without a variable the record
  // becomes $0.
  Cell Getline(Expr* e) {
    Expr* var = e->kids[0];
    if (e->sub == 0) return Cell::Num(NextMainRecord(var) ? 1 : 0);
    const std::string name = ToStr(Eval(e->kids[1]));
    if (e->sub == 1 && (name == "-" || name == "/dev/stdin")) {
      return Cell::Num(NextMainRecord(var) ? 1 : 0);
    }
    Stream* st = OpenInput(name, e->sub == 2);
    if (st == nullptr) return Cell::Num(-1);
    std::string rec;
    if (!NextRecordFrom(st->data, &st->pos, &rec)) return Cell::Num(0);
    if (var == nullptr) {
      SetRecord(std::move(rec));
      // A command's record counts in NR but not in FNR; a file's record counts in neither.
      if (e->sub == 2) CountRecord(false);
    } else {
      Store(var, Cell::Input(std::move(rec)));
      if (e->sub == 2) CountRecord(false);
    }
    return Cell::Num(1);
  }

  void Print(Stmt* s) {
    std::string line;
    if (s->args.empty()) {
      EnsureRecord();
      line = record_;
    } else {
      const std::string ofs = ToStr(globals_[kOFS].c);
      for (size_t i = 0; i < s->args.size(); ++i) {
        if (i > 0) line += ofs;
        line += OutputString(Eval(s->args[i]));
        CheckTemp(line.size());
      }
    }
    line += Ors();
    // The line is complete before Write evaluates the destination, so side effects in the
    // arguments come first.
    Write(s, std::move(line));
  }

  // args[from] is the format and the arguments after it are its values. They are evaluated from
  // left to right before anything is formatted.
  std::string Sprintf(const std::vector<Expr*>& args, size_t from) {
    const std::string format = ToStr(Eval(args[from]));
    // The arguments' copies and the output are held together within what the budget has left.
    size_t temp = format.size();
    CheckTemp(temp);
    std::vector<Cell> vals;
    for (size_t i = from + 1; i < args.size(); ++i) {
      vals.push_back(Eval(args[i]));
      // Counts the cell as well as its text, so that a long list of numbers is bounded too.
      temp += vals.back().s.size() + sizeof(Cell);
      CheckTemp(temp);
    }
    std::string out;
    const size_t room = static_cast<size_t>(std::max<int64_t>(
        0, static_cast<int64_t>(opts_.limits.max_memory) - held_ - static_cast<int64_t>(temp)));
    if (!FormatPrintf(format, vals, convfmt_, std::min<size_t>(room, 1 << 24), room, &out)) {
      MemoryFail();
    }
    CheckTemp(temp + out.size());
    return out;
  }

  void Printf(Stmt* s) { Write(s, Sprintf(s->args, 0)); }

  // Expressions. Every value comes out as a copy, which costs its length in work.
  Cell Eval(Expr* e) {
    Cell c = EvalOp(e);
    Work(c.s.size());
    return c;
  }

  // A long chain of operators nests as deep as it is long; evaluating one that would overrun the
  // thread's stack fails the run instead.
  Cell EvalOp(Expr* e) {
    // The stack grows downwards, so an address below the guard means that the reserve has been
    // reached.
    if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stack_guard_) {
      Fail(Error("awk: expression nesting too deep"));
    }
    switch (e->op) {
      case Op::kNum:
        return Cell::Num(e->num);
      case Op::kStr:
        return Cell::Str(e->str);
      case Op::kRegex: {
        // A bare regular expression is matched against $0, whose text may have to be rebuilt from
        // assigned fields first.
        EnsureRecord();
        return Cell::Num(RE2::PartialMatch(record_, *e->re) ? 1 : 0);
      }
      case Op::kGlobal:
        // NF's slot in globals_ holds no usable value, because SetGlobal does not store it. Code
        // that reads globals_ directly has to treat NF apart, as Call and length do.
        if (e->idx == kNF) {
          EnsureSplit();
          return Cell::Num(static_cast<double>(fields_.size()));
        }
        return globals_[e->idx].c;
      case Op::kLocal:
        return (*locals_)[e->idx].c;
      case Op::kField:
        return GetField(FieldIndex(e->kids[0]));
      case Op::kIndex: {
        std::shared_ptr<ArrayT> arr = ArrayOf(e->sub, e->idx);
        // Reading an element creates it when it is missing, unlike the in operator below, which
        // only looks.
        return Element(*arr, Subscript(e->kids));
      }
      case Op::kIn: {
        std::shared_ptr<ArrayT> arr = ArrayOf(e->sub, e->idx);
        return Cell::Num(arr->m.contains(Subscript(e->kids)) ? 1 : 0);
      }
      case Op::kAssign: {
        // The right-hand side comes first; Store evaluates the subscripts or the field index of
        // the target afterwards.
        Cell v = Eval(e->kids[1]);
        if (v.type == Cell::kUninit) v = Cell();
        Cell copy = v;
        Store(e->kids[0], std::move(v));
        return copy;
      }
      case Op::kAugAssign: {
        Ref r = Resolve(e->kids[0]);
        // The old value is read before the right-hand side is evaluated. With x = 1, x += (x = 5)
        // takes a = 1 and b = 5 and stores 6.
        const double a = CellNumber(LoadRef(r));
        const double b = CellNumber(Eval(e->kids[1]));
        const Cell v = Cell::Num(Arith(e->sub, a, b));
        StoreRef(r, v);
        return v;
      }
      case Op::kCond:
        return CellTrue(Eval(e->kids[0])) ? Eval(e->kids[1]) : Eval(e->kids[2]);
      case Op::kAnd:
        // The && of C++ leaves the right operand unevaluated when the left one is false, so its
        // side effects do not happen.
        return Cell::Num(CellTrue(Eval(e->kids[0])) && CellTrue(Eval(e->kids[1])) ? 1 : 0);
      case Op::kOr:
        return Cell::Num(CellTrue(Eval(e->kids[0])) || CellTrue(Eval(e->kids[1])) ? 1 : 0);
      case Op::kNot:
        return Cell::Num(CellTrue(Eval(e->kids[0])) ? 0 : 1);
      case Op::kNeg:
        return Cell::Num(-CellNumber(Eval(e->kids[0])));
      case Op::kPlus:
        return Cell::Num(CellNumber(Eval(e->kids[0])));
      case Op::kArith: {
        // Two statements, because C++ does not fix the order in which the arguments of a call are
        // evaluated, and operands with side effects have to run from left to right.
        const double a = CellNumber(Eval(e->kids[0]));
        const double b = CellNumber(Eval(e->kids[1]));
        return Cell::Num(Arith(e->sub, a, b));
      }
      case Op::kConcat: {
        std::string a = ToStr(Eval(e->kids[0]));
        const Cell b = Eval(e->kids[1]);
        const std::string bs = ToStr(b);
        CheckTemp(a.size() + bs.size());
        a += bs;
        return Cell::Str(std::move(a));
      }
      case Op::kCmp: {
        const Cell a = Eval(e->kids[0]);
        const Cell b = Eval(e->kids[1]);
        const int c = Compare(a, b);
        bool r = false;
        // 'l' stands for <= and 'g' for >=; the default is !=.
        switch (e->sub) {
          case '<':
            r = c < 0;
            break;
          case 'l':
            r = c <= 0;
            break;
          case '>':
            r = c > 0;
            break;
          case 'g':
            r = c >= 0;
            break;
          case '=':
            r = c == 0;
            break;
          default:
            r = c != 0;
            break;
        }
        return Cell::Num(r ? 1 : 0);
      }
      case Op::kMatch: {
        const std::string s = ToStr(Eval(e->kids[0]));
        std::shared_ptr<const RE2> hold;
        const RE2& re = RegexOf(e->kids[1], &hold);
        const bool m = RE2::PartialMatch(s, re);
        // sub is 1 for the negated match, which flips the result.
        return Cell::Num(m != (e->sub == 1) ? 1 : 0);
      }
      case Op::kPreInc:
      case Op::kPreDec:
      case Op::kPostInc:
      case Op::kPostDec: {
        Ref r = Resolve(e->kids[0]);
        const double old = CellNumber(LoadRef(r));
        const double now = e->op == Op::kPreInc || e->op == Op::kPostInc ? old + 1 : old - 1;
        StoreRef(r, Cell::Num(now));
        return Cell::Num(e->op == Op::kPreInc || e->op == Op::kPreDec ? now : old);
      }
      case Op::kCall:
        return Call(e);
      case Op::kBuiltin:
        return CallBuiltin(e);
      case Op::kNative:
        return CallNative(e);
      case Op::kGetline:
        return Getline(e);
      case Op::kGroup:
        Fail(Error("awk: a parenthesised list is not a value"));
    }
    return Cell();
  }

  double Arith(uint8_t op, double a, double b) {
    switch (op) {
      case '+':
        return a + b;
      case '-':
        return a - b;
      case '*':
        return a * b;
      case '/':
        if (b == 0) Fail(Error("awk: division by zero"));
        return a / b;
      case '%':
        if (b == 0) Fail(Error("awk: division by zero in %"));
        // fmod keeps the sign of the dividend, so -7 % 3 is -1.
        return std::fmod(a, b);
      default:
        return std::pow(a, b);
    }
  }

  // Numbers compare as numbers when both sides are numeric (numbers, numeric strings or
  // uninitialised); otherwise both compare as strings.
  int Compare(const Cell& a, const Cell& b) {
    if (a.IsNumeric() && b.IsNumeric()) {
      const double x = CellNumber(a);
      const double y = CellNumber(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const std::string x = ToStr(a);
    const std::string y = ToStr(b);
    const int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }

  // Builds the callee's frame, runs the body with locals_ pointing at it and takes the result from
  // ret_. The arguments are evaluated while locals_ still points at the caller's frame. The call
  // must not have more arguments than fn.nlocals, as they fill the first slots; the remaining ones
  // are the function's local variables.
  Cell Call(Expr* e) {
    const Function& fn = prog_.functions[e->idx];
    Step();
    if (++depth_ > opts_.limits.max_call_depth ||
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stack_guard_) {
      Fail(Errorf("awk: call depth of %d exceeded", opts_.limits.max_call_depth));
    }
    std::vector<Var> frame(static_cast<size_t>(fn.nlocals));
    int64_t frame_bytes = 0;
    for (size_t i = 0; i < e->kids.size(); ++i) {
      Expr* a = e->kids[i];
      if ((a->op == Op::kGlobal && a->idx != kNF) || a->op == Op::kLocal) {
        // A bare name passes its array by reference (making one for an unused name, in case the
        // function uses it as an array) and its scalar by value.
        Var& src = VarOf(a->op == Op::kLocal, a->idx);
        if (!src.arr && src.c.type == Cell::kUninit) src.arr = std::make_shared<ArrayT>();
        frame[i].arr = src.arr;
        frame[i].c = src.c;
        Work(src.c.s.size());
      } else {
        frame[i].c = Eval(a);
      }
      frame_bytes += static_cast<int64_t>(frame[i].c.s.size());
    }
    Charge(frame_bytes);
    std::vector<Var>* saved = locals_;
    locals_ = &frame;
    Flow f = Flow::kNormal;
    try {
      f = Exec(fn.body);
    } catch (...) {
      // The run can go on after this: ExecTop catches an Unwind and the next record is read.
      // Without restoring locals_ it would point at a destroyed frame, and depth_ would grow with
      // each exit from a call by next.
      locals_ = saved;
      --depth_;
      throw;
    }
    locals_ = saved;
    --depth_;
    int64_t release = 0;
    for (Var& v : frame) {
      release += static_cast<int64_t>(v.c.s.size());
      // A count of 1 means that the frame is the sole owner: the array was made inside this call
      // and goes away with it. An array passed in is still owned by the caller, so its charge
      // stays.
      if (v.arr && v.arr.use_count() == 1) release += v.arr->bytes;
    }
    Charge(-release);
    // Thrown only after the frame has been put back. In nested calls it passes through the handler
    // above once per level until ExecTop catches it.
    if (f == Flow::kExit || f == Flow::kNext || f == Flow::kNextFile) throw Unwind{f};
    // A function that runs to its end without return gives an uninitialised value, whatever ret_
    // holds.
    if (f != Flow::kReturn) return Cell();
    Cell r = std::move(ret_);
    ret_ = Cell();
    return r;
  }

  // Converts the arguments to the types in the signature, calls the function with the run's native
  // context and turns an error into a failed run. Arguments beyond the signature are passed as
  // strings.
  Cell CallNative(Expr* e) {
    const auto& [name, sig] = prog_.natives[e->idx];
    std::vector<NativeArg> args;
    // Sized to the signature even when the call has fewer arguments, so an implementation can
    // index each of its declared parameters.
    const size_t n = std::max(e->kids.size(), sig.params.size());
    args.resize(n);
    for (size_t i = 0; i < n; ++i) {
      NativeArg& a = args[i];
      a.type = i < sig.params.size() ? sig.params[i] : ArgType::kString;
      if (i >= e->kids.size()) continue;  // left out: "", 0 or false
      const Cell v = Eval(e->kids[i]);
      switch (a.type) {
        case ArgType::kString:
          a.s = ToStr(v);
          break;
        case ArgType::kInt: {
          const double d = std::trunc(CellNumber(v));
          // Converting NaN or a double outside the range of int64_t is undefined, hence the test
          // and the clamp. The bounds lie just inside that range, because 2^63 itself would
          // already be too large.
          a.i = std::isnan(d) ? 0
                              : static_cast<int64_t>(
                                    std::clamp(d, -9.223372036854775e18, 9.223372036854775e18));
          break;
        }
        case ArgType::kFloat:
          a.f = CellNumber(v);
          break;
        case ArgType::kBool:
          a.b = CellTrue(v);
          break;
      }
    }
    Step();
    Result<NativeValue> r = opts_.natives[e->idx](opts_.native_context, args);
    if (!r.ok()) Fail(r.error());
    switch (r->type) {
      case ResultType::kString:
        CheckTemp(r->s.size());
        return Cell::Str(std::move(r->s));
      case ResultType::kInt: {
        // The exact decimal text travels with the number, so that nanosecond stamps print whole.
        Cell c;
        // Output and concatenation use the text and arithmetic uses the double.
        // 1700000000123456789 prints whole, but adding 0 to it gives the nearest double,
        // 1700000000123456768.
        c.type = Cell::kStrNum;
        c.n = static_cast<double>(r->i);
        c.s = std::to_string(r->i);
        return c;
      }
      default:
        return Cell();
    }
  }

  Cell CallBuiltin(Expr* e) {
    const auto b = static_cast<Builtin>(e->sub);
    std::vector<Expr*>& k = e->kids;
    switch (b) {
      case Builtin::kLength: {
        if (k.empty()) {
          EnsureRecord();
          // Counts bytes, not characters, as do substr, index and match.
          return Cell::Num(static_cast<double>(record_.size()));
        }
        if (k[0]->op == Op::kGlobal || k[0]->op == Op::kLocal) {
          Var& v = VarOf(k[0]->op == Op::kLocal, k[0]->idx);
          const bool nf = k[0]->op == Op::kGlobal && k[0]->idx == kNF;
          // A name with an array and no scalar value counts as an array, and its length is the
          // number of elements. NF is excluded because its slot looks uninitialised.
          if (!nf && v.arr && v.c.type == Cell::kUninit) {
            return Cell::Num(static_cast<double>(v.arr->m.size()));
          }
        }
        return Cell::Num(static_cast<double>(ToStr(Eval(k[0])).size()));
      }
      case Builtin::kSubstr:
        return Cell::Str(Substr(e));
      case Builtin::kIndex: {
        const std::string s = ToStr(Eval(k[0]));
        const std::string t = ToStr(Eval(k[1]));
        if (t.empty()) return Cell::Num(0);
        // memmem's search is linear in the text; std::string::find compares the needle afresh at
        // every position, so a long needle that nearly matches everywhere took hours.
        const void* at = ::memmem(s.data(), s.size(), t.data(), t.size());
        return Cell::Num(
            at == nullptr ? 0 : static_cast<double>(static_cast<const char*>(at) - s.data() + 1));
      }
      case Builtin::kSplit:
        return Split(e);
      case Builtin::kSub:
      case Builtin::kGsub:
        return Substitute(e, b == Builtin::kGsub);
      case Builtin::kMatch: {
        const std::string s = ToStr(Eval(k[0]));
        std::shared_ptr<const RE2> hold;
        const RE2& re = RegexOf(k[1], &hold);
        re2::StringPiece m;
        // The values for no match: RSTART 0 and RLENGTH -1. An empty match is told apart by a
        // length of 0 and a start of at least 1.
        double start = 0, len = -1;
        if (re.Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1)) {
          start = static_cast<double>(m.data() - s.data()) + 1;
          len = static_cast<double>(m.size());
        }
        SetGlobal(kRSTART, Cell::Num(start));
        SetGlobal(kRLENGTH, Cell::Num(len));
        return Cell::Num(start);
      }
      case Builtin::kSprintf:
        return Cell::Str(Sprintf(k, 0));
      case Builtin::kSin:
        return Cell::Num(std::sin(CellNumber(Eval(k[0]))));
      case Builtin::kCos:
        return Cell::Num(std::cos(CellNumber(Eval(k[0]))));
      case Builtin::kAtan2: {
        const double y = CellNumber(Eval(k[0]));
        return Cell::Num(std::atan2(y, CellNumber(Eval(k[1]))));
      }
      case Builtin::kExp:
        return Cell::Num(std::exp(CellNumber(Eval(k[0]))));
      case Builtin::kLog:
        return Cell::Num(std::log(CellNumber(Eval(k[0]))));
      case Builtin::kSqrt:
        return Cell::Num(std::sqrt(CellNumber(Eval(k[0]))));
      case Builtin::kInt:
        return Cell::Num(std::trunc(CellNumber(Eval(k[0]))));
      case Builtin::kRand: {
        // The unsigned product wraps around modulo 2^64. The shift keeps the upper 53 bits, which
        // a double holds exactly, and the division by 2^53 gives a value from 0 up to but not
        // including 1. The state starts at 0, so a run without srand repeats the same sequence,
        // beginning at about 0.0782.
        rand_state_ = rand_state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return Cell::Num(static_cast<double>(rand_state_ >> 11) * (1.0 / 9007199254740992.0));
      }
      case Builtin::kSrand: {
        const double prev = seed_;
        // Without an argument the seed is the time in whole seconds, so two runs within one second
        // get the same sequence. The previous seed is the result.
        seed_ = k.empty() ? static_cast<double>(std::time(nullptr)) : CellNumber(Eval(k[0]));
        rand_state_ =
            std::isnan(seed_)
                ? 0
                : static_cast<uint64_t>(static_cast<int64_t>(std::clamp(seed_, -9.2e18, 9.2e18)));
        return Cell::Num(prev);
      }
      case Builtin::kTolower:
      case Builtin::kToupper: {
        std::string s = ToStr(Eval(k[0]));
        for (char& c : s) {
          // Changes ASCII letters only; bytes of other characters pass through untouched.
          if (b == Builtin::kTolower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
          if (b == Builtin::kToupper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        return Cell::Str(std::move(s));
      }
      case Builtin::kSystem: {
        const std::string cmd = ToStr(Eval(k[0]));
        CommandResult r = RunCommand(cmd, "");
        // The output joins the same buffer that print writes to, so it lands after what the
        // program has printed so far.
        opts_.out->append(r.out);
        opts_.err->append(r.err);
        return Cell::Num(r.status);
      }
      case Builtin::kClose:
        return Cell::Num(Close(ToStr(Eval(k[0]))));
      case Builtin::kFflush:
        // There is nothing to flush: files are written at once and commands get their text on
        // close. The argument is still evaluated for its side effects.
        if (!k.empty()) Eval(k[0]);
        return Cell::Num(0);
    }
    return Cell();
  }

  // Works on the range from m up to but not including end, counted from 1, and then cuts it to the
  // string. substr("hello", 0, 2) has m = 0 and end = 2; m is raised to 1, which leaves "h".
  // Without a length, substr("hello", 2) has end = 6 and gives "ello".
  std::string Substr(Expr* e) {
    const std::string s = ToStr(Eval(e->kids[0]));
    double m = std::nearbyint(CellNumber(Eval(e->kids[1])));
    double end = static_cast<double>(s.size()) + 1;
    if (e->kids.size() == 3) {
      const double n = std::nearbyint(CellNumber(Eval(e->kids[2])));
      if (std::isnan(n)) return "";
      end = std::min(end, m + n);
    }
    if (std::isnan(m)) return "";
    m = std::max(m, 1.0);
    if (end <= m) return "";
    return s.substr(static_cast<size_t>(m) - 1, static_cast<size_t>(end - m));
  }

  Cell Split(Expr* e) {
    const std::string s = ToStr(Eval(e->kids[0]));
    Expr* a = e->kids[1];
    std::vector<std::string> parts;
    if (e->kids.size() == 3) {
      Expr* sep = e->kids[2];
      if (sep->op == Op::kRegex) {
        // A literal / / splits at each single space, whereas the string " " below splits on runs
        // of blanks.
        SplitText(s, "", sep->re.get(), &parts);
      } else {
        SplitText(s, ToStr(Eval(sep)), nullptr, &parts);
      }
    } else {
      SplitText(s, ToStr(globals_[kFS].c), nullptr, &parts);
    }
    // The pieces are complete before the array is emptied, so split(a[1], a) works although it
    // overwrites its own source.
    std::shared_ptr<ArrayT> arr = ArrayOf(a->op == Op::kLocal, a->idx);
    Charge(-arr->bytes);
    arr->m.clear();
    arr->bytes = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      StoreElement(*arr, std::to_string(i + 1), Cell::Input(std::move(parts[i])));
    }
    return Cell::Num(static_cast<double>(parts.size()));
  }

  // sub and gsub: "&" in the replacement stands for the match, "\&" for a literal "&" and "\\"
  // for a literal backslash.
  Cell Substitute(Expr* e, bool global) {
    std::shared_ptr<const RE2> hold;
    const RE2& re = RegexOf(e->kids[0], &hold);
    const std::string repl = ToStr(Eval(e->kids[1]));
    Expr* target = e->kids.size() == 3 ? e->kids[2] : nullptr;
    // Without a target the Ref names field 0, so the substitution works on $0. Resolving once
    // means that the subscript of a target like a[i++] is evaluated a single time.
    Ref r = target != nullptr ? Resolve(target) : Ref{nullptr, 0};
    const std::string s = ToStr(LoadRef(r));
    Work(s.size());
    std::string out;
    size_t pos = 0;
    int count = 0;
    size_t last_end = std::string::npos;
    re2::StringPiece m;
    while (pos <= s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
      const size_t ms = static_cast<size_t>(m.data() - s.data());
      const size_t me = ms + m.size();
      if (m.empty() && ms == last_end) {
        // An empty match right after the previous match replaces nothing.
        if (ms >= s.size()) break;
        out.push_back(s[ms]);
        pos = ms + 1;
        continue;
      }
      out.append(s, pos, ms - pos);
      for (size_t i = 0; i < repl.size(); ++i) {
        if (repl[i] == '\\' && i + 1 < repl.size() && (repl[i + 1] == '&' || repl[i + 1] == '\\')) {
          out.push_back(repl[++i]);
        } else if (repl[i] == '&') {
          out.append(m.data(), m.size());
        } else {
          out.push_back(repl[i]);
        }
      }
      CheckTemp(out.size() + s.size());
      ++count;
      if (!global) {
        pos = me;
        break;
      }
      if (m.empty()) {
        if (ms < s.size()) out.push_back(s[ms]);
        pos = ms + 1;
      } else {
        pos = me;
        last_end = me;
      }
    }
    // Without a match the target is not assigned, so a number stays a number and $0 is not
    // rebuilt.
    if (count == 0) return Cell::Num(0);
    if (pos < s.size()) out.append(s, pos, std::string::npos);
    StoreRef(r, Cell::Str(std::move(out)));
    return Cell::Num(count);
  }

  const Program& prog_;
  const ExecOptions& opts_;
  std::vector<Var> globals_;
  std::vector<Var>* locals_ = nullptr;
  std::string record_;
  // record_valid_ and split_ are not both false: an assigned field makes the text stale while the
  // fields are current, and a new record makes the fields stale while the text is current. Each
  // side can therefore be rebuilt from the other.
  bool record_valid_ = true;
  std::vector<Cell> fields_;
  int64_t fields_bytes_ = 0;
  bool split_ = true;  // the empty record has no fields
  size_t main_pos_ = 0;
  std::vector<bool> in_range_;
  bool exiting_in_end_ = false;
  int exit_code_ = 0;
  Cell ret_;
  uint64_t steps_ = 0;
  int64_t held_ = 0;
  int depth_ = 0;
  uintptr_t stack_guard_ = 0;  // frames below this address would leave too little stack
  std::string convfmt_;
  std::string ofmt_;
  double seed_ = 0;
  uint64_t rand_state_ = 0;
  // Streams are held by pointer so that a Stream reference stays valid when the map rehashes.
  absl::flat_hash_map<std::string, std::unique_ptr<Stream>> streams_;
  absl::flat_hash_map<std::string, std::shared_ptr<const RE2>> run_regex_;
};

}  // namespace

// Write appends to both buffers without a test for null, so they are checked here. The result is
// the program's exit code, or an error when the run was stopped.
Result<int> Execute(const Program& program, const ExecOptions& opts) {
  if (opts.out == nullptr || opts.err == nullptr) return Error("awk: no output buffers");
  Run run(program, opts);
  return run.Perform();
}

}  // namespace morva::impl::awk
