/*
 * Serves reads, writes and erases of a card's flash, splitting them into blocks when the card is
 * fake or has a write cache and passing them straight to the image otherwise. A block read looks
 * in the cache first, then in the image, and past the real size follows the fake mode. A write
 * reaches the image or is lost at once, and the cache keeps a copy, so a lost block still reads
 * back correctly until newer writes push it out.
 */
#include "store.h"

#include <algorithm>
#include <cstring>

namespace mmc::sim {

namespace {

// The image's own options: a fake card's flash holds only fake= bytes.
SimOptions flashOptions(const SimOptions& options)
{
    SimOptions o = options;
    if (options.fake != 0) {
        o.size = options.fake;
        o.sizeGiven = true;
    }
    return o;
}

} // namespace

// The image is built first because both sizes are read from it. The slot count is rounded down, so
// a cache smaller than one block is no cache.
Store::Store(const SimOptions& options)
    : image_(flashOptions(options)),
      claimed_(options.fake != 0 ? newCardSize(options) : image_.size()),
      real_(image_.size()),
      mode_(options.fakeMode),
      slots_(static_cast<std::size_t>(options.cache / kBlockSize))
{
}

bool Store::readBlock(std::uint64_t block, Block& into)
{
    if (const auto c = cached_.find(block); c != cached_.end()) {
        into = c->second.data;
        return true;
    }
    const std::uint64_t offset = block * kBlockSize;
    if (offset < real_)
        return image_.read(offset, into.data(), kBlockSize);
    switch (mode_) {
    case FakeMode::wrap: return image_.read(offset % real_, into.data(), kBlockSize);
    case FakeMode::drop: into.fill(kErasedByte); return true;
    case FakeMode::garbage:
        for (auto& b : into) { // xorshift64: other junk at every read
            junk_ ^= junk_ << 13;
            junk_ ^= junk_ >> 7;
            junk_ ^= junk_ << 17;
            b = static_cast<std::uint8_t>(junk_);
        }
        return true;
    }
    return false;
}

bool Store::storeBlock(std::uint64_t block, const std::uint8_t* data)
{
    const std::uint64_t offset = block * kBlockSize;
    if (offset < real_)
        return image_.write(offset, data, kBlockSize);
    if (mode_ == FakeMode::wrap) // the address lines above the flash are not decoded
        return image_.write(offset % real_, data, kBlockSize);
    return true; // accepted and lost
}

void Store::cacheBlock(std::uint64_t block, const std::uint8_t* data)
{
    if (slots_ == 0)
        return;
    // The new sequence number makes older queue entries for this block stale. With 2 slots, three
    // writes to block 5 queue (5,1), (5,2) and (5,3); the third pushes out (5,1), but the cached
    // copy has sequence 3 and stays.
    Cached& c = cached_[block];
    c.seq = ++seq_;
    std::memcpy(c.data.data(), data, kBlockSize);
    fifo_.emplace_back(block, seq_);
    if (fifo_.size() > slots_) {
        const auto [oldBlock, oldSeq] = fifo_.front();
        fifo_.pop_front();
        if (const auto o = cached_.find(oldBlock); o != cached_.end() && o->second.seq == oldSeq)
            cached_.erase(o);
    }
}

bool Store::read(std::uint64_t offset, std::uint8_t* to, std::size_t n)
{
    if (plain())
        return image_.read(offset, to, n);
    Block b;
    while (n > 0) {
        const std::uint64_t at = offset % kBlockSize;
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(n, kBlockSize - at));
        if (!readBlock(offset / kBlockSize, b))
            return false;
        std::memcpy(to, b.data() + at, part);
        to += part;
        offset += part;
        n -= part;
    }
    return true;
}

bool Store::write(std::uint64_t offset, const std::uint8_t* from, std::size_t n)
{
    if (plain())
        return image_.write(offset, from, n);
    // Needed up front, because storeBlock reports success for a lost block without asking the
    // image.
    if (image_.readOnly())
        return false;
    Block b;
    while (n > 0) {
        const std::uint64_t block = offset / kBlockSize, at = offset % kBlockSize;
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(n, kBlockSize - at));
        // A partial block is read first so that its other bytes survive; a whole block needs no
        // read.
        if (part != kBlockSize && !readBlock(block, b))
            return false;
        std::memcpy(b.data() + at, from, part);
        if (!storeBlock(block, b.data()))
            return false;
        cacheBlock(block, b.data());
        from += part;
        offset += part;
        n -= part;
    }
    return true;
}

bool Store::erase(std::uint64_t offset, std::uint64_t n)
{
    if (plain())
        return image_.erase(offset, n);
    const std::uint64_t end = offset + n;
    // Cached copies would hide the erase, since reads look there first. Their queue entries remain
    // and are passed over when popped, as the block is gone or has a newer sequence number.
    std::erase_if(cached_, [&](const auto& c) {
        const std::uint64_t at = c.first * kBlockSize;
        return at >= offset && at < end;
    });
    if (offset < real_ && !image_.erase(offset, std::min(end, real_) - offset))
        return false;
    if (mode_ != FakeMode::wrap)
        return true;
    // Past the real end the erase lands on the blocks the addresses wrap to.
    for (std::uint64_t from = std::max(offset, real_); from < end;) {
        // Each step stops at the next multiple of the real size. With a real size of 1000, erasing
        // 800 to 2500 clears 800 to 1000 above, then 0 to 1000 and 0 to 500 here.
        const std::uint64_t to = std::min(end, (from / real_ + 1) * real_);
        if (!image_.erase(from % real_, to - from))
            return false;
        from = to;
    }
    return true;
}

} // namespace mmc::sim
