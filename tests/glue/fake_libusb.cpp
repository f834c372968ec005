/*
 * Defines the libusb_* calls over a single in-memory bus, so callers talk to a device model
 * instead of hardware. Submitting a transfer only queues it in pending_. The event functions all
 * go through handleEvents, which calls Bus::step to move packets between the queued transfers and
 * the model, settle their status and run their callbacks. Each allocation, open and reference
 * adjusts a counter that Bus::problems later reads, so tests must let callers close everything
 * before asking. Interfaces follow a fixed order: detach the kernel driver, claim, transfer,
 * release, attach.
 */
#include "fake_libusb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

// libusb's opaque types, ours here.
struct libusb_context {
    int unused = 0;
};
struct libusb_device {
    // Raised by listing, referencing and opening the device, lowered by the matching calls; back
    // at zero once callers have dropped all they took.
    int refs = 0;
};
struct libusb_device_handle {
    libusb_device* device = nullptr;
};

namespace {

using fakeusb::Clock;
using fakeusb::Device;
using fakeusb::Endpoint;
using fakeusb::Interface;

// The one device on the bus and its libusb_device.
libusb_device gDevice;

Clock::time_point deadlineOf(unsigned timeoutMs)
{
    // A timeout of 0 means no limit in libusb. The maximum time point expresses that without a
    // special case, since the deadline test in step never reaches it.
    return timeoutMs == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

bool isIn(std::uint8_t endpoint) { return endpoint & LIBUSB_ENDPOINT_IN; }

// The interface an endpoint belongs to, or -1.
int interfaceOf(const Device& d, std::uint8_t endpoint)
{
    for (std::size_t i = 0; i < d.interfaces.size(); ++i)
        for (const Endpoint& e : d.interfaces[i].endpoints)
            if (e.address == endpoint)
                return static_cast<int>(i);
    // Submission turns -1 into LIBUSB_ERROR_NOT_FOUND and records it as misuse.
    return -1;
}

int maxPacket(const Device& d, std::uint8_t endpoint)
{
    for (const Interface& i : d.interfaces)
        for (const Endpoint& e : i.endpoints)
            if (e.address == endpoint)
                return e.maxPacket;
    // A fallback for an endpoint that no interface lists; libusb_submit_transfer refuses such
    // endpoints before they reach step.
    return 64;
}

} // namespace

namespace fakeusb {

Bus& bus()
{
    static Bus b;
    return b;
}

// Replaces and destroys any earlier device, so references to that one end here. Counters, pending
// transfers and fault states other than unplugged carry over; reset() is what clears them.
Device& Bus::plug(std::unique_ptr<Device> device)
{
    device_ = std::move(device);
    // One flag per interface: the claim, release and submit calls index this vector by interface
    // number.
    claimed_.assign(device_->interfaces.size(), false);
    unplugged_ = false;
    return *device_;
}

void Bus::inject(Fault fault, std::size_t afterOutBytes)
{
    fault_ = fault;
    // The threshold is relative to the bytes already taken. If set-up has sent 64 bytes, an
    // afterOutBytes of 64 gives 128. A second call before the fault strikes replaces the first.
    faultAt_ = outTaken_ + afterOutBytes;
    faultArmed_ = true;
    if (afterOutBytes == 0)
        strike();
}

// Turns the armed fault into a lasting state. Disarming comes with it, so step stops cutting
// packets at the threshold; the state flag then stays set until reset(), except that plug() also
// clears unplugged_.
void Bus::strike()
{
    faultArmed_ = false;
    switch (fault_) {
    case Fault::nakOut: nakOut_ = true; break;
    case Fault::haltOut: haltOut_ = true; break;
    case Fault::unplug: unplugged_ = true; break;
    case Fault::muteIn: muteIn_ = true; break;
    }
}

std::vector<std::string> Bus::problems() const
{
    // Starts from the misuse noted as it happened, then adds a line for each counter that is not
    // back at zero. Nothing is cleared, so asking twice gives the same answer.
    std::vector<std::string> p = misuse_;
    if (!pending_.empty())
        p.push_back(std::to_string(pending_.size()) + " transfers still pending");
    if (transfers_ != 0)
        p.push_back(std::to_string(transfers_) + " transfers never freed");
    if (handles_ != 0)
        p.push_back(std::to_string(handles_) + " handles never closed");
    if (contexts_ != 0)
        p.push_back(std::to_string(contexts_) + " contexts never exited");
    if (gDevice.refs != 0)
        p.push_back(std::to_string(gDevice.refs) + " device references never dropped");
    if (configs_ != 0)
        p.push_back(std::to_string(configs_) + " config descriptors never freed");
    return p;
}

void Bus::reset()
{
    // Freed directly, because libusb_free_transfer refuses a pending transfer and the counters are
    // about to be replaced anyway.
    for (Pending& p : pending_)
        std::free(p.transfer); // left by a failed test; its owner is gone
    *this = Bus{};
    // The reference count lives in gDevice, outside the Bus object, so assigning a fresh Bus does
    // not clear it.
    gDevice.refs = 0;
}

// Works in three stages: packet rounds until nothing more moves, then deadlines, then callbacks.
// Finished transfers are collected in done and stay in pending_ until the rounds are over, so the
// list is not changed while it is being walked.
bool Bus::step()
{
    std::vector<libusb_transfer*> done;
    bool moved = false;
    // One packet a transfer a round, in the order they were submitted, so
    // that a pending IN drains the device while an OUT fills it.
    for (bool again = true; again;) {
        again = false;
        for (Pending& p : pending_) {
            libusb_transfer* t = p.transfer;
            if (std::find(done.begin(), done.end(), t) != done.end())
                continue;
            const auto finish = [&](libusb_transfer_status status) {
                t->status = status;
                done.push_back(t);
                again = true;
            };
            // Cancellation is tested before unplugging, so a transfer that is both ends CANCELLED
            // rather than NO_DEVICE.
            if (p.cancelled) {
                finish(LIBUSB_TRANSFER_CANCELLED);
                continue;
            }
            if (unplugged_) {
                finish(LIBUSB_TRANSFER_NO_DEVICE);
                continue;
            }
            const int packet = maxPacket(*device_, t->endpoint);
            // actual_length doubles as the offset into the buffer, so the room shrinks with each
            // packet. For a 100-byte transfer on a 32-byte endpoint it is 32, 32, 32, then 4.
            const int room = std::min(packet, t->length - t->actual_length);
            if (isIn(t->endpoint)) {
                const int r = device_->giveIn(t->endpoint, t->buffer + t->actual_length, room, muteIn_);
                if (r == kStall) {
                    finish(LIBUSB_TRANSFER_STALL);
                } else if (r >= 0) {
                    t->actual_length += r;
                    moved = true;
                    // Anything below a full packet ends the read, a zero-length packet included. A
                    // NAK matches neither branch: the transfer stays pending and does not ask for
                    // another round.
                    if (r < packet || t->actual_length == t->length)
                        finish(LIBUSB_TRANSFER_COMPLETED);
                    else
                        again = true;
                }
                continue;
            }
            if (haltOut_) {
                finish(LIBUSB_TRANSFER_STALL);
                continue;
            }
            // Left pending without progress, so it ends through its deadline or a cancel.
            if (nakOut_)
                continue;
            int n = room;
            // Cuts the packet so the fault lands on the exact byte. With a threshold of 40 and
            // 32-byte packets, the first packet carries 32 bytes and the second 8, then the fault
            // strikes. The subtraction cannot wrap: the fault is disarmed as soon as outTaken_
            // reaches faultAt_.
            if (faultArmed_)
                n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), faultAt_ - outTaken_));
            const int r = n == 0 ? kNak : device_->takeOut(t->endpoint, t->buffer + t->actual_length, n);
            if (r == kStall) {
                finish(LIBUSB_TRANSFER_STALL);
            } else if (r > 0) {
                t->actual_length += r;
                outTaken_ += static_cast<std::size_t>(r);
                moved = true;
                if (t->actual_length == t->length)
                    finish(LIBUSB_TRANSFER_COMPLETED);
                else
                    again = true;
            }
            // Checked after the completion test, so a transfer whose last byte reaches the
            // threshold still completes. The extra round lets the remaining transfers meet the
            // fault within this same step.
            if (faultArmed_ && outTaken_ >= faultAt_) {
                strike();
                again = true;
            }
        }
    }
    // Read after the packet rounds, and transfers already in done are skipped, so one that
    // finished in this step is not turned into a timeout. The deadline dates from submission;
    // packets moved since do not extend it, and the bytes already counted in actual_length remain.
    const auto now = Clock::now();
    for (Pending& p : pending_)
        if (now >= p.deadline && std::find(done.begin(), done.end(), p.transfer) == done.end()) {
            p.transfer->status = LIBUSB_TRANSFER_TIMED_OUT;
            done.push_back(p.transfer);
        }
    // Off the list before the callbacks, which may submit them again.
    std::erase_if(pending_, [&](const Pending& p) {
        return std::find(done.begin(), done.end(), p.transfer) != done.end();
    });
    // Walks the local list, so a callback that submits again may grow pending_ without disturbing
    // this loop.
    for (libusb_transfer* t : done)
        t->callback(t);
    // Partial progress counts too, so true does not mean that a transfer has ended.
    return moved || !done.empty();
}

} // namespace fakeusb

