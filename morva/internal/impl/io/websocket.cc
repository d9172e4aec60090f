/*
 * Connects streams to a websocket server: the input turns each received message into a batch of
 * one, and the output sends each message of a batch as a binary one. Both parse their settings
 * into the same kind of dialer and hold at most one connection in a websocketClient, whose lock
 * guards just the pointer. Connect dials and keeps a connection, reads and writes work on their
 * own reference to it, and a failure drops it, so that the next Connect dials again.
 */
#include "morva/internal/impl/io/websocket.h"

#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/input/auto_replay_field.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/impl/io/network_spec.h"
#include "morva/internal/log/modular.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/url.h"

namespace morva::impl::io {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

docs::FieldSpecs DialFields() {
  docs::FieldSpecs fields = {
      docs::FieldURL("url", "The URL to connect to.",
                     {Value::String("ws://localhost:4195/get/ws")}),
      docs::FieldURL("proxy_url", "An optional HTTP proxy URL.").Advanced().Optional(),
  };
  return fields;
}

docs::FieldSpecs SignerFields(docs::FieldSpecs fields) {
  return docs::Add(std::move(fields), httpauth::NewHTTPRequestAuthSignerFields());
}

// The URL, proxy, TLS block and signers shared by the input and the output.
Result<websocketDialer> DialerFromParsed(const docs::ParsedConfig& conf,
                                         const bundle::NewManagement& mgr) {
  websocketDialer d;
  VT_ASSIGN_OR_RETURN(d.urlStr, conf.FieldString({"url"}));
  std::string_view u = d.urlStr;
  bool ws_scheme = u.rfind("ws://", 0) == 0 || u.rfind("wss://", 0) == 0;
  if (!ws_scheme) {
    return vt::core::Errorf("failed to parse url %s: scheme must be ws or wss",
                            vt::core::Quote(d.urlStr));
  }
  if (conf.Contains({"proxy_url"})) {
    VT_ASSIGN_OR_RETURN(std::string proxy, conf.FieldString({"proxy_url"}));
    // Parsed only to report a bad URL early; the dialer keeps the text, not the parts.
    Result<vt::xhttp::URLParts> parsed = vt::xhttp::ParseURL(proxy);
    if (!parsed.ok()) return vt::core::Errorf("failed to parse proxy_url: %w", parsed.error());
    d.proxyURL = std::move(proxy);
  }
  VT_ASSIGN_OR_RETURN(tls::Config tc, tls::FromParsed(conf.Namespace({"tls"})));
  // Kept in the dialer because Dial hands it to the signer on every connection. When it is null,
  // both places use the operating system's files.
  d.fs = mgr.FS();
  d.tlsEnabled = tc.Enabled;
  if (d.tlsEnabled) {
    ifs::ReadOnlyFS* fs = d.fs ? static_cast<ifs::ReadOnlyFS*>(d.fs.get()) : &ifs::OS();
    VT_ASSIGN_OR_RETURN(d.tlsConf, tc.Get(*fs, *mgr.Logger()));
  }
  VT_ASSIGN_OR_RETURN(d.reqSigner, httpauth::HTTPRequestAuthSignerFromParsed(conf));
  return d;
}

}  // namespace

// The request is never sent. It gives the signer something to sign, and the headers it then holds
// are copied into the websocket handshake. This happens on each dial, so a reconnection carries
// newly made headers.
Task<Result<WSConnPtr>> websocketDialer::Dial() const {
  vt::xhttp::Request req;
  req.url = urlStr;
  ifs::ReadOnlyFS* rfs = fs ? static_cast<ifs::ReadOnlyFS*>(fs.get()) : &ifs::OS();
  if (reqSigner) {
    Error err = reqSigner(*rfs, req);
    if (err) co_return err;
  }
  WSDialOptions opts;
  for (const auto& h : req.header.fields()) opts.headers.push_back(h);
  opts.proxy_url = proxyURL;
  // tlsConf was filled in only when TLS is enabled, so it is passed on under the same condition.
  if (tlsEnabled) opts.tls = tlsConf;
  co_return co_await WSConn::Dial(urlStr, std::move(opts));
}

