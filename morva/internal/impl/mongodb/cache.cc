// The `mongodb` cache: one document per key, the key and the value in configured fields.

#include <memory>
#include <string>
#include <utility>

#include "morva/internal/impl/mongodb/components.h"
#include "morva/public/service/errors.h"

namespace morva::impl::mongodb {

using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;

namespace {

// Passed both to BlockingCache and to getClient as the pool's limit, so the two stay equal when
// this number changes.
constexpr int kThreads = 4;
// The server's code for a write that would break a unique index.
constexpr int32_t kDuplicateKey = 11000;

struct cursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};

// Each operation builds its BSON, borrows a pooled client through onCollection and turns driver
// errors into Error values by FromBsonError. The client, collection and field names are set by the
// constructor and not reassigned, so calls on several threads share them without a lock here.
class mongodbCache final : public service::BlockingCache {
 public:
  mongodbCache(std::shared_ptr<Client> client, std::string collection, std::string keyField,
               std::string valueField)
      : BlockingCache(kThreads),
        client_(std::move(client)),
        collection_(std::move(collection)),
        keyField_(std::move(keyField)),
        valueField_(std::move(valueField)) {}

  Result<std::string> GetBlocking(Context, const std::string& key) override {
    std::string value;
    Error err = onCollection([&](mongoc_collection_t* coll) -> Error {
      Bson filter = filterOf(key);
      Bson opts = NewBson();
      // One document is enough, and the limit spares the server from preparing more when several
      // match.
      BSON_APPEND_INT64(opts.get(), "limit", 1);
      std::unique_ptr<mongoc_cursor_t, cursorFree> cursor(
          mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
      const bson_t* doc = nullptr;
      // A false return means either that nothing matched or that the query failed, and only
      // mongoc_cursor_error tells the two apart.
      if (!mongoc_cursor_next(cursor.get(), &doc)) {
        bson_error_t berr;
        // A failed query is no answer about the key.
        if (mongoc_cursor_error(cursor.get(), &berr)) return FromBsonError(berr);
        return service::ErrKeyNotFound();
      }
      // The document belongs to the cursor, so the value is copied out here, before the cursor is
      // destroyed at the end of this block.
      return fieldOf(*doc, &value);
    });
    if (err) return err;
    return value;
  }

  Error SetBlocking(Context, const std::string& key, const std::string& value,
                    std::optional<Duration>) override {
    // An upsert: a matching document has only its value field changed and keeps its other fields.
    // When none matches, the server makes one from the equality filter and the $set together,
    // which gives it both the key and the value.
    return onCollection([&](mongoc_collection_t* coll) -> Error {
      Bson filter = filterOf(key);
      Bson update = NewBson();
      bson_t set;
      BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
      // Lengths are passed explicitly, so a value with a zero byte inside is stored whole instead
      // of ending at that byte.
      bson_append_utf8(&set, valueField_.data(), static_cast<int>(valueField_.size()), value.data(),
                       static_cast<int>(value.size()));
      // The child document must be closed before the parent is used, since this call completes the
      // parent's lengths.
      bson_append_document_end(update.get(), &set);
      Bson opts = NewBson();
      BSON_APPEND_BOOL(opts.get(), "upsert", true);
      bson_error_t berr;
      if (!mongoc_collection_update_one(coll, filter.get(), update.get(), opts.get(), nullptr,
                                        &berr)) {
        return FromBsonError(berr);
      }
      return Error();
    });
  }

  // Makes a plain insert and leaves it to the server to detect an existing key, so there is no gap
  // between a check and the write. This depends on the key field being unique in the collection,
  // as "_id" is or as a unique index makes it.
  Error AddBlocking(Context, const std::string& key, const std::string& value,
                    std::optional<Duration>) override {
    Error err = onCollection([&](mongoc_collection_t* coll) -> Error {
      // The filter already holds the key as its single field, so adding the value to it gives the
      // whole document.
      Bson doc = filterOf(key);
      bson_append_utf8(doc.get(), valueField_.data(), static_cast<int>(valueField_.size()),
                       value.data(), static_cast<int>(value.size()));
      bson_error_t berr;
      if (!mongoc_collection_insert_one(coll, doc.get(), nullptr, nullptr, &berr)) {
        return FromBsonError(berr);
      }
      return Error();
    });
    // Only the duplicate-key answer means that the key exists. Other failures go back unchanged.
    if (err && ServerCode(err) == kDuplicateKey) return service::ErrKeyAlreadyExists();
    return err;
  }

  Error DeleteBlocking(Context, const std::string& key) override {
    // Deleting a key that is not there succeeds, because a delete that matches no document is no
    // error to the server.
    return onCollection([&](mongoc_collection_t* coll) -> Error {
      Bson filter = filterOf(key);
      bson_error_t berr;
      if (!mongoc_collection_delete_one(coll, filter.get(), nullptr, nullptr, &berr)) {
        return FromBsonError(berr);
      }
      return Error();
    });
  }

  Error CloseBlocking(Context) override {
    // Later operations get ErrNotConnected from the client. Those already running hold their own
    // share of the pool and can finish.
    client_->Disconnect();
    return Error();
  }

 private:
  // Runs the callback with the configured collection on a borrowed client. The collection handle
  // is released before the client goes back, which the driver requires of anything made from a
  // client, so callbacks must not keep the pointer.
  Error onCollection(const std::function<Error(mongoc_collection_t*)>& fn) {
    return client_->With([&](mongoc_client_t* c) {
      Collection coll(
          mongoc_client_get_collection(c, client_->Database().c_str(), collection_.c_str()));
      return fn(coll.get());
    });
  }

  Bson filterOf(const std::string& key) const {
    Bson f = NewBson();
    bson_append_utf8(f.get(), keyField_.data(), static_cast<int>(keyField_.size()), key.data(),
                     static_cast<int>(key.size()));
    return f;
  }

  // Copies the value field out of a document as raw bytes, accepting a string or binary data. A
  // missing field or another type, such as a number, is an error rather than an absent key.
  Error fieldOf(const bson_t& doc, std::string* out) const {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &doc, valueField_.c_str())) {
      return vt::core::Errorf("error getting field from document %s: %v", valueField_,
                              "element not found");
    }
    uint32_t len = 0;
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      const char* s = bson_iter_utf8(&it, &len);
      out->assign(s, len);
      return Error();
    }
    if (BSON_ITER_HOLDS_BINARY(&it)) {
      bson_subtype_t sub;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &sub, &len, &data);
      // Empty binary data may come with a null pointer, for which the length is forced to zero.
      out->assign(reinterpret_cast<const char*>(data), data ? len : 0);
      return Error();
    }
    return vt::core::Errorf("error getting field from document %s: %v", valueField_,
                            "the value is neither a string nor binary data");
  }

  std::shared_ptr<Client> client_;
  std::string collection_, keyField_, valueField_;
};

}  // namespace

Result<std::shared_ptr<service::Cache>> newMongodbCacheFromConfig(
    const service::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<Client> client, getClient(conf, kThreads));
  VT_ASSIGN_OR_RETURN(std::string collection, conf.FieldString({"collection"}));
  VT_ASSIGN_OR_RETURN(std::string keyField, conf.FieldString({"key_field"}));
  VT_ASSIGN_OR_RETURN(std::string valueField, conf.FieldString({"value_field"}));
  return std::shared_ptr<service::Cache>(std::make_shared<mongodbCache>(
      std::move(client), std::move(collection), std::move(keyField), std::move(valueField)));
}

}  // namespace morva::impl::mongodb
