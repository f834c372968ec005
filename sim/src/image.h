// The card's contents: zero-filled memory, or a file that is the card.
// File writes go straight to the kernel (pwrite), so a block the card has
// accepted survives however the process ends. Large cards cost only what is
// written: a new file is made with ftruncate (sparse), and a big memory card
// keeps only the chunks written to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include "mmcbench/sim_card.h"

namespace mmc::sim {

inline constexpr std::uint64_t kMinCapacity = 4 * kBlockSize; // CSD v1: (0+1) * 2^(0+2) blocks
inline constexpr std::uint64_t kMaxCapacity = 1ull << 32;     // byte addresses are 32 bits
inline constexpr std::uint64_t kCsd2Unit = 512 * 1024;        // CSD v2: capacity is (C_SIZE + 1) * 512 KiB
inline constexpr std::uint64_t kMaxSdhc = 0xFF60ull * kCsd2Unit; // SDHC: C_SIZE up to 0xFF5F (32688 MiB)
inline constexpr std::uint64_t kSdxcFloor = 32ull << 30;         // SDXC cards are above 32 GiB
inline constexpr std::uint64_t kMaxSdxc = 2ull << 40;         // SDXC: 2 TiB, 2^32 block numbers
inline constexpr std::uint64_t kDenseLimit = 256ull << 20;    // memory cards above this are sparse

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
    // Makes n bytes read as kErasedByte without taking room: holes in a
    // file, dropped chunks in a sparse card. False on an I/O error.
    bool erase(std::uint64_t offset, std::uint64_t n);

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
    bool zeroData(std::uint64_t from, std::uint64_t to);

    static constexpr std::uint64_t kChunk = 64 * 1024; // unit of a sparse memory card
    using Chunk = std::unique_ptr<std::uint8_t[]>;

    std::unique_ptr<std::uint8_t, Free> memory_; // in-memory card up to kDenseLimit
    bool sparse_ = false;                        // in-memory card above it: written chunks only
    std::unordered_map<std::uint64_t, Chunk> chunks_; // by offset / kChunk
    Fd file_;                                    // file card
    std::uint64_t size_ = 0;
    bool readOnly_ = false;
};

// Empty when size suits a card of the family; otherwise why not, to finish
// a sentence.
std::string capacityProblem(std::uint64_t size, CardFamily family);
// The same for the image behind the card: a counterfeit's (fake=) holds
// any whole number of blocks.
std::string flashProblem(std::uint64_t size, const SimOptions& options);
// size=, or the family's default when none was given (card=sdxc: 64G).
std::uint64_t newCardSize(const SimOptions& options);
// The sizes the family takes, for a sentence: "whole 512-byte blocks from 2K to 4G".
std::string capacityRange(CardFamily family);

} // namespace mmc::sim
