// Checked block reads for the image operations and the full check: CMD18
// runs, or single blocks once the card refused CMD18 as illegal
// kRunRefusals times in a row; every block the check bytes do not vouch for
// read again singly. Nothing is taken unchecked: a block's CRC16 matches,
// or, on a card whose check bytes never match, two reads agree. Not part of
// the interface.
#pragma once

#include <cstdint>
#include <functional>

#include "mmcbench/card.h"

namespace mmc {

class CheckedReader {
public:
    // How a block was read.
    enum class Taken : std::uint8_t {
        run,      // as the run read it: its check bytes vouched
        single,   // singly: runs refused, or the run refused before any block
        compared, // the run's copy was unproven or doubtful: a single read had to agree
        reread,   // the run's copy failed: read again singly
    };
    struct Got {
        std::uint32_t index = 0;   // in the run
        Taken taken = Taken::run;
        bool clean = true;         // taken; false: none of the tries vouched for it
        bool failedBefore = false; // a single read failed, or two differed, before the clean one
    };
    // What goes out for a run and for one block; empty: the card's own call
    // (CMD17 with R1 by the strict rule). A caller that waits for a busy card
    // or times the reads wraps them.
    struct Reads {
        std::function<RunOutcome(std::uint64_t first, std::uint32_t n, std::uint8_t* buf)> run;
        std::function<SectorRead(std::uint32_t argument, SectorBuffer& sector)> single;
        // Each block once settled: in block order, or with doubtfulLast as the reads went out.
        std::function<void(const Got&)> settled;
    };
    struct Rules {
        unsigned tries;    // single reads of a block before it counts as unreadable
        bool doubtfulLast; // the doubtful block before a dead stream is read after the stream's failed block
    };

    // singleBlocks: where the caller keeps whether runs are refused (set here
    // after kRunRefusals illegal R1s in a row; a caller may set it too).
    CheckedReader(Card& card, Rules rules, bool& singleBlocks) : card_(card), rules_(rules), single_(singleBlocks) {}

    // Up to n blocks from first into buf (n x 512 bytes); returns how many
    // it got through, at least 1. A block not clean is left as read.
    std::uint32_t next(std::uint64_t first, std::uint32_t n, std::uint8_t* buf, const Reads& reads);
    // One block by single reads into `into`: the first whose check bytes
    // vouch for it, or one that agrees with the read before (earlier: a
    // copy to agree with). `into` changes only when clean.
    Got readSingly(std::uint64_t block, std::uint8_t* into, const std::uint8_t* earlier, const Reads& reads);
    // A single read came unproven: blocks were taken when two reads agreed.
    bool doubleReads() const { return doubleReads_; }

private:
    Card& card_;
    Rules rules_;
    bool& single_;
    unsigned refusals_ = 0; // CMD18 refused as illegal, in a row
    bool doubleReads_ = false;
};

} // namespace mmc
