#pragma once

// A small server of MongoDB's wire protocol on loopback, keeping collections in memory and
// recording every command it is sent.
//
// It speaks the legacy OP_QUERY handshake (answered with OP_REPLY) and OP_MSG with body and
// document-sequence sections. Commands: hello/isMaster, ping, find, getMore, aggregate ($match,
// $sort, $skip, $limit), killCursors, insert, update ($set, $unset, $inc or a replacement;
// upsert), delete, endSessions, buildInfo. Filters hold equality on (dotted) fields and the
// operators $eq, $ne, $gt, $gte, $lt and $lte. A unique index on one field makes inserts and
// updates that repeat a value fail with the duplicate-key error 11000.

#include <bson/bson.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/impl/mongodb/bson_doc.h"

namespace morva::impl::mongodb::testing {

class OpMsgFake {
 public:
  struct Command {
    std::string name, db;
    std::string json;  // the body as relaxed Extended JSON, document sequences merged in
  };

  OpMsgFake();
  ~OpMsgFake();
  OpMsgFake(const OpMsgFake&) = delete;
  OpMsgFake& operator=(const OpMsgFake&) = delete;

  int Port() const { return port_; }
  // A URL of the server; extra is appended as URL options.
  std::string URL(const std::string& extra = "") const;

  // Stores a document given as Extended JSON.
  void Insert(const std::string& db, const std::string& coll, const std::string& json);
  // The stored documents in order, as canonical Extended JSON (libbson's own writer).
  std::vector<std::string> Documents(const std::string& db, const std::string& coll);
  size_t Count(const std::string& db, const std::string& coll);
  // Forgets the collection's documents.
  void Drop(const std::string& db, const std::string& coll);
  // Whether commands are recorded (they are from the start).
  void Record(bool on);
  void UniqueIndex(const std::string& db, const std::string& coll, const std::string& field);
  // The next `times` commands of that name fail with the code and message.
  void FailNext(const std::string& command, int times, int code, const std::string& message);
  // The next command of that name is not run but answered with this document (Extended JSON),
  // as a server that answers out of the protocol would.
  void ReplyNext(const std::string& command, const std::string& json);
  // The next `times` commands of that name wait, before they are run, until Release.
  void HoldNext(const std::string& command, int times = 1);
  // How many commands wait now.
  int Held();
  // Runs and answers every command that waits, and holds no more.
  void Release();
  // Commands received so far, of that name only when one is given; handshakes are left out.
  std::vector<Command> Commands(const std::string& name = "");
  int Connections() const { return connections_.load(); }

 private:
  using Doc = Bson;
  struct cursor {
    std::string ns;
    std::vector<Doc> rest;
  };
  struct failure {
    int times = 0;
    int code = 0;
    std::string message;
  };

  void acceptLoop();
  void serve(int fd);
  Doc dispatch(const bson_t& cmd, bool* handshake);
  Doc find(const std::string& ns, const bson_t& cmd);
  Doc aggregate(const std::string& ns, const bson_t& cmd);
  Doc getMore(const std::string& db, const bson_t& cmd);
  Doc insert(const std::string& ns, const bson_t& cmd);
  Doc update(const std::string& ns, const bson_t& cmd);
  Doc remove(const std::string& ns, const bson_t& cmd);
  Doc cursorReply(const std::string& ns, std::vector<Doc> docs, int32_t batchSize,
                  bool singleBatch);
  bool duplicate(const std::string& ns, const bson_t& doc, const bson_t* except,
                 std::string* field);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::map<std::string, std::vector<Doc>> data_;
  std::map<std::string, std::set<std::string>> unique_;
  std::map<int64_t, cursor> cursors_;
  int64_t nextCursor_ = 1000;
  std::map<std::string, failure> failures_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, int> holds_;
  int held_ = 0;
  uint64_t releases_ = 0;
  std::condition_variable released_;
  std::vector<Command> commands_;
  bool record_ = true;
};

}  // namespace morva::impl::mongodb::testing
