// The card's contents: zero-filled memory, or a file that is the card.
// File writes go straight to the kernel (pwrite), so a block the card has
// accepted survives however the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "mmcbench/sim_card.h"

namespace mmc::sim {

inline constexpr std::uint64_t kMinCapacity = 4 * kBlockSize; // CSD: (0+1) * 2^(0+2) blocks
inline constexpr std::uint64_t kMaxCapacity = 1ull << 32;     // byte addresses are 32 bits

class Image {
public:
    // Throws PortError with one sentence on any image that cannot serve.
    explicit Image(const SimOptions& options);
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    std::uint64_t size() const { return size_; }
    bool readOnly() const { return readOnly_; }
    // False on an I/O error.
    bool read(std::uint64_t offset, std::uint8_t* to, std::size_t n);
    bool write(std::uint64_t offset, const std::uint8_t* from, std::size_t n);

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    // Closes itself, also when the constructor throws half way.
    struct Fd {
        int fd = -1;
        Fd() = default;
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        ~Fd();
    };
    void openFile(const SimOptions& options);

    std::unique_ptr<std::uint8_t, Free> memory_; // in-memory card
    Fd file_;                                    // file card
    std::uint64_t size_ = 0;
    bool readOnly_ = false;
};

// Empty when size suits a card; otherwise why not, to finish a sentence.
std::string capacityProblem(std::uint64_t size);

} // namespace mmc::sim