using fakeusb::bus;

namespace {

// Returns 0 after the first step that changes something, when *completed is set, or when the wait
// is over. Callers waiting for one particular transfer must therefore loop. A zero tv still gets
// one step before returning, which makes it a poll; a null tv waits up to 60 seconds.
int handleEvents(timeval* tv, int* completed)
{
    using namespace std::chrono;
    auto& b = bus();
    ++b.counts_.eventCalls;
    const auto until = fakeusb::Clock::now() + (tv ? seconds(tv->tv_sec) + microseconds(tv->tv_usec) : seconds(60));
    while (true) {
        // Tested before stepping, so a caller whose transfer has already ended does not drive
        // other transfers or wait.
        if (completed && *completed)
            return 0;
        if (b.step())
            return 0;
        const auto now = fakeusb::Clock::now();
        if (now >= until)
            return 0;
        // Nothing moves: what changes next is a timeout or a latency timer.
        std::this_thread::sleep_for(std::min<fakeusb::Clock::duration>(until - now, microseconds(200)));
    }
}

bool gone(libusb_device_handle* h) { return bus().unplugged() || h == nullptr; }

// user_data points at the local flag in libusb_bulk_transfer, which does not return until this has
// run.
void syncDone(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

} // namespace

extern "C" {

int libusb_init(libusb_context** ctx)
{
    auto& b = bus();
    ++b.counts_.inits;
    ++b.contexts_;
    // A null ctx asks for libusb's default context: nothing is allocated, but it is counted and
    // needs its own libusb_exit, where deleting null does nothing.
    if (ctx)
        *ctx = new libusb_context;
    return 0;
}

void libusb_exit(libusb_context* ctx)
{
    auto& b = bus();
    ++b.counts_.exits;
    --b.contexts_;
    if (b.handles_ != 0)
        b.misuse_.push_back("libusb_exit with a handle still open");
    delete ctx;
}

const char* libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    // LIBUSB_ERROR_OTHER and unknown codes share this name.
    default: return "LIBUSB_ERROR_OTHER";
    }
}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    auto& b = bus();
    const bool present = b.device() != nullptr && !b.unplugged();
    *list = static_cast<libusb_device**>(std::calloc(2, sizeof(libusb_device*)));
    // The list has two zeroed slots, so it is null-terminated with or without a device. An empty
    // list is still allocated and has to be freed.
    if (present) {
        (*list)[0] = &gDevice;
        ++gDevice.refs;
    }
    return present ? 1 : 0;
}

