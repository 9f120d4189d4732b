#pragma once
// A first-in first-out list in storage it keeps: it grows when full and never
// gives room back, so a queue that has reached its usual length pushes and
// pops without touching the heap. An element leaves (is destroyed) when it is
// popped or erased, as in a std::deque.

#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace corvantine {

template <class T>
class RingQueue {
public:
    template <class Queue, class Value>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iterator() = default;
        Iterator(Queue* queue, std::size_t index) : queue_(queue), index_(index) {}
        reference operator*() const { return (*queue_)[index_]; }
        pointer operator->() const { return &(*queue_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
        std::size_t index() const { return index_; }

    private:
        Queue* queue_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = Iterator<RingQueue, T>;
    using const_iterator = Iterator<const RingQueue, const T>;
    using value_type = T;

    RingQueue() = default;
    // A queue moved from is left empty, never with a length but no storage.
    RingQueue(RingQueue&& other) noexcept
        : slots_(std::move(other.slots_)), head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {
        other.slots_.clear();
    }
    RingQueue& operator=(RingQueue&& other) noexcept {
        if (this != &other) {
            slots_ = std::move(other.slots_);
            head_ = std::exchange(other.head_, 0);
            size_ = std::exchange(other.size_, 0);
            other.slots_.clear();
        }
        return *this;
    }
    RingQueue(const RingQueue&) = default;
    RingQueue& operator=(const RingQueue&) = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room for `count` elements from now on, so that growing to them allocates nothing.
    void reserve(std::size_t count) {
        if (count > slots_.size()) grow_to(count);
    }

    T& operator[](std::size_t i) { return *slots_[slot(i)]; }
    const T& operator[](std::size_t i) const { return *slots_[slot(i)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        slots_[slot(size_)].emplace(std::move(value));
        ++size_;
    }
    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }
    void pop_back() {
        slots_[slot(size_ - 1)].reset();
        --size_;
    }
    // Removes element i, moving the later ones forward one place.
    void erase_at(std::size_t i) {
        for (; i + 1 < size_; ++i) *slots_[slot(i)] = std::move(*slots_[slot(i + 1)]);
        pop_back();
    }
    iterator erase(iterator at) {
        erase_at(at.index());
        return at;
    }
    void clear() {
        while (!empty()) pop_back();
        head_ = 0;
    }

private:
    std::size_t slot(std::size_t i) const { return (head_ + i) % slots_.size(); }

    void grow() { grow_to(slots_.empty() ? 8 : slots_.size() * 2); }

    void grow_to(std::size_t count) {
        std::vector<std::optional<T>> larger(count);
        for (std::size_t i = 0; i < size_; ++i) larger[i].emplace(std::move(*slots_[slot(i)]));
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace corvantine
