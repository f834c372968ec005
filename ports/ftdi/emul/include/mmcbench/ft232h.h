// An emulated FT232H behind the FTDI backend's table of libftdi calls: the
// MPSSE command processor (AN_108) with the simulated card on its low byte,
// wired as the README shows (ADBUS0 SCK, ADBUS1 MOSI, ADBUS2 MISO, ADBUS3 CS).
// It takes exactly the bytes the backend writes and answers as the chip
// does: bad opcodes with 0xFA and the opcode, answers readable only after
// "send immediate" (0x87) or once its 1 KiB answer buffer is full, and a
// write that cannot get in while that buffer is full and unread fails as a
// USB write that times out. A pipelined transfer (writeRead) has its read
// pending while the commands run, so the buffer drains as it fills.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mmcbench/ftdi_mpsse.h"
#include "mmcbench/sim_card.h"
#include "mmcbench/sim_transport.h"
#include "mmcbench/transport.h"
#include "mmcbench/wire_model.h"

namespace mmc::emul {

class Ft232h {
public:
    // Where it sits on the emulated bus.
    static constexpr ftdi::DeviceInfo kDevice{ftdi::kFtdiVendor, ftdi::kFt232h, 1, 4};
    static constexpr const char* kSerial = "MMCSIM01";
    // The FT232H's buffers, 1 KiB each way.
    static constexpr std::size_t kTxBuffer = 1024; // answers to USB
    static constexpr std::size_t kRxBuffer = 1024; // commands from USB
    // A round trip's cost beyond the clock: 1 ms, the latency timer the
    // backend sets, which bounds how long an answer can wait in the chip
    // (the adapter notes quote 2-5 ms with the default 16 ms timer, far
    // less with 0x87 and a 1-2 ms one).
    static constexpr double kRoundTripSeconds = 0.001;
    // High-speed USB as the FT232H moves bulk data: up to 40 Mbytes/s (its
    // datasheet's figure; the bus itself tops out at 13 packets of 512
    // bytes a 125 us microframe, 53 MB/s). Commands and answers share it.
    static constexpr double kUsbBytesPerSecond = 40e6;
    static constexpr std::size_t kPacket = 512; // 2 modem-status bytes, then 510 answer bytes

    explicit Ft232h(const sim::SimOptions& options); // throws PortError (the card's image)

    // The table for ftdi::open; its release leaves this object alone.
    ftdi::Calls calls();

    // USB transfers (calls), round trips (a read that brings answers after
    // a write, or one pipelined transfer), bytes clocked, their wire time
    // at the divisor's clock and 1 ms per round trip; a pipelined one costs
    // 1 ms once plus the longer of its wire time and its USB time.
    const TransportStats& stats() const { return stats_; }
    // SCK as the divisor and the base clock set it.
    std::uint32_t clockHz() const;
    bool mpsse() const { return mpsse_; }
    bool cardSelected() const { return selected_; }
    // From now on every transfer fails as on a chip pulled out of its socket.
    void unplug() { plugged_ = false; }

private:
    int setInterface(int interface);
    int openString(const char* description);
    int write(const std::uint8_t* bytes, int n);
    int read(std::uint8_t* bytes, int n);
    int writeRead(const std::uint8_t* out, int nOut, std::uint8_t* in, int nIn);
    // Hands what USB may carry to the pending read; false: nothing moved.
    bool drain();
    int fail(int code, const char* why);

    // Runs what the command processor has been given, up to a stall.
    void run();
    bool command(); // one whole non-data command at in_[at_]; false: not all there yet
    void lowByte(std::uint8_t value, std::uint8_t direction);
    std::uint8_t clockByte(std::uint8_t out);
    void clockBytes(std::size_t n, bool takes, bool answers);
    void answer(std::uint8_t b);

    sim::SimCard card_;
    sim::WireLimit limit_; // max-clock=: the wire between ADBUS and the card
    WireModel wire_{kRoundTripSeconds};
    TransportStats stats_;
    std::string error_ = "all fine";
    bool plugged_ = true;
    bool open_ = false;
    int interface_ = 1; // A
    bool mpsse_ = false;

    // Command processor state; the power-up values.
    struct Engine {
        std::uint8_t low = 0;       // ADBUS0-7 levels set by 0x80
        std::uint8_t direction = 0; // 1: output; all inputs at power-up
        std::uint16_t divisor = 0;
        bool divideBy5 = true;      // 12 MHz base until 0x8A
        bool loopback = false;
        bool threePhase = false;
        bool adaptive = false;
        std::uint8_t dataOp = 0;    // the data command under way
        std::size_t dataLeft = 0;   // its bytes still to clock
    } engine_;
    bool selected_ = false;         // the card's CS, from ADBUS3

    std::vector<std::uint8_t> in_;  // written, not yet taken by the processor
    std::size_t at_ = 0;
    std::vector<std::uint8_t> out_; // answers not yet read by the host
    std::size_t sendable_ = 0;      // of out_: flushed to USB
    bool stalled_ = false;          // answer buffer full and unread
    bool wroteSinceRead_ = false;
    std::uint8_t* pipe_ = nullptr;  // a pipelined transfer's read: where its answers go
    std::size_t pipeLeft_ = 0;      // answer bytes it still waits for
};

// The FTDI backend's real code over an emulated FT232H and the simulated
// card: --port sim,via=ft232h. Its stats are the backend's, with the USB
// transfers and the wire time the emulation models.
std::unique_ptr<SpiTransport> openSimFt232h(const sim::SimOptions& options);

} // namespace mmc::emul