void libusb_free_device_list(libusb_device** list, int unref)
{
    if (list == nullptr)
        return;
    // With unref 0 the references taken by the listing stay with the caller, who must drop each
    // one through libusb_unref_device.
    for (libusb_device** d = list; *d != nullptr; ++d)
        if (unref)
            --(*d)->refs;
    std::free(list);
}

libusb_device* libusb_ref_device(libusb_device* dev)
{
    ++dev->refs;
    return dev;
}

void libusb_unref_device(libusb_device* dev)
{
    if (--dev->refs < 0)
        bus().misuse_.push_back("a device reference dropped twice");
}

int libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* desc)
{
    *desc = bus().device()->descriptor;
    return 0;
}

// Builds a new descriptor tree from the model on each call: one configuration, one alternate
// setting per interface, bulk endpoints throughout. The caller owns it until
// libusb_free_config_descriptor, which must mirror these allocations.
int libusb_get_config_descriptor(libusb_device*, uint8_t index, libusb_config_descriptor** config)
{
    auto& b = bus();
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    const auto& interfaces = b.device()->interfaces;
    auto* c = new libusb_config_descriptor{};
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->bConfigurationValue = 1;
    c->bNumInterfaces = static_cast<uint8_t>(interfaces.size());
    auto* ifaces = new libusb_interface[interfaces.size()]{};
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        auto* alt = new libusb_interface_descriptor{};
        // The position in the model's vector serves as interface number, the same index that
        // claiming and the driver calls use.
        alt->bInterfaceNumber = static_cast<uint8_t>(i);
        alt->bNumEndpoints = static_cast<uint8_t>(interfaces[i].endpoints.size());
        auto* eps = new libusb_endpoint_descriptor[interfaces[i].endpoints.size()]{};
        for (std::size_t e = 0; e < interfaces[i].endpoints.size(); ++e) {
            eps[e].bEndpointAddress = interfaces[i].endpoints[e].address;
            eps[e].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
            eps[e].wMaxPacketSize = interfaces[i].endpoints[e].maxPacket;
        }
        alt->endpoint = eps;
        ifaces[i].altsetting = alt;
        ifaces[i].num_altsetting = 1;
    }
    c->interface = ifaces;
    *config = c;
    ++b.configs_;
    return 0;
}

