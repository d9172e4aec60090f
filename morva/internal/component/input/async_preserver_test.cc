#include "morva/internal/component/input/async_preserver.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/message/collapsed_count.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/members.h"
#include "pkg/xsync/wait.h"

namespace morva::component::input {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

std::string Contents(const message::Batch& b) {
  std::string out;
  for (size_t i = 0; i < b.Len(); ++i) out += std::string(b.At(i).AsBytes().view());
  return out;
}

// A source handing out its batches in order, then ending the input; a read past the script waits
// for its context. Records every acknowledgement.
class Source final : public Async {
 public:
  explicit Source(std::vector<std::vector<std::string>> batches, bool end = true)
      : batches_(batches.begin(), batches.end()), end_(end) {}

  Error connect;  // what Connect returns
  // Each message m then holds the document {"in":{"m":"m"},"n":"m"} as a structured value (no
  // raw bytes) and, with `metadata`, the metadata k: m.
  bool structured = false;
  bool metadata = true;
  // Scripted batches are there at once (ReadBatchNow).
  bool now = false;

  Task<Error> Connect(Context) override { co_return connect; }
  Task<Result<ReadResult>> ReadBatch(Context ctx) override {
    std::optional<Result<ReadResult>> next = Next();
    if (next) co_return std::move(*next);
    if (end_) co_return ErrTypeClosed();
    (void)co_await vt::xsync::AwaitEvent(ctx.Done(), Context());
    co_return ctx.Err();
  }
  std::optional<Result<ReadResult>> ReadBatchNow(const Context&) override {
    if (!now) return std::nullopt;
    return Next();
  }
  Task<Error> Close(Context) override { co_return Error(); }

