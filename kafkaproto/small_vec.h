#pragma once

// The storage of short lists of fixed-width values in decoded messages (a partition's replicas,
// say): the first N values live inside the list itself, so a message with many such lists,
// each a few entries long, is decoded without an allocation per list. Past N the values move to
// the heap, as a vector's would. It reads and writes like a std::vector of the same values and
// converts to and from one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kafkaproto {

template <class T, size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>, "values are moved as bytes");
  static_assert(N > 0);

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVec() = default;
  SmallVec(std::initializer_list<T> il) { assign(il.begin(), il.size()); }
  SmallVec(const std::vector<T>& v) { assign(v.data(), v.size()); }  // NOLINT: reads as a vector
  SmallVec(const SmallVec& o) { assign(o.data(), o.size()); }
  SmallVec(SmallVec&& o) noexcept { take(o); }
  ~SmallVec() { release(); }

  SmallVec& operator=(const SmallVec& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  SmallVec& operator=(SmallVec&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  SmallVec& operator=(std::initializer_list<T> il) {
    assign(il.begin(), il.size());
    return *this;
  }
  SmallVec& operator=(const std::vector<T>& v) {
    assign(v.data(), v.size());
    return *this;
  }

  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T* cbegin() const { return data_; }
  const T* cend() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void push_back(const T& v) {
    if (size_ == cap_) {
      const T copy = v;  // v may live in the storage that grow replaces
      grow(cap_ * 2);
      data_[size_++] = copy;
      return;
    }
    data_[size_++] = v;
  }
  template <class... A>
  T& emplace_back(A&&... args) {
    T v(std::forward<A>(args)...);
    push_back(v);
    return back();
  }
  void pop_back() { --size_; }
  void resize(size_t n, const T& v = T{}) {
    const T fill = v;  // v may live in the storage that reserve replaces
    reserve(n);
    for (size_t i = size_; i < n; ++i) data_[i] = fill;
    size_ = static_cast<uint32_t>(n);
  }

  friend bool operator==(const SmallVec& a, const SmallVec& b) {
    return equal(a, b.data(), b.size());
  }
  friend bool operator==(const SmallVec& a, const std::vector<T>& b) {
    return equal(a, b.data(), b.size());
  }

 private:
  bool onHeap() const { return data_ != inline_; }
  static bool equal(const SmallVec& a, const T* b, size_t n) {
    if (a.size_ != n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!(a.data_[i] == b[i])) return false;
    }
    return true;
  }
  void assign(const T* src, size_t n) {
    if (n > cap_) {
      // Nothing kept: a fresh block, then the old one goes.
      T* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
      release();
      data_ = fresh;
      cap_ = static_cast<uint32_t>(n);
    }
    if (n > 0) std::memmove(data_, src, n * sizeof(T));
    size_ = static_cast<uint32_t>(n);
  }
  void grow(size_t want) {
    if (want < 2 * N) want = 2 * N;
    T* fresh = static_cast<T*>(::operator new(want * sizeof(T)));
    if (size_ > 0) std::memcpy(fresh, data_, size_ * sizeof(T));
    release();
    data_ = fresh;
    cap_ = static_cast<uint32_t>(want);
  }
  void release() {
    if (onHeap()) ::operator delete(data_);
    data_ = inline_;
    cap_ = N;
  }
  void take(SmallVec& o) {
    if (o.onHeap()) {
      data_ = o.data_;
      cap_ = o.cap_;
    } else {
      data_ = inline_;
      cap_ = N;
      std::memcpy(inline_, o.inline_, o.size_ * sizeof(T));
    }
    size_ = o.size_;
    o.data_ = o.inline_;
    o.cap_ = N;
    o.size_ = 0;
  }

  // Counts of decoded arrays are int32: 32 bits hold any size.
  T* data_ = inline_;
  uint32_t size_ = 0;
  uint32_t cap_ = N;
  T inline_[N];
};

}  // namespace kafkaproto
