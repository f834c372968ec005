// The one sentence of a device-file backend whose access failed mid-run.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "mmcbench/port.h"

namespace mmc {

// The C library's text of a system error, in one place for every backend.
inline std::string systemText(int error) { return std::strerror(error); }

// what: "Reading the status register of "; thing: "port" or "chip".
[[noreturn]] inline void throwAccessFailure(const char* what, const std::string& device, const char* thing)
{
    const int error = errno;
    throw PortError(what + device + " failed: " + systemText(error) + "; check that the " + thing +
                    " is still there.");
}

} // namespace mmc
