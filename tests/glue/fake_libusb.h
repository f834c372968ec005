// A libusb-1.0 of our own: this binary defines the libusb_* calls that the
// real libftdi1 and the adapters' glue make, so they reach device models on
// an emulated bus instead of the kernel. Symbols defined in the executable
// come first for libftdi1.so too, so the real libusb-1.0.so is loaded but
// never called (calls() counts what reached this one).
//
// It keeps libusb's rules: transfers complete only inside the event calls,
// a bulk IN completes on a short packet or a full buffer, a transfer NAKed
// until its timeout ends TIMED_OUT, a halted endpoint ends it STALL, an
// unplugged device ends every pending one NO_DEVICE, a cancelled one ends
// CANCELLED; time is real (timeouts and latency timers run on the clock).
// What a caller does wrong (a pending transfer freed, a handle left open
// at exit, a device reference never dropped) lands in problems().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libusb.h>

namespace fakeusb {

using Clock = std::chrono::steady_clock;

// What a device model answers when asked for a packet.
inline constexpr int kNak = -1;   // nothing now: the host asks again
inline constexpr int kStall = -2; // the endpoint halts

struct Endpoint {
    std::uint8_t address;
    std::uint16_t maxPacket;
};

struct Interface {
    std::vector<Endpoint> endpoints;
    bool kernelDriver = false; // a kernel driver bound to it (ftdi_sio, spi-ch341)
};

// A USB device: its descriptors, and its answers packet by packet.
class Device {
public:
    virtual ~Device() = default;

    // A control transfer: bytes of the data stage, or a libusb error code.
    virtual int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        unsigned char* data, std::uint16_t length) = 0;
    // One OUT packet of n bytes: bytes taken (n), kNak or kStall.
    virtual int takeOut(std::uint8_t endpoint, const std::uint8_t* data, int n) = 0;
    // One IN packet into data (room bytes, at most one packet): its length,
    // kNak or kStall. mute: the device has stopped answering (a fault).
    virtual int giveIn(std::uint8_t endpoint, std::uint8_t* data, int room, bool mute) = 0;
    virtual void claimed(int /*interface*/) {}

    libusb_device_descriptor descriptor{};
    std::vector<Interface> interfaces;
    std::uint8_t bus = 1;
    std::uint8_t address = 1;
    std::map<std::uint8_t, std::string> strings; // string descriptors by index
};

// Faults the bus injects once a device has taken a number of OUT bytes.
enum class Fault {
    nakOut,    // the device takes no more OUT packets: they time out
    haltOut,   // its OUT endpoint halts: STALL
    unplug,    // pulled out: NO_DEVICE
    muteIn,    // it stops answering on IN
};

struct Counts {
    int inits = 0;           // libusb_init
    int exits = 0;           // libusb_exit
    int opens = 0;           // libusb_open
    int closes = 0;          // libusb_close
    int submits = 0;         // libusb_submit_transfer, the ones inside libusb_bulk_transfer too
    int controls = 0;        // libusb_control_transfer
    int eventCalls = 0;      // libusb_handle_events*
};

class Bus {
public:
    // The device goes on the bus; the bus owns it.
    Device& plug(std::unique_ptr<Device> device);
    // Arms a fault: it strikes when the device has taken `afterOutBytes`
    // more OUT bytes (0: at once).
    void inject(Fault fault, std::size_t afterOutBytes = 0);
    bool unplugged() const { return unplugged_; }

    const Counts& calls() const { return counts_; }
    // What callers did that libusb forbids, and what they left behind
    // (transfers, handles, contexts, device references, config descriptors).
    std::vector<std::string> problems() const;
    // Everything the callers left, cleared for the next test.
    void reset();

    // For the libusb_* definitions.
    struct Pending {
        libusb_transfer* transfer;
        Clock::time_point deadline; // max: none
        bool cancelled = false;
    };
    Device* device() const { return device_.get(); }
    Counts counts_;
    std::vector<Pending> pending_;     // in the order they were submitted
    std::vector<std::string> misuse_;
    int contexts_ = 0;                 // live libusb contexts
    int handles_ = 0;                  // open handles
    int deviceRefs_ = 0;               // references beyond the bus's own
    int configs_ = 0;                  // config descriptors not yet freed
    int transfers_ = 0;                // allocated, not yet freed
    std::vector<bool> claimed_;        // by interface
    std::size_t outTaken_ = 0;         // OUT bytes the device has taken
    bool faultArmed_ = false;
    Fault fault_ = Fault::nakOut;
    std::size_t faultAt_ = 0;
    bool nakOut_ = false;
    bool haltOut_ = false;
    bool muteIn_ = false;
    bool unplugged_ = false;
    // Moves what can move now; completes transfers and runs their callbacks.
    // Whether anything happened.
    bool step();
    void strike();

private:
    std::unique_ptr<Device> device_;
};

// The one bus every libusb_* call of this binary reaches.
Bus& bus();

} // namespace fakeusb
