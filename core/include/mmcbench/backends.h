// The hardware port backends. Each throws PortError with one sentence that
// says what to do when the port cannot be opened or an access fails.
//
// Both take a table of the system calls they make, so that tests can put a
// fake device layer underneath; the one-argument forms use the real calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mmcbench/port.h"

namespace mmc {

// The calls the ppdev backend makes. Like the real ones, a failing call
// returns -1 and sets errno.
struct PpdevCalls {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    int (*close)(int fd);
};

// open, ioctl and close of the C library.
PpdevCalls systemPpdevCalls();

// Linux ppdev: open DEVICE, PPCLAIM, then one PPWDATA / PPRSTATUS ioctl per
// access; PPRELEASE and close when the port is destroyed.
std::unique_ptr<Port> openPpdev(const std::string& device);
std::unique_ptr<Port> openPpdev(const std::string& device, const PpdevCalls& calls);

// The calls the io backend makes: ioperm (-1 and errno on failure), the
// process's real and effective user ids, and the byte-wide port instructions.
struct IoCalls {
    int (*ioperm)(unsigned long from, unsigned long count, int turnOn);
    unsigned (*getuid)();
    unsigned (*geteuid)();
    void (*outb)(std::uint8_t value, std::uint16_t port);
    std::uint8_t (*inb)(std::uint16_t port);
};

// A base the io backend accepts: a multiple of 4 from 0x100 to 0xFFFC, so
// that base .. base + 2 lie in the 16-bit I/O space, clear of the
// motherboard's own ports below 0x100.
bool isValidIoBase(unsigned long base);

// x86 port instructions at BASE (data) and BASE + 1 (status), after
// ioperm(BASE, 3, 1); never iopl. Refuses to run set-uid. On a processor
// without port instructions the one-argument form reports that it is unavailable.
std::unique_ptr<Port> openIoPort(unsigned base);
std::unique_ptr<Port> openIoPort(unsigned base, const IoCalls& calls);

} // namespace mmc
