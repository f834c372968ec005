// The CH341A USB programmer (1a86:5512) as a byte transport, over a table of
// the libusb-1.0 calls it makes.
//
// Wiring on the chip's pins (the programmer board's 2x4 SPI header):
//
//  pin   chip name  dir  card signal
//  D0    CS0        out  chip select, active low
//  D3    DCK        out  SCK
//  D5    DOUT       out  MOSI
//  D7    DIN        in   MISO
//  D1, D2, D4       out  held high (CS1, CS2, DOUT2: not wired to the card)
//
// Start-up (the clock at 400 kHz or below) clocks bytes by setting and
// reading the pins through UIO stream packets; after it, the SPI stream
// at the chip's fixed clock of about 1.5 MHz. Chip select always goes
// through the UIO stream.
//
// Layer rule: standard C++ and the ports' shared part only; libusb comes in through
// UsbCalls (mmcbench_libusb fills it, the emulation has its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mmcbench/port_choice.h"
#include "mmcbench/port_list.h"
#include "mmcbench/transport.h"

namespace mmc::ch341a {

// What the chip speaks on its bulk endpoints.
namespace chip {
inline constexpr std::uint16_t kVendor = 0x1A86;   // WCH
inline constexpr std::uint16_t kProduct = 0x5512;  // CH341A in its I2C/SPI/UIO mode
inline constexpr int kInterface = 0;
inline constexpr std::uint8_t kEndpointOut = 0x02;
inline constexpr std::uint8_t kEndpointIn = 0x82;
inline constexpr std::size_t kPacket = 32; // bulk packet size; each packet starts with a command byte

inline constexpr std::uint8_t kSpiStream = 0xA8; // then up to 31 bytes, answered with as many, LSB first
inline constexpr std::uint8_t kI2cStream = 0xAA;
inline constexpr std::uint8_t kI2cSet = 0x60;    // | mode: bit 2 dual SPI I/O, bits 1-0 I2C speed
inline constexpr std::uint8_t kI2cEnd = 0x00;
inline constexpr std::uint8_t kUioStream = 0xAB; // then pin steps, one byte each:
inline constexpr std::uint8_t kUioIn = 0x00;     //   read D7-D0: one answer byte
inline constexpr std::uint8_t kUioDir = 0x40;    //   | D5-D0 directions, 1 = output
inline constexpr std::uint8_t kUioOut = 0x80;    //   | D5-D0 levels
inline constexpr std::uint8_t kUioDelay = 0xC0;  //   | microseconds, 0-63
inline constexpr std::uint8_t kUioEnd = 0x20;    //   ends the packet early

inline constexpr std::uint8_t kCs = 0x01;      // D0
inline constexpr std::uint8_t kSck = 0x08;     // D3
inline constexpr std::uint8_t kMosi = 0x20;    // D5
inline constexpr std::uint8_t kMiso = 0x80;    // D7, input only
inline constexpr std::uint8_t kOutputs = 0x3F; // D0-D5 can drive; D6, D7 are inputs

// The SPI stream's clock: fixed, reported between 1.5 and 2 MHz.
inline constexpr std::uint32_t kStreamHz = 1'500'000;
} // namespace chip

// libusb's error codes (its LIBUSB_ERROR_* values, unchanged since 1.0).
namespace usb {
inline constexpr int kErrorIo = -1;
inline constexpr int kErrorAccess = -3;
inline constexpr int kErrorNoDevice = -4;
inline constexpr int kErrorNotFound = -5;
inline constexpr int kErrorBusy = -6;
inline constexpr int kErrorTimeout = -7;
inline constexpr int kErrorOverflow = -8;
inline constexpr int kErrorPipe = -9;
inline constexpr int kErrorNotSupported = -12;
} // namespace usb

struct UsbContext;  // libusb_context
struct UsbHandle;   // libusb_device_handle
struct UsbTransfer; // libusb_transfer

struct UsbDeviceId {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// The libusb calls the backend makes. Each returns 0 or a libusb error code
// unless said otherwise.
struct UsbCalls {
    std::function<int(UsbContext**)> init;  // libusb_init
    std::function<void(UsbContext*)> exit;  // libusb_exit
    // libusb_get_device_list, each device's descriptor, bus number and address.
    std::function<int(UsbContext*, std::vector<UsbDeviceId>&)> devices;
    // libusb_open of the device at bus and address.
    std::function<int(UsbContext*, std::uint8_t, std::uint8_t, UsbHandle**)> open;
    std::function<int(UsbHandle*, int)> kernelDriverActive; // 1 active, 0 none, or an error
    std::function<int(UsbHandle*, int)> detachKernelDriver;
    std::function<int(UsbHandle*, int)> attachKernelDriver; // after release: the driver detached at the start
    std::function<int(UsbHandle*, int)> claimInterface;
    std::function<int(UsbHandle*, int)> releaseInterface;
    std::function<void(UsbHandle*)> close;
    // libusb_bulk_transfer: waits until done; *transferred is what went.
    std::function<int(UsbHandle*, std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                      unsigned timeoutMs)>
        bulkTransfer;
    // libusb_alloc_transfer, libusb_fill_bulk_transfer, libusb_submit_transfer.
    std::function<int(UsbHandle*, std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs,
                      UsbTransfer**)>
        submitBulk;
    // libusb_handle_events_completed until the transfer has ended: 0 and
    // its length, or its failure as an error code.
    std::function<int(UsbContext*, UsbTransfer*, int* actual)> awaitTransfer;
    // libusb_cancel_transfer if it still runs, waits for it, libusb_free_transfer.
    std::function<void(UsbContext*, UsbTransfer*)> freeTransfer;
    std::function<const char*(int)> errorName; // libusb_error_name
};

// Which CH341A: the first 1a86:5512 found, or the device at bus:address.
struct Choice {
    bool any = true;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    bool operator==(const Choice&) const = default;
};

// The CH341A programmers present, as ch341a:BUS:ADDR. Opens none of them.
void list(const ListCalls& calls, std::vector<ListedPort>& out);

// "" or ":BUS:ADDR" (decimal, as lsusb shows them). Throws PortTextError.
Choice parseChoice(std::string_view rest);

// IN transfers kept in flight on a long exchange; each brings one packet.
// 128 packets are 21 ms of the stream's clock: a millisecond's turnaround
// between batches then costs some 5% (32, as flashrom keeps, cost 16%).
inline constexpr std::size_t kInFlight = 128;
// Fill bytes a wait may clock ahead: the SPI stream fills its transfers in
// flight, the pin steps clock R1's eight bytes (NCR) at most.
inline constexpr std::size_t kStreamReadAhead = (chip::kPacket - 1) * kInFlight - 64;
inline constexpr std::size_t kPinReadAhead = 8;
// The pin steps' mean clock, USB included: 30 steps a packet, five an
// answered bit (four when unanswered), a packet a millisecond. Waits are
// counted in bytes at this rate.
inline constexpr std::uint32_t kPinStepHz = 6'000;

// Opens the CH341A, detaching a kernel driver if one holds it (Linux 6.11
// and later bind spi-ch341 to 1a86:5512), claims its interface, puts the
// chip in single SPI I/O mode and sets the pins: chip select high, SCK low.
// Closing leaves the pins as inputs and attaches the detached driver
// again. ceilingHz (0: none) caps the clock after start-up; below the SPI
// stream's clock everything goes through pin steps. autoClock: speed=auto,
// the stream's clock first and pin steps when its test reads fail. Throws
// PortError with one sentence that says what to do.
std::unique_ptr<SpiTransport> openCh341a(const Choice& choice, const UsbCalls& calls, std::uint32_t ceilingHz = 0,
                                         bool autoClock = false);

// "bus 1 address 7"
std::string placeText(std::uint8_t bus, std::uint8_t address);

// The chip shifts least significant bit first: bytes are mirrored both ways.
std::uint8_t mirrored(std::uint8_t b);

} // namespace mmc::ch341a

namespace mmc {

// The port table's row (row.cpp, in mmcbench_ch341a_row).
extern const Backend kCh341aPort;

} // namespace mmc
