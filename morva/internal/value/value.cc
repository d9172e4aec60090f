#include "morva/internal/value/value.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "morva/internal/value/json.h"
#include "morva/internal/value/json_deferred.h"
#include "morva/internal/value/members.h"
#include "morva/internal/value/numbers.h"

namespace morva::value {

struct ValueAccess {
  static Members ListOf(const Value& listed);
  static Value::ContainerRep*& RepOf(Value& v) { return v.p_.rep; }
  [[noreturn]] static void WrongKind(const Value& v, const char* accessor) {
    v.WrongKind(accessor);
  }
};

// What a container holds its elements as. It only moves forward (text, then list, then tree), each
// step published with a release store once the new form is complete.
enum Form : uint8_t {
  kText,  // only the `deferred` JSON text
  kList,  // objects: the sorted `list` of members
  kTree,  // the Array or Object itself (an object may still keep its list, no longer used)
};

struct Value::ContainerRep {
  std::atomic<uint32_t> refs{1};
  std::atomic<uint8_t> form{kTree};
  bool use_number = true;
  uint8_t levels = 0;
  uint32_t max_depth = 0;
  uint32_t capacity = 0;  // an object's room for members in its own block (see ObjectRep)
  Bytes deferred;
};

namespace {

struct ArrayRep : Value::ContainerRep {
  Array items;
};

void Unref(Value::ContainerRep* rep, Kind kind) noexcept;

// An object's members as a list lie either in the block of the object itself, after the rep
// (`capacity` of them), or in the block of another object that `holder` holds a reference to (a
// deferred object built from its text). Kept small: every object has one.
struct ObjectRep : Value::ContainerRep {
  Object entries;
  Members list;
  Value::ContainerRep* holder = nullptr;

