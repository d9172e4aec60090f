/*
 * Serves one compiled jq program to a parent process over standard input and output. WorkerMain
 * reads the program, compiles it and then answers queries one at a time with the same jq state, so
 * a run's frames are written before the next query is read. Frames leave through Send, which
 * shares one buffer across calls and relies on the worker being single-threaded. Most libjq calls
 * here consume the jv they are given, so a value needed afterwards is passed as a jv_copy.
 */
#include "morva/internal/impl/pure/jq/worker.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern "C" {
#include <jq.h>
#include <jv.h>
}

namespace morva::impl::pure::jq {

namespace {

// Callback for libjq's messages: data is the std::string given to jq_set_error_cb, which must live
// as long as the callback can run. Takes ownership of msg and puts several messages on separate
// lines.
void CollectError(void* data, jv msg) {
  auto* out = static_cast<std::string*>(data);
  if (!out->empty()) out->push_back('\n');
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    out->append(jv_string_value(msg));
  } else {
    jv text = jv_dump_string(jv_copy(msg), 0);
    out->append(jv_string_value(text));
    jv_free(text);
  }
  jv_free(msg);
}

// False on end of input as well as on error, even after part of the bytes have arrived; n of zero
// succeeds without reading.
bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The casts through unsigned char keep bytes of 0x80 and above from turning negative. Bytes 0, 1,
// 0, 2 give 65538.
uint32_t GetU32(const char* p) {
  return (uint32_t{static_cast<unsigned char>(p[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(p[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(p[2])} << 8) |
         uint32_t{static_cast<unsigned char>(p[3])};
}

// The frames of one answer are gathered and written together when it ends (or when they grow
// past kFlushBytes), so that the agent wakes once for a run instead of once for every write.
constexpr size_t kFlushBytes = size_t{64} << 10;
std::string pending;

bool Flush() {
  // The buffer is cleared even when the write fails; the caller then sees false and stops serving.
  const bool ok = WriteFull(1, pending.data(), pending.size());
  pending.clear();
  return ok;
}

// Queues a frame; the frames that end an answer ('D', 'E', 'K') are written at once.
bool Send(char type, std::string_view payload) {
  const char head[5] = {type, static_cast<char>(payload.size() >> 24),
                        static_cast<char>(payload.size() >> 16),
                        static_cast<char>(payload.size() >> 8),
                        static_cast<char>(payload.size())};
  pending.append(head, sizeof head);
  pending.append(payload);
  if (type == 'V' && pending.size() < kFlushBytes) return true;
  return Flush();
}

bool Receive(char* type, std::string* payload) {
  char head[5];
  if (!ReadFull(0, head, sizeof head)) return false;
  *type = head[0];
  uint32_t len = GetU32(head + 1);
  // Checked before the resize, so a bad length cannot make the worker allocate gigabytes.
  if (len > kMaxFrameBytes) return false;
  payload->resize(len);
  return ReadFull(0, payload->data(), len);
}

// The text of a run-time error value, as the jq command shows it after "jq: error".
std::string ErrorText(jv msg) {
  std::string out;
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    out = jv_string_value(msg);
  } else {
    jv text = jv_dump_string(jv_copy(msg), 0);
    out = std::string(jv_string_value(text)) + " (not a string)";
    jv_free(text);
  }
  jv_free(msg);
  return out;
}

// One query: every result sent as it comes, within the caps.
bool RunQuery(jq_state* jq, const std::string& payload) {
  if (payload.size() < 8) return false;
  const uint32_t max_results = GetU32(payload.data());
  const uint32_t max_bytes = GetU32(payload.data() + 4);
  // The cast to int cannot overflow, because Receive limits a payload to 64 MiB.
  jv input = jv_parse_sized(payload.data() + 8, static_cast<int>(payload.size() - 8));
  if (!jv_is_valid(input)) {
    // Returns true once the error is sent, so bad input fails this query but keeps the worker.
    return Send('E', "jq: invalid input: " + ErrorText(jv_invalid_get_msg(input)));
  }
  jq_start(jq, input, 0);
  uint64_t results = 0;
  uint64_t bytes = 0;
  for (;;) {
    jv v = jq_next(jq);
    if (!jv_is_valid(v)) {
      // Tested first because a plain halt also yields an invalid value without a message, which
      // would otherwise pass for a normal end and send 'D'.
      if (jq_halted(jq)) {
        jv_free(v);
        jv code = jq_get_exit_code(jq);
        jv msg = jq_get_error_message(jq);
        std::string text =
            jv_is_valid(msg) ? ErrorText(msg) : (jv_free(msg), std::string("halted"));
        jv_free(code);
        return Send('E', text);
      }
      if (jv_invalid_has_msg(jv_copy(v))) return Send('E', ErrorText(jv_invalid_get_msg(v)));
      jv_free(v);
      return Send('D', "");
    }
    jv text = jv_dump_string(v, 0);
    const int len = jv_string_length_bytes(jv_copy(text));
    bytes += static_cast<uint64_t>(len);
    // The count rises before the test, so exactly max_results results pass and the next one ends
    // the query; the byte limit is inclusive in the same way.
    if (++results > max_results) {
      jv_free(text);
      return Send('E', "jq program yielded more than " + std::to_string(max_results) + " results");
    }
    if (bytes > max_bytes) {
      jv_free(text);
      return Send(
          'E', "jq program yielded more than " + std::to_string(max_bytes) + " bytes of results");
    }
    bool ok = Send('V', std::string_view(jv_string_value(text), static_cast<size_t>(len)));
    jv_free(text);
    if (!ok) return false;
  }
}

}  // namespace

std::string WrapProgram(std::string_view program) {
  // The newline keeps a trailing comment in the program, as in .a # note, from swallowing the
  // closing parenthesis. The parentheses keep the program's own commas and pipes together.
  return ". as [$__vt_input, $metadata] | $__vt_input | (" + std::string(program) + "\n)";
}

// On success err is left untouched, so its fields mean something only after a false return.
bool CheckProgram(std::string_view program, CompileError* err) {
  jq_state* jq = jq_init();
  if (jq == nullptr) {
    err->text = "jq: out of memory";
    return false;
  }
  std::string text;
  jq_set_error_cb(jq, CollectError, &text);
  const bool ok = jq_compile(jq, WrapProgram(program).c_str()) != 0;
  jq_teardown(&jq);
  if (!ok) {
    err->syntax = text.find("syntax error") != std::string::npos;
    err->text = text;
  }
  return ok;
}

// Exit statuses: 2 when the first frame is not a program, 3 when jq cannot be created, 4 when the
// program does not compile, 5 when 'K' cannot be written, and 0 once the query loop ends for
// whatever reason.
int WorkerMain() {
  char type = 0;
  std::string payload;
  if (!Receive(&type, &payload) || type != 'P') return 2;
  jq_state* jq = jq_init();
  if (jq == nullptr) return Send('E', "jq: out of memory") ? 3 : 3;
  std::string errors;
  jq_set_error_cb(jq, CollectError, &errors);
  if (!jq_compile(jq, WrapProgram(payload).c_str())) {
    Send('E', errors);
    jq_teardown(&jq);
    return 4;
  }
  if (!Send('K', "")) return 5;
  while (Receive(&type, &payload)) {
    if (type != 'Q' || !RunQuery(jq, payload)) break;
  }
  jq_teardown(&jq);
  return 0;
}

}  // namespace morva::impl::pure::jq
