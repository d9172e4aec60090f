#include "morva/internal/impl/io/socket.h"

#include <string>
#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/impl/io/coalesce.h"
#include "morva/internal/impl/io/network_spec.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec SocketInputSpec() {
  docs::FieldSpecs fields = {
      docs::FieldString("network", "A network type to assume (unix|tcp).")
          .HasOptions({"unix", "tcp"}),
      docs::FieldString("address", "The address to connect to.",
                        {Value::String("/tmp/morva.sock"), Value::String("127.0.0.1:6000")}),
      AutoReplayNacksField(),
  };
  fields = docs::Add(std::move(fields), codec::DeprecatedCodecFields("lines"));
  return NetworkSpec(
      "socket", std::string(docs::TypeInput),
      "Connects to a tcp or unix socket and consumes a continuous stream of messages.", "",
      std::move(fields));
}

docs::ComponentSpec SocketOutputSpec() {
  return NetworkSpec(
      "socket", std::string(docs::TypeOutput),
      "Connects to a (tcp/udp/unix) server and sends a continuous stream of data, dividing "
      "messages according to the specified codec.",
      "",
      docs::FieldSpecs{
          docs::FieldString("network", "A network type to connect as.")
              .HasOptions({"unix", "tcp", "udp"}),
          docs::FieldString("address", "The address to connect to.",
                            {Value::String("/tmp/morva.sock"), Value::String("127.0.0.1:6000")}),
          codec::NewWriterDocs("codec").HasDefault(Value::String("lines")),
      });
}

Result<std::shared_ptr<socketReader>> newSocketReaderFromParsed(const docs::ParsedConfig& conf,
                                                                const bundle::NewManagement& mgr,
                                                                vt::core::Clock& clock) {
  auto in = std::shared_ptr<socketReader>(new socketReader());
  in->log_ = mgr.Logger();
  VT_ASSIGN_OR_RETURN(in->address_, conf.FieldString({"address"}));
  VT_ASSIGN_OR_RETURN(in->network_, conf.FieldString({"network"}));
  VT_ASSIGN_OR_RETURN(in->codecCtor_, codec::DeprecatedCodecFromParsed(conf, mgr));
  in->clock_ = &clock;
  return in;
}

Task<Error> socketReader::Connect(Context ctx) {
  {
    std::lock_guard<std::mutex> lock(codecMut_);
    if (codec_) co_return Error();
  }
  if (network_ != "tcp" && network_ != "unix") {
    co_return vt::core::Errorf("dial %v %v: unknown network %v", network_, address_, network_);
  }
  Result<SocketConnPtr> conn =
      co_await SocketConn::Dial(ctx, network_, address_, kDialTimeout, *clock_);
  if (!conn.ok()) co_return conn.error();
  auto stream = std::make_shared<Stream>();
  stream->slot = std::make_shared<SocketSource::Slot>();
  SocketConnPtr held = *conn;
  Result<component::scanner::ScannerPtr> scanner =
      codecCtor_->Create(std::make_unique<SocketSource>(*conn, stream->slot), message::NoopAck,
                         component::scanner::SourceDetails{});
  if (!scanner.ok()) {
    held->Close();
    co_return scanner.error();
  }
  stream->scanner = std::move(*scanner);
  std::lock_guard<std::mutex> lock(codecMut_);
  codec_ = std::move(stream);
  co_return Error();
}

Task<Result<component::input::ReadResult>> socketReader::ReadBatch(Context ctx) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(codecMut_);
    stream = codec_;
  }
  if (!stream) co_return component::ErrNotConnected();
  {
    std::lock_guard<std::mutex> lock(stream->slot->mu);
    stream->slot->ctx = ctx;
  }
  Result<component::scanner::NextResult> next = co_await stream->scanner->Next(ctx);
  if (!next.ok()) {
    Error err = next.error();
    if (ctx.IsDone()) err = component::ErrTimeout();
    if (vt::core::Is(err, component::ErrTimeout())) co_return err;
    bool current = false;
    {
      std::lock_guard<std::mutex> lock(codecMut_);
      if (codec_ == stream) {
        codec_.reset();
        current = true;
      }
    }
    if (current) (void)co_await stream->scanner->Close(ctx);
    // The server closed the connection: the next read finds no scanner and dials again.
    if (vt::core::Is(err, component::ErrTypeClosed())) co_return component::ErrTimeout();
    co_return err;
  }
  // Delivery results never reach the scanner: rejected messages are replayed by the wrapper or
  // dropped.
  (void)co_await next->ack(ctx, Error());
  if (next->batch.empty()) co_return component::ErrTimeout();
  component::input::ReadResult out;
  out.batch = std::move(next->batch);
  out.ack = message::NoopAck;
  co_return out;
}

Task<Error> socketReader::Close(Context ctx) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(codecMut_);
    stream = std::move(codec_);
    codec_.reset();
  }
  if (!stream) co_return Error();
  co_return co_await stream->scanner->Close(ctx);
}

