/*
 * Plays the broker side of forwarded Kafka requests in-process. Kafka and KafkaBatch record each
 * request and send it through Answer, which decodes it, picks a reply by API key and encodes that
 * reply at the request's own version. SaslAuth takes its own path and compares credentials with
 * the user and password fields. It keeps no login state here: the progress of a SCRAM login
 * travels in the scramresponse, which the caller must send back with its next message. mu_ guards
 * the recorded requests, the batch sizes and the gate that can hold batches back, while the call
 * counters and switches are atomics.
 */
#include "pkg/kafka/agent/fake_tavix.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/testing/encode.h"
#include "pkg/kafka/protocol/request.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xsync/wait.h"

namespace vt::kafka::agent::testing {

namespace {

std::string B64(std::string_view in) { return xcrypto::Base64Encode(in); }

// Undecodable base64 becomes an empty string, so a malformed proof fails the comparison with the
// 64-byte expected one instead of raising an error of its own.
std::string UnB64(std::string_view in) { return xcrypto::Base64Decode(in).value_or(""); }

// Returns the raw 64 digest bytes of HMAC-SHA-512, not hex, because the SCRAM steps feed them into
// further HMACs and an XOR.
std::string Hmac(std::string_view key, std::string_view msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha512(std::string_view in) {
  unsigned char md[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// The value of attribute `k` ("k=...") in a comma-separated SCRAM message.
std::string Attr(std::string_view msg, char k) {
  // The first matching part wins and a missing attribute gives an empty string: for
  // "n=alice,r=abc", 'r' gives "abc".
  size_t pos = 0;
  // pos may equal the size after a trailing comma, where substr still yields an empty part; the
  // next step moves it past the size and ends the loop.
  while (pos <= msg.size()) {
    size_t end = msg.find(',', pos);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view part = msg.substr(pos, end - pos);
    // Only the first '=' is the separator, so base64 padding in the value survives: "p=ab==" gives
    // "ab==".
    if (part.size() >= 2 && part[0] == k && part[1] == '=') return std::string(part.substr(2));
    pos = end + 1;
  }
  return "";
}

// The iteration count and salt are announced in the server-first message and used again to derive
// the expected proof, so both steps must read the same constants.
constexpr int kIterations = 4096;
const std::string kSalt = "vellumtide-test-salt";

}  // namespace

// A request that does not decode also gets an empty answer. Nothing is recorded and no lock is
// taken here; the callers do the recording.
std::string FakeTavix::Answer(const streampb::KafkaRequest& req) {
  auto decoded = protocol::DecodeRequest(
      static_cast<int16_t>(req.key()), static_cast<int16_t>(req.version()), req.encoded_request());
  if (!decoded.ok()) return "";
  std::string out;
  switch (req.key()) {
    case 18: {
      kafkaproto::ApiVersionsResponse r;
      r.SetVersion(static_cast<int16_t>(req.version()));
      // Advertises every key in the registry with the version range of its generated message,
      // including keys that get an empty answer below.
      for (int16_t k : kafkaproto::RequestKeys()) {
        auto q = kafkaproto::NewRequest(k);
        auto& v = r.ApiKeys.emplace_back();
        v.ApiKey = k;
        v.MinVersion = q->MinVersion();
        v.MaxVersion = q->MaxVersion();
      }
      kafkaproto::testing::MustAppend(r, out);
      break;
    }
    case 3: {
      // The downcast relies on the decoder having built the message type that belongs to this key.
      const auto& mq = static_cast<const kafkaproto::MetadataRequest&>(**decoded);
      kafkaproto::MetadataResponse r;
      r.SetVersion(static_cast<int16_t>(req.version()));
      auto& b = r.Brokers.emplace_back();
      b.NodeId = node_id;
      b.Host = broker_host;
      b.Port = broker_port;
      r.ClusterId = "fake-cluster";
      r.ControllerId = node_id;
      std::vector<std::string> names;
      // An absent topic list means all topics, which here is just "orders"; a list that is present
      // but empty yields no topics.
      if (mq.Topics) {
        for (const auto& t : *mq.Topics) names.push_back(t.Name.value_or(""));
      } else {
        names.push_back("orders");
      }
      // Any topic asked for exists, under the name given, with a single partition 0 led by this
      // one node.
      for (const auto& n : names) {
        auto& t = r.Topics.emplace_back();
        t.Name = n;
        auto& p = t.Partitions.emplace_back();
        p.PartitionIndex = 0;
        p.LeaderId = node_id;
        p.ReplicaNodes = {node_id};
        p.IsrNodes = {node_id};
      }
      kafkaproto::testing::MustAppend(r, out);
      break;
    }
    case 17: {
      const auto& hq = static_cast<const kafkaproto::SaslHandshakeRequest&>(**decoded);
      kafkaproto::SaslHandshakeResponse r;
      r.SetVersion(static_cast<int16_t>(req.version()));
      r.Mechanisms = {"PLAIN", "SCRAM-SHA-512"};
      // The supported mechanisms are listed in the reply even when the requested one is refused
      // with the error code.
      if (hq.Mechanism != "PLAIN" && hq.Mechanism != "SCRAM-SHA-512") r.ErrorCode = 33;
      kafkaproto::testing::MustAppend(r, out);
      break;
    }
    case 12: {
      kafkaproto::HeartbeatResponse r;
      r.SetVersion(static_cast<int16_t>(req.version()));
      kafkaproto::testing::MustAppend(r, out);
      break;
    }
    default:
      break;
  }
  return out;
}

// The call is counted before the down check but recorded after it, so Calls() includes refused
// calls and Requests() does not. A request that Answer cannot serve still succeeds, with empty
// response bytes.
core::Task<core::Result<streampb::KafkaResponse>> FakeTavix::Kafka(core::Context,
                                                                   streampb::KafkaRequest req) {
  ++calls_;
  if (down) co_return core::Error("Kafka: error: dial tcp: connection refused");
  {
    std::lock_guard lock(mu_);
    reqs_.push_back(req);
  }
  streampb::KafkaResponse r;
  r.set_encoded_response(Answer(req));
  co_return r;
}

core::Task<core::Result<streampb::KafkaBatchResponse>> FakeTavix::KafkaBatch(
    core::Context ctx, streampb::KafkaBatchRequest req) {
  std::optional<core::Event> gate;
  {
    std::lock_guard lock(mu_);
    batch_sizes_.push_back(req.kafkarequests_size());
    // The gate is copied out so that the wait below happens without mu_ held; otherwise
    // ReleaseBatches could not take the lock to open it.
    gate = gate_;
  }
  // Counted after the size is stored and before the wait, so a test that sees BatchCalls() reach n
  // finds at least n entries in BatchSizes(), even while the calls are held.
  ++batch_calls_;
  if (gate) {
    // An error from the wait ends the call before any of its requests is recorded.
    if (core::Error e = co_await xsync::AwaitEvent(*gate, ctx)) co_return e;
  }
  // Checked after the gate, so a test can hold a batch, set down, and then release it into a
  // failure.
  if (down) co_return core::Error("Kafka: error: dial tcp: connection refused");
  streampb::KafkaBatchResponse out;
  // Responses are added in request order, one for each request, which lets the caller match them
  // by position.
  for (const auto& q : req.kafkarequests()) {
    {
      std::lock_guard lock(mu_);
      reqs_.push_back(q);
    }
    out.add_kafkaresponses()->set_encoded_response(Answer(q));
  }
  // Drops the response only after all requests were recorded, so Requests() still shows the full
  // batch.
  if (short_batches && out.kafkaresponses_size() > 0) out.mutable_kafkaresponses()->RemoveLast();
  co_return out;
}

// Checks one login message. The mechanism picks the branch, and for SCRAM the count in the
// caller's returned state tells the first step from the second. Wrong credentials are not a call
// error: they come back as auth_success false plus an encoded Kafka error response.
core::Task<core::Result<streampb::SaslAuthResponse>> FakeTavix::SaslAuth(
    core::Context, streampb::SaslAuthRequest req) {
  ++calls_;
  if (down) co_return core::Error("Kafka: error: dial tcp: connection refused");
  {
    std::lock_guard lock(mu_);
    sasl_.push_back(req);
  }
  auto decoded = protocol::DecodeRequest(
      static_cast<int16_t>(req.key()), static_cast<int16_t>(req.version()), req.encoded_request());
  streampb::SaslAuthResponse resp;
  resp.set_mechanism(req.mechanism());
  std::string auth_bytes;
  // If decoding fails, auth_bytes stays empty and goes through the same credential checks as any
  // other message.
  if (decoded.ok()) {
    auth_bytes = std::string(
        static_cast<const kafkaproto::SaslAuthenticateRequest&>(**decoded).AuthBytes.view());
  }
  bool ok = false;
  if (req.mechanism() == streampb::PLAIN) {
    // authzid NUL user NUL password
    size_t a = auth_bytes.find('\0');
    // Without a first NUL, b takes over npos, so one test below covers both missing separators.
    size_t b = a == std::string::npos ? a : auth_bytes.find('\0', a + 1);
    if (b != std::string::npos) {
      // For "\0alice\0secret", a is 0 and b is 6, giving the five characters "alice" and then
      // "secret". The authzid in front of the first NUL is not compared.
      std::string u = auth_bytes.substr(a + 1, b - a - 1);
      std::string p = auth_bytes.substr(b + 1);
      ok = u == user && p == password;
      if (ok) resp.mutable_plainresponse()->set_username(u);
    }
  } else if (req.mechanism() == streampb::SCRAM_512) {
    const auto& st = req.scramresponse();
    auto* out = resp.mutable_scramresponse();
    // A real client-first message starts with "n," while the short form starts with "n=". A
    // client-final message has no such prefix and is recognised by the bare first message kept in
    // the state.
    const bool real = auth_bytes.rfind("n,", 0) == 0 || st.client_first_msg_bare().size() > 0;
    if (!real) {
      // A short form for unit tests: "n=<user>", then the password.
      if (st.new_num_client_auth_requests() == 0) {
        ok = auth_bytes == "n=" + user;
        out->set_new_num_client_auth_requests(1);
        out->set_username(user);
        out->set_nonce("nonce");
      } else {
        ok = auth_bytes == password;
        out->set_new_num_client_auth_requests(2);
      }
    } else if (st.new_num_client_auth_requests() == 0) {
      // client-first: gs2 header, then n=<user>,r=<client nonce>
      size_t bare_at = auth_bytes.find(",,");
      // Strips the gs2 header: in "n,,n=alice,r=abc" the double comma is at 1, so the bare message
      // starts at 3.
      std::string bare = bare_at == std::string::npos ? "" : auth_bytes.substr(bare_at + 2);
      std::string u = Attr(bare, 'n');
      // The combined nonce is the client's own followed by a fixed suffix, so "abc" becomes
      // "abcsrvnonce" and tests stay repeatable.
      std::string nonce = Attr(bare, 'r') + "srvnonce";
      std::string server_first =
          "r=" + nonce + ",s=" + B64(kSalt) + ",i=" + std::to_string(kIterations);
      ok = u == user;
      out->set_new_num_client_auth_requests(1);
      out->set_username(u);
      out->set_nonce(nonce);
      // Both messages are kept byte for byte, because the proof in the next step is computed over
      // their exact text.
      out->set_client_first_msg_bare(bare);
      out->set_server_first_msg(server_first);
      resp.set_auth_success(ok);
      kafkaproto::SaslAuthenticateResponse kr;
      kr.SetVersion(static_cast<int16_t>(req.version()));
      if (ok) {
        kr.AuthBytes = kafkaproto::Bytes(server_first);
      } else {
        kr.ErrorCode = 58;
        kr.ErrorMessage = "Authentication failed: unknown user";
      }
      std::string enc;
      kafkaproto::testing::MustAppend(kr, enc);
      resp.set_encoded_response(enc);
      // Returns here because this reply carries server_first in its auth bytes; the shared ending
      // below sends none.
      co_return resp;
    } else {
      // client-final: c=<channel binding>,r=<nonce>,p=<proof>
      std::string without_proof = auth_bytes.substr(0, auth_bytes.rfind(",p="));
      std::string proof = UnB64(Attr(auth_bytes, 'p'));
      unsigned char salted[64];
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(kSalt.data()),
                        static_cast<int>(kSalt.size()), kIterations, EVP_sha512(), sizeof salted,
                        salted);
      std::string salted_s(reinterpret_cast<char*>(salted), sizeof salted);
      std::string client_key = Hmac(salted_s, "Client Key");
      std::string stored_key = Sha512(client_key);
      std::string auth_message =
          st.client_first_msg_bare() + "," + st.server_first_msg() + "," + without_proof;
      std::string sig = Hmac(stored_key, auth_message);
      // The expected proof is the client key XORed with the signature; both are 64-byte SHA-512
      // results, so the index fits either one.
      std::string want(client_key.size(), '\0');
      for (size_t i = 0; i < want.size(); ++i) want[i] = client_key[i] ^ sig[i];
      // The proof is what is checked; the echoed nonce must end with the one this side sent.
      const std::string r = Attr(auth_bytes, 'r');
      // The length check must come first, since the unsigned subtraction on the next line would
      // wrap for a shorter nonce.
      const bool nonce_ok =
          r.size() >= st.nonce().size() &&
          r.compare(r.size() - st.nonce().size(), st.nonce().size(), st.nonce()) == 0;
      ok = nonce_ok && proof == want;
      out->set_new_num_client_auth_requests(2);
      // The client-final message names no user, so the name comes from the state of the first
      // step.
      out->set_username(st.username());
      resp.set_auth_success(ok);
      kafkaproto::SaslAuthenticateResponse kr;
      kr.SetVersion(static_cast<int16_t>(req.version()));
      if (ok) {
        // The server signature lets the client verify that this side knows the password too.
        std::string server_sig = Hmac(Hmac(salted_s, "Server Key"), auth_message);
        kr.AuthBytes = kafkaproto::Bytes("v=" + B64(server_sig));
      } else {
        kr.ErrorCode = 58;
        kr.ErrorMessage = "Authentication failed during authentication due to invalid credentials";
      }
      std::string enc;
      kafkaproto::testing::MustAppend(kr, enc);
      resp.set_encoded_response(enc);
      co_return resp;
    }
  }
  // Shared ending for PLAIN, the short SCRAM form and any other mechanism; the last of these
  // leaves ok false and is refused.
  resp.set_auth_success(ok);
  kafkaproto::SaslAuthenticateResponse kr;
  kr.SetVersion(static_cast<int16_t>(req.version()));
  if (!ok) {
    kr.ErrorCode = 58;
    kr.ErrorMessage = "Authentication failed: invalid credentials";
  }
  std::string enc;
  kafkaproto::testing::MustAppend(kr, enc);
  resp.set_encoded_response(enc);
  co_return resp;
}

// Returns a copy made under the lock, so a test can read it while further calls are being
// recorded.
std::vector<streampb::KafkaRequest> FakeTavix::Requests() const {
  std::lock_guard lock(mu_);
  return reqs_;
}
std::vector<streampb::SaslAuthRequest> FakeTavix::SaslRequests() const {
  std::lock_guard lock(mu_);
  return sasl_;
}

// Affects batched calls that arrive from now on; one that has already read an empty gate runs
// through.
void FakeTavix::HoldBatches() {
  std::lock_guard lock(mu_);
  gate_ = core::Event();
}

void FakeTavix::ReleaseBatches() {
  std::optional<core::Event> gate;
  {
    std::lock_guard lock(mu_);
    // The swap empties gate_, so later batches pass without waiting, and the event is then set
    // with the lock released. With no gate held, nothing happens.
    gate.swap(gate_);
  }
  if (gate) gate->Set();
}

std::vector<int> FakeTavix::BatchSizes() const {
  std::lock_guard lock(mu_);
  return batch_sizes_;
}

}  // namespace vt::kafka::agent::testing