docs::ComponentSpec WebsocketInputSpec() {
  docs::FieldSpecs fields = DialFields();
  fields.push_back(docs::FieldString("open_message",
                                     "An optional message to send to the server upon connection.")
                       .Advanced()
                       .Optional());
  fields.push_back(
      // The type is checked when connecting, not by the linter, so an unknown one is reported
      // by every connection attempt.
      docs::FieldString("open_message_type",
                        "An optional flag to indicate the data type of open_message: `binary` "
                        "for binary data, `text` for text data interpreted as UTF-8.")
          .Advanced()
          .HasDefault(Value::String("binary")));
  fields.push_back(component::input::AutoReplayNacksField());
  fields.push_back(tls::FieldSpec());
  fields.push_back(component::input::ConnectionFieldSpec());
  fields = SignerFields(std::move(fields));
  return NetworkSpec("websocket", std::string(docs::TypeInput),
                     "Connects to a websocket server and continuously receives messages.",
                     "It is possible to configure an `open_message`, which when set to a "
                     "non-empty string will be sent to the websocket server each time a "
                     "connection is first established.",
                     std::move(fields));
}

docs::ComponentSpec WebsocketOutputSpec() {
  return NetworkSpec("websocket", std::string(docs::TypeOutput),
                     "Sends messages to an HTTP server via a websocket connection.", "",
                     SignerFields(docs::Add(DialFields(), {tls::FieldSpec()})));
}

Result<std::shared_ptr<websocketReader>> newWebsocketReaderFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr) {
  auto r = std::shared_ptr<websocketReader>(new websocketReader());
  r->log_ = mgr.Logger();
  VT_ASSIGN_OR_RETURN(r->dialer_, DialerFromParsed(conf, mgr));
  VT_ASSIGN_OR_RETURN(r->openMsgType_, conf.FieldString({"open_message_type"}));
  // Without the field openMsg_ stays empty, and Connect sends nothing for an empty one.
  if (conf.Contains({"open_message"})) {
    VT_ASSIGN_OR_RETURN(r->openMsg_, conf.FieldString({"open_message"}));
  }
  return r;
}

// Hands out a shared reference, so a connection in use by a read or write stays alive when another
// call drops it.
WSConnPtr websocketClient::Get() {
  std::lock_guard<std::mutex> lock(lock_);
  return client_;
}

// The first connection wins. Two Connect calls may both find no client and both dial; the later
// one to arrive here has its connection closed, not swapped in. Closing comes after the lock is
// released, so that other callers of Get need not wait for it.
void websocketClient::Keep(WSConnPtr c) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!client_) {
      client_ = std::move(c);
      return;
    }
  }
  c->Close();
}

// Clears the pointer only if it still holds c. If a read fails on connection A after B has been
// kept, B stays and A alone is closed.
void websocketClient::Drop(const WSConnPtr& c) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (client_ == c) client_.reset();
  }
  c->Close();
}

// Takes the pointer out under the lock, so of two calls at once only one gets the connection; the
// other finds null and does nothing.
void websocketClient::CloseCurrent() {
  WSConnPtr c;
  {
    std::lock_guard<std::mutex> lock(lock_);
    c = std::move(client_);
    client_.reset();
  }
  if (c) c->Close();
}

Task<Error> websocketReader::Connect(Context) {
  // Connecting while a connection is held succeeds without dialling.
  if (client_.Get()) co_return Error();
  Result<WSConnPtr> conn = co_await dialer_.Dial();
  if (!conn.ok()) co_return conn.error();
  WSConnPtr c = std::move(*conn);
  WSMessageType type = WSMessageType::kBinary;
  // The type is checked even when there is no message to send, and by now the connection is open,
  // so the error path has to close it.
  if (openMsgType_ == "text") {
    type = WSMessageType::kText;
  } else if (openMsgType_ != "binary") {
    c->Close();
    co_return vt::core::Errorf("unrecognised open_message_type: %s", openMsgType_);
  }
  // Sent before the connection is kept, so that ReadBatch cannot find one whose opening message
  // failed. Until Keep, no other method knows of c, which is why a failure closes it here.
  if (!openMsg_.empty()) {
    Error err = co_await c->Write(type, openMsg_);
    if (err) {
      c->Close();
      co_return err;
    }
  }
  client_.Keep(std::move(c));
  co_return Error();
}