void libusb_free_config_descriptor(libusb_config_descriptor* config)
{
    if (config == nullptr)
        return;
    --bus().configs_;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        delete[] config->interface[i].altsetting->endpoint;
        delete config->interface[i].altsetting;
    }
    delete[] config->interface;
    delete config;
}

uint8_t libusb_get_bus_number(libusb_device*) { return bus().device()->bus; }
uint8_t libusb_get_device_address(libusb_device*) { return bus().device()->address; }

int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    auto& b = bus();
    ++b.counts_.opens;
    if (b.unplugged())
        return LIBUSB_ERROR_NO_DEVICE;
    ++b.handles_;
    // An open handle holds its own reference, so the caller may free the device list with unref
    // straight after opening; libusb_close gives it back.
    ++dev->refs;
    *handle = new libusb_device_handle{dev};
    return 0;
}

void libusb_close(libusb_device_handle* handle)
{
    auto& b = bus();
    ++b.counts_.closes;
    --b.handles_;
    if (!b.pending_.empty())
        b.misuse_.push_back("libusb_close with transfers pending");
    // Only the claims are dropped. A detached kernel driver stays detached, so the caller has to
    // attach it while the handle is still open.
    for (std::size_t i = 0; i < b.claimed_.size(); ++i)
        b.claimed_[i] = false; // libusb releases what is still claimed
    --handle->device->refs;
    delete handle;
}

