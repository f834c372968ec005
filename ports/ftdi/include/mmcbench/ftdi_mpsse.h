// FTDI FT232H / FT2232H / FT4232H in MPSSE mode as a byte transport: the
// command processor of FTDI's AN_108, set up as AN_135 shows, over a table
// of the libftdi calls it makes. The glue target mmcbench_libftdi fills the
// table from the real libftdi1; the emulated FT232H (emul) fills it with a
// model of the chip.
//
// Layer rule: standard C++ and the ports' shared part only; no libftdi header.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mmcbench/port_choice.h"
#include "mmcbench/port_list.h"
#include "mmcbench/port_options.h"
#include "mmcbench/transport.h"

namespace mmc::ftdi {

inline constexpr std::uint16_t kFtdiVendor = 0x0403;
inline constexpr std::uint16_t kFt232h = 0x6014;
inline constexpr std::uint16_t kFt2232h = 0x6010;
inline constexpr std::uint16_t kFt4232h = 0x6011;

// 60 MHz base clock (divide-by-5 off): SCK = 30 MHz / (1 + divisor).
inline constexpr std::uint32_t kMaxHz = 30'000'000;
// The fastest step at or below the 25 MHz of an SD card's default speed.
inline constexpr std::uint32_t kDefaultHz = 15'000'000;
// divisor 0xFFFF: 457.76 Hz, the slowest step; speed= takes this and up.
inline constexpr std::uint32_t kMinHz = 458;

// Wiring on the low byte (ADBUS, or BDBUS on interface B): bit, pin, direction.
namespace pin {
inline constexpr std::uint8_t kSck = 1 << 0;  // ADBUS0, out: card CLK
inline constexpr std::uint8_t kMosi = 1 << 1; // ADBUS1, out: card DI
inline constexpr std::uint8_t kMiso = 1 << 2; // ADBUS2, in: card DO
inline constexpr std::uint8_t kCs = 1 << 3;   // ADBUS3, out: card CS, active low
inline constexpr std::uint8_t kOutputs = kSck | kMosi | kCs;
} // namespace pin

// MPSSE opcodes (AN_108) the backend sends.
namespace op {
inline constexpr std::uint8_t kWriteBytes = 0x11;     // MSB first, out on the falling edge
inline constexpr std::uint8_t kExchangeBytes = 0x31;  // and in on the rising edge: SPI mode 0
inline constexpr std::uint8_t kSetLowByte = 0x80;     // value, direction
inline constexpr std::uint8_t kLoopbackOff = 0x85;
inline constexpr std::uint8_t kSetDivisor = 0x86;     // low, high
inline constexpr std::uint8_t kSendImmediate = 0x87;  // flush the answer to USB now
inline constexpr std::uint8_t kDivideBy5Off = 0x8A;   // 60 MHz base
inline constexpr std::uint8_t kThreePhaseOff = 0x8D;
inline constexpr std::uint8_t kAdaptiveOff = 0x97;
inline constexpr std::uint8_t kBogus = 0xAA;          // synchronisation check
inline constexpr std::uint8_t kBadCommand = 0xFA;     // the chip's answer to a bad opcode, then the opcode
} // namespace op

// libftdi's ftdi_chip_type, as it guesses it from bcdDevice while opening.
// 0403:6010 is an FT2232H or an FT2232C/D: only this tells them apart.
namespace chip {
inline constexpr int kAm = 0;
inline constexpr int kBm = 1;
inline constexpr int k2232c = 2; // FT2232C/D: MPSSE from a 12 MHz base, without 0x8A, 0x8D, 0x97
inline constexpr int kR = 3;
inline constexpr int k2232h = 4;
inline constexpr int k4232h = 5;
inline constexpr int k232h = 6;
inline constexpr int k230x = 7;
} // namespace chip

// libftdi's ftdi_mpsse_mode values for set_bitmode.
inline constexpr std::uint8_t kBitmodeReset = 0x00;
inline constexpr std::uint8_t kBitmodeMpsse = 0x02;

// A data command carries 1 to 65536 bytes (length field: count - 1).
inline constexpr std::size_t kMaxDataCommand = 65536;
// Answer bytes a synchronous write then read may carry: the FT232H's 1 KiB
// answer buffer. The chip stops taking commands while that buffer is full
// and nobody reads, so a longer answer in one such write would stall it.
inline constexpr std::size_t kMaxAnswer = 1024;
// A longer answer goes through writeRead: the read is pending while the
// chip clocks and drains its buffer, so one round trip carries several
// data commands back to back, the chip never idle between them.
inline constexpr std::size_t kMaxPipelined = 16 * kMaxDataCommand;
// Real time one pipelined round trip may clock at most: 0.94 MB at 30 MHz,
// a millisecond's latency then costs 0.4%. A slow clock cuts it shorter
// (and libftdi's 5 s USB timeouts stay far away).
inline constexpr double kPipelinedSeconds = 0.25;
// Fill bytes a wait may clock ahead in one exchange: one data command. A
// wait's own limit (its time at the clock) bounds it first.
inline constexpr std::size_t kReadAhead = kMaxDataCommand;
// Reads that bring nothing before the chip counts as gone (about 1 ms each
// with the 1 ms latency timer).
inline constexpr int kEmptyReads = 2000;
// The same for a pipelined round trip: how long the rest of the answer may
// take once the chip has taken the last command.
inline constexpr int kSilenceMs = kEmptyReads;

// One FTDI chip on the bus, as libusb lists it.
struct DeviceInfo {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};

// The libftdi calls the backend makes, on the device they were made for
// (libftdi's context, or an emulated chip). Like libftdi's, a failing call
// returns a negative code and errorString tells what happened.
struct Calls {
    void* device = nullptr;
    // ftdi_set_interface, before opening: 1 to 4 for A to D.
    int (*setInterface)(void* device, int interface);
    // ftdi_usb_find_all with VID:PID 0:0 (the FTDI chips libftdi knows):
    // the first `room` of them into `out`, the count found, or < 0.
    int (*listDevices)(void* device, DeviceInfo* out, int room);
    // ftdi_usb_open_string: "d:BUS/ADDR", "i:VID:PID[:INDEX]", "s:VID:PID:SERIAL".
    int (*openString)(void* device, const char* description);
    // ftdi->type once opened: one of chip::k...
    int (*chipType)(void* device);
    int (*usbReset)(void* device);
    int (*setBitmode)(void* device, std::uint8_t mask, std::uint8_t mode);
    int (*setLatencyTimer)(void* device, std::uint8_t ms);
    int (*flush)(void* device); // ftdi_tcioflush: both buffers
    // ftdi_write_data: bytes taken; ftdi_read_data: bytes read, 0 when none came.
    int (*writeData)(void* device, const std::uint8_t* bytes, int n);
    int (*readData)(void* device, std::uint8_t* bytes, int n);
    // ftdi_read_data_submit of nIn answer bytes, then ftdi_write_data_submit
    // of the nOut command bytes, then both waited for: the pending read
    // drains the chip's answer buffer while it clocks. Answer bytes come
    // with the modem-status bytes stripped, as from readData. Returns the
    // answer bytes read: nIn, or fewer when the rest had not come silenceMs
    // after the write ended; < 0 when a transfer failed or the chip stopped
    // taking commands (the write's own time limit).
    int (*writeRead)(void* device, const std::uint8_t* out, int nOut, std::uint8_t* in, int nIn, int silenceMs);
    int (*close)(void* device); // ftdi_usb_close
    const char* (*errorString)(void* device);
    void (*release)(void* device); // ftdi_free: the table is done with
};

// --port ftdi[:DEVICE][,interface=A|B|C|D][,speed=HZ|auto]
struct Choice {
    std::string device;          // libftdi's description string; empty: the first MPSSE chip found
    char interface = 'A';
    std::uint32_t speed = kDefaultHz; // after start-up; rounded down to a divisor step; kMaxHz with speed=auto
    bool autoSpeed = false;           // speed=auto
    bool operator==(const Choice&) const = default;
};

// The FT232H, FT2232H and FT4232H present, as ftdi:s:VID:PID:SERIAL (or
// ftdi:d:BUS/ADDR without a serial); interface A. Opens none of them.
void list(const ListCalls& calls, std::vector<ListedPort>& out);

// The options after the device: interface= and speed=.
std::span<const PortOption> options();

// The text after "ftdi". Throws PortTextError for a malformed device,
// PortError for an option.
Choice parseChoice(std::string_view rest);

// The divisor for a clock of at most hz (the slowest step below 458 Hz),
// and the rate it gives.
struct Clock {
    std::uint16_t divisor;
    std::uint32_t hz;
};
Clock clockFor(std::uint32_t hz);

// Opens, sets the chip up and checks it answers in MPSSE. The transport
// owns the table (release at the end, also when opening fails). Throws
// PortError with one sentence, for a speed out of reach too.
std::unique_ptr<SpiTransport> open(const Choice& choice, const Calls& calls);

// "FT232H" for 0403:6014; an FTDI chip without MPSSE for the others.
std::string chipName(std::uint16_t vendor, std::uint16_t product);

} // namespace mmc::ftdi

namespace mmc {

// The port table's row (row.cpp, in mmcbench_ftdi_row).
extern const Backend kFtdiPort;

} // namespace mmc
