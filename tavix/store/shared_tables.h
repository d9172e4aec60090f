#pragma once

// Tables that more than one owner of the state database writes. The store creates them with the
// rest of its schema, and each other owner creates them again when it opens a connection of its
// own (the statements are idempotent), so either may come first.

namespace tavix::store {

// The committed offsets of consumer groups, by topic name. The group coordinator reads and
// writes them; deleting a topic deletes its rows in the same transaction.
inline constexpr const char* kGroupOffsetsTable =
    "CREATE TABLE IF NOT EXISTS group_offsets ("
    " vci TEXT NOT NULL, group_id TEXT NOT NULL, topic TEXT NOT NULL,"
    " partition INTEGER NOT NULL, committed_offset INTEGER NOT NULL,"
    " metadata TEXT NOT NULL, commit_nanos INTEGER NOT NULL,"
    " PRIMARY KEY (vci, group_id, topic, partition));"
    "CREATE INDEX IF NOT EXISTS group_offsets_by_topic ON group_offsets(vci, topic);";

}  // namespace tavix::store
