// The in-handle index of a table file: for each key column, the hash of a
// key value to the offsets of the records that hold it.
//
// The index is only a hint. The file is the truth: every record an index
// entry names is read and checked (in use, the key equal, linked where its
// chain says) before it is used, and a handle drops the index whenever the
// file differs from what the handle last saw (see kebdb.cpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace keb::db {

// The hash an index files a key value under (never 0 or 1, which mark empty
// and removed slots).
inline uint64_t index_hash(std::string_view key) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
    return h < 2 ? h + 2 : h;
}

// Open addressing multimap of 64-bit hashes to 32-bit offsets: 16 bytes a
// slot, no allocation per entry, so an index of a million records stays a
// few tens of megabytes.
class OffsetIndex {
public:
    void clear() {
        slots_.clear();
        used_ = removed_ = 0;
    }
    size_t size() const { return used_; }

    void insert(uint64_t h, uint32_t off) {
        if ((used_ + removed_ + 1) * 10 >= slots_.size() * 7) grow();
        size_t mask = slots_.size() - 1, i = size_t(h) & mask;
        while (slots_[i].h > kRemoved) i = (i + 1) & mask;
        if (slots_[i].h == kRemoved) --removed_;
        slots_[i] = {h, off};
        ++used_;
    }

    bool erase(uint64_t h, uint32_t off) {
        if (slots_.empty()) return false;
        size_t mask = slots_.size() - 1;
        for (size_t i = size_t(h) & mask; slots_[i].h != kEmpty; i = (i + 1) & mask) {
            if (slots_[i].h == h && slots_[i].off == off) {
                slots_[i].h = kRemoved;
                --used_;
                ++removed_;
                return true;
            }
        }
        return false;
    }

    // The offsets filed under h, appended to out.
    void find(uint64_t h, std::vector<uint32_t> &out) const {
        if (slots_.empty()) return;
        size_t mask = slots_.size() - 1;
        for (size_t i = size_t(h) & mask; slots_[i].h != kEmpty; i = (i + 1) & mask)
            if (slots_[i].h == h) out.push_back(slots_[i].off);
    }

private:
    static constexpr uint64_t kEmpty = 0, kRemoved = 1;
    struct Slot {
        uint64_t h = kEmpty;
        uint32_t off = 0;
    };

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        size_t n = 64;
        while (n * 7 <= (used_ + 1) * 20) n *= 2;  // about a third full after
        slots_.assign(n, Slot{});
        used_ = removed_ = 0;
        for (const Slot &s : old)
            if (s.h > kRemoved) insert(s.h, s.off);
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
    size_t removed_ = 0;
};

}  // namespace keb::db
