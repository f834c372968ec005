// What the card's host sees of its flash: the image, behind what a
// counterfeit card does past its real size (fake=REAL, fake-mode=) and a
// write cache (cache=SIZE). Without either it is the image itself.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "image.h"

namespace mmc::sim {

class Store {
public:
    explicit Store(const SimOptions& options); // throws PortError
    std::uint64_t size() const { return claimed_; } // what the CSD claims
    bool readOnly() const { return image_.readOnly(); }
    bool read(std::uint64_t offset, std::uint8_t* to, std::size_t n);
    bool write(std::uint64_t offset, const std::uint8_t* from, std::size_t n);
    bool erase(std::uint64_t offset, std::uint64_t n);

private:
    using Block = std::array<std::uint8_t, kBlockSize>;
    struct Cached {
        std::uint64_t seq;
        Block data;
    };
    bool plain() const { return real_ == claimed_ && slots_ == 0; }
    bool readBlock(std::uint64_t block, Block& into);
    bool storeBlock(std::uint64_t block, const std::uint8_t* data);
    void cacheBlock(std::uint64_t block, const std::uint8_t* data);

    Image image_;
    std::uint64_t claimed_;
    std::uint64_t real_;
    FakeMode mode_;
    // The write cache: every block written takes a slot, oldest out first,
    // so volume (even to one address) pushes older writes out; a block
    // reads back from its newest slot while that is still there.
    std::size_t slots_;
    std::uint64_t seq_ = 0;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> fifo_; // block, seq
    std::unordered_map<std::uint64_t, Cached> cached_;
    std::uint64_t junk_ = 0x9E3779B97F4A7C15ull; // garbage: moves on at every read
};

} // namespace mmc::sim