int libusb_get_configuration(libusb_device_handle* h, int* config)
{
    if (gone(h))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

int libusb_set_configuration(libusb_device_handle* h, int)
{
    return gone(h) ? LIBUSB_ERROR_NO_DEVICE : 0;
}

// Also the shared check for detach, attach and claim: a negative result means the handle is gone
// or the interface number is out of range, so those calls may index by interface afterwards.
int libusb_kernel_driver_active(libusb_device_handle* h, int interface)
{
    auto& b = bus();
    if (gone(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface < 0 || static_cast<std::size_t>(interface) >= b.device()->interfaces.size())
        return LIBUSB_ERROR_NOT_FOUND;
    return b.device()->interfaces[static_cast<std::size_t>(interface)].kernelDriver ? 1 : 0;
}

int libusb_detach_kernel_driver(libusb_device_handle* h, int interface)
{
    const int active = libusb_kernel_driver_active(h, interface);
    if (active < 0)
        return active;
    if (active == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    bus().device()->interfaces[static_cast<std::size_t>(interface)].kernelDriver = false;
    return 0;
}

int libusb_attach_kernel_driver(libusb_device_handle* h, int interface)
{
    auto& b = bus();
    const int active = libusb_kernel_driver_active(h, interface);
    if (active < 0)
        return active;
    if (active == 1 || b.claimed_[static_cast<std::size_t>(interface)])
        return LIBUSB_ERROR_BUSY; // the kernel refuses while the interface is claimed
    b.device()->interfaces[static_cast<std::size_t>(interface)].kernelDriver = true;
    return 0;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int) { return gone(h) ? LIBUSB_ERROR_NO_DEVICE : 0; }

int libusb_claim_interface(libusb_device_handle* h, int interface)
{
    auto& b = bus();
    const int active = libusb_kernel_driver_active(h, interface);
    if (active < 0)
        return active;
    // A bound driver blocks the claim, so it has to be detached first.
    if (active == 1)
        return LIBUSB_ERROR_BUSY;
    b.claimed_[static_cast<std::size_t>(interface)] = true;
    b.device()->claimed(interface);
    return 0;
}

int libusb_release_interface(libusb_device_handle* h, int interface)
{
    auto& b = bus();
    if (gone(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface < 0 || static_cast<std::size_t>(interface) >= b.claimed_.size() ||
        !b.claimed_[static_cast<std::size_t>(interface)])
        return LIBUSB_ERROR_NOT_FOUND;
    b.claimed_[static_cast<std::size_t>(interface)] = false;
    return 0;
}

libusb_transfer* libusb_alloc_transfer(int iso)
{
    ++bus().transfers_;
    // Room for the iso packet descriptors that trail the struct; with iso 0 it is the plain
    // struct.
    const std::size_t size = sizeof(libusb_transfer) + static_cast<std::size_t>(iso) * sizeof(libusb_iso_packet_descriptor);
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void libusb_free_transfer(libusb_transfer* t)
{
    if (t == nullptr)
        return;
    auto& b = bus();
    // A refused free leaves transfers_ as it was, so unless the transfer is freed again after it
    // ends, problems() reports it as never freed too.
    for (const auto& p : b.pending_)
        if (p.transfer == t) {
            b.misuse_.push_back("a pending transfer freed");
            return; // libusb would complete it into freed memory; here it stays
        }
    --b.transfers_;
    std::free(t);
}

int libusb_submit_transfer(libusb_transfer* t)
{
    auto& b = bus();
    ++b.counts_.submits;
    for (const auto& p : b.pending_)
        if (p.transfer == t)
            return LIBUSB_ERROR_BUSY;
    if (gone(t->dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;
    const int interface = interfaceOf(*b.device(), t->endpoint);
    if (interface < 0 || !b.claimed_[static_cast<std::size_t>(interface)]) {
        b.misuse_.push_back("a transfer on an endpoint of no claimed interface");
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // A resubmitted transfer still holds its last count, and step would use it as the buffer
    // offset.
    t->actual_length = 0;
    b.pending_.push_back({t, deadlineOf(t->timeout)});
    return 0;
}

// Only marks the transfer. The CANCELLED status and the callback come from a later event call, so
// the caller must keep handling events before freeing it. A second cancel finds nothing to mark
// and gets NOT_FOUND.
int libusb_cancel_transfer(libusb_transfer* t)
{
    for (auto& p : bus().pending_)
        if (p.transfer == t && !p.cancelled) {
            p.cancelled = true;
            return 0;
        }
    return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_control_transfer(libusb_device_handle* h, uint8_t requestType, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char* data, uint16_t length, unsigned int)
{
    auto& b = bus();
    ++b.counts_.controls;
    if (gone(h))
        return LIBUSB_ERROR_NO_DEVICE;
    // Answered by the model at once, outside the pending queue, so no event call is needed and the
    // injected OUT and IN faults do not affect it.
    return b.device()->control(requestType, request, value, index, data, length);
}

int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                         int* actual, unsigned int timeout)
{
    // As libusb does it: one transfer, events until it ends.
    int done = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, endpoint, data, length, syncDone, &done, timeout);
    if (const int rc = libusb_submit_transfer(t); rc != 0) {
        libusb_free_transfer(t);
        return rc;
    }
    // Each pass steps the whole bus, so other pending transfers advance and their callbacks may
    // run inside this synchronous call.
    while (!done)
        handleEvents(nullptr, &done);
    // Set on failure as well, so after a timeout the caller learns how many bytes got through.
    // When submission fails, actual is left untouched.
    if (actual)
        *actual = t->actual_length;
    int rc = 0;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED: rc = 0; break;
    case LIBUSB_TRANSFER_TIMED_OUT: rc = LIBUSB_ERROR_TIMEOUT; break;
    case LIBUSB_TRANSFER_STALL: rc = LIBUSB_ERROR_PIPE; break;
    case LIBUSB_TRANSFER_NO_DEVICE: rc = LIBUSB_ERROR_NO_DEVICE; break;
    case LIBUSB_TRANSFER_OVERFLOW: rc = LIBUSB_ERROR_OVERFLOW; break;
    default: rc = LIBUSB_ERROR_IO; break;
    }
    libusb_free_transfer(t);
    return rc;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data, int length)
{
    if (gone(h))
        return LIBUSB_ERROR_NO_DEVICE;
    const auto& strings = bus().device()->strings;
    const auto it = strings.find(index);
    if (it == strings.end() || length <= 0)
        return LIBUSB_ERROR_PIPE; // the device refuses an index it has not got
    // One byte is kept for the terminator, and the result does not count it. A 10-character string
    // read with length 8 copies 7 characters, ends with data[7] = 0 and returns 7.
    const int n = std::min(static_cast<int>(it->second.size()), length - 1);
    std::memcpy(data, it->second.data(), static_cast<std::size_t>(n));
    data[n] = 0;
    return n;
}

int libusb_handle_events_timeout_completed(libusb_context*, timeval* tv, int* completed)
{
    return handleEvents(tv, completed);
}

int libusb_handle_events_timeout(libusb_context*, timeval* tv) { return handleEvents(tv, nullptr); }

int libusb_handle_events_completed(libusb_context*, int* completed) { return handleEvents(nullptr, completed); }

int libusb_handle_events(libusb_context*) { return handleEvents(nullptr, nullptr); }

} // extern "C"
