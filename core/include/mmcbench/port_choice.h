// The --port text: ppdev[:DEVICE], io[:BASE], sim[:IMAGE][,OPTION...].
#pragma once

#include <string>
#include <string_view>

namespace mmc {

struct PortChoice {
    enum class Kind { ppdev, io, sim } kind = Kind::ppdev;
    std::string device = "/dev/parport0"; // ppdev
    unsigned base = 0x378;                // io: data at base, status at base + 1
    std::string simRest;                  // sim: everything after "sim", parsed by the sim
};

inline constexpr const char* kDefaultPort = "ppdev:/dev/parport0";

// Throws PortError with one clear sentence when the text is malformed.
PortChoice parsePortChoice(std::string_view text);

} // namespace mmc
