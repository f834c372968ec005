// The parallel port as the link sees it: the data register (write) and the
// status register (read), nothing else. Every backend (ppdev, direct I/O,
// GPIO lines, simulated card, trace wrapper) implements this and is chosen
// once at start.
//
// Layer rule: core depends on the C++ standard library only.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mmc {

// A port that cannot be opened or an access that fails. The message is one
// sentence that tells the operator what to do.
class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Port {
public:
    virtual ~Port() = default;
    // One byte-wide write of the data register, exactly one access.
    virtual void writeData(std::uint8_t value) = 0;
    // One byte-wide read of the status register, exactly one access.
    virtual std::uint8_t readStatus() = 0;
};

} // namespace mmc
