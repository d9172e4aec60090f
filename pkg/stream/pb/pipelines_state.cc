/*
 * Converts pipeline state between its message form and a gzip value, and picks the pipelines to
 * run from a decoded state. Decoding passes through three stages, header check, bounded inflation
 * and unmarshaling, and each stage wraps its failure in its own prefix. Encoding marshals first
 * and then compresses in a single call.
 */
#include "pkg/stream/pb/pipelines_state.h"

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {

using core::Error;
using core::Errorf;
using core::Sprintf;

namespace {

// Owns the zlib stream, so each return path of Gunzip frees it. ok must be tested before use, and
// inflateEnd runs only after a successful init. Adding 16 to the window bits makes zlib accept
// gzip framing only and verify the trailer.
struct Inflater {
  z_stream zs{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
};

// Checks the fixed part of a gzip member header, as a reader does before inflating.
Error CheckHeader(std::string_view s) {
  if (s.empty()) return core::ErrEOF();
  // Length is judged before content: one to nine bytes give an unexpected EOF whatever they hold.
  if (s.size() < 10) return core::ErrUnexpectedEOF();
  if (static_cast<uint8_t>(s[0]) != 0x1f || static_cast<uint8_t>(s[1]) != 0x8b || s[2] != 8) {
    return Error("gzip: invalid header");
  }
  return {};
}

Error Gunzip(std::string_view in, size_t limit, std::string& out) {
  Inflater inf;
  if (!inf.ok) return Error("gzip: cannot initialise inflater");
  inf.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  inf.zs.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  for (;;) {
    inf.zs.next_out = reinterpret_cast<Bytef*>(buf);
    inf.zs.avail_out = sizeof(buf);
    int rc = inflate(&inf.zs, Z_NO_FLUSH);
    size_t produced = sizeof(buf) - inf.zs.avail_out;
    // Tested before appending, so out never grows past the limit; exactly limit bytes are allowed.
    if (out.size() + produced > limit) {
      return Error(Sprintf("decompressed state exceeds %d bytes", limit));
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      if (inf.zs.avail_in == 0) return {};
      // Another member follows; it must be a gzip member as well.
      std::string_view rest(reinterpret_cast<const char*>(inf.zs.next_in), inf.zs.avail_in);
      if (Error err = CheckHeader(rest)) return err;
      // The reset leaves next_in and avail_in alone, so inflation goes on at the next member. out
      // is kept too, so the limit covers all members together.
      if (inflateReset(&inf.zs) != Z_OK) return Error("gzip: cannot reset inflater");
      continue;
    }
    // Also reached when the input runs out inside a member; the next pass then makes no progress
    // and returns Z_BUF_ERROR.
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress possible: the input ended inside a member.
      if (inf.zs.avail_in == 0) return core::ErrUnexpectedEOF();
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      const char* msg = inf.zs.msg ? inf.zs.msg : "corrupt input";
      return Error(std::string("gzip: ") + msg);
    }
    return Error(Sprintf("gzip: inflate failed (%d)", rc));
  }
}

}  // namespace

core::Result<pipelinespb::ProcessersState> DecodePipelinesState(std::string_view stored,
                                                                size_t max_decompressed) {
  // Gunzip checks the headers of later members only, so the first one is checked here.
  if (Error err = CheckHeader(stored)) return Errorf("error creating new gzip reader: %w", err);
  std::string raw;
  if (Error err = Gunzip(stored, max_decompressed, raw)) {
    return Errorf("error decompressing gzip: %w", err);
  }
  pipelinespb::ProcessersState state;
  if (Error err = UnmarshalVT(raw, &state)) {
    return Errorf("error unmarshaling pipelines state: %w", err);
  }
  return state;
}

core::Result<std::string> EncodePipelinesState(const pipelinespb::ProcessersState& state) {
  auto raw = MarshalVT(&state);
  if (!raw.ok()) return Errorf("error marshaling state: %w", raw.error());
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error("error writing state to gzip: cannot initialise deflater");
  }
  std::string out;
  // Sized for the whole output, so one deflate call with Z_FINISH must reach Z_STREAM_END; any
  // other code is a failure.
  out.resize(deflateBound(&zs, raw->size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(raw->data());
  zs.avail_in = static_cast<uInt>(raw->size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return Error(Sprintf("error closing gzip stream: deflate failed (%d)", rc));
  out.resize(n);
  return out;
}

// The result points into state, which must outlive it and stay unmodified.
std::vector<RunnablePipeline> RunnablePipelines(const pipelinespb::ProcessersState& state) {
  std::vector<RunnablePipeline> out;
  for (const pipelinespb::Pipeline& p : state.pipelines()) {
    // Without the test for an empty ID, a configuration whose own ID is unset would count as
    // deployed.
    if (p.pipeline_type() != pipelinespb::Pipeline::MORVA ||
        p.desired_state() != pipelinespb::Pipeline::RUNNING ||
        p.deployed_configuration_id().empty()) {
      continue;
    }
    for (const pipelinespb::Configuration& c : p.configuration()) {
      if (c.id() == p.deployed_configuration_id()) {
        out.push_back({&p, &c});
        // If IDs repeat, the first match wins and the pipeline is listed once.
        break;
      }
    }
  }
  return out;
}

}  // namespace vt::stream::pb
