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

// Runs libusb's events until the transfer ends or the deadline passes.
// Whether it ended.
bool waitFor(ftdi_transfer_control* tc, std::chrono::steady_clock::time_point deadline)
{
    while (!tc->completed && std::chrono::steady_clock::now() < deadline) {
        timeval tick{0, 100'000};
        if (const int r = libusb_handle_events_timeout_completed(tc->ftdi->usb_ctx, &tick, &tc->completed);
            r < 0 && r != LIBUSB_ERROR_INTERRUPTED)
            break;
    }
    return tc->completed != 0;
}

// Cancels a transfer still under way and waits until libusb has ended it:
// its buffer is the caller's and must not be written after we return.
// libusb ends every cancelled transfer (cancelled, or no device once the
// chip is unplugged); the cancel is repeated in case a completion raced it
// and libftdi resubmitted the rest.
void cancel(ftdi_transfer_control* tc)
{
    while (!tc->completed) {
        libusb_cancel_transfer(tc->transfer);
        timeval tick{0, 10'000};
        libusb_handle_events_timeout_completed(tc->ftdi->usb_ctx, &tick, &tc->completed);
    }
}

int writeRead(void* device, const std::uint8_t* out, int nOut, std::uint8_t* in, int nIn, int silenceMs)
{
    using Clock = std::chrono::steady_clock;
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
        cancel(read);
        ftdi_transfer_data_done(read); // frees it
        return failed(ftdi, -1, "usb bulk write failed");
    }
    // Our own wait, not ftdi_transfer_data_done: libftdi resubmits a write
    // that timed out, so a chip that stopped taking commands (its answer
    // buffer full) would hold that call forever.
    if (!waitFor(write, Clock::now() + std::chrono::milliseconds(ftdi->usb_write_timeout))) {
        cancel(write);
        ftdi_transfer_data_done(write);
        cancel(read);
        ftdi_transfer_data_done(read);
        return failed(ftdi, -1, "usb bulk write timed out: the chip stopped taking commands");
    }
    const int wrote = ftdi_transfer_data_done(write); // ended: frees it
    // Once the chip has taken every command little of the answer is still
    // on its way: it takes them as fast as it clocks.
    const bool silent = wrote >= 0 && !waitFor(read, Clock::now() + std::chrono::milliseconds(silenceMs));
    cancel(read);
    const int got = read->offset;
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
    c.chipType = [](void* d) { return static_cast<int>(context(d)->type); };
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