Result<std::shared_ptr<socketWriter>> newSocketWriterFromParsed(const docs::ParsedConfig& conf,
                                                                const bundle::NewManagement& mgr,
                                                                vt::core::Clock& clock) {
  auto w = std::shared_ptr<socketWriter>(new socketWriter());
  w->log_ = mgr.Logger();
  VT_ASSIGN_OR_RETURN(w->address_, conf.FieldString({"address"}));
  VT_ASSIGN_OR_RETURN(w->network_, conf.FieldString({"network"}));
  VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"codec"}));
  VT_ASSIGN_OR_RETURN(codec::Writer codec, codec::GetWriter(name));
  w->suffixFn_ = std::move(codec.suffix);
  w->appendMode_ = codec.append_mode;
  w->clock_ = &clock;
  return w;
}

Task<Error> socketWriter::Connect(Context ctx) {
  {
    std::lock_guard<std::mutex> lock(writerMut_);
    if (writer_) co_return Error();
  }
  Result<SocketConnPtr> conn =
      co_await SocketConn::Dial(ctx, network_, address_, kDialTimeout, *clock_);
  if (!conn.ok()) co_return conn.error();
  std::lock_guard<std::mutex> lock(writerMut_);
  if (!writer_) writer_ = std::move(*conn);
  co_return Error();
}

Task<Error> socketWriter::writeTo(Context ctx, const SocketConnPtr& conn, std::string_view msg) {
  std::pair<std::string_view, bool> suffix = suffixFn_(msg);
  VT_CO_RETURN_IF_ERROR(co_await conn->Write(ctx, msg));
  if (suffix.second) VT_CO_RETURN_IF_ERROR(co_await conn->Write(ctx, suffix.first));
  co_return Error();
}

void socketWriter::drop(const SocketConnPtr& conn) {
  std::lock_guard<std::mutex> lock(writerMut_);
  if (writer_ == conn) {
    writer_->Close();
    writer_.reset();
  }
}

Task<Error> socketWriter::WriteBatch(Context ctx, message::Batch batch) {
  if (JoinsBatches()) {
    SocketConnPtr conn;
    {
      std::lock_guard<std::mutex> lock(writerMut_);
      conn = writer_;
    }
    if (!conn) co_return component::ErrNotConnected();
    // On a byte stream one write reads the same to the peer as one per message, and costs one
    // trip instead of many (a piece of about kGatheredWriteBytes per write).
    for (size_t i = 0; i < batch.Len();) {
      std::string framed;
      Result<size_t> next = AppendFramed(batch, i, suffixFn_, framed);
      if (!next.ok()) co_return vt::core::Errorf("write: %v", next.error().message());
      i = *next;
      Error err = co_await conn->Write(ctx, framed);
      if (err) {
        drop(conn);
        co_return err;
      }
    }
    co_return Error();
  }
  for (size_t i = 0; i < batch.Len(); ++i) {
    SocketConnPtr conn;
    {
      std::lock_guard<std::mutex> lock(writerMut_);
      conn = writer_;
    }
    // A connection of its own for every message under "all-bytes".
    if (!conn && !appendMode_ && i > 0) {
      VT_CO_RETURN_IF_ERROR(co_await Connect(ctx));
      std::lock_guard<std::mutex> lock(writerMut_);
      conn = writer_;
    }
    if (!conn) co_return component::ErrNotConnected();
    // A structured value without a serialised form is an error, not a message of no bytes.
    Result<value::Bytes> checked = batch.At(i).AsBytesChecked();
    if (!checked.ok()) co_return vt::core::Errorf("write: %v", checked.error().message());
    value::Bytes raw = std::move(*checked);
    Error err = co_await writeTo(ctx, conn, raw.view());
    if (err || !appendMode_) drop(conn);
    if (err) co_return err;
  }
  co_return Error();
}

Task<Error> socketWriter::Close(Context) {
  SocketConnPtr conn;
  {
    std::lock_guard<std::mutex> lock(writerMut_);
    conn = std::move(writer_);
    writer_.reset();
  }
  if (conn) conn->Close();
  co_return Error();
}

Result<component::input::StreamedPtr> NewSocketInput(const docs::ParsedConfig& conf,
                                                     bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<socketReader> in, newSocketReaderFromParsed(conf, *mgr));
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  component::input::AsyncPtr async = in;
  if (replay) async = component::input::AsyncPreserver::New(async, mgr->Metrics());
  return component::input::StreamedPtr(
      component::input::AsyncReader::New("socket", std::move(async), std::move(mgr)));
}

Result<component::output::StreamedPtr> NewSocketOutput(const docs::ParsedConfig& conf,
                                                       bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<socketWriter> w, newSocketWriterFromParsed(conf, *mgr));
  const bool joins = w->JoinsBatches();
  component::output::StreamedPtr out(
      component::output::NewAsyncWriter("socket", 1, std::move(w), std::move(mgr)));
  // Datagrams and connections of their own stay one per message, each failing on its own.
  if (joins) out = Coalescer::New(std::move(out));
  return out;
}

}  // namespace morva::impl::io
