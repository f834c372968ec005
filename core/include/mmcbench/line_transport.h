// The bit-banged link as a byte transport: every select, deselect and byte
// goes through the Link unchanged, so the port sees exactly the accesses it
// always saw. Waits read one byte at a time (no read-ahead) and are counted
// in bytes, not time.
#pragma once

#include <memory>
#include <string>

#include "mmcbench/link.h"
#include "mmcbench/transport.h"

namespace mmc {

class LineTransport final : public SpiTransport {
public:
    // Borrows the port.
    explicit LineTransport(Port& port, std::string name = "port lines")
        : ownLink_(std::make_unique<Link>(port)), link_(*ownLink_), name_(std::move(name))
    {
    }
    // Owns the port.
    LineTransport(std::unique_ptr<Port> port, std::string name)
        : owned_(std::move(port)), ownLink_(std::make_unique<Link>(*owned_)), link_(*ownLink_), name_(std::move(name))
    {
    }
    // Borrows a link someone else also drives.
    explicit LineTransport(Link& link) : link_(link), name_("port lines") {}

    void select() override
    {
        link_.CSlo();
        ++csChanges_;
    }
    void deselect() override
    {
        link_.CShi();
        ++csChanges_;
    }
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        // The link checks the stop before every byte.
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t got = link_.sendgetByte(out[i]);
            ++bytes_;
            if (in)
                in[i] = got;
        }
        if (in)
            ++roundTrips_;
    }
    void reset() override
    {
        link_.lineReset();
        ++resets_;
    }
    void requestStop() override { link_.requestStop(); }
    bool stopRequested() const override { return link_.stopRequested(); }

    std::string describe() const override { return name_; }
    TransportStats stats() const override
    {
        TransportStats s;
        s.bytes = bytes_;
        s.roundTrips = roundTrips_;
        s.csChanges = csChanges_;
        s.accesses = bytes_ * 32 + csChanges_ + resets_; // 24 writes and 8 reads a byte
        return s;
    }

    Link& link() { return link_; }

private:
    std::unique_ptr<Port> owned_;
    std::unique_ptr<Link> ownLink_;
    Link& link_;
    std::string name_;
    std::uint64_t bytes_ = 0;
    std::uint64_t roundTrips_ = 0;
    std::uint64_t csChanges_ = 0;
    std::uint64_t resets_ = 0;
};

} // namespace mmc
