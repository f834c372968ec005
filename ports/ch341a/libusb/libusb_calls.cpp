// libusb-1.0 under the CH341A backend: each call of the table is the libusb
// call it names, or the few lines that join two of them.
#include "mmcbench/libusb_calls.h"

#include <libusb.h>

namespace mmc::ch341a {

namespace {

// Fills a table of lambdas that turn the backend's opaque pointers back into libusb's and forward
// each call. Most calls pass straight through; bulk reads run asynchronously, from submitBulk
// through awaitTransfer to freeTransfer. The three share a heap-allocated int, kept as the
// transfer's user_data, which the completion callback sets to 1. After a successful submit,
// freeTransfer has to run once, while the handle and context are still open. The assertion ties
// the header's error numbers to libusb's, since codes are passed on untranslated.
static_assert(usb::kErrorIo == LIBUSB_ERROR_IO && usb::kErrorAccess == LIBUSB_ERROR_ACCESS &&
                  usb::kErrorNoDevice == LIBUSB_ERROR_NO_DEVICE && usb::kErrorNotFound == LIBUSB_ERROR_NOT_FOUND &&
                  usb::kErrorBusy == LIBUSB_ERROR_BUSY && usb::kErrorTimeout == LIBUSB_ERROR_TIMEOUT &&
                  usb::kErrorOverflow == LIBUSB_ERROR_OVERFLOW && usb::kErrorPipe == LIBUSB_ERROR_PIPE &&
                  usb::kErrorNotSupported == LIBUSB_ERROR_NOT_SUPPORTED,
              "the backend words libusb's own error codes");

// The backend's pointer types are only declared, so a pointer is valid here only if it came from
// the opposite cast below.
libusb_context* native(UsbContext* c) { return reinterpret_cast<libusb_context*>(c); }
libusb_device_handle* native(UsbHandle* h) { return reinterpret_cast<libusb_device_handle*>(h); }
libusb_transfer* native(UsbTransfer* t) { return reinterpret_cast<libusb_transfer*>(t); }

// The transfer's user_data: set once its callback has run.
void LIBUSB_CALL onDone(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

// A finished transfer's status as the error code that names it.
int statusError(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
    // LIBUSB_TRANSFER_ERROR ends here, as does a status not named above.
    default: return LIBUSB_ERROR_IO;
    }
}

// Runs libusb's events until the transfer's callback has run; false when
// event handling itself fails.
bool runUntilDone(libusb_context* context, int* done)
{
    // One pass may run callbacks of other transfers too and set their flags. With several reads in
    // flight, waiting for the first can finish the second, whose own wait then returns without
    // handling events.
    while (!*done) {
        // Passing the flag lets libusb check it again under its own lock, so the call doesn't
        // sleep through a completion handled on another thread.
        const int rc = libusb_handle_events_completed(context, done);
        // An interrupted wait is no failure: the flag decides whether to go round again.
        if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED)
            return false;
    }
    return true;
}

} // namespace

UsbCalls libusbCalls()
{
    UsbCalls c;
    c.init = [](UsbContext** out) {
        libusb_context* context = nullptr;
        const int rc = libusb_init(&context);
        *out = reinterpret_cast<UsbContext*>(context);
        return rc;
    };
    c.exit = [](UsbContext* context) { libusb_exit(native(context)); };
    c.devices = [](UsbContext* context, std::vector<UsbDeviceId>& out) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(native(context), &list);
        // On an error libusb has allocated no list, so there is nothing to free.
        if (n < 0)
            return static_cast<int>(n);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            // A device whose descriptor can't be read is left out; the others are still listed.
            if (libusb_get_device_descriptor(list[i], &d) == 0)
                out.push_back({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]), d.idVendor,
                               d.idProduct});
        }
        // The 1 also drops the list's reference on each device; only copied numbers remain in out.
        libusb_free_device_list(list, 1);
        return 0;
    };
    c.open = [](UsbContext* context, std::uint8_t bus, std::uint8_t address, UsbHandle** out) {
        libusb_device** list = nullptr;
        // Listed afresh, because the devices call keeps numbers and no device pointers.
        const ssize_t n = libusb_get_device_list(native(context), &list);
        if (n < 0)
            return static_cast<int>(n);
        int rc = LIBUSB_ERROR_NO_DEVICE; // unplugged since it was listed
        for (ssize_t i = 0; i < n; ++i)
            if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
                libusb_device_handle* handle = nullptr;
                rc = libusb_open(list[i], &handle); // holds its own reference to the device
                *out = reinterpret_cast<UsbHandle*>(handle);
                break;
            }
        libusb_free_device_list(list, 1);
        return rc;
    };
    c.kernelDriverActive = [](UsbHandle* h, int interface) { return libusb_kernel_driver_active(native(h), interface); };
    c.detachKernelDriver = [](UsbHandle* h, int interface) { return libusb_detach_kernel_driver(native(h), interface); };
    c.attachKernelDriver = [](UsbHandle* h, int interface) { return libusb_attach_kernel_driver(native(h), interface); };
    c.claimInterface = [](UsbHandle* h, int interface) { return libusb_claim_interface(native(h), interface); };
    c.releaseInterface = [](UsbHandle* h, int interface) { return libusb_release_interface(native(h), interface); };
    c.close = [](UsbHandle* h) { libusb_close(native(h)); };
    c.bulkTransfer = [](UsbHandle* h, std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                        unsigned timeoutMs) {
        return libusb_bulk_transfer(native(h), endpoint, data, length, transferred, timeoutMs);
    };
    c.submitBulk = [](UsbHandle* h, std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs,
                      UsbTransfer** out) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t)
            return static_cast<int>(LIBUSB_ERROR_NO_MEM);
        // On the heap because the callback writes to it after this function has returned.
        int* done = new int(0);
        // libusb keeps data as a bare pointer: the caller's buffer must stay in place until the
        // transfer has ended.
        libusb_fill_bulk_transfer(t, native(h), endpoint, data, length, onDone, done, timeoutMs);
        // A refused submit never runs the callback, so flag and transfer are both released here
        // and *out stays untouched.
        if (const int rc = libusb_submit_transfer(t); rc != 0) {
            delete done;
            libusb_free_transfer(t);
            return rc;
        }
        *out = reinterpret_cast<UsbTransfer*>(t);
        return 0;
    };
    c.awaitTransfer = [](UsbContext* context, UsbTransfer* transfer, int* actual) {
        libusb_transfer* t = native(transfer);
        // The transfer may still be running after this error; it remains the caller's to pass to
        // freeTransfer.
        if (!runUntilDone(native(context), static_cast<int*>(t->user_data)))
            return static_cast<int>(LIBUSB_ERROR_IO);
        *actual = t->actual_length;
        return statusError(t->status);
    };
    c.freeTransfer = [](UsbContext* context, UsbTransfer* transfer) {
        libusb_transfer* t = native(transfer);
        int* done = static_cast<int*>(t->user_data);
        if (!*done) {
            // Cancelling only asks: the callback still has to run before the memory can go. The
            // result can be ignored, since a transfer that is already finishing also gets its
            // callback.
            libusb_cancel_transfer(t);
            if (!runUntilDone(native(context), done))
                return; // still owned by libusb: freeing it now would be worse than the leak
        }
        delete done;
        libusb_free_transfer(t);
    };
    c.errorName = [](int code) { return libusb_error_name(code); };
    return c;
}

} // namespace mmc::ch341a
