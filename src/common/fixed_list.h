#pragma once
// A list of at most N values kept in place, for lists whose length the input
// bounds, so that filling one never touches the heap.

#include <algorithm>
#include <array>
#include <cstddef>

namespace corvantine {

template <class T, std::size_t N>
class FixedList {
public:
    using value_type = T;
    using const_iterator = const T*;
    using iterator = const T*;

    FixedList() = default;
    // False, with the list unchanged, when it is full: a value past the
    // capacity is never written out of bounds, and the caller must say what
    // a full list means.
    [[nodiscard]] bool push_back(const T& value) {
        if (size_ == N) return false;
        values_[size_++] = value;
        return true;
    }
    void clear() { size_ = 0; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    static constexpr std::size_t capacity() { return N; }
    const T& operator[](std::size_t i) const { return values_[i]; }
    T& operator[](std::size_t i) { return values_[i]; }
    const T* begin() const { return values_.data(); }
    const T* end() const { return values_.data() + size_; }
    const T* data() const { return values_.data(); }

    friend bool operator==(const FixedList& a, const FixedList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::array<T, N> values_{};
    std::size_t size_ = 0;
};

}  // namespace corvantine
