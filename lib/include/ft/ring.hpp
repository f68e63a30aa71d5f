// A queue in one ring of memory that grows, by doubling, only when full:
// after its first few growths a long transfer pushes and pops without
// allocating. Elements leave at either end, or wherever remove_if says.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ft {

template <typename T>
class Ring {
public:
    explicit Ring(std::size_t room) : ring_(std::max<std::size_t>(room, 1)) {}
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::size_t room() const { return ring_.size(); }
    // Requires !empty().
    const T& front() const { return ring_[head_]; }
    const T& back() const { return at(size_ - 1); }
    const T& operator[](std::size_t i) const { return at(i); }
    void pop_front() {
        head_ = (head_ + 1) % ring_.size();
        --size_;
    }
    void pop_back() { --size_; }
    void push_back(const T& v) {
        if (size_ == ring_.size()) {
            // Oldest first from index 0: the head may be anywhere.
            std::vector<T> bigger(2 * ring_.size());
            for (std::size_t i = 0; i < size_; ++i) bigger[i] = at(i);
            ring_ = std::move(bigger);
            head_ = 0;
        }
        ring_[(head_ + size_++) % ring_.size()] = v;
    }
    // Drops the elements `drop` approves, keeping the others in order.
    template <typename Drop>
    void remove_if(Drop drop) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            const T v = at(i);
            if (!drop(v)) ring_[(head_ + kept++) % ring_.size()] = v;
        }
        size_ = kept;
    }

private:
    const T& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }

    std::vector<T> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace ft
