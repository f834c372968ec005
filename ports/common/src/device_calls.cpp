// The real open, ioctl and close under the device-file backends.
#include "mmcbench/device_calls.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace mmc {

DeviceCalls systemDeviceCalls()
{
#ifdef __linux__
    return {
        [](const char* path, int flags) { return ::open(path, flags); },
        [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); },
        [](int fd) { return ::close(fd); },
    };
#else
    return {};
#endif
}

} // namespace mmc
