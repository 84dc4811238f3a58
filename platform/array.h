// Growable arrays of fixed-size elements.
//
// Contract (relied on by every record list of the plugin and the host):
// - new elements are value-initialised: plain records are zero-filled, and an
//   element that holds a buffer gets that buffer constructed empty;
// - RemoveAll (and SetSize(0)) releases the storage;
// - an index outside 0 .. GetSize()-1, or a negative size, raises
//   CInvalidArgException; exhausted storage raises CMemoryException, and so
//   does growth beyond INT_MAX elements, the most an int size can count.
// Not thread-safe: callers that share an array hold their own lock.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "platform/types.h"

namespace platform_detail {

[[noreturn]] inline void ThrowBadIndex(std::ptrdiff_t index, std::size_t size) {
  ThrowInvalidArgException("array index " + std::to_string(index) + " outside a list of " + std::to_string(size));
}

inline constexpr const char kArrayStorage[] = "array storage";

// Growth by `count` elements from `size` must leave a size that GetSize can
// return.
inline void CheckGrowth(std::size_t size, std::size_t count) {
  if (count > static_cast<std::size_t>(INT_MAX) - size) {
    char text[CMemoryException::kTextCapacity];
    std::snprintf(text, sizeof text, "array of %zu elements grown by %zu, beyond %d", size, count, INT_MAX);
    ThrowMemoryException(text);
  }
}

}  // namespace platform_detail

template <typename T>
class CArray {
 public:
  CArray() = default;
  CArray(const CArray& other) : m_items(platform::WithStorage(platform_detail::kArrayStorage, [&] { return other.m_items; })) {}
  CArray(CArray&&) noexcept = default;
  CArray& operator=(const CArray& other) {
    if (this != &other) Copy(other);
    return *this;
  }
  CArray& operator=(CArray&&) noexcept = default;

  int GetSize() const { return static_cast<int>(m_items.size()); }
  bool IsEmpty() const { return m_items.empty(); }

  void SetSize(int newSize) {
    if (newSize < 0) ThrowInvalidArgException("negative array size " + std::to_string(newSize));
    if (newSize == 0) {
      RemoveAll();
      return;
    }
    platform::WithStorage(platform_detail::kArrayStorage, [&] { m_items.resize(static_cast<std::size_t>(newSize)); });
  }

  T& ElementAt(int index) {
    Check(index);
    return m_items[static_cast<std::size_t>(index)];
  }
  const T& GetAt(int index) const {
    Check(index);
    return m_items[static_cast<std::size_t>(index)];
  }
  void SetAt(int index, const T& value) { ElementAt(index) = value; }
  T& operator[](int index) { return ElementAt(index); }
  const T& operator[](int index) const { return GetAt(index); }

  int Add(const T& value) {
    platform_detail::CheckGrowth(m_items.size(), 1);
    platform::WithStorage(platform_detail::kArrayStorage, [&] { m_items.push_back(value); });
    return GetSize() - 1;
  }

  // Appends count elements read from items; count 0 appends nothing.
  void Append(const T* items, int count) {
    if (count < 0) ThrowInvalidArgException("negative element count " + std::to_string(count));
    if (count == 0) return;
    if (items == nullptr) ThrowInvalidArgException("null source for " + std::to_string(count) + " elements");
    platform_detail::CheckGrowth(m_items.size(), static_cast<std::size_t>(count));
    platform::WithStorage(platform_detail::kArrayStorage, [&] { m_items.insert(m_items.end(), items, items + count); });
  }

  void Copy(const CArray& other) {
    if (this == &other) return;
    platform::WithStorage(platform_detail::kArrayStorage, [&] { m_items = other.m_items; });
  }

  void RemoveAll() { std::vector<T>().swap(m_items); }

  // Null while the array is empty.
  T* GetData() { return m_items.empty() ? nullptr : m_items.data(); }
  const T* GetData() const { return m_items.empty() ? nullptr : m_items.data(); }

 private:
  void Check(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_items.size()) platform_detail::ThrowBadIndex(index, m_items.size());
  }

  std::vector<T> m_items;
};

// A growable array of objects that can be neither copied nor moved (objects
// holding locks or events). Each element lives in its own storage; the same
// contract as CArray otherwise.
template <typename T>
class CObjectArray {
 public:
  CObjectArray() = default;
  CObjectArray(const CObjectArray&) = delete;
  CObjectArray& operator=(const CObjectArray&) = delete;

  int GetSize() const { return static_cast<int>(m_items.size()); }

  void SetSize(int newSize) {
    if (newSize < 0) ThrowInvalidArgException("negative array size " + std::to_string(newSize));
    if (newSize == 0) {
      RemoveAll();
      return;
    }
    platform::WithStorage(platform_detail::kArrayStorage, [&] {
      const auto size = static_cast<std::size_t>(newSize);
      if (size < m_items.size()) m_items.resize(size);
      while (m_items.size() < size) m_items.push_back(std::make_unique<T>());
    });
  }

  T& ElementAt(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= m_items.size()) platform_detail::ThrowBadIndex(index, m_items.size());
    return *m_items[static_cast<std::size_t>(index)];
  }
  T& operator[](int index) { return ElementAt(index); }

  void RemoveAll() { std::vector<std::unique_ptr<T>>().swap(m_items); }

 private:
  std::vector<std::unique_ptr<T>> m_items;
};

using CByteArray = CArray<BYTE>;
using CDWordArray = CArray<DWORD>;
