// What the glue tests share: a bus emptied before each test and checked
// after it, and a card image to read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fake_libusb.h"

namespace glue {

using Bytes = std::vector<std::uint8_t>;

class BusTest : public testing::Test {
protected:
    void SetUp() override { fakeusb::bus().reset(); }
    // Whatever a test did, the glue leaves nothing open or in flight.
    void TearDown() override
    {
        for (const std::string& p : fakeusb::bus().problems())
            ADD_FAILURE() << p;
        fakeusb::bus().reset();
    }
};

// A 1 MiB card image whose bytes differ from block to block.
struct Image {
    Image() : path(testing::TempDir() + "glue_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".img")
    {
        bytes.resize(1 << 20);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~Image() { std::remove(path.c_str()); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Bytes blocks(std::size_t first, std::size_t count) const
    {
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(first * 512),
                     bytes.begin() + static_cast<std::ptrdiff_t>((first + count) * 512));
    }

    std::string path;
    Bytes bytes;
};

} // namespace glue
