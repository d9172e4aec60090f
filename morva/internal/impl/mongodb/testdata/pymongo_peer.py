# pymongo against the OP_MSG fake: python3 pymongo_peer.py URL
#
# Each step prints one line "step: value" with the value as JSON; "batches: …" lines give the
# cursor batches pymongo received since the step before, as seen by a command listener.
import datetime
import json
import sys

import bson
import pymongo
from pymongo import errors, monitoring


class Batches(monitoring.CommandListener):
    def __init__(self):
        self.seen = []

    def started(self, event):
        pass

    def succeeded(self, event):
        cursor = event.reply.get("cursor")
        if cursor is not None:
            batch = cursor.get("firstBatch", cursor.get("nextBatch"))
            self.seen.append("%s:%d" % (event.command_name, len(batch)))

    def failed(self, event):
        self.seen.append("%s:failed" % event.command_name)

    def take(self):
        out, self.seen = self.seen, []
        return out


def out(step, value):
    print("%s: %s" % (step, json.dumps(value)), flush=True)


listener = Batches()
client = pymongo.MongoClient(sys.argv[1], serverSelectionTimeoutMS=10000, connectTimeoutMS=10000,
                             socketTimeoutMS=10000, event_listeners=[listener])
items = client.shop.items

r = items.insert_many([{"n": i, "tag": "even" if i % 2 == 0 else "odd"} for i in range(10)])
out("insert_many", [r.acknowledged, len(r.inserted_ids)])

# Seven of the nine matches, in threes: a first batch of three and two getMores.
found = items.find({"n": {"$gte": 1}}).sort("n", pymongo.DESCENDING).limit(7).batch_size(3)
out("find", [d["n"] for d in found])
out("batches", listener.take())

# The even numbers, highest first, past the first one, at most three, in twos.
agg = items.aggregate([{"$match": {"tag": "even"}}, {"$sort": {"n": -1}}, {"$skip": 1},
                       {"$limit": 3}], batchSize=2)
out("aggregate", [d["n"] for d in agg])
out("batches", listener.take())

# A cursor closed after its first batch is killed on the server.
open_cursor = items.find({}).batch_size(2)
next(open_cursor)
out("open_cursor", open_cursor.cursor_id)
open_cursor.close()
listener.take()

# Values of the common BSON types round-trip through the server's storage unchanged.
typed = {
    "_id": "typed",
    "i32": 7,
    "i64": bson.int64.Int64(1 << 40),
    "dbl": 1.5,
    "str": "caf\u00e9",
    "yes": True,
    "nil": None,
    "at": datetime.datetime(2024, 1, 2, 3, 4, 5, 678000),
    "oid": bson.ObjectId("65a1b2c3d4e5f60718293a4b"),
    "bin": b"\x00\x01\xff",
    "user_bin": bson.binary.Binary(b"\x02", 0x80),
    "dec": bson.decimal128.Decimal128("1.10"),
    "arr": [1, "a", {"x": 1}],
    "doc": {"y": {"z": 2}},
}
items.insert_one(typed)
back = items.find_one({"_id": "typed"})
out("round_trip", [back == typed, sorted("%s=%s" % (k, type(v).__name__) for k, v in back.items())])
items.delete_one({"_id": "typed"})

r = items.update_one({"n": 3}, {"$set": {"name": "three"}, "$inc": {"n": 100}})
out("update_one", [r.matched_count, r.modified_count])
r = items.update_one({"n": 103}, {"$set": {"name": "three"}})
out("update_unchanged", [r.matched_count, r.modified_count])
r = items.update_many({"tag": "odd"}, {"$inc": {"hits": 1}})
out("update_many", [r.matched_count, r.modified_count])
r = items.update_one({"n": 50}, {"$set": {"name": "fifty"}}, upsert=True)
out("upsert", [r.matched_count, r.modified_count, isinstance(r.upserted_id, bson.ObjectId)])
r = items.replace_one({"n": 2}, {"n": 2, "name": "two"})
out("replace_one", [r.matched_count, r.modified_count])
d = items.find_one({"name": "three"})
out("updated", [d["n"], type(d["n"]).__name__, d["hits"], type(d["hits"]).__name__])
d = items.find_one({"n": 2})
out("replaced", sorted(d.keys()))
items.update_one({"n": 103}, {"$inc": {"hits": 2147483647, "ratio": 0.5}})
d = items.find_one({"n": 103})
out("promoted", [d["hits"], type(d["hits"]).__name__, d["ratio"]])

# An unacknowledged write goes out flagged "more to come", and the server answers nothing.
r = items.with_options(write_concern=pymongo.WriteConcern(w=0)).insert_one({"n": 70})
out("unacknowledged", [r.acknowledged, [d["n"] for d in items.find({"n": 70})]])

r = items.delete_one({"tag": "even"})
out("delete_one", r.deleted_count)
r = items.delete_many({"tag": "odd"})
out("delete_many", r.deleted_count)
out("left", sorted(d["n"] for d in items.find({})))

users = client.shop.users
users.insert_one({"email": "a@x"})
try:
    users.insert_one({"email": "a@x"})
    out("duplicate", None)
except errors.DuplicateKeyError as e:
    out("duplicate", e.code)
try:
    users.insert_many([{"email": "b@x"}, {"email": "a@x"}, {"email": "c@x"}])
    out("duplicate_ordered", None)
except errors.BulkWriteError as e:
    out("duplicate_ordered",
        [e.details["nInserted"], [[w["index"], w["code"]] for w in e.details["writeErrors"]]])
try:
    users.insert_many([{"email": "d@x"}, {"email": "b@x"}, {"email": "e@x"}], ordered=False)
    out("duplicate_unordered", None)
except errors.BulkWriteError as e:
    out("duplicate_unordered",
        [e.details["nInserted"], [[w["index"], w["code"]] for w in e.details["writeErrors"]]])
try:
    users.update_one({"email": "e@x"}, {"$set": {"email": "a@x"}})
    out("duplicate_update", None)
except errors.DuplicateKeyError as e:
    out("duplicate_update", e.code)
out("emails", sorted(d["email"] for d in users.find({})))

client.close()
out("done", True)