Task<Result<component::input::ReadResult>> websocketReader::ReadBatch(Context) {
  WSConnPtr c = client_.Get();
  if (!c) co_return component::ErrNotConnected();
  Result<WSMessage> msg = co_await c->Read();
  if (!msg.ok()) {
    log_->Debug("Websocket read failed: %v", msg.error().message());
    // Whatever the cause, the caller is told that the input is not connected, its cue to call
    // Connect again; the cause itself goes to the debug log.
    client_.Drop(c);
    co_return component::ErrNotConnected();
  }
  component::input::ReadResult out;
  out.batch.Append(message::NewPart(value::Bytes::Adopt(std::move(msg->data))));
  // Acknowledging does nothing here: the server is not told whether a message was delivered.
  // Repeating rejected messages is left to the wrapper that NewWebsocketInput may add.
  out.ack = message::NoopAck;
  co_return out;
}

Task<Error> websocketReader::Close(Context) {
  client_.CloseCurrent();
  co_return Error();
}

Result<std::shared_ptr<websocketWriter>> newWebsocketWriterFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr) {
  auto w = std::shared_ptr<websocketWriter>(new websocketWriter());
  w->log_ = mgr.Logger();
  VT_ASSIGN_OR_RETURN(w->dialer_, DialerFromParsed(conf, mgr));
  return w;
}

namespace {

// Reads and drops what the server sends, so that its pings and closing handshake are answered,
// until the connection fails; then closes it.
Task<void> Discard(WSConnPtr c) {
  // The coroutine owns its reference, so the connection lives on while it reads, even after the
  // writer has let go. Closing the connection is what ends the loop, through a failed read.
  for (;;) {
    Result<WSMessage> msg = co_await c->Read();
    if (!msg.ok()) break;
  }
  c->Close();
}

}  // namespace

Task<Error> websocketWriter::Connect(Context) {
  if (client_.Get()) co_return Error();
  Result<WSConnPtr> conn = co_await dialer_.Dial();
  if (!conn.ok()) co_return conn.error();
  WSConnPtr c = std::move(*conn);
  // Passes a copy, because the reader started below needs the connection as well.
  client_.Keep(c);
  // Should another connection have been kept meanwhile, c is closed and its reader ends at once.
  vt::core::Executor::Default().Spawn(Discard(std::move(c)));
  co_return Error();
}

Task<Error> websocketWriter::WriteBatch(Context, message::Batch batch) {
  WSConnPtr c = client_.Get();
  if (!c) co_return component::ErrNotConnected();
  // Messages go out in order, one write each. If the second of three fails, the first has been
  // sent and the third is not tried, yet the batch as a whole reports the error. An empty batch
  // succeeds.
  for (size_t i = 0; i < batch.Len(); ++i) {
    value::Bytes raw = batch.At(i).AsBytes();
    Error err = co_await c->Write(WSMessageType::kBinary, raw.view());
    if (!err) continue;
    client_.Drop(c);
    // A connection already closing counts as not connected; other errors are returned as they are.
    // In both cases it has been dropped first.
    if (vt::core::Is(err, ErrWSCloseSent())) co_return component::ErrNotConnected();
    co_return err;
  }
  co_return Error();
}

Task<Error> websocketWriter::Close(Context) {
  client_.CloseCurrent();
  co_return Error();
}

Result<component::input::StreamedPtr> NewWebsocketInput(const docs::ParsedConfig& conf,
                                                        bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<websocketReader> r, newWebsocketReaderFromParsed(conf, *mgr));
  VT_ASSIGN_OR_RETURN(std::vector<component::input::AsyncReaderOption> opts,
                      component::input::AsyncOptsFromParsed(conf));
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  component::input::AsyncPtr async = r;
  // The replay layer sits between the reader and the AsyncReader. It is built before mgr is moved
  // away below, as it needs the metrics.
  if (replay) async = component::input::AsyncPreserver::New(async, mgr->Metrics());
  return component::input::StreamedPtr(component::input::AsyncReader::New(
      "websocket", std::move(async), std::move(mgr), std::move(opts)));
}

Result<component::output::StreamedPtr> NewWebsocketOutput(const docs::ParsedConfig& conf,
                                                          bundle::NewManagementPtr mgr) {
  // The parser only borrows mgr, which must not be null; the next statement gives it away, so this
  // has to come first.
  VT_ASSIGN_OR_RETURN(std::shared_ptr<websocketWriter> w, newWebsocketWriterFromParsed(conf, *mgr));
  return component::output::StreamedPtr(
      component::output::NewAsyncWriter("websocket", 1, std::move(w), std::move(mgr)));
}

}  // namespace morva::impl::io
