#pragma once
// A vector that keeps its first N elements inside itself and moves to the heap only beyond them:
// small lists that are built on hot paths (the state machine's per-call lists, the node sets of
// every status record) stay off the allocator in every ordinary case.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace core {

template <class T, std::size_t N>
class SmallVector {
  static_assert(N > 0);
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "growing moves the elements and must not fail halfway");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  // User-provided, so that a const object of a type holding one may be default-initialised: the
  // inline storage is raw bytes on purpose.
  SmallVector() noexcept {}
  SmallVector(std::initializer_list<T> values) {
    for (const T& value : values)
      push_back(value);
  }
  SmallVector(const SmallVector& other) { append_copies(other); }
  SmallVector(SmallVector&& other) noexcept { take(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      clear();
      append_copies(other);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~SmallVector() { release(); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ < capacity_)
      return *std::construct_at(data_ + size_++, std::forward<Args>(args)...);
    return grow_and_emplace(std::forward<Args>(args)...);
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  // Inserts `value` before `at`; the elements from `at` on move one place back.
  iterator insert(const_iterator at, T value) {
    const std::size_t i = static_cast<std::size_t>(at - begin());
    emplace_back(std::move(value));
    std::rotate(begin() + i, end() - 1, end());
    return begin() + i;
  }
  // Removes the element at `at`; those after it move one place forward.
  iterator erase(const_iterator at) {
    const std::size_t i = static_cast<std::size_t>(at - begin());
    std::move(begin() + i + 1, end(), begin() + i);
    std::destroy_at(end() - 1);
    --size_;
    return begin() + i;
  }

  // Destroys the elements and keeps the storage.
  void clear() noexcept {
    std::destroy(begin(), end());
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  // Whether the elements live in the inline storage.
  bool is_inline() const { return data_ == inline_data(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_data() { return reinterpret_cast<T*>(storage_); }
  const T* inline_data() const { return reinterpret_cast<const T*>(storage_); }

  // The new element is built before the old ones move, so an argument that refers to one of
  // them stays valid.
  template <class... Args>
  T& grow_and_emplace(Args&&... args) {
    const std::size_t capacity = capacity_ * 2;
    T* grown = std::allocator<T>{}.allocate(capacity);
    T* added;
    try {
      added = std::construct_at(grown + size_, std::forward<Args>(args)...);
    } catch (...) {
      std::allocator<T>{}.deallocate(grown, capacity);
      throw;
    }
    std::uninitialized_move(begin(), end(), grown);
    const std::size_t size = size_;
    release();
    data_ = grown;
    size_ = size + 1;
    capacity_ = capacity;
    return *added;
  }

  void append_copies(const SmallVector& other) {
    for (const T& value : other)
      push_back(value);
  }

  // Leaves this vector empty and inline.
  void release() noexcept {
    clear();
    if (!is_inline())
      std::allocator<T>{}.deallocate(data_, capacity_);
    data_ = inline_data();
    capacity_ = N;
  }

  // Expects this vector empty and inline; leaves `other` so.
  void take(SmallVector& other) noexcept {
    if (other.is_inline()) {
      std::uninitialized_move(other.begin(), other.end(), data_);
      size_ = other.size_;
      other.clear();
      return;
    }
    data_ = std::exchange(other.data_, other.inline_data());
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, N);
  }

  alignas(T) std::byte storage_[N * sizeof(T)];
  T* data_ = inline_data();
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

}  // namespace core