  ~ObjectRep() {
    DestroyTrailing();
    if (holder != nullptr) Unref(holder, Kind::kObject);
  }
  Member* Trailing() {
    return reinterpret_cast<Member*>(reinterpret_cast<char*>(this) + sizeof(ObjectRep));
  }
  void DestroyTrailing() {
    if (list.data() != Trailing()) return;
    for (size_t i = 0; i < list.size(); ++i) list.data()[i].~Member();
  }
  void DropList() {
    DestroyTrailing();
    list = Members();
    if (holder != nullptr) Unref(std::exchange(holder, nullptr), Kind::kObject);
  }
};
static_assert(sizeof(ObjectRep) % alignof(Member) == 0);

ObjectRep* NewObjectRep(size_t capacity) {
  if (capacity > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  void* mem = ::operator new(sizeof(ObjectRep) + capacity * sizeof(Member));
  auto* rep = new (mem) ObjectRep;
  rep->capacity = static_cast<uint32_t>(capacity);
  return rep;
}

// Containers whose last reference went while another container was being destroyed on this
// thread. Destroying them from one loop instead of from inside their parent's destructor keeps
// the stack flat however deep the value is.
// Set once this thread's list is destroyed at its exit; values other thread-local objects still
// hold are destroyed after it, and free their containers at once instead.
thread_local bool tls_pending_gone = false;
struct PendingFrees {
  bool draining = false;
  std::vector<std::pair<Value::ContainerRep*, Kind>> reps;
  ~PendingFrees() { tls_pending_gone = true; }
};
thread_local PendingFrees tls_pending;

void Delete(Value::ContainerRep* rep, Kind kind) {
  if (kind == Kind::kArray) {
    delete static_cast<ArrayRep*>(rep);
  } else {
    auto* object = static_cast<ObjectRep*>(rep);
    object->~ObjectRep();
    ::operator delete(object);
  }
}

void Unref(Value::ContainerRep* rep, Kind kind) noexcept {
  if (rep->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (tls_pending_gone) {
    Delete(rep, kind);
    return;
  }
  PendingFrees& pending = tls_pending;
  if (pending.draining) {
    pending.reps.emplace_back(rep, kind);
    return;
  }
  pending.draining = true;
  Delete(rep, kind);
  while (!pending.reps.empty()) {
    const auto [r, k] = pending.reps.back();
    pending.reps.pop_back();
    Delete(r, k);
  }
  pending.draining = false;
}

bool SoleOwner(const Value::ContainerRep* rep) {
  return rep->refs.load(std::memory_order_acquire) == 1;
}

// Deferred containers are built under one of a few locks picked by address, so that readers on
// several threads build each one once and see it whole.
std::mutex& BuildLock(const Value::ContainerRep* rep) {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(rep) >> 6) % 64];
}

// Reads a deferred container's text: an array into its items, an object into its list (or, for
// text too short to be shared, its tree).
void BuildFromText(Value::ContainerRep* rep, Kind kind) {
  std::lock_guard<std::mutex> lock(BuildLock(rep));
  if (rep->form.load(std::memory_order_relaxed) != kText) return;
  DecodeOptions opts;
  opts.use_number = rep->use_number;
  opts.max_depth = rep->max_depth;
  // An array's elements are mostly used together (mapped, filtered, summed), so they are built
  // with it; an object's members wait on their own.
  const int levels = kind == Kind::kArray ? 0 : rep->levels;
  DeferredElements into;
  Value listed;
  if (kind == Kind::kArray) {
    into.items = &static_cast<ArrayRep*>(rep)->items;
  } else {
    into.listed = &listed;
    into.tree = &static_cast<ObjectRep*>(rep)->entries;
  }
  if (vt::core::Error err = DecodeDeferredInto(rep->deferred, opts, levels, &into)) {
    // The text was read without an error when the container was made.
    std::fprintf(stderr, "morva value: deferred JSON does not read back: %s\n",
                 err.message().c_str());
    std::abort();
  }
  const Form form = kind == Kind::kObject && into.is_listed ? kList : kTree;
  if (form == kList) {
    auto* object = static_cast<ObjectRep*>(rep);
    object->list = ValueAccess::ListOf(listed);
    // The list's block stays while this object keeps a reference to it.
    object->holder = ValueAccess::RepOf(listed);
    object->holder->refs.fetch_add(1, std::memory_order_relaxed);
  }
  rep->deferred = Bytes();
  rep->form.store(form, std::memory_order_release);
}

// Builds an object's tree from its list. The list stays, since other threads may be reading it,
// unless `sole` says that nothing else can (the caller changes a value it alone holds). The tree
// is built apart and then put in place, so a failed allocation leaves the object as it was.
void BuildTree(ObjectRep* rep, bool sole) {
  std::lock_guard<std::mutex> lock(BuildLock(rep));
  if (rep->form.load(std::memory_order_relaxed) != kList) return;
  Object tree;
  for (const auto& member : rep->list) tree.emplace_hint(tree.end(), member.first, member.second);
  rep->entries = std::move(tree);
  if (sole) rep->DropList();
  rep->form.store(kTree, std::memory_order_release);
}

Form LoadForm(const Value::ContainerRep* rep) {
  return static_cast<Form>(rep->form.load(std::memory_order_acquire));
}

// The container with its elements in their final form (items or entries).
void Built(Value::ContainerRep* rep, Kind kind, bool sole = false) {
  Form form = LoadForm(rep);
  if (form == kTree) return;
  if (form == kText) {
    BuildFromText(rep, kind);
    form = LoadForm(rep);
  }
  if (form == kList) BuildTree(static_cast<ObjectRep*>(rep), sole);
}

// The first eight bytes of key as OrderPrefix gives them.
uint64_t KeyPrefix(std::string_view key) {
  uint64_t prefix = 0;
  std::memcpy(&prefix, key.data(), std::min<size_t>(key.size(), 8));
  return __builtin_bswap64(prefix);
}

// Where key is or would go in the sorted list: keys are told apart by their first eight bytes
// as one number before their bytes are compared.
size_t ListPosition(const Members& list, std::string_view key) {
  const uint64_t prefix = KeyPrefix(key);
  size_t lo = 0;
  size_t hi = list.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const Member& m = list[mid];
    const uint64_t p = m.first.OrderPrefix();
    if (p != prefix ? p < prefix : m.first.view() < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// An object read as far as its list, when it has one.
Form Listed(ObjectRep* rep) {
  Form form = LoadForm(rep);
  if (form != kText) return form;
  BuildFromText(rep, Kind::kObject);
  return LoadForm(rep);
}

}  // namespace

Value Value::Bool(bool b) {
  Value v(Kind::kBool);
  v.p_.b = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v(Kind::kInt);
  v.p_.i = i;
  return v;
}

Value Value::NativeInt(int64_t i) {
  Value v = Int(i);
  v.aux_ = static_cast<uint8_t>(IntWidth::kNative);
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v(Kind::kUint);
  v.p_.u = u;
  return v;
}

Value Value::Float(double f) {
  Value v(Kind::kFloat);
  v.p_.f = f;
  return v;
}

Value Value::HeapNumber(std::string_view text, NumberForm form, double f) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) return String(text);
  Value v(Kind::kNumber);
  v.aux_ = static_cast<uint8_t>(form);
  v.text_size_ = static_cast<uint32_t>(text.size());
  v.p_.num.f = f;
  v.p_.num.heap.rep = Bytes::AllocateCopy(text, &v.p_.num.heap.data);
  return v;
}

Value Value::Number(std::string_view text) {
  if (auto i = ParseIntDecimal(text); i.ok()) return NumberWithInt(text, *i);
  double f = 0;
  switch (ReadFloat64(text, &f)) {
    case FloatStatus::kOk:
      return NumberWithFloat(text, NumberForm::kFloat, f);
    case FloatStatus::kOutOfRange:
      return NumberWithFloat(text, NumberForm::kOutOfRange, f);
    case FloatStatus::kInvalidSyntax:
      break;
  }
  return NumberWithFloat(text, NumberForm::kInvalid, 0);
}

Value Value::ByteString(Bytes b) {
  Value v(Kind::kBytes);
  new (&v.p_.bytes) Bytes(std::move(b));
  return v;
}

Value Value::Time(const Timestamp& t) {
  Value v(Kind::kTimestamp);
  new (&v.p_.ts) Timestamp(t);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v(Kind::kArray);
  auto* rep = new ArrayRep;
  rep->items = std::move(items);
  v.p_.rep = rep;
  return v;
}

Value Value::MakeObject(Object entries) {
  Value v(Kind::kObject);
  auto* rep = NewObjectRep(0);
  rep->entries = std::move(entries);
  v.p_.rep = rep;
  return v;
}

Value Value::DeferredJSON(bool object, Bytes text, bool use_number, size_t max_depth, int levels) {
  Value v(object ? Kind::kObject : Kind::kArray);
  ContainerRep* rep = object ? static_cast<ContainerRep*>(NewObjectRep(0))
                             : static_cast<ContainerRep*>(new ArrayRep);
  rep->use_number = use_number;
  rep->levels = static_cast<uint8_t>(std::clamp(levels, 0, 255));
  rep->max_depth = static_cast<uint32_t>(std::min<size_t>(max_depth, UINT32_MAX));
  rep->deferred = std::move(text);
  rep->form.store(kText, std::memory_order_relaxed);
  v.p_.rep = rep;
  return v;
}

Value Value::ListedObject(size_t capacity) {
  Value v(Kind::kObject);
  auto* rep = NewObjectRep(capacity);
  rep->list = Members(rep->Trailing(), 0);
  rep->form.store(kList, std::memory_order_relaxed);
  v.p_.rep = rep;
  return v;
}

void Value::AddListed(Bytes&& key, Value&& value) {
  auto* rep = kind_ == Kind::kObject ? static_cast<ObjectRep*>(p_.rep) : nullptr;
  if (rep == nullptr || rep->list.data() != rep->Trailing() || rep->list.size() >= rep->capacity) {
    WrongKind("AddListed");
  }
  new (rep->list.data() + rep->list.size()) Member(std::move(key), std::move(value));
  rep->list = Members(rep->list.data(), rep->list.size() + 1);
}

Members ValueAccess::ListOf(const Value& listed) {
  return static_cast<const ObjectRep*>(listed.p_.rep)->list;
}

Value Value::Delete() { return Value(Kind::kDelete); }

Value Value::Nothing() { return Value(Kind::kNothing); }

Value Value::FromQuery(std::shared_ptr<const Query> q) {
  Value v(Kind::kQuery);
  new (&v.p_.query) std::shared_ptr<const Query>(std::move(q));
  return v;
}

Value Value::FromOpaque(std::shared_ptr<const Opaque> o) {
  Value v(Kind::kOpaque);
  new (&v.p_.opaque) std::shared_ptr<const Opaque>(std::move(o));
  return v;
}

Value& Value::operator=(const Value& o) noexcept {
  if (this != &o) {
    // Copy first: o may live inside what this value releases.
    Value copy(o);
    Reset();
    MoveFrom(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // Take o first: it may live inside what this value releases.
    Value taken(std::move(o));
    Reset();
    MoveFrom(taken);
  }
  return *this;
}

void Value::CopyFrom(const Value& o) noexcept {
  kind_ = o.kind_;
  aux_ = o.aux_;
  text_size_ = o.text_size_;
  switch (kind_) {
    case Kind::kString:
    case Kind::kBytes:
      new (&p_.bytes) Bytes(o.p_.bytes);
      return;
    case Kind::kNumber:
      std::memcpy(static_cast<void*>(&p_), &o.p_, sizeof(p_));
      if ((aux_ & kInlineText) == 0) p_.num.heap.rep->refs.fetch_add(1, std::memory_order_relaxed);
      return;
    case Kind::kArray:
    case Kind::kObject:
      p_.rep = o.p_.rep;
      p_.rep->refs.fetch_add(1, std::memory_order_relaxed);
      return;
    case Kind::kQuery:
      new (&p_.query) std::shared_ptr<const Query>(o.p_.query);
      return;
    case Kind::kOpaque:
      new (&p_.opaque) std::shared_ptr<const Opaque>(o.p_.opaque);
      return;
    default:
      std::memcpy(static_cast<void*>(&p_), &o.p_, sizeof(p_));
  }
}

bool Value::ChangeCopyRefs(int64_t n) const noexcept {
  // Raised like a copy raises it; lowered never to zero, as this value holds a reference of its
  // own.
  auto change = [n](auto& refs) {
    using Count = typename std::remove_reference_t<decltype(refs)>::value_type;
    if (n > 0) {
      refs.fetch_add(static_cast<Count>(n), std::memory_order_relaxed);
    } else {
      refs.fetch_sub(static_cast<Count>(-n), std::memory_order_release);
    }
    return true;
  };
  switch (kind_) {
    case Kind::kString:
    case Kind::kBytes:
      if (p_.bytes.IsInline() || p_.bytes.heap_.rep == nullptr) return false;
      return change(p_.bytes.heap_.rep->refs);
    case Kind::kNumber:
      if ((aux_ & kInlineText) != 0) return false;
      return change(p_.num.heap.rep->refs);
    case Kind::kArray:
    case Kind::kObject:
      return change(p_.rep->refs);
    default:
      return false;
  }
}

Value Value::CopyWithAddedRef() const noexcept {
  // Only the kinds ChangeCopyRefs counts come here: their payload is plain data beside a counted
  // pointer, copied by its bits.
  Value v;
  std::memcpy(static_cast<void*>(&v), static_cast<const void*>(this), sizeof(Value));
  return v;
}

void Value::MoveFrom(Value& o) noexcept {
  kind_ = o.kind_;
  aux_ = o.aux_;
  text_size_ = o.text_size_;
  switch (kind_) {
    case Kind::kQuery:
      new (&p_.query) std::shared_ptr<const Query>(std::move(o.p_.query));
      o.p_.query.~shared_ptr();
      break;
    case Kind::kOpaque:
      new (&p_.opaque) std::shared_ptr<const Opaque>(std::move(o.p_.opaque));
      o.p_.opaque.~shared_ptr();
      break;
    default:
      // Every other payload is plain data or a counted pointer that moves by copying its bits.
      std::memcpy(static_cast<void*>(&p_), &o.p_, sizeof(p_));
  }
  o.kind_ = Kind::kNull;
  o.aux_ = 0;
  o.text_size_ = 0;
}

void Value::Reset() noexcept {
  switch (kind_) {
    case Kind::kString:
    case Kind::kBytes:
      p_.bytes.~Bytes();
      break;
    case Kind::kNumber:
      if ((aux_ & kInlineText) == 0) Bytes::Unref(p_.num.heap.rep);
      break;
    case Kind::kArray:
    case Kind::kObject:
      Unref(p_.rep, kind_);
      break;
    case Kind::kQuery:
      p_.query.~shared_ptr();
      break;
    case Kind::kOpaque:
      p_.opaque.~shared_ptr();
      break;
    default:
      break;
  }
  kind_ = Kind::kNull;
  aux_ = 0;
  text_size_ = 0;
}

void Value::WrongKind(const char* accessor) const {
  std::fprintf(stderr, "morva value: %s() of a value of kind %d\n", accessor,
               static_cast<int>(kind_));
  std::abort();
}

std::string_view Value::number_text() const {
  if (kind_ != Kind::kNumber) WrongKind("number_text");
  if ((aux_ & kInlineText) != 0) return {p_.num.inline_text, text_size_};
  return {p_.num.heap.data, text_size_};
}

const Array& Value::array() const {
  if (kind_ != Kind::kArray) WrongKind("array");
  Built(p_.rep, kind_);
  return static_cast<const ArrayRep*>(p_.rep)->items;
}

const Object& Value::object() const {
  if (kind_ != Kind::kObject) WrongKind("object");
  Built(p_.rep, kind_);
  return static_cast<const ObjectRep*>(p_.rep)->entries;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) WrongKind("Find");
  auto* rep = static_cast<ObjectRep*>(p_.rep);
  if (Listed(rep) == kList) {
    const Members& list = rep->list;
    // A short list is searched in order, by the keys' first eight bytes first.
    constexpr size_t kShortList = 16;
    if (list.size() <= kShortList) {
      const uint64_t prefix = KeyPrefix(key);
      for (const Member& m : list) {
        if (m.first.OrderPrefix() == prefix && m.first.view() == key) return &m.second;
      }
      return nullptr;
    }
    const size_t at = ListPosition(list, key);
    return at < list.size() && list[at].first.view() == key ? &list[at].second : nullptr;
  }
  auto it = rep->entries.find(key);
  return it == rep->entries.end() ? nullptr : &it->second;
}

const Members* Value::members() const {
  if (kind_ != Kind::kObject) WrongKind("members");
  auto* rep = static_cast<ObjectRep*>(p_.rep);
  return Listed(rep) == kList ? &rep->list : nullptr;
}

bool Value::UnbuiltJSON(Bytes* text) const {
  if (kind_ != Kind::kArray && kind_ != Kind::kObject) return false;
  ContainerRep* rep = p_.rep;
  if (LoadForm(rep) != kText || !rep->use_number) return false;
  // The text goes when another thread builds the container: taken under the building lock.
  std::lock_guard<std::mutex> lock(BuildLock(rep));
  if (rep->form.load(std::memory_order_relaxed) != kText) return false;
  *text = rep->deferred;
  return true;
}

Array& Value::mutable_array() {
  if (kind_ != Kind::kArray) WrongKind("mutable_array");
  Built(p_.rep, kind_);
  auto* rep = static_cast<ArrayRep*>(p_.rep);
  if (!SoleOwner(rep)) {
    auto* copy = new ArrayRep;
    copy->items = rep->items;
    p_.rep = copy;
    Unref(rep, Kind::kArray);
    rep = copy;
  }
  return rep->items;
}

Object& Value::mutable_object() {
  if (kind_ != Kind::kObject) WrongKind("mutable_object");
  Built(p_.rep, kind_, SoleOwner(p_.rep));
  auto* rep = static_cast<ObjectRep*>(p_.rep);
  if (!SoleOwner(rep)) {
    auto* copy = NewObjectRep(0);
    copy->entries = rep->entries;
    p_.rep = copy;
    Unref(rep, Kind::kObject);
    rep = copy;
  }
  return rep->entries;
}

bool Value::shares_container() const {
  return (kind_ == Kind::kArray || kind_ == Kind::kObject) && !SoleOwner(p_.rep);
}

namespace {

// Objects built a member at a time start with room for this many members in their block, and
// keep them as a list up to kMaxListedMembers.
constexpr size_t kFirstListedRoom = 4;
constexpr size_t kMaxListedMembers = 16;

// The object's members as a list in a block of its own that nothing else holds, with room for
// `extra` more: the object's block itself when it is so, else a new one (members moved when the
// old block was the object's alone, copied otherwise) that takes its place in *slot. nullptr when
// the members are to change in the tree instead: the object is built as one, or the list would
// grow past kMaxListedMembers.
ObjectRep* OwnList(Value::ContainerRep*& slot, size_t extra) {
  auto* rep = static_cast<ObjectRep*>(slot);
  if (Listed(rep) != kList) return nullptr;
  const Members& list = rep->list;
  const size_t need = list.size() + extra;
  const bool sole = SoleOwner(rep);
  const bool own = sole && list.data() == rep->Trailing();
  if (own && need <= rep->capacity) return rep;
  if (need > kMaxListedMembers) return nullptr;
  size_t capacity = std::max<size_t>(kFirstListedRoom, rep->capacity);
  while (capacity < need) capacity *= 2;
  capacity = std::min(capacity, kMaxListedMembers);
  ObjectRep* fresh = NewObjectRep(capacity);
  Member* to = fresh->Trailing();
  for (size_t i = 0; i < list.size(); ++i) {
    if (own) {
      new (to + i) Member(std::move(list.data()[i]));
    } else {
      new (to + i) Member(list[i]);
    }
  }
  fresh->list = Members(to, list.size());
  fresh->form.store(kList, std::memory_order_relaxed);
  slot = fresh;
  Unref(rep, Kind::kObject);
  return fresh;
}

}  // namespace

Value NewMemberObject(size_t room) {
  return Value::ListedObject(room == 0 ? kFirstListedRoom : std::min(room, kMaxListedMembers));
}

Value* MutableMember(Value* obj, std::string_view key) {
  if (!obj->is(Kind::kObject)) ValueAccess::WrongKind(*obj, "MutableMember");
  Value::ContainerRep*& slot = ValueAccess::RepOf(*obj);
  auto* rep = static_cast<ObjectRep*>(slot);
  if (Listed(rep) == kList) {
    const size_t at = ListPosition(rep->list, key);
    if (at == rep->list.size() || rep->list[at].first.view() != key) return nullptr;
    if (ObjectRep* own = OwnList(slot, 0)) return &own->list.data()[at].second;
  }
  Object& tree = obj->mutable_object();
  auto it = tree.find(key);
  return it == tree.end() ? nullptr : &it->second;
}

Value* SetMember(Value* obj, std::string_view key, Value v) {
  if (!obj->is(Kind::kObject)) ValueAccess::WrongKind(*obj, "SetMember");
  Value::ContainerRep*& slot = ValueAccess::RepOf(*obj);
  auto* rep = static_cast<ObjectRep*>(slot);
  if (Listed(rep) == kList) {
    const size_t at = ListPosition(rep->list, key);
    const bool found = at < rep->list.size() && rep->list[at].first.view() == key;
    if (ObjectRep* own = OwnList(slot, found ? 0 : 1)) {
      Member* data = own->list.data();
      const size_t n = own->list.size();
      if (found) {
        data[at].second = std::move(v);
        return &data[at].second;
      }
      // Room was made for one more: the members from `at` on move up by one. The key is made
      // first, so that a failed allocation leaves the list whole.
      Bytes k(key);
      if (at == n) {
        new (data + n) Member(std::move(k), std::move(v));
      } else {
        new (data + n) Member(std::move(data[n - 1]));
        for (size_t i = n - 1; i > at; --i) data[i] = std::move(data[i - 1]);
        data[at] = Member(std::move(k), std::move(v));
      }
      own->list = Members(data, n + 1);
      return &data[at].second;
    }
  }
  auto [it, inserted] = obj->mutable_object().insert_or_assign(Bytes(key), std::move(v));
  return &it->second;
}

}  // namespace morva::value
