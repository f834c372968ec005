// The pieces every fake device layer under a port backend's tests shares:
// the record of the calls made, a failing call, ioctl names for the
// record, and the sentence a refusal throws.
#pragma once

#include <cerrno>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "mmcbench/port.h"

namespace fakes {

// One call the device layer saw.
struct Call {
    std::string what; // "open", "close" or the ioctl's name
    int fd = -1;
    bool operator==(const Call&) const = default;
};

// A failing system call: errno set, -1 returned.
inline int fail(int error)
{
    errno = error;
    return -1;
}

// A device file that records its calls and what it was opened with, and
// fails the open on demand (openErrno; 0: succeed).
struct DeviceFile {
    using Call = fakes::Call;
    std::vector<Call> calls;
    std::string openedPath;
    int openedFlags = 0;
    int openErrno = 0;

    // fd once opened.
    int open(const char* path, int flags, int fd)
    {
        calls.push_back({"open"});
        openedPath = path;
        openedFlags = flags;
        return openErrno ? fail(openErrno) : fd;
    }
    int close(int fd)
    {
        calls.push_back({"close", fd});
        return 0;
    }
};

// The request's name in names; "ioctl N" for one not there.
inline std::string ioctlName(unsigned long request,
                             std::initializer_list<std::pair<unsigned long, const char*>> names)
{
    for (const auto& [value, name] : names)
        if (value == request)
            return name;
    return "ioctl " + std::to_string(request);
}

// The message of the PortError that run throws, or "" when it throws none.
template <class Run>
std::string refusal(Run&& run)
{
    try {
        run();
    } catch (const mmc::PortError& e) {
        return e.what();
    }
    return "";
}

} // namespace fakes
