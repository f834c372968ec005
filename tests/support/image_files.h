// Card images for the whole-card image tests: a pattern that names each
// block, and whole files in and out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "mmcbench/mmc.h"

namespace mmc::test {

using Bytes = std::vector<std::uint8_t>;

// Every third block zeros (holes in a saved file), the others a pattern that names the block.
inline Bytes pattern(std::uint64_t blocks)
{
    Bytes b(blocks * kBlockSize);
    for (std::uint64_t i = 0; i < blocks; ++i)
        if (i % 3 != 0)
            for (unsigned j = 0; j < kBlockSize; ++j)
                b[i * kBlockSize + j] = static_cast<std::uint8_t>(i * 7 + j + 1);
    return b;
}

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The names the image tests use unqualified: `using namespace mmc::test::image_names;`.
namespace image_names {
namespace fs = std::filesystem;
using mmc::test::Bytes;
using mmc::test::pattern;
using mmc::test::readFile;
using mmc::test::writeFile;
} // namespace image_names

} // namespace mmc::test