  std::vector<std::string> Acks() {
    std::lock_guard lock(mu_);
    return acks_;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  // The next scripted batch; nothing past the script.
  std::optional<Result<ReadResult>> Next() {
    std::unique_lock lock(mu_);
    ++reads_;
    if (batches_.empty()) return std::nullopt;
    std::vector<std::string> msgs = batches_.front();
    batches_.pop_front();
    std::vector<message::Part> parts;
    std::string name;
    for (const auto& m : msgs) {
      name += m;
      if (!structured) {
        parts.emplace_back(value::Bytes(m));
        continue;
      }
      message::Part& part = parts.emplace_back();
      part.SetStructuredMut(
          *value::DecodeJSON("{\"in\":{\"m\":\"" + m + "\"},\"n\":\"" + m + "\"}"));
      if (metadata) part.MetaSetMut("k", value::Value::String(m));
    }
    ReadResult r;
    r.batch = message::Batch(std::move(parts));
    r.ack = [this, name](Context, Error e) { return Acked(this, name, e); };
    return Result<ReadResult>(std::move(r));
  }

  static Task<Error> Acked(Source* s, std::string name, Error e) {
    std::lock_guard lock(s->mu_);
    s->acks_.push_back(name + (e ? ":" + e.message() : ":ok"));
    co_return Error();
  }

  std::mutex mu_;
  std::deque<std::vector<std::string>> batches_;
  bool end_;
  int reads_ = 0;
  std::vector<std::string> acks_;
};

// As the reader reads: what is there at once first.
Result<ReadResult> Read(AsyncPreserver& p) {
  std::optional<Result<ReadResult>> now = p.ReadBatchNow(Context());
  if (now) return std::move(*now);
  return vt::core::RunSync(p.ReadBatch(Context()));
}
Error Ack(ReadResult& r, Error e) { return vt::core::RunSync(r.ack(Context(), std::move(e))); }

// A batch error over what was delivered, marking the given positions (an empty text marks a
// success).
Error Marked(const message::Batch& delivered, const std::vector<std::pair<int, std::string>>& m) {
  batch::Error be = batch::NewError(delivered, Error("some failed"));
  for (const auto& [i, text] : m) be.Failed(i, text.empty() ? Error() : Error(text));
  return be.ToError();
}

TEST(AsyncPreserverTest, NacksAreReadAgainReducedToTheFailedMessages) {
  struct Case {
    std::string name;
    std::function<Error(const message::Batch&)> nack;
    std::string redelivered;
  };
  const std::vector<Case> cases = {
      {"indexes 1 and 3",
       [](const message::Batch& b) {
         return Marked(b, {{1, "x"}, {3, "y"}});
       },
       "bd"},
      {"plain error", [](const message::Batch&) { return Error("all"); }, "abcde"},
      {"all marked as done",
       [](const message::Batch& b) {
         return Marked(b, {{1, ""}, {3, ""}});
       },
       "abcde"},
      // An archive of a and c carries the tag of a alone.
      {"an archive marked",
       [](const message::Batch& b) {
         message::Part packed =
             b.At(0).WithContext(message::CtxWithCollapsedCount(b.At(0).GetContext(), 2));
         packed.SetBytes(value::Bytes("a\nc"));
         return Marked(message::Batch(std::vector<message::Part>{packed, b.At(1)}), {{0, "x"}});
       },
       "abcde"},
  };
  for (const Case& c : cases) {
    auto src =
        std::make_shared<Source>(std::vector<std::vector<std::string>>{{"a", "b", "c", "d", "e"}});
    auto p = NewAsyncPreserver(src);
    Result<ReadResult> first = Read(*p);
    ASSERT_TRUE(first.ok()) << c.name;
    // Changes downstream never reach what is kept for a re-delivery.
    first->batch.Get(0).SetBytes(value::Bytes("changed"));
    ASSERT_FALSE(Ack(*first, c.nack(first->batch)));
    Result<ReadResult> again = Read(*p);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(Contents(again->batch), c.redelivered) << c.name;
    EXPECT_TRUE(src->Acks().empty());
    // Success after a partial nack acknowledges the whole batch read from the source.
    ASSERT_FALSE(Ack(*again, Error()));
    EXPECT_EQ(src->Acks(), (std::vector<std::string>{"abcde:ok"})) << c.name;
    Result<ReadResult> end = Read(*p);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(vt::core::Is(end.error(), ErrTypeClosed()));
    (void)vt::core::RunSync(p->Close(Context()));
  }
}

TEST(AsyncPreserverTest, ANackOfAReducedBatchKeepsTheMessagesItNames) {
  // The kept batch shrinks to "bd" after the first nack; a nack naming "b" of what came back
  // must read "b" again, not whatever now sits where "b" first was.
  struct Case {
    std::vector<std::pair<int, std::string>> second;  // marks over the re-delivered "bd"
    std::string redelivered;
  };
  const std::vector<Case> cases = {
      {{{0, "no b"}}, "b"},
      {{{1, "no d"}}, "d"},
      {{{0, "no b"}, {1, "no d"}}, "bd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redelivered);
    auto src =
        std::make_shared<Source>(std::vector<std::vector<std::string>>{{"a", "b", "c", "d", "e"}});
    auto p = NewAsyncPreserver(src);
    Result<ReadResult> first = Read(*p);
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(Ack(*first, Marked(first->batch, {{1, "no b"}, {3, "no d"}})));
    Result<ReadResult> again = Read(*p);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(Contents(again->batch), "bd");
    ASSERT_FALSE(Ack(*again, Marked(again->batch, c.second)));
    Result<ReadResult> third = Read(*p);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(Contents(third->batch), c.redelivered);
    ASSERT_FALSE(Ack(*third, Error()));
    EXPECT_EQ(src->Acks(), (std::vector<std::string>{"abcde:ok"}));
    (void)vt::core::RunSync(p->Close(Context()));
  }
}

// What the downstream changes in place, in the messages or in the list they came in, never
// reaches a re-delivery: every delivery is the batch as read, whether it is kept as its only
// message or as a list.
// Read in the background and there at once (where a read of one message goes out as the source
// gave it).
TEST(AsyncPreserverTest, ChangesMadeDownstreamNeverReachAReplay) {
  for (const bool now : {false, true}) {
    for (const std::vector<std::string>& read :
         {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b", "c"}}) {
      SCOPED_TRACE(::testing::Message() << read.size() << " now " << now);
      auto src = std::make_shared<Source>(std::vector<std::vector<std::string>>{read});
      src->now = now;
      auto p = NewAsyncPreserver(src);
      std::string as_read;
      for (const std::string& m : read) as_read += m;
      for (int delivery = 0; delivery < 3; ++delivery) {
        Result<ReadResult> got = Read(*p);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(Contents(got->batch), as_read);
        for (size_t i = 0; i < got->batch.Len(); ++i) {
          EXPECT_EQ(got->batch.At(i).MetaGetStr("seen"), "");
          EXPECT_FALSE(got->batch.At(i).ErrorGet());
          message::Part part = got->batch.Get(static_cast<int64_t>(i));
          part.SetBytes(value::Bytes("changed"));
          part.MetaSetMut("seen", value::Value::String("yes"));
          part.ErrorSet(Error("failed downstream"));
        }
        got->batch.Append(message::Part(value::Bytes("added")));
        if (delivery < 2) {
          ASSERT_FALSE(Ack(*got, Error("again")));
        } else {
          ASSERT_FALSE(Ack(*got, Error()));
        }
      }
      EXPECT_EQ(src->Acks(), (std::vector<std::string>{as_read + ":ok"}));
      (void)vt::core::RunSync(p->Close(Context()));
    }
  }
}

// A kept message shares its document and metadata with the one delivered until either is
// written: changes made in place downstream, one and two levels deep and to a metadata value
// (added when the message came without metadata, as a generated document does), never reach what
// a re-delivery sends.
TEST(AsyncPreserverTest, InPlaceChangesToDocumentsNeverReachAReplay) {
  for (const bool now : {false, true}) {
    for (const bool metadata : {true, false}) {
      for (const std::vector<std::string>& read :
           {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b"}}) {
        SCOPED_TRACE(::testing::Message()
                     << read.size() << " metadata " << metadata << " now " << now);
        auto src = std::make_shared<Source>(std::vector<std::vector<std::string>>{read});
        src->now = now;
        src->structured = true;
        src->metadata = metadata;
        auto p = NewAsyncPreserver(src);
        for (int delivery = 0; delivery < 3; ++delivery) {
          SCOPED_TRACE(delivery);
          Result<ReadResult> got = Read(*p);
          ASSERT_TRUE(got.ok());
          ASSERT_EQ(got->batch.Len(), read.size());
          for (size_t i = 0; i < read.size(); ++i) {
            message::Part part = got->batch.Get(static_cast<int64_t>(i));
            ASSERT_FALSE(part.HoldsOnlyBytes());
            Result<const value::Value*> doc = part.AsStructured();
            ASSERT_TRUE(doc.ok());
            EXPECT_EQ(*value::EncodeJSON(**doc),
                      "{\"in\":{\"m\":\"" + read[i] + "\"},\"n\":\"" + read[i] + "\"}");
            EXPECT_EQ(part.MetaGetStr("k"), metadata ? read[i] : "");
            EXPECT_EQ(part.HasMetadata(), metadata);
            Result<value::Value*> mut = part.AsStructuredMut();
            ASSERT_TRUE(mut.ok());
            value::SetMember(*mut, "n", value::Value::String("changed"));
            value::Value& in = (*mut)->mutable_object().at(value::Bytes("in"));
            value::SetMember(&in, "m", value::Value::String("changed"));
            if (metadata) {
              value::Value* k = part.MetaGetMut("k");
              ASSERT_NE(k, nullptr);
              *k = value::Value::String("changed");
            } else {
              part.MetaSetMut("k", value::Value::String("changed"));
            }
          }
          ASSERT_FALSE(Ack(*got, delivery < 2 ? Error("again") : Error()));
        }
        std::string as_read;
        for (const std::string& m : read) as_read += m;
        EXPECT_EQ(src->Acks(), (std::vector<std::string>{as_read + ":ok"}));
        (void)vt::core::RunSync(p->Close(Context()));
      }
    }
  }
}

TEST(AsyncPreserverTest, TheInputStaysOpenAfterTheSourceEndsUntilEverythingIsDelivered) {
  auto src = std::make_shared<Source>(std::vector<std::vector<std::string>>{{"a"}});
  auto local = metrics::NewLocal();
  auto p = NewAsyncPreserver(src, metrics::NewNamespaced(local));
  Result<ReadResult> a = Read(*p);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(local->GetCounters()["retry_list_items"], 1);
  EXPECT_EQ(local->GetCounters()["retry_list_bytes"], 1);
  // The source has ended, but "a" is still out: the next read waits for it.
  auto waiting = std::make_shared<Result<ReadResult>>(Error("not yet"));
  vt::core::Event got;
  vt::core::Executor::Default().Spawn([](std::shared_ptr<AsyncPreserver> p,
                                         std::shared_ptr<Result<ReadResult>> out,
                                         vt::core::Event got) -> Task<void> {
    *out = co_await p->ReadBatch(Context());
    got.Set();
  }(p, waiting, got));
  ASSERT_FALSE(Ack(*a, Error("nope")));
  ASSERT_TRUE(got.WaitBlockingFor(std::chrono::seconds(10)));
  ASSERT_TRUE(waiting->ok());
  EXPECT_EQ(Contents((*waiting)->batch), "a");
  EXPECT_EQ(local->GetCounters()["retry_list_replayed"], 1);
  // While "a" is out, a source that refuses to connect because it ended keeps the input open.
  src->connect = ErrTypeClosed();
  EXPECT_FALSE(vt::core::RunSync(p->Connect(Context())));
  ASSERT_FALSE(Ack(**waiting, Error()));
  EXPECT_EQ(src->Acks(), (std::vector<std::string>{"a:ok"}));
  EXPECT_EQ(local->GetCounters()["retry_list_items"], 0);
  Result<ReadResult> end = Read(*p);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(vt::core::Is(end.error(), ErrTypeClosed()));
  EXPECT_TRUE(vt::core::Is(vt::core::RunSync(p->Connect(Context())), ErrTypeClosed()));
  EXPECT_EQ(src->Reads(), 2);  // "a" once, then the end; never read again after it
}

// Answers every transaction held with success, stops the reader and waits for its close; the
// source's acknowledgements then, sorted.
std::vector<std::string> SucceedAndClose(AsyncReader& r, Source& src,
                                         std::vector<message::Transaction>& held) {
  for (auto& t : held) EXPECT_FALSE(vt::core::RunSync(t.Ack(Context(), Error())));
  r.TriggerStopConsuming();
  auto ctx = vt::core::WithTimeout(Context(), std::chrono::seconds(10));
  EXPECT_FALSE(vt::core::RunSync(r.WaitForClose(ctx.first)));
  ctx.second();
  std::vector<std::string> acks = src.Acks();
  std::sort(acks.begin(), acks.end());
  return acks;
}

TEST(AsyncPreserverTest, UnderTheReaderANackedBatchComesBackAndIsAcknowledgedOnce) {
  for (const bool now : {false, true}) {
    SCOPED_TRACE(now ? "there at once" : "in the background");
    auto src = std::make_shared<Source>(std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}},
                                        /*end=*/false);
    src->now = now;
    auto r = AsyncReader::New("scripted", NewAsyncPreserver(src), nullptr);
    auto take = [&] {
      auto got = vt::core::RunSync(r->TransactionChan()->Receive(Context()));
      EXPECT_TRUE(got.ok());
      return std::move(*got);
    };
    message::Transaction a = take();
    // The nack reaches the list through the reader's waiter, at a moment of its own, so only the
    // re-delivery itself is certain here (its order before new reads is the list's own test).
    EXPECT_FALSE(vt::core::RunSync(a.Ack(Context(), Error("no a"))));
    std::vector<std::string> seen;
    std::vector<message::Transaction> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(take());
      seen.push_back(Contents(held.back().Payload));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(src->Acks().empty());
    std::vector<std::string> acks = SucceedAndClose(*r, *src, held);
    EXPECT_EQ(acks, (std::vector<std::string>{"a:ok", "b:ok", "c:ok"}));
  }
}

// The reader takes reads that are there at once without waiting for them; an empty read with
// an acknowledgement of its own is then answered before the next read, once, and with success.
TEST(AsyncPreserverTest, UnderTheReaderAnEmptyReadIsAnsweredOnceBeforeTheNextRead) {
  auto src = std::make_shared<Source>(std::vector<std::vector<std::string>>{{"a"}, {}, {"b"}},
                                      /*end=*/false);
  auto r = AsyncReader::New("scripted", NewAsyncPreserver(src), nullptr);
  std::vector<message::Transaction> held;
  for (const char* want : {"a", "b"}) {
    auto got = vt::core::RunSync(r->TransactionChan()->Receive(Context()));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Contents(got->Payload), want);
    held.push_back(std::move(*got));
  }
  // Taken at "b": the empty read's answer came before "b" was read.
  EXPECT_EQ(src->Acks(), (std::vector<std::string>{":ok"}));
  std::vector<std::string> acks = SucceedAndClose(*r, *src, held);
  EXPECT_EQ(acks, (std::vector<std::string>{":ok", "a:ok", "b:ok"}));
}

}  // namespace
}  // namespace morva::component::input
