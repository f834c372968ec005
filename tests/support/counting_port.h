// Passes every access on to another port and counts them.
#pragma once

#include <cstdint>

#include "mmcbench/port.h"

namespace mmc::test {

class CountingPort final : public Port {
public:
    explicit CountingPort(Port& inner) : inner_(inner) {}
    void writeData(std::uint8_t value) override
    {
        ++writes;
        inner_.writeData(value);
    }
    std::uint8_t readStatus() override
    {
        ++reads;
        return inner_.readStatus();
    }
    std::uint64_t accesses() const { return reads + writes; }
    std::uint64_t exchanges() const { return reads / 8; } // one status read a bit

    std::uint64_t reads = 0;
    std::uint64_t writes = 0;

private:
    Port& inner_;
};

} // namespace mmc::test
