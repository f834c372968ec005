// The one sentence of a device-file backend whose access failed mid-run.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "mmcbench/port.h"

namespace mmc {

// what: "Reading the status register of "; thing: "port" or "chip".
[[noreturn]] inline void throwAccessFailure(const char* what, const std::string& device, const char* thing)
{
    const int error = errno;
    throw PortError(what + device + " failed: " + std::strerror(error) + "; check that the " + thing +
                    " is still there.");
}

} // namespace mmc
