#pragma once

// Setting an object's members one at a time, for a caller that builds an object up (the mapping
// language's assignments). While an object has few members they stay a sorted list in the
// object's own block (see value.h), which grows as members come; past that, and for an object
// whose members are already a tree, they change in its tree as through mutable_object(). Either
// way a shared object is copied first (one level), so no other holder sees the change.

#include <cstddef>
#include <string_view>

#include "morva/internal/value/value.h"

namespace morva::value {

// An empty object for members set one at a time, with room in its block for `room` of them (the
// usual few for 0; no more than an object keeps as a list).
Value NewMemberObject(size_t room = 0);

// The member `key` of the object *obj for change, or nullptr when it has none. The pointer is
// good until the object next changes.
Value* MutableMember(Value* obj, std::string_view key);

// Sets the member `key` of the object *obj to v, replacing the value it had, and gives where the
// value now lies (good until the object next changes).
Value* SetMember(Value* obj, std::string_view key, Value v);

}  // namespace morva::value
