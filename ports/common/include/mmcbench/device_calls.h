// The system calls under the device-file backends (ppdev, gpio, spidev), as
// a table, so that tests and emulated devices can stand in for the kernel.
#pragma once

#include <functional>

namespace mmc {

// The calls the device-file backends (ppdev, gpio, spidev) make. Like the
// real ones, a failing call returns -1 and sets errno. Functions, not bare
// pointers, so that an emulated device can bind its own state.
struct DeviceCalls {
    std::function<int(const char* path, int flags)> open;
    std::function<int(int fd, unsigned long request, void* argument)> ioctl;
    std::function<int(int fd)> close;
};

// open, ioctl and close of the C library.
DeviceCalls systemDeviceCalls();

} // namespace mmc
