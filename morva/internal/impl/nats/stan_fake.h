#pragma once

// A small fake of a NATS Streaming server for tests, running over nats-server: it answers
// connect, subscribe, unsubscribe, publish, acknowledgement, ping and close requests of the
// streaming protocol (protobuf messages on the server's request subjects), delivers published
// messages to the subscriptions of their subject, and records every request as a line of text.

#include <nats/nats.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace morva::impl::nats::testing {

class StanFake {
 public:
  StanFake(const std::string& url, const std::string& cluster);
  ~StanFake();
  bool Started() const { return started_; }

  // "connect <client>", "sub <subject> durable=<d> start=<n>", "unsub <subject>",
  // "subclose <subject>", "pub <subject> <data>", "ack <sequence>", "close <client>".
  std::vector<std::string> Events();
  bool Has(const std::string& event);
  size_t Count(const std::string& prefix);
  // Publishes as a client would: stored and delivered to the subject's subscriptions.
  void Publish(const std::string& subject, const std::string& data);
  // Forgets every client: their next ping is answered as from a server that lost them.
  void DropClients();

 private:
  struct Sub {
    std::string subject;
    std::string inbox;
    std::string ackInbox;
  };
  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure);
  void Handle(natsMsg* m);
  void Record(std::string e);
  void Deliver(const std::string& subject, uint64_t seq, const std::string& data);
  void Reply(natsMsg* m, const std::string& body);

  std::string prefix_;
  std::shared_ptr<natsConnection> nc_;
  std::vector<natsSubscription*> subs_;
  bool started_ = false;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::set<std::string> clients_;
  std::set<std::string> conns_;
  std::vector<Sub> subscriptions_;
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> stored_;
  uint64_t seq_ = 0;
  int nextAck_ = 0;
};

}  // namespace morva::impl::nats::testing
