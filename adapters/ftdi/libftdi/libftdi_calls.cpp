// Each call is libftdi's own, on the context in Calls::device.
#include "mmcbench/libftdi_calls.h"

#include <chrono>

#include <ftdi.h>
#include <libusb.h>

#include "mmcbench/port.h"

namespace mmc::ftdi {

namespace {

ftdi_context* context(void* device) { return static_cast<ftdi_context*>(device); }

int listDevices(void* device, DeviceInfo* out, int room)
{
    ftdi_device_list* list = nullptr;
    const int found = ftdi_usb_find_all(context(device), &list, 0, 0); // 0:0: every FTDI chip libftdi knows
    if (found < 0)
        return found;
    int i = 0;
    for (ftdi_device_list* d = list; d != nullptr && i < room; d = d->next) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(d->dev, &descriptor) < 0)
            continue;
        out[i++] = {descriptor.idVendor, descriptor.idProduct, libusb_get_bus_number(d->dev),
                    libusb_get_device_address(d->dev)};
    }
    ftdi_list_free(&list);
    return found;
}

// libftdi's own code for a context without a device.
constexpr int kUnavailable = -666;

int failed(ftdi_context* ftdi, int code, const char* why)
{
    ftdi->error_str = why; // the submit calls return NULL and leave it as it was
    return code;
}

// Cancels a read still under way and waits for it to end. A libftdi read
// that sees only modem-status bytes submits itself again, so cancel once
// more each turn, for at most a second. Returns whether it ended.
bool cancelRead(ftdi_transfer_control* read)
{
    for (int turn = 0; turn < 100 && !read->completed; ++turn) {
        libusb_cancel_transfer(read->transfer);
        timeval tick{0, 10'000};
        libusb_handle_events_timeout_completed(read->ftdi->usb_ctx, &tick, &read->completed);
    }
    return read->completed != 0;
}

int writeRead(void* device, const std::uint8_t* out, int nOut, std::uint8_t* in, int nIn, int silenceMs)
{
    ftdi_context* ftdi = context(device);
    if (ftdi->usb_dev == nullptr)
        return failed(ftdi, kUnavailable, "USB device unavailable");
    // The read first: it is pending before the first command reaches the chip.
    ftdi_transfer_control* read = ftdi_read_data_submit(ftdi, in, nIn);
    if (read == nullptr)
        return failed(ftdi, -1, "usb bulk read failed");
    // libftdi only reads from the buffer it is given to write.
    ftdi_transfer_control* write = ftdi_write_data_submit(ftdi, const_cast<std::uint8_t*>(out), nOut);
    if (write == nullptr) {
        if (cancelRead(read))
            ftdi_transfer_data_done(read);
        return failed(ftdi, -1, "usb bulk write failed");
    }
    // Done once the chip has taken every command: it takes them as fast as
    // it clocks, so little of the answer is still on its way then.
    const int wrote = ftdi_transfer_data_done(write);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wrote < 0 ? 0 : silenceMs);
    while (!read->completed && std::chrono::steady_clock::now() < deadline) {
        timeval tick{0, 100'000};
        if (const int r = libusb_handle_events_timeout_completed(ftdi->usb_ctx, &tick, &read->completed);
            r < 0 && r != LIBUSB_ERROR_INTERRUPTED)
            break;
    }
    const bool silent = !read->completed;
    const int got = read->offset;
    if (silent && !cancelRead(read))
        return failed(ftdi, -1, "usb bulk read could not be cancelled"); // left to libusb: the device is lost anyway
    const int done = ftdi_transfer_data_done(read); // frees it
    if (wrote < 0)
        return failed(ftdi, wrote, "usb bulk write failed");
    if (silent)
        return got; // the answer stopped coming
    if (done < 0)
        return failed(ftdi, done, "usb bulk read failed");
    return done;
}

} // namespace

Calls libftdiCalls()
{
    ftdi_context* ftdi = ftdi_new();
    if (ftdi == nullptr)
        throw PortError("libftdi could not start (libusb did not initialise): check that USB works on this machine.");
    Calls c;
    c.device = ftdi;
    c.setInterface = [](void* d, int interface) {
        return ftdi_set_interface(context(d), static_cast<ftdi_interface>(interface)); // 1..4: INTERFACE_A..D
    };
    c.listDevices = listDevices;
    c.openString = [](void* d, const char* description) { return ftdi_usb_open_string(context(d), description); };
    c.usbReset = [](void* d) { return ftdi_usb_reset(context(d)); };
    c.setBitmode = [](void* d, std::uint8_t mask, std::uint8_t mode) { return ftdi_set_bitmode(context(d), mask, mode); };
    c.setLatencyTimer = [](void* d, std::uint8_t ms) { return ftdi_set_latency_timer(context(d), ms); };
    c.flush = [](void* d) { return ftdi_tcioflush(context(d)); };
    c.writeData = [](void* d, const std::uint8_t* bytes, int n) { return ftdi_write_data(context(d), bytes, n); };
    c.readData = [](void* d, std::uint8_t* bytes, int n) { return ftdi_read_data(context(d), bytes, n); };
    c.writeRead = writeRead;
    c.close = [](void* d) { return ftdi_usb_close(context(d)); };
    c.errorString = [](void* d) { return ftdi_get_error_string(context(d)); };
    c.release = [](void* d) { ftdi_free(context(d)); };
    return c;
}

} // namespace mmc::ftdi
