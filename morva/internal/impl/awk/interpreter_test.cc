/*
 * Drives the interpreter from outside: AWK source goes through Compile, the result goes to
 * Execute, and captured output, exit status or error text is compared with what is expected. Most
 * tests go through one helper that folds both steps into a single result, so an expectation is a
 * program, an input and a string. Tests that need the compiled program itself, a cancelled context
 * or several threads call Compile and Execute directly. A table of small programs covers the
 * language, and the tests after it cover exit codes, refusals, budgets, preset variables and
 * sharing one program between threads. Error texts are mostly matched exactly, so rewording a
 * message in the interpreter breaks tests here.
 */
#include "morva/internal/impl/awk/interpreter.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/awk/commands.h"

namespace morva::impl::awk {
namespace {

// Holds everything one run produced, in one value that outlives the program and its options. The
// error is kept as text, because the tests compare messages and not error kinds.
struct Outcome {
  std::string out;
  std::string err;
  // Stays 0 when compiling or running fails, so a 0 here means success only if error is empty too.
  int status = 0;
  std::string error;  // the run's error, empty when it ran to its end
};

// Compiles and runs a program once. Compile errors and run errors land in the same error field, so
// a test that has to tell them apart must call Compile itself. With commands left null, a program
// that starts a command is refused.
Outcome Awk(const std::string& program, const std::string& input,
            std::vector<std::pair<std::string, std::string>> vars = {}, Limits limits = {},
            CommandRunner* commands = nullptr) {
  Outcome o;
  // The empty signature table means no custom functions exist, so a call to a name that is neither
  // built in nor defined by the program fails to compile.
  vt::core::Result<ProgramPtr> p = Compile(program, {});
  if (!p.ok()) {
    o.error = p.error().message();
    return o;
  }
  ExecOptions opts;
  // A view and not a copy: the caller's string has to live until Execute returns, which holds even
  // for a literal passed to this helper.
  opts.input = input;
  // Output goes straight into the returned Outcome, so a test can look at it whether or not the
  // run ended with an error.
  opts.out = &o.out;
  opts.err = &o.err;
  // A span over the by-value parameter, which lives until this function returns and so outlasts
  // the run.
  opts.variables = vars;
  opts.limits = limits;
  opts.commands = commands;
  // The first star takes the shared pointer out of the Result, the second reaches the Program. p
  // keeps the program alive for the whole run.
  vt::core::Result<int> r = Execute(**p, opts);
  if (!r.ok()) {
    o.error = r.error().message();
  } else {
    o.status = *r;
  }
  return o;
}

// Runs fn on a thread with a 64 MiB stack, the size of the executor's loop threads.
void OnLoopSizedStack(const std::function<void()>& fn) {
  // std::thread offers no way to choose a stack size, hence the raw pthread calls.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{64} << 20);
  pthread_t t;
  // The lambda captures nothing, which is what lets it convert to the plain function pointer
  // pthread_create wants. The function to run travels through the void pointer instead.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast only drops const to fit the void* parameter; body puts it back before calling. On
  // failure ASSERT_EQ returns from this function, so pthread_join never sees a thread id that was
  // not set. ASSERT_EQ also requires the function to return void.
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  // Waiting here is what lets callers pass a lambda that captures locals by reference: fn has
  // finished, and its writes are visible, before this function returns.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// One row of the corpus. The fields are C strings, so a row cannot hold a NUL byte. want is the
// whole of standard output, final newline included: a program that prints one empty line wants
// "\n", and one that prints nothing wants "".
struct Case {
  const char* program;
  const char* input;
  const char* want;
};

// Programs and inputs with their outputs, worked out from the POSIX definition of the language.
// Iteration order over arrays is unspecified, so programs that walk arrays sort or count.
const Case kCorpus[] = {
    // Fields and the record.
    {"{print $2}", "a b c\n", "b\n"},
    {"{print $1, $3}", "  a   b\tc  \n", "a c\n"},
    {"{print NF}", "a b c\n\n x \n", "3\n0\n1\n"},
    {"{print $NF}", "a b c\n", "c\n"},
    {"{print $(NF-1)}", "a b c\n", "b\n"},
    {"{print $0}", "keep   spacing\n", "keep   spacing\n"},
    {"{$2 = \"X\"; print}", "a b c\n", "a X c\n"},
    {"{$2 = \"X\"; print NF}", "a   b   c\n", "3\n"},
    {"{$5 = \"e\"; print; print NF}", "a b\n", "a b   e\n5\n"},
    {"BEGIN{OFS=\"-\"} {$1=$1; print}", "a b c\n", "a-b-c\n"},
    {"BEGIN{OFS=\"-\"} {print $1, $2}", "a b\n", "a-b\n"},
    {"{NF = 2; print}", "a b c d\n", "a b\n"},
    {"{NF = 4; print; print NF}", "a b\n", "a b  \n4\n"},
    {"{$0 = \"x y z\"; print NF, $3}", "a\n", "3 z\n"},
    {"{print $3 == \"\"}", "a b\n", "1\n"},
    {"{print NR \": \" $0}", "one\ntwo\nthree", "1: one\n2: two\n3: three\n"},
    {"END {print NR}", "1\n2\n3\n", "3\n"},
    {"END {print $0}", "first\nlast\n", "last\n"},
    {"{$3 = \"\"; print NF}", "a b c\n", "3\n"},
    {"{print length()}", "hello\n", "5\n"},
    {"{print length}", "hello world\n", "11\n"},
    // FS, RS, ORS, OFS.
    {"BEGIN{FS=\",\"} {print $2}", "a,b,c\n", "b\n"},
    {"BEGIN{FS=\",\"} {print NF}", "a,,c,\n", "4\n"},
    {"BEGIN{FS=\":+\"} {print $2}", "a:::b::c\n", "b\n"},
    {"BEGIN{FS=\"[0-9]\"} {print $1 \"|\" $2 \"|\" $3}", "a1b2c\n", "a|b|c\n"},
    {"BEGIN{FS=\"\\t\"} {print $2}", "a b\tc d\n", "c d\n"},
    {"BEGIN{FS=\".\"} {print $2}", "a.b.c\n", "b\n"},
    {"BEGIN{FS=\"|\"} {print $3}", "a|b|c\n", "c\n"},
    {"BEGIN{FS=\",\"} {print NF}", "\n", "0\n"},
    {"BEGIN{FS=\",\"} {print $1} NR==1{FS=\" \"}", "a,b c\nd,e f\n", "a\nd,e\n"},
    {"{FS = \",\"; print $1}", "a,b c\nd,e f\n", "a,b\nd\n"},
    {"BEGIN{RS=\";\"} {print NR \"=\" $0}", "a;b;c", "1=a\n2=b\n3=c\n"},
    {"BEGIN{RS=\"\"} {print NR \": \" $1 \"/\" NF}", "\n\na b\nc\n\n\n\nd e\n\n",
     "1: a/3\n2: d/2\n"},
    {"BEGIN{RS=\"\"; FS=\",\"} {print $2, $3, NF}", "a,b\nc,d\n", "b c 4\n"},
    {"BEGIN{ORS=\"|\"} {print $1}", "a\nb\n", "a|b|"},
    {"BEGIN{RS=\"\\n\\n+\"} {print NR \":\" $0}", "a\nb\n\n\nc", "1:a\nb\n2:c\n"},
    // Patterns and ranges.
    {"/b/", "abc\nxyz\nb\n", "abc\nb\n"},
    {"!/b/", "abc\nxyz\nb\n", "xyz\n"},
    {"$1 > 2", "1\n3\n10\n2\n", "3\n10\n"},
    {"NR==2, NR==3", "a\nb\nc\nd\n", "b\nc\n"},
    {"/start/,/end/ {print NR}", "x\nstart\ny\nend\nz\nstart end\nw\n", "2\n3\n4\n6\n"},
    {"NR % 2", "a\nb\nc\n", "a\nc\n"},
    {"$2 ~ /^[0-9]+$/ {print $1}", "a 12\nb x3\nc 7\n", "a\nc\n"},
    {"$1 !~ /a/", "abc\nxyz\n", "xyz\n"},
    {"NR==1 {next} {print}", "skip\nkeep\n", "keep\n"},
    {"BEGIN {print \"b\"} END {print \"e\"}", "x\n", "b\ne\n"},
    {"BEGIN {x = 1} x", "a\n", "a\n"},
    {"length > 3", "ab\nabcd\n", "abcd\n"},
    {"/a/ && /b/", "ab\na\nb\n", "ab\n"},
    {"/a/ || /b/", "ab\na\nc\n", "ab\na\n"},
    // Arithmetic and numeric output.
    {"BEGIN {print 1 + 2 * 3, (1 + 2) * 3, 7 % 3, -7 % 3, 2 ^ 10, 2 ^ 3 ^ 2}", "",
     "7 9 1 -1 1024 512\n"},
    {"BEGIN {print 1 / 4, 10 / 3, 1e6, 1e-5, 100000 * 100000}", "",
     "0.25 3.33333 1000000 1e-05 10000000000\n"},
    {"BEGIN {print -2 ^ 2, 2 ^ -1}", "", "-4 0.5\n"},
    {"BEGIN {x = 5; x += 2; x -= 1; x *= 3; x /= 2; x %= 5; print x}", "", "4\n"},
    {"BEGIN {x = 2; x ^= 3; print x}", "", "8\n"},
    {"BEGIN {i = 5; print i++, i, ++i, i--, --i}", "", "5 6 7 7 5\n"},
    {"BEGIN {print int(3.9), int(-3.9), int(\"12abc\")}", "", "3 -3 12\n"},
    {"BEGIN {OFMT = \"%.2f\"; print 3.14159; x = 3.14159; print x \"\"}", "", "3.14\n3.14159\n"},
    // A number assigned to a field is printed with OFMT; $0 is rebuilt with CONVFMT.
    {"BEGIN {OFMT = \"%.2f\"} {$2 = 3.14159265; print; print $2}", "a b\n", "a 3.14159\n3.14\n"},
    {"BEGIN {CONVFMT = \"%.2f\"; x = 3.14159; print (x \"\"); print 17 \"\"}", "", "3.14\n17\n"},
    {"BEGIN {print 0.1 + 0.2 == 0.3}", "", "0\n"},
    {"BEGIN {print (1e300 * 1e300 > 0)}", "", "1\n"},
    {"BEGIN {print sqrt(16), exp(0), log(1), sin(0), cos(0), atan2(0, 1)}", "", "4 1 0 0 1 0\n"},
    {"BEGIN {print 2 ^ 53, 2 ^ 53 + 1}", "", "9007199254740992 9007199254740992\n"},
    {"BEGIN {print \"3x\" + 4, \"x3\" + 4, \" 12 \" + 0, \".5\" + 0, \"1e3\" + 0, \"+7\" - 0}", "",
     "7 4 12 0.5 1000 7\n"},
    {"BEGIN {print -\"3\", !0, !1, !\"\", !\"a\", !\"0\"}", "", "-3 1 0 1 0 0\n"},
    // Comparisons: numbers, strings and numeric strings.
    {"{print ($1 < $2)}", "10 9\n", "0\n"},
    {"{print ($1 < $2)}", "10 9x\n", "1\n"},
    {"BEGIN {print (\"10\" < \"9\"), (10 < 9)}", "", "1 0\n"},
    {"{print ($1 == 1)}", "1.0\n", "1\n"},
    {"{print ($1 == \"1\")}", "1.0\n", "0\n"},
    {"{x = $1; print (x == 1)}", " 1 \n", "1\n"},
    {"BEGIN {print (x == 0), (x == \"\"), length(x)}", "", "1 1 0\n"},
    {"BEGIN {print (\"a\" < \"b\"), (\"B\" < \"a\"), (\"abc\" < \"abd\"), (\"\" < \"a\")}", "",
     "1 1 1 1\n"},
    {"{print ($1 > $2)}", "abc abd\n", "0\n"},
    {"{print ($1 == $2)}", "1e2 100\n", "1\n"},
    {"{print ($1 == $2)}", "0x10 16\n", "0\n"},
    {"BEGIN {x = \"3.0\"; print (x == 3)}", "", "0\n"},
    {"{a[$1]; for (k in a) print (k == 1)}", "1.0\n", "0\n"},
    // Strings and the built-in functions.
    {"BEGIN {print length(\"abc\"), length(12345), length(\"\")}", "", "3 5 0\n"},
    {"BEGIN {print substr(\"hello\", 2, 3), substr(\"hello\", 3), substr(\"hello\", 0, 2)}", "",
     "ell llo h\n"},
    {"BEGIN {print substr(\"hello\", -1), substr(\"hello\", 5, 10) \"|\" substr(\"hello\", 9)}", "",
     "hello o|\n"},
    {"BEGIN {print substr(\"hello\", 2, -1) \"|\"}", "", "|\n"},
    {"BEGIN {print index(\"banana\", \"an\"), index(\"banana\", \"x\")}", "", "2 0\n"},
    {"BEGIN {n = split(\"a b  c\", arr); print n, arr[1], arr[3]}", "", "3 a c\n"},
    {"BEGIN {n = split(\"a:b:c\", arr, \":\"); print n, arr[2]}", "", "3 b\n"},
    {"BEGIN {n = split(\"a1b22c\", arr, /[0-9]+/); print n, arr[1] arr[2] arr[3]}", "", "3 abc\n"},
    {"BEGIN {n = split(\"\", arr); print n, length(arr)}", "", "0 0\n"},
    {"BEGIN {split(\"a b\", arr); split(\"c\", arr); print length(arr), arr[1]}", "", "1 c\n"},
    {"BEGIN {split(\"3 10\", arr); print (arr[1] < arr[2])}", "", "1\n"},
    {"BEGIN {s = \"aaa\"; n = sub(/a/, \"b\", s); print n, s}", "", "1 baa\n"},
    {"BEGIN {s = \"aaa\"; n = gsub(/a/, \"b\", s); print n, s}", "", "3 bbb\n"},
    {"{gsub(/o/, \"0\"); print}", "foo boo\n", "f00 b00\n"},
    {"{sub(/o+/, \"[&]\"); print}", "foo\n", "f[oo]\n"},
    {"{gsub(/o/, \"\\\\&\"); print}", "foo\n", "f&&\n"},
    {"BEGIN {s = \"abc\"; gsub(/x*/, \"-\", s); print s}", "", "-a-b-c-\n"},
    {"BEGIN {s = \"baaac\"; gsub(/a*/, \"-\", s); print s}", "", "-b-c-\n"},
    {"BEGIN {s = \"hello\"; gsub(/l/, \"L&L\", s); print s}", "", "heLlLLlLo\n"},
    {"BEGIN {s = \"a.b.c\"; gsub(\".\", \"-\", s); print s}", "", "-----\n"},
    {"BEGIN {s = \"a.b.c\"; gsub(/\\./, \"-\", s); print s}", "", "a-b-c\n"},
    {"BEGIN {s = \"aaa\"; gsub(/^a/, \"x\", s); print s}", "", "xaa\n"},
    {"{$2 = \"q\"; gsub(/q/, \"r\", $2); print; print NF}", "a b c\n", "a r c\n3\n"},
    {"BEGIN {print match(\"foobar\", /o+/), RSTART, RLENGTH}", "", "2 2 2\n"},
    {"BEGIN {print match(\"foobar\", /z/), RSTART, RLENGTH}", "", "0 0 -1\n"},
    {"BEGIN {print match(\"xabcabc\", \"(abc)+\"), RLENGTH}", "", "2 6\n"},
    {"BEGIN {print toupper(\"abC1\"), tolower(\"ABc1\")}", "", "ABC1 abc1\n"},
    {"BEGIN {print \"a\" \"b\" 1 + 2}", "", "ab3\n"},
    {"BEGIN {x = \"A\"; y = x x; print y y}", "", "AAAA\n"},
    {"BEGIN {print \"tab\\there\", \"q\\\"q\", \"back\\\\slash\", \"\\101\\102\"}", "",
     "tab\there q\"q back\\slash AB\n"},
    {"BEGIN {print \"a\" > \"/dev/stdout\"}", "", "a\n"},
    {"BEGIN {print 1==1 ? \"yes\" : \"no\", 1==2 ? \"yes\" : \"no\"}", "", "yes no\n"},
    {"BEGIN {print (1, 2) in a; a[1, 2]; print ((1, 2) in a)}", "", "0\n1\n"},
    {"BEGIN {a[\"x\"] = 1; print (\"x\" in a), (\"y\" in a), length(a)}", "", "1 0 1\n"},
    // printf and sprintf.
    {"BEGIN {printf \"%d %i %5d|%-5d|%05d\\n\", 42.9, -3, 7, 7, 7}", "",
     "42 -3     7|7    |00007\n"},
    {"BEGIN {printf \"%s|%5s|%-5s|%.2s\\n\", \"abc\", \"abc\", \"abc\", \"abc\"}", "",
     "abc|  abc|abc  |ab\n"},
    {"BEGIN {printf \"%f %.2f %e %g %G\\n\", 3.14159, 3.14159, 1234.5, 0.0001, 1e-10}", "",
     "3.141590 3.14 1.234500e+03 0.0001 1E-10\n"},
    {"BEGIN {printf \"%x %X %o %u %c %c\\n\", 255, 255, 8, 42, 65, \"hello\"}", "",
     "ff FF 10 42 A h\n"},
    {"BEGIN {printf \"%*d|%-*d|%.*f\\n\", 4, 1, 3, 2, 2, 3.14159}", "", "   1|2  |3.14\n"},
    {"BEGIN {printf \"%%|%s|%d\\n\"}", "", "%||0\n"},
    {"BEGIN {printf \"%+d % d %+.1e\\n\", 5, 5, 12345}", "", "+5  5 +1.2e+04\n"},
    {"BEGIN {printf \"%#o %#x\\n\", 8, 255}", "", "010 0xff\n"},
    {"BEGIN {s = sprintf(\"%03d-%s\", 7, \"x\"); print s, length(s)}", "", "007-x 5\n"},
    {"BEGIN {printf(\"%s %s\\n\", \"a\", \"b\")}", "", "a b\n"},
    {"{printf \"%s:%d;\", $1, $2} END {print \"\"}", "a 1\nb 2\n", "a:1;b:2;\n"},
    {"BEGIN {printf \"%d\\n\", \"0x1A\"}", "", "0\n"},
    {"BEGIN {printf \"%.3d|%5.1f|%-8.3e|\\n\", 5, 2.25, 1.5}", "", "005|  2.2|1.500e+00|\n"},
    // Arrays.
    {"{c[$1]++} END {print c[\"a\"], c[\"b\"], length(c)}", "a\nb\na\n", "2 1 2\n"},
    {"BEGIN {a[1]; a[2]; delete a[1]; print length(a), (1 in a), (2 in a)}", "", "1 0 1\n"},
    {"BEGIN {a[1]; a[2]; delete a; print length(a)}", "", "0\n"},
    {"BEGIN {a[1] = 1; a[2] = 2; a[3] = 3; for (k in a) s += a[k]; print s}", "", "6\n"},
    {"BEGIN {a[\"x\", \"y\"] = 1; for (k in a) {split(k, p, SUBSEP); print p[1], p[2]}}", "",
     "x y\n"},
    {"BEGIN {a[01] = \"one\"; print a[1], a[\"1\"], a[\"01\"] \"|\"}", "", "one one |\n"},
    {"BEGIN {a[0.1 + 0.2] = 1; for (k in a) print k}", "", "0.3\n"},
    {"BEGIN {if (x in a) print \"yes\"; else print \"no\"; print length(a)}", "", "no\n0\n"},
    {"BEGIN {print a[\"x\"] \"|\" length(a)}", "", "|1\n"},
    {"BEGIN {for (i = 0; i < 3; i++) a[i] = i * i; for (i = 0; i < 3; i++) printf \"%d \", a[i];"
     " print \"\"}",
     "", "0 1 4 \n"},
    {"BEGIN {a[1]; for (k in a) delete a[k]; print length(a)}", "", "0\n"},
    // Control flow.
    {"BEGIN {i = 0; while (i < 3) {print i; i++}}", "", "0\n1\n2\n"},
    {"BEGIN {i = 5; do {print i} while (i < 3)}", "", "5\n"},
    {"BEGIN {for (i = 0; i < 10; i++) {if (i == 3) break; if (i == 1) continue; print i}}", "",
     "0\n2\n"},
    {"BEGIN {for (;;) {n++; if (n > 4) break}; print n}", "", "5\n"},
    {"BEGIN {if (1) if (0) print \"a\"; else print \"b\"}", "", "b\n"},
    {"BEGIN {x = 3\n if (x > 2)\n print \"big\"\n else\n print \"small\"\n}", "", "big\n"},
    {"BEGIN {print \"a\"; exit; print \"b\"} END {print \"end\"}", "", "a\nend\n"},
    {"{print; exit} END {print \"end\", NR}", "1\n2\n3\n", "1\nend 1\n"},
    {"END {exit 3; print \"never\"}", "", ""},
    {"BEGIN {while (i < 3) i++; print i}", "", "3\n"},
    {"BEGIN {x = 1; x = x == 1 ? \"one\" : \"other\"; print x}", "", "one\n"},
    {"BEGIN {print 1; print 2;; print 3}", "", "1\n2\n3\n"},
    {"BEGIN {a = 1\n b = 2; print a \\\n  b}", "", "12\n"},
    {"# comment\nBEGIN { # here\n print \"c\" # there\n}\n", "", "c\n"},
    {"function f(x) {x = 2} BEGIN {y = 1; f(y); print y}", "", "1\n"},
    {"function f(a) {a[\"k\"] = 1} BEGIN {f(arr); print arr[\"k\"]}", "", "1\n"},
    {"function fib(n) {return n < 2 ? n : fib(n - 1) + fib(n - 2)} BEGIN {print fib(15)}", "",
     "610\n"},
    {"function f(a, b) {return a + b} BEGIN {print f(1), f(1, 2)}", "", "1 3\n"},
    {"function f(x,   local) {local = x * 2; return local} BEGIN {local = 7; print f(3), local}",
     "", "6 7\n"},
    {"function f() {return} BEGIN {x = f(); print length(x)}", "", "0\n"},
    {"function g(n) {if (n <= 0) return 0; return n + g(n - 1)} BEGIN {print g(100)}", "",
     "5050\n"},
    {"function f(a) {a[1] = \"x\"} BEGIN {f(b); f(b); print length(b)}", "", "1\n"},
    {"function f() {exit 4} BEGIN {f(); print \"no\"}", "", ""},
    {"function f() {next} {f(); print \"no\"} END {print NR}", "a\nb\n", "2\n"},
    {"function max(a, b) {return a > b ? a : b}\n{m = max(m, $1)} END {print m}", "3\n9\n4\n",
     "9\n"},
    // getline.
    {"NR == 1 {getline; print \"got\", $0} END {print NR}", "a\nb\nc\n", "got b\n3\n"},
    {"NR == 1 {getline x; print \"got\", x, $0} END {print NR}", "a\nb\n", "got b a\n2\n"},
    {"BEGIN {while ((getline line) > 0) n++; print n, line}", "x\ny\n", "2 y\n"},
    {"BEGIN {r = getline; print r, $0, NR; r = getline; print r}", "only\n", "1 only 1\n0\n"},
    {"{print (getline < \"/nonexistent/file\")}", "a\n", "-1\n"},
    {"BEGIN {getline; print $2}", "a b\n", "b\n"},
    // Uninitialised values and type rules.
    {"BEGIN {print x + 0, x \"\", length(x)}", "", "0  0\n"},
    {"BEGIN {if (!x) print \"false\"}", "", "false\n"},
    {"{print ($1 ? \"t\" : \"f\")}", "0\n0.0\nx\n\n", "f\nf\nt\nf\n"},
    {"BEGIN {x[1]; print length(x[1]), (x[1] == 0), (x[1] == \"\")}", "", "0 1 1\n"},
    {"BEGIN {s = 0; print (s ? \"t\" : \"f\"), (\"0\" ? \"t\" : \"f\")}", "", "f t\n"},
    {"{print $1 + $2}", "1 2\n3\n", "3\n3\n"},
    {"{s = s $0} END {print s}", "a\nb\nc\n", "abc\n"},
    {"BEGIN {x = \"10\"; y = 9; print (x < y)}", "", "1\n"},
    {"{print ($1 < 9)}", "10\n", "0\n"},
    // More fields, records and conversions.
    {"{$2++; print; $(1+2) = \"z\"; print}", "a 5 c\n", "a 6 c\na 6 z\n"},
    {"{print ($1 == $2)}", "010 10\n", "1\n"},
    {"{print ($1 == $2)}", "+1 1\n", "1\n"},
    {"{print ($1 == $2)}", ".5e1 5\n", "1\n"},
    {"END {print NF, $1}", "a b\nc d e\n", "3 c\n"},
    {"END {$0 = \"p q\"; print NF, $2}", "x\n", "2 q\n"},
    {"{NR = 10} END {print NR}", "a\nb\n", "10\n"},
    {"{print NR, FNR}", "a\nb\n", "1 1\n2 2\n"},
    {"BEGIN{RS=\"x\"} {print}", "axbx", "a\nb\n"},
    {"BEGIN{RS=\"x\"} END {print NR}", "axbxx", "3\n"},
    {"{getline; print NF}", "a\nb c d\n", "3\n"},
    {"BEGIN {s = \"a.b\"; n = split(s, p, \".\"); print n, p[2]}", "", "2 b\n"},
    {"BEGIN {n = split(\"  a  b  \", p, \" \"); print n, p[1] p[2]}", "", "2 ab\n"},
    {"BEGIN {n = split(\"a  b\", p, / /); print n, p[2] \"|\"}", "", "3 |\n"},
    {"BEGIN {print (\"a.c\" ~ \"a\\\\.c\"), (\"abc\" ~ \"a\\\\.c\")}", "", "1 0\n"},
    {"BEGIN {r = \"^[a-c]+$\"; print (\"abc\" ~ r), (\"abd\" ~ r)}", "", "1 0\n"},
    {"BEGIN {print (\"AB\" ~ /^[[:upper:]]+$/), (\"a1\" ~ /^[[:alnum:]]+$/), (\" \" ~ "
     "/[[:space:]]/)}",
     "", "1 1 1\n"},
    {"BEGIN {print (\"aaa\" ~ /^a{3}$/), (\"aa\" ~ /^a{3}$/)}", "", "1 0\n"},
    {"BEGIN {print (\"a\\nb\" ~ /a.b/), (\"x\\ny\" ~ /^y/)}", "", "1 0\n"},
    {"BEGIN {print match(\"aaa\", /a*/), RLENGTH; print match(\"xaaay\", /a+|aa/), RLENGTH}", "",
     "1 3\n2 3\n"},
    {"BEGIN {printf \"%c%c\\n\", 256, \"\"}", "", "\xc4\x80\n"},
    // Input that looks numeric is numeric for %c as well.
    {"{printf \"%c|%c\\n\", $1, $2}", "65 x\n", "A|x\n"},
    {"BEGIN {split(\"67\", a); printf \"%c\\n\", a[1]}", "", "C\n"},
    {"BEGIN {printf \"%s %s %s\\n\", \"only\"}", "", "only  \n"},
    {"BEGIN {printf \"%z|%\\n\"}", "", "%z|%\n"},
    {"BEGIN {printf \"%d %d\\n\", \"3abc\", -0.9}", "", "3 0\n"},
    {"BEGIN {print substr(\"hello\", 1.5, 2.3), substr(12345, 2, 2)}", "", "el 23\n"},
    {"BEGIN {print index(\"abc\", \"c\"), index(\"\", \"a\"), index(\"aaa\", \"aa\")}", "",
     "3 0 1\n"},
    {"BEGIN {print length(\"a\" \"bc\"), length(1 / 4)}", "", "3 4\n"},
    {"BEGIN {print toupper(substr(\"word\", 1, 1)) substr(\"word\", 2)}", "", "Word\n"},
    {"BEGIN {x = \"5\"; x++; print x; y = \"abc\"; y++; print y}", "", "6\n1\n"},
    {"BEGIN {print 1 \" \" 2, 3 \" \" 4}", "", "1 2 3 4\n"},
    {"BEGIN {print 10 % 3 * 2, 2 * 3 % 4, -2 ^ 2 * 3}", "", "2 2 -12\n"},
    {"BEGIN {print !x + 1, !(x + 1), - -3}", "", "2 0 3\n"},
    {"BEGIN {print 1 < 2 ? \"lt\" : \"ge\"}", "", "lt\n"},
    {"BEGIN {a = b = 3; print a, b}", "", "3 3\n"},
    {"BEGIN {a[\"k\"] = 1; a[\"k\"]++; a[\"k\"] += 2; print a[\"k\"]}", "", "4\n"},
    {"BEGIN {n = split(\"c a b\", v); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)"
     " if (v[j] < v[i]) {t = v[i]; v[i] = v[j]; v[j] = t}; print v[1] v[2] v[3]}",
     "", "abc\n"},
    {"function swap(arr, i, j,   t) {t = arr[i]; arr[i] = arr[j]; arr[j] = t}"
     " BEGIN {a[1] = \"x\"; a[2] = \"y\"; swap(a, 1, 2); print a[1] a[2]}",
     "", "yx\n"},
    {"function clear(arr) {delete arr} BEGIN {a[1]; a[2]; clear(a); print length(a)}", "", "0\n"},
    {"function f(a) {return length(a)} BEGIN {z[1]; z[2]; print f(z)}", "", "2\n"},
    {"function f(a,  n) {n = split(\"x y z\", a); return length(a)} BEGIN {print f(q)}", "", "3\n"},
    {"function f(n) {n[1] = 1} function g(m) {f(m)} BEGIN {g(x); print x[1]}", "", "1\n"},
    {"function fact(n) {return n <= 1 ? 1 : n * fact(n - 1)} BEGIN {print fact(10)}", "",
     "3628800\n"},
    {"function f(s) {sub(/a/, \"b\", s); return s} BEGIN {t = \"aa\"; print f(t), t}", "",
     "ba aa\n"},
    {"BEGIN {while (1) {if (++n >= 3) break}; do n--; while (n > 0); print n}", "", "0\n"},
    {"BEGIN {for (i = 0; i < 3; i++) for (j = 0; j < 3; j++) {if (j == 1) break; c++}; print c}",
     "", "3\n"},
    {"{for (i = NF; i > 0; i--) printf \"%s%s\", $i, (i > 1 ? OFS : ORS)}", "a b c\n", "c b a\n"},
    {"NR == 2 {nextfile} {print}", "a\nb\nc\n", "a\n"},
    {"{print > \"/dev/stderr\"}", "to err\n", ""},
    {"BEGIN {printf \"%s\", \"no newline\"}", "", "no newline"},
    {"BEGIN {OFS = \"-\"; $0 = \"a b c\"; $1 = $1; print; NF = 2; print}", "", "a-b-c\na-b\n"},
    // $0 is rebuilt with the OFS and CONVFMT in force when a field was assigned.
    {"BEGIN {OFS = \":\"; $0 = \"a b c\"; $1 = $1; OFS = \"-\"; print; $2 = $2; print}", "",
     "a:b:c\na-b-c\n"},
    {"BEGIN {CONVFMT = \"%.2f\"; $0 = \"a b\"; $2 = 3.14159; CONVFMT = \"%.4f\"; print}", "",
     "a 3.14\n"},
    {"BEGIN {CONVFMT = \"%d\"; a[1.5] = 1; for (k in a) print k}", "", "1\n"},
    {"BEGIN {SUBSEP = \":\"; a[1, 2] = 3; for (k in a) print k}", "", "1:2\n"},
};

// Runs each row with the default limits and no command runner. Rows that need a status, an error
// or preset variables do not fit the table and belong in the tests below.
TEST(AwkCorpus, ProgramsGiveTheirPOSIXOutput) {
  for (const Case& c : kCorpus) {
    const Outcome o = Awk(c.program, c.input);
    // EXPECT and not ASSERT, so one failing row does not hide the rows after it. The program text
    // is added to the message because the line number is the same for every row.
    EXPECT_EQ(o.error, "") << c.program;
    // Neither status nor standard error is compared. The row that prints to /dev/stderr therefore
    // shows only that the text stays out of standard output, and the rows with exit 3 and exit 4
    // show only that nothing is printed after the exit.
    EXPECT_EQ(o.out, c.want) << c.program << "\non input: " << c.input;
  }
}

TEST(AwkCorpus, ExitStatusAndUncaughtErrors) {
  EXPECT_EQ(Awk("BEGIN {exit 2}", "").status, 2);
  // The status is an expression evaluated at run time: the field "4" is read as a number, and 4 +
  // 1 gives 5.
  EXPECT_EQ(Awk("{exit $1 + 1}", "4\n").status, 5);
  // END still runs after an exit in BEGIN, and a bare exit there keeps the status already set, 1,
  // and does not reset it to 0.
  EXPECT_EQ(Awk("BEGIN {exit 1} END {exit}", "").status, 1);
  EXPECT_EQ(Awk("BEGIN {print 1 / 0}", "").error, "awk: division by zero");
  // The index is computed, so the message has to carry the value that was reached, here -1.
  EXPECT_EQ(Awk("{print $(-1)}", "a\n").error, "awk: trying to access out of range field -1");
}

// Conversions of huge, infinite and NaN values stay defined (the sanitizers of the test build
// would report an overflowing cast).
TEST(AwkCorpus, ExtremeNumbersConvertSafely) {
  // log(-1) makes n a NaN and -log(0) makes i positive infinity. Both, along with 1e300, are then
  // pushed through each place that turns a double into an integer: the seed, the printf
  // conversions, the substr positions and the exit status.
  Outcome o =
      Awk("BEGIN { n = log(-1); i = -log(0); srand(1e300); srand(n); x = rand();"
          " printf \"%c|%x|%o|%u|%d|%i\\n\", n, n, -i, 1e300, i, n;"
          " print substr(\"abc\", 1e300), substr(\"abc\", -1e300, 1e300) \"|\" substr(\"abc\", n);"
          " print (int(1e300) > 0), length(1e300); exit 1e300 }",
          "");
  EXPECT_EQ(o.error, "");
  // An exit value beyond the range of int is clamped to the largest int, 2147483647, and does not
  // wrap.
  EXPECT_EQ(o.status, 2147483647);
  // Only the end of the output is pinned, not what printf makes of NaN and infinity. The three
  // substr calls all give "", leaving the separator and the bar: the second one ends at -1e300 +
  // 1e300 = 0, before the first character. 1e300 is a whole number, so it converts to all its 301
  // digits and not to exponent form, which gives the length 301.
  EXPECT_NE(o.out.find("\n |\n1 301\n"), std::string::npos) << o.out;
  // A width taken from an argument goes through the same budget as other growth. 67108864 is the
  // default limit, 64 << 20, so changing that default changes this text.
  EXPECT_EQ(Awk("BEGIN { printf \"%*d\", 1e300, 1 }", "").error,
            "awk: memory budget of 67108864 bytes exceeded");
  // Assigning NF creates fields up to that number, so an absurd value gets an error of its own
  // that quotes the number as AWK would print it.
  EXPECT_EQ(Awk("{ NF = 1e300 }", "a\n").error, "awk: NF set to 1e+300");
}

TEST(AwkCompile, SyntaxErrorsAndRefusals) {
  // The second member is the exact message. An empty one stands for any message that begins with
  // "awk: syntax error", so the wording after that prefix can change freely. Wrong argument counts
  // and targets that cannot be assigned, such as substr(\"a\") or sub into a constant, count as
  // syntax errors too.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"BEGIN { print gensub(/a/, \"b\", \"g\") }", "awk: gensub is not supported"},
      {"@include \"x\"", "awk: @ directives are not supported"},
      {"BEGINFILE { }", "awk: BEGINFILE is not supported"},
      {"ENDFILE { }", "awk: ENDFILE is not supported"},
      {"BEGIN { print PROCINFO[\"pid\"] }", "awk: PROCINFO is not supported"},
      {"BEGIN { \"date\" |& getline }", "awk: the |& coprocess is not supported"},
      {"BEGIN { print \"x\" > \"/inet/tcp/0/localhost/80\" }",
       "awk: /inet/ special files are not supported"},
      {"BEGIN { x = 2 ** 3 }", "awk: the ** operator is not supported"},
      {"BEGIN { print strftime() }", "awk: strftime is not supported"},
      {"BEGIN { nosuch(1) }", "awk: calling undefined function nosuch"},
      {"function f(a) {} function f(b) {}", "awk: function f is defined twice"},
      {"BEGIN { return 1 }", ""},
      {"BEGIN { print \"unterminated }", ""},
      {"BEGIN { x = /unterminated }", ""},
      {"BEGIN { if (1 }", ""},
      {"{ print $1 ", ""},
      {"BEGIN { 3 = 4 }", ""},
      {"BEGIN { substr(\"a\") }", ""},
      {"BEGIN { sub(/a/, \"b\", \"c\") }", ""},
      {"BEGIN { x = (1, 2) }", ""},
      {"BEGIN { print (1, 2) 3 }", ""},
  };
  for (const auto& [program, want] : cases) {
    vt::core::Result<ProgramPtr> p = Compile(program, {});
    // Must be an ASSERT: the lines below read p.error(), which makes sense only if compiling
    // failed.
    ASSERT_FALSE(p.ok()) << program;
    if (*want != '\0') {
      EXPECT_EQ(p.error().message(), want) << program;
    } else {
      // rfind with position 0 can match only at the very start, so this is a prefix test that does
      // not scan the rest of the message.
      EXPECT_EQ(p.error().message().rfind("awk: syntax error", 0), 0u)
          << program << ": " << p.error().message();
    }
  }
}

// A slash begins a regex where an operand is expected and divides where one has just ended. Each
// line below puts a slash in one such position, so a lexer that ignores the previous token fails
// at least one of them.
TEST(AwkCompile, RegexAndDivisionAreToldApartByPosition) {
  // After a name the slash divides, and it groups to the left: 6 / 2 = 3, then 3 / 3 = 1. Read as
  // a regex, "/ b /" would swallow b.
  EXPECT_EQ(Awk("BEGIN {a = 6; b = 2; c = 3; print a / b / c}", "").out, "1\n");
  EXPECT_EQ(Awk("{print /b/ ? \"m\" : \"n\"}", "abc\n").out, "m\n");
  EXPECT_EQ(Awk("{n = NF / 2; print n}", "a b c d\n").out, "2\n");
  // After an operand, "/=" is a single assignment operator. The next line has the same two
  // characters after ~, where they open a regex that matches an equals sign.
  EXPECT_EQ(Awk("{x = 8; x /= 2; print x}", "a\n").out, "4\n");
  EXPECT_EQ(Awk("$0 ~ /=/ {print \"eq\"}", "a=b\n").out, "eq\n");
  // An escaped slash belongs to the regex and does not end it.
  EXPECT_EQ(Awk("{print ($0 ~ /a\\/b/)}", "a/b\n").out, "1\n");
  // Inside brackets a slash needs no escape, so the scanner has to track whether it is within a
  // bracket expression.
  EXPECT_EQ(Awk("{print ($0 ~ /[/]/)}", "a/b\n").out, "1\n");
  // The first "]" closes only [:digit:]. A scanner that took it for the end of the whole bracket
  // expression would lose its place.
  EXPECT_EQ(Awk("{print ($0 ~ /[[:digit:]]+x/)}", "a12x\n").out, "1\n");
}

// Programs that would never end, or would grow without limit, must end with the error of the
// budget they hit first. Changing what an instruction or a byte costs can change which budget that
// is, and so break these expectations.
TEST(AwkBounds, LoopsAndGrowthFailTheirRunWithTheBoundsError) {
  Outcome loop = Awk("BEGIN { while (1) ; }", "");
  EXPECT_EQ(loop.error, "awk: instruction budget of 10000000 exceeded");
  Limits small;
  // The message quotes the limit of this run and not the default, which is why a second, smaller
  // limit is tried.
  small.max_instructions = 1000;
  EXPECT_EQ(Awk("BEGIN { for (;;) x++ }", "", {}, small).error,
            "awk: instruction budget of 1000 exceeded");
  // The string doubles on each pass, so 26 passes take it from 1 byte to 67108864. Memory runs out
  // long before the ten million instructions do.
  Outcome grow = Awk("BEGIN { s = \"x\"; while (1) s = s s }", "");
  EXPECT_EQ(grow.error, "awk: memory budget of 67108864 bytes exceeded");
  // Growth by many small elements. For memory to run out first, the loop has to be charged more
  // than about 6.7 bytes per instruction on average, since 67108864 / 10000000 is about 6.7.
  Outcome arrays = Awk("BEGIN { while (1) a[i++] = \"0123456789abcdef\" }", "");
  EXPECT_EQ(arrays.error, "awk: memory budget of 67108864 bytes exceeded");
  // Captured output counts against the memory budget as well. Each pass prints 32 characters and a
  // newline, so about 2.03 million passes fill the budget if just those 33 bytes are charged.
  Outcome out = Awk("BEGIN { while (1) print \"0123456789abcdef0123456789abcdef\" }", "");
  EXPECT_EQ(out.error, "awk: memory budget of 67108864 bytes exceeded");
  // A single conversion asks for nearly a billion columns, over fourteen times the budget, and
  // must fail just like gradual growth does.
  EXPECT_EQ(Awk("BEGIN { printf \"%999999999d\", 1 }", "").error,
            "awk: memory budget of 67108864 bytes exceeded");
  // On a thread with the stack of the executor's loop threads, as the processor runs.
  Outcome deep;
  // The depth limit has to be reached before the stack is used up: 64 MiB over 1000 calls leaves
  // about 67,000 bytes for each level. Capturing deep by reference works because the helper joins
  // its thread before it returns.
  OnLoopSizedStack([&] { deep = Awk("function f(n) { return f(n + 1) } BEGIN { f(0) }", ""); });
  EXPECT_EQ(deep.error, "awk: call depth of 1000 exceeded");
  // Assigning a field beyond NF would create all the fields in between, so a huge index is refused
  // with its own message.
  Outcome field = Awk("{ $100000000 = 1 }", "a\n");
  EXPECT_EQ(field.error, "awk: field index 100000000 too large");
}

// A chain of 300,000 additions compiles (the parser loops over it) and fails its run cleanly
// when evaluating it would overrun the stack.
TEST(AwkBounds, DeepExpressionsFailInsteadOfOverrunningTheStack) {
  std::string chain = "BEGIN { x = 1";
  // Addition groups to the left, so each "+1" wraps everything before it as its left operand, and
  // the finished expression nests as deep as the chain is long.
  for (int i = 0; i < 300'000; ++i) chain += "+1";
  chain += "; print x }";
  vt::core::Result<ProgramPtr> p = Compile(chain, {});
  // Compiling has to succeed here. The helper below reports compile and run errors alike, so this
  // check is what proves that the nesting error comes from the run.
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(Awk(chain, "").error, "awk: expression nesting too deep");
  // Parentheses nest in the source itself, where the chain above merely repeats. 300 levels are
  // already refused at compile time, as a syntax error.
  std::string parens = "BEGIN { x = " + std::string(300, '(') + "1" + std::string(300, ')') + " }";
  EXPECT_EQ(Compile(parens, {}).error().message().rfind("awk: syntax error", 0), 0u);
}

// A command is asked for no more output than the memory budget has left, so a command that
// writes more is stopped there instead of being gathered whole and only then charged.
TEST(AwkBounds, ACommandsOutputIsBoundedByWhatTheBudgetHasLeft) {
  // 4 MiB, chosen to lie between the two budgets used below: over 1 MiB and under 64 MiB.
  constexpr size_t kWrites = size_t{4} << 20;
  // Stands in for a real command runner and starts no process. It keeps the runner's side of the
  // bargain: output that would not fit in max_output is refused with ErrOutputOverBudget and never
  // returned cut short.
  class Flood final : public CommandRunner {
   public:
    vt::core::Result<CommandResult> Run(vt::core::Context, std::string_view, std::string,
                                        size_t max_output) override {
      // Recorded before the check below, so that a refused request is counted too.
      asked.push_back(max_output);
      if (max_output < kWrites) return ErrOutputOverBudget();
      CommandResult r;
      // There is no newline in it, so getline reads all 4 MiB as one record.
      r.out.assign(kWrites, 'y');
      return r;
    }
    std::vector<size_t> asked;
  };
  Flood flood;
  Limits limits;
  limits.max_memory = size_t{1} << 20;
  Outcome o = Awk("BEGIN { \"flood\" | getline l }", "", {}, limits, &flood);
  // The run turns the runner's refusal into its usual memory error, quoting the whole limit, 1 <<
  // 20 = 1048576, and not the smaller remainder it may have offered the command.
  EXPECT_EQ(o.error, "awk: memory budget of 1048576 bytes exceeded");
  // An ASSERT, because the next lines index the vector. Exactly one request also shows that a
  // refused command is not tried again.
  ASSERT_EQ(flood.asked.size(), 1u);
  EXPECT_GT(flood.asked[0], 0u);
  // Only the bounds are checked, since the exact remainder depends on what the run was charged
  // before the command started.
  EXPECT_LE(flood.asked[0], limits.max_memory);
  // Within the budget the output is read as usual.
  limits.max_memory = size_t{64} << 20;
  // The same runner and program under 64 MiB: the request is now large enough, and the length
  // printed is 4194304, the full output.
  EXPECT_EQ(Awk("BEGIN { \"flood\" | getline l; print length(l) }", "", {}, limits, &flood).out,
            std::to_string(kWrites) + "\n");
}

TEST(AwkBounds, ACancelledContextStopsTheRun) {
  vt::core::Result<ProgramPtr> p = Compile("BEGIN { while (1) ; }", {});
  ASSERT_TRUE(p.ok());
  // Cancelled before Execute is called, so the test depends on no timing and needs no second
  // thread.
  auto [ctx, cancel] = vt::core::WithCancel(vt::core::Context::Background());
  cancel();
  std::string out, err;
  ExecOptions opts;
  // The helper has no parameter for a context, so the options are filled in by hand. The input
  // stays empty, as a program with only BEGIN reads none.
  opts.ctx = ctx;
  opts.out = &out;
  opts.err = &err;
  vt::core::Result<int> r = Execute(**p, opts);
  ASSERT_FALSE(r.ok());
  // The loop would otherwise end with the instruction budget error. This message shows that the
  // context is looked at before ten million instructions have passed.
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(AwkVariables, AssignmentsSetGlobalsButNeverSpecialVariables) {
  // Each special variable would leave a visible mark if it were applied. FS as a comma would leave
  // $2 empty, OFS as a dash would join the values with dashes, and NR starting from 7 would not
  // print as 1. y is given twice to show that the later assignment wins, and a name the program
  // lacks is no error.
  Outcome o = Awk("{print x + 1, $2, NR; print y}", "a b\n",
                  {{"x", "41"},
                   {"FS", ","},
                   {"NR", "7"},
                   {"OFS", "-"},
                   {"y", "one"},
                   {"y", "two"},
                   {"unused", "z"}});
  EXPECT_EQ(o.error, "");
  // 41 + 1 = 42, so x arrived as a number; b, the spaces and the 1 come from the untouched FS, OFS
  // and NR.
  EXPECT_EQ(o.out, "42 b 1\ntwo\n");
  // A numeric-looking value compares as a number.
  EXPECT_EQ(Awk("BEGIN {print (v < 9)}", "", {{"v", "10"}}).out, "0\n");
  // The process environment is not passed on to the program, and ARGV holds just the name awk. The
  // length must be printed first, because merely referring to ENVIRON[\"PATH\"] creates that
  // element.
  EXPECT_EQ(Awk("BEGIN {print length(ENVIRON), ENVIRON[\"PATH\"] \"|\", ARGC, ARGV[0]}", "").out,
            "0 | 1 awk\n");
}

// A compiled program is read-only: threads running it at once each see their own state.
TEST(AwkThreads, EightThreadsShareOneProgram) {
  // The program touches globals, an array, fields and a regex given as a string, so state leaking
  // from one run into another would show up in s or x.
  vt::core::Result<ProgramPtr> p = Compile(
      "{ n = split($0, parts, \",\"); for (i = 1; i <= n; i++) s += parts[i];"
      " if (NR == 1) { x = $0; gsub(\"[0-9]\", \"d\", x) } } END { print s, x }",
      {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Threads count mismatches here and the main thread checks the total once, so a broken build
  // gives one failure and not up to 1600.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while the thread runs. The captures
    // by reference, p and wrong, outlive the threads thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Numbers differ by thread and by pass, so output from another run would rarely match. For
        // t = 3 and i = 42 the input is "3,42" and then "1,2".
        const std::string input = std::to_string(t) + "," + std::to_string(i) + "\n1,2\n";
        std::string out, err;
        ExecOptions opts;
        opts.input = input;
        opts.out = &out;
        opts.err = &err;
        vt::core::Result<int> r = Execute(**p, opts);
        // The second record always adds 1 + 2, hence the 3. For t = 3 and i = 42 the sum is 48,
        // and x, taken from the first record only, has each digit replaced by d, which gives "48
        // d,dd".
        const std::string want = std::to_string(t + i + 3) + " " +
                                 std::string(std::to_string(t).size(), 'd') + "," +
                                 std::string(std::to_string(i).size(), 'd') + "\n";
        if (!r.ok() || out != want) ++wrong;
      }
    });
  }
  // All threads must be joined before wrong is read, and before the vector is destroyed:
  // destroying a joinable std::thread ends the process.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace morva::impl::awk
