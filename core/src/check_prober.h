// The check's working parts, shared by check_prober.cpp (the probe's rounds),
// check.cpp (the put-back) and check_surface.cpp (the full check). Not part
// of the interface.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mmcbench/check.h"
#include "block_reader.h"

namespace mmc::check_detail {

inline constexpr unsigned kReadTries = 3;       // reads of a block before it counts as unreadable
inline constexpr unsigned kProbeWriteTries = 3; // sends of a block damaged on the wire
inline constexpr unsigned kSpread = 32;         // probes at claimed x i/32 besides the powers of two
inline constexpr unsigned kRoundPoints = 16;    // new probes a narrowing round writes
inline constexpr unsigned kCacheRoundPoints = 255; // a round that pushes the cache out costs its volume: more probes
inline constexpr unsigned kCacheRounds = 2;
inline constexpr std::uint64_t kFillerFrom = 129; // low blocks, inside any card's real flash

struct Stopped {};

using Block = std::array<std::uint8_t, kBlockSize>;

// A probe block's state: as read after the writes.
enum class Seen : std::uint8_t { pending, good, alias, lost, failed };

struct Probe {
    Seen seen = Seen::pending;
    std::uint64_t other = 0;   // alias: the block whose signature came back
    std::optional<std::size_t> kept; // index into the backup's blocks
    bool written = false;
};

class Prober {
public:
    Prober(Card& card, const CheckControl& control, CheckReport& report)
        : card_(card), c_(control), r_(report)
    {
    }

    void check(const CheckRequest& request);
    void putBack(const CheckBackupData& data, bool probing);
    bool startCard(); // capacity and CID; false: r_.end says why
    double elapsed() const { return std::chrono::duration<double>(c_.clock() - started_).count(); }
    bool wrote() const { return wrote_; }
    // Blocks written are not back yet: the backup file stays for them.
    bool pending() const { return wrote_ && !allBack_; }
    CheckReport& report() { return r_; }
    // --check full, after check() put the probe's blocks back
    // (check_surface.cpp): the surface, write timing or the destructive pass.
    void full(const CheckRequest& request);

private:
    std::optional<Block> read(std::uint64_t block);
    bool write(std::uint64_t block, const std::uint8_t* data);
    void checkCancel() const
    {
        if (c_.cancel && c_.cancel->load(std::memory_order_relaxed))
            throw Stopped{};
    }
    void released()
    {
        if (!card_.waitReleased()) {
            r_.end = CheckEnd::cardBusy;
            throw Stopped{};
        }
    }
    void progress(CheckProgress::Phase phase, std::uint64_t done, std::uint64_t total) const
    {
        if (c_.progress)
            c_.progress({phase, done, total, elapsed()});
    }
    bool keepRound(const std::vector<std::uint64_t>& blocks);
    void writeRound(const std::vector<std::uint64_t>& blocks);
    void readBack(const std::vector<std::uint64_t>& blocks);
    void pushCacheOut();
    void assess();
    std::vector<std::uint64_t> between(unsigned points) const;
    bool pendingEarlier();

    // check_surface.cpp: the full check's parts.
    enum class Read : std::uint8_t { good, retried, failed };
    struct BlockRead {
        std::uint64_t block;
        const std::uint8_t* data; // null when failed
        Read kind;
        double seconds;           // this block's read (its share of a run)
    };
    // Reads blocks first .. first + count - 1 in CMD18 runs (single blocks
    // on a card that refuses them), each block given to each in order;
    // returns the seconds it took.
    template <typename Each>
    double readBlocks(std::uint64_t first, std::uint64_t count, Each each);
    // A point to time from: the clock, and the bus's bytes then.
    struct Mark {
        std::chrono::steady_clock::time_point time;
        std::uint64_t clocked, overshoot;
    };
    Mark mark() const;
    // Seconds since the mark, less the bytes clocked ahead past what the
    // protocol read (on a transport with a clock).
    double since(const Mark& from) const;
    // Bytes clocked since the mark that the protocol read.
    std::uint64_t usefulBytes(const Mark& from) const;
    void claims();
    void surface();
    void timing();
    void patterning();
    // CMD24 from the command to the card's release, timed; false: not written.
    bool timedWrite(std::uint64_t block, const std::uint8_t* data);

    Card& card_;
    const CheckControl& c_;
    CheckReport& r_;
    std::chrono::steady_clock::time_point started_ = c_.clock();
    CheckBackupData backup_;
    std::map<std::uint64_t, Probe> probes_;
    std::uint64_t filler_ = 0; // first of kFillerBlocks, 0: none
    std::uint64_t defeat_ = 0;
    std::uint64_t low_ = 0, high_ = 0; // the real end is in [low_, high_]
    bool wrote_ = false;
    bool allBack_ = false; // the last put-back verified every block written
    bool singleWrites_ = false;
    bool singleReads_ = false;   // CMD18 refused: one block a command
    CheckedReader reader_{card_, {kReadTries, false}, singleReads_};
};

} // namespace mmc::check_detail
