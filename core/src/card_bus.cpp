#include "mmcbench/card_bus.h"

#include <algorithm>

namespace mmc {

namespace {

// The first exchange of a wait on a byte transport: R1 comes within 8
// bytes (NCR) and a start token soon after; the chunk doubles from there.
constexpr std::size_t kFirstChunk = 8;

} // namespace

void CardBus::flush()
{
    if (queue_.empty())
        return;
    // Moved out first: the queue is empty even if the exchange throws.
    out_.swap(queue_);
    queue_.clear();
    const std::size_t n = out_.size();
    clocked_ += n;
    t_.exchange(out_.data(), nullptr, n);
}

void CardBus::dropAhead()
{
    dropped_ += ahead_.size() - aheadAt_;
    ahead_.clear();
    aheadAt_ = 0;
}

void CardBus::select()
{
    flush();
    dropAhead();
    selected_ = true;
    t_.select();
}

void CardBus::deselect()
{
    flush();
    dropAhead();
    selected_ = false;
    t_.deselect();
}

void CardBus::send(const std::uint8_t* bytes, std::size_t n)
{
    // Fill bytes clocked ahead were seen by the card as fill bytes: they stay
    // on the wire before these, unread.
    dropAhead();
    queue_.insert(queue_.end(), bytes, bytes + n);
    if (!selected_)
        flush(); // nothing with chip select high waits for an answer to merge into
}

void CardBus::send(std::uint8_t byte) { send(&byte, 1); }

void CardBus::fill(std::size_t n)
{
    const std::size_t have = std::min(n, ahead_.size() - aheadAt_);
    aheadAt_ += have; // already clocked
    n -= have;
    if (n == 0)
        return;
    queue_.insert(queue_.end(), n, kFill);
    if (!selected_)
        flush();
}

void CardBus::clockAhead(std::size_t n)
{
    // Moved out first: the queue is empty even if the exchange throws.
    out_.swap(queue_);
    queue_.clear();
    const std::size_t queued = out_.size();
    out_.insert(out_.end(), n, kFill);
    // The unread rest stays in front; the answers land right after it.
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_));
    aheadAt_ = 0;
    const std::size_t rest = ahead_.size();
    ahead_.resize(rest + out_.size());
    clocked_ += out_.size();
    try {
        t_.exchange(out_.data(), ahead_.data() + rest, out_.size());
    } catch (...) {
        ahead_.resize(rest);
        throw;
    }
    // Skip the answers to the queued bytes. send() drops what is unread and
    // fill() reads it all before it queues, so a queue comes with no rest.
    if (rest == 0)
        aheadAt_ = queued;
    else
        ahead_.erase(ahead_.begin() + static_cast<std::ptrdiff_t>(rest),
                     ahead_.begin() + static_cast<std::ptrdiff_t>(rest + queued));
}

void CardBus::read(std::uint8_t* into, std::size_t n)
{
    const std::size_t have = std::min(n, ahead_.size() - aheadAt_);
    std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_), have, into);
    aheadAt_ += have;
    if (have == n)
        return;
    clockAhead(n - have);
    std::copy(ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_), ahead_.end(), into + have);
    aheadAt_ = ahead_.size();
}

void CardBus::prefetch(std::size_t atLeast, std::size_t upTo)
{
    const std::size_t have = ahead_.size() - aheadAt_;
    if (have >= atLeast || have >= upTo)
        return;
    clockAhead(upTo - have);
}

std::uint8_t CardBus::read()
{
    std::uint8_t b;
    read(&b, 1);
    return b;
}

template <typename Skip>
CardBus::Waited CardBus::waitFor(Skip skip, std::uint8_t value, std::size_t limit, std::size_t then)
{
    const std::size_t most = t_.readAhead();
    std::size_t chunk = kFirstChunk;
    std::size_t count = 0;
    while (count < limit) {
        if (aheadAt_ == ahead_.size()) {
            std::size_t n = 1;
            if (most != 0) {
                n = std::min(std::min(limit - count, chunk) + then, most);
                chunk = std::min(chunk * 2, most);
            }
            clockAhead(n);
        }
        const std::uint8_t b = ahead_[aheadAt_++];
        ++count;
        if (!skip(b))
            return {b, count, value};
    }
    return {value, count, value};
}

CardBus::Waited CardBus::waitWhile(std::uint8_t value, std::size_t limit, std::size_t then)
{
    return waitFor([value](std::uint8_t b) { return b == value; }, value, limit, then);
}

CardBus::Waited CardBus::waitForR1(std::size_t limit, std::size_t then)
{
    return waitFor([](std::uint8_t b) { return (b & 0x80) != 0; }, kFill, limit, then);
}

} // namespace mmc
