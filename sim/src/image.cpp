/*
 * Stores a simulated card's bytes in one of three ways: one zeroed heap block, a map of 64 KiB
 * chunks, or a regular file. The constructor picks one from the options and throws if the size or
 * the file does not suit. From then on read, write and erase test memory_ first, then sparse_, and
 * otherwise use the descriptor in file_, so only one of the three may be set up. The size checks
 * return the tail of a sentence, empty when the size fits, and callers put their own subject in
 * front of it.
 */
#include "image.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mmc::sim {

namespace {

std::string bytes(std::uint64_t n) { return std::to_string(n) + " bytes"; }

std::string quoted(const std::string& path) { return "'" + path + "'"; }

} // namespace

std::string capacityProblem(std::uint64_t size, CardFamily family)
{
    if (isHighCapacity(family)) {
        // CSD version 2 counts 512 KiB units.
        if (size % kCsd2Unit != 0)
            return "is not a whole number of 512 KiB units";
        // Zero is a whole number of units, so it gets this far and is caught here for SDXC and by
        // the next test for SDHC. The smallest SDXC size accepted is 32 GiB plus one 512 KiB unit.
        if (family == CardFamily::sdxc && size <= kSdxcFloor)
            return "is 32 GiB or below, an SDHC card's size; use card=sdhc";
        if (size == 0)
            return "is below the smallest card, 512 KiB";
        if (family == CardFamily::sdhc && size > kMaxSdhc)
            return "is above 32688M (C_SIZE 0xFF5F), the largest SDHC card; use card=sdxc";
        if (size > kMaxSdxc)
            return "is above 2 TiB, the largest SDXC card";
        return {};
    }
    if (size % kBlockSize != 0)
        return "is not a whole number of 512-byte blocks";
    if (size < kMinCapacity)
        return "is below the smallest card, 2048 bytes (4 blocks)";
    if (size > kMaxCapacity)
        return "is above 4 GiB, beyond the 32-bit byte addresses of the read and write commands";
    return {};
}

// These words must agree with the limits in capacityProblem, because refuseSize in the option
// parser puts both into one sentence.
std::string capacityRange(CardFamily family)
{
    switch (family) {
    case CardFamily::sdhc: return "whole 512 KiB units from 512K to 32688M";
    case CardFamily::sdxc: return "whole 512 KiB units above 32G up to 2T";
    default: return "whole 512-byte blocks from 2K to 4G";
    }
}

std::string flashProblem(std::uint64_t size, const SimOptions& options)
{
    if (options.fake == 0)
        return capacityProblem(size, options.family);
    // A counterfeit's flash: any whole number of blocks, the CSD claims size=.
    if (size % kBlockSize != 0 || size < kMinCapacity)
        return "is not a whole number of 512-byte blocks of at least 2048 bytes";
    return {};
}

std::uint64_t newCardSize(const SimOptions& options)
{
    // An explicit size= wins even for SDXC; for the other families options.size already holds the
    // default.
    return options.family == CardFamily::sdxc && !options.sizeGiven ? kSdxcDefaultSize : options.size;
}

Image::Image(const SimOptions& options)
{
    // With an image name, memory_ stays null and sparse_ false, which is what sends later calls to
    // the file.
    if (!options.image.empty()) {
        openFile(options);
        return;
    }
    const std::uint64_t size = newCardSize(options);
    if (const auto why = flashProblem(size, options); !why.empty())
        throw PortError("The simulated card size of " + bytes(size) + " " + why + ".");
    size_ = size;
    // Exactly 256 MiB still gets one block; above that nothing is allocated until a chunk is
    // written.
    if (size_ > kDenseLimit) {
        sparse_ = true;
        return;
    }
    // calloc: large zeroed blocks come as untouched pages, so start-up stays fast.
    memory_.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
    if (!memory_)
        throw PortError("There is not enough memory for a simulated card of " + bytes(size) +
                        "; give a smaller size=.");
}

Image::Fd::~Fd()
{
    // A negative fd means no file was opened, as with memory cards.
    if (fd >= 0)
        ::close(fd);
}

void Image::openFile(const SimOptions& options)
{
    const std::string& path = options.image;
    bool created = false;
    file_.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A file that may not be written still serves as a read-only card. If this second open fails
    // too, its errno is the one tested and reported below.
    if (file_.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        file_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        readOnly_ = true;
    }
    const std::uint64_t newSize = newCardSize(options);
    // errno still belongs to the last open here, so nothing placed in between may change it.
    if (file_.fd < 0 && errno == ENOENT) {
        // Checked before the file is created, so a refused size leaves no file behind.
        if (const auto why = flashProblem(newSize, options); !why.empty())
            throw PortError("The size of " + bytes(newSize) + " for the new card image " + quoted(path) +
                            " " + why + ".");
        // O_EXCL makes this fail if the file has appeared since the first open, so the resize
        // below cannot touch somebody else's image.
        file_.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file_.fd < 0)
            throw PortError("Cannot create the card image " + quoted(path) + ": " + std::strerror(errno) + ".");
        created = true;
        if (::ftruncate(file_.fd, static_cast<off_t>(newSize)) != 0) {
            // close and unlink may overwrite errno, so it is kept for the message.
            const int err = errno;
            ::close(file_.fd);
            // The exception runs the destructor of file_, which would otherwise close the same
            // descriptor number a second time.
            file_.fd = -1;
            ::unlink(path.c_str());
            throw PortError("Cannot make the new card image " + quoted(path) + " " + bytes(newSize) +
                            " long: " + std::strerror(err) + ".");
        }
    }
    if (file_.fd < 0)
        throw PortError("Cannot open the card image " + quoted(path) + ": " + std::strerror(errno) + ".");

    struct stat st {};
    if (::fstat(file_.fd, &st) != 0)
        throw PortError("Cannot read the card image " + quoted(path) + ": " + std::strerror(errno) + ".");
    if (!S_ISREG(st.st_mode))
        throw PortError("The card image " + quoted(path) + " is not a regular file.");
    // No write bit at all: the owner marked the card read-only, even for
    // root, so it is reopened read-only and nothing can write it.
    if (!readOnly_ && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        // The new descriptor is opened before the old one is closed, so on failure file_ still
        // owns a valid one to clean up.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw PortError("Cannot open the card image " + quoted(path) + ": " + std::strerror(errno) + ".");
        ::close(file_.fd);
        file_.fd = fd;
        readOnly_ = true;
    }

    size_ = static_cast<std::uint64_t>(st.st_size);
    // flashProblem would refuse 0 as well; testing it first allows more helpful advice.
    if (size_ == 0)
        throw PortError("The card image " + quoted(path) +
                        " is empty; remove it to have a new one made, or give an image of at least 2048 bytes.");
    if (const auto why = flashProblem(size_, options); !why.empty())
        throw PortError("The card image " + quoted(path) + " of " + bytes(size_) + " " + why + ".");
    if (!created && options.sizeGiven && options.size != size_)
        throw PortError("The card image " + quoted(path) + " is " + bytes(size_) + " but size= asks for " +
                        bytes(options.size) + "; drop size= or give the image's own size.");

    // One trial block brings a read error out at start-up; the size checks guarantee at least 2048
    // bytes, so block 0 exists.
    std::uint8_t probe[kBlockSize];
    if (!read(0, probe, sizeof probe))
        throw PortError("Cannot read the card image " + quoted(path) + ": " + std::strerror(errno) + ".");
}

// The caller keeps offset + n within size(); the memory branch copies without checking.
bool Image::read(std::uint64_t offset, std::uint8_t* to, std::size_t n)
{
    if (memory_) {
        std::memcpy(to, memory_.get() + offset, n);
        return true;
    }
    if (sparse_) {
        while (n > 0) {
            // Splits the range at chunk borders: offset 65000 with n 1000 takes 536 bytes from
            // chunk 0, then 464 from the start of chunk 1.
            const std::uint64_t at = offset % kChunk;
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk - at));
            // find rather than operator[], so reading does not add entries to the map.
            const auto chunk = chunks_.find(offset / kChunk);
            if (chunk == chunks_.end())
                std::memset(to, 0, part); // never written: zeros
            else
                std::memcpy(to, chunk->second.get() + at, part);
            to += part;
            offset += part;
            n -= part;
        }
        return true;
    }
    while (n > 0) {
        // pread may deliver less than asked, so the loop carries on from where it stopped.
        const ssize_t got = ::pread(file_.fd, to, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false; // an error, or the file was cut short behind the card's back
        to += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool Image::write(std::uint64_t offset, const std::uint8_t* from, std::size_t n)
{
    if (readOnly_)
        return false;
    if (memory_) {
        std::memcpy(memory_.get() + offset, from, n);
        return true;
    }
    if (sparse_) {
        while (n > 0) {
            const std::uint64_t at = offset % kChunk;
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk - at));
            // operator[] adds a null entry for a chunk not seen before, which the next test fills.
            Chunk& chunk = chunks_[offset / kChunk];
            if (!chunk)
                chunk = std::make_unique<std::uint8_t[]>(kChunk); // value-initialised: zeros
            std::memcpy(chunk.get() + at, from, part);
            from += part;
            offset += part;
            n -= part;
        }
        return true;
    }
    while (n > 0) {
        const ssize_t put = ::pwrite(file_.fd, from, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        // Zero counts as failure, or the loop could spin without progress. Parts written before a
        // failure stay in the file.
        if (put <= 0)
            return false;
        from += put;
        offset += static_cast<std::uint64_t>(put);
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

bool Image::erase(std::uint64_t offset, std::uint64_t n)
{
    static_assert(kErasedByte == 0x00, "holes and chunks never written read as zeros");
    if (readOnly_)
        return false;
    if (memory_) {
        std::memset(memory_.get() + offset, kErasedByte, n);
        return true;
    }
    if (sparse_) {
        // Whole chunks go; a chunk partly in the range is cleared in place.
        const std::uint64_t end = offset + n;
        // Walks the stored chunks, not the range, so erasing a huge, mostly unwritten card is
        // quick. With offset 60000 and n 80000, end is 140000: chunk 0 loses its last 5536 bytes,
        // chunk 1 is dropped, chunk 2 has its first 8928 bytes cleared, and for chunk 3 from
        // exceeds to, so it is left alone.
        for (auto chunk = chunks_.begin(); chunk != chunks_.end();) {
            const std::uint64_t at = chunk->first * kChunk;
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t to = std::min(at + kChunk, end);
            if (from == at && to == at + kChunk) {
                // erase returns the next iterator, so the increment below must be skipped.
                chunk = chunks_.erase(chunk);
                continue;
            }
            if (from < to)
                std::memset(chunk->second.get() + (from - at), kErasedByte, static_cast<std::size_t>(to - from));
            ++chunk;
        }
        return true;
    }
    // A file: punch a hole, so a big sparse image stays sparse.
    int rc;
    // KEEP_SIZE must accompany PUNCH_HOLE and keeps the file's length, so size_ stays true.
    do
        rc = ::fallocate(file_.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                         static_cast<off_t>(n));
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return true;
    // Only a missing feature leads to the fallback; other errors are reported as failures.
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    return zeroData(offset, offset + n);
}

// No hole punching on this file system: zeros over the parts of [from, to)
// that hold data, found with SEEK_DATA and SEEK_HOLE, so holes stay holes.
// Where those are not known either, the whole range is data.
bool Image::zeroData(std::uint64_t from, std::uint64_t to)
{
    static const std::array<std::uint8_t, kChunk> zeros{};
    while (from < to) {
        // Moving the file position does no harm, since pread and pwrite carry their own offsets.
        off_t data = ::lseek(file_.fd, static_cast<off_t>(from), SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            return true; // only a hole from here to the end of the file
        if (data < 0)
            data = static_cast<off_t>(from);
        if (static_cast<std::uint64_t>(data) >= to)
            return true;
        off_t hole = ::lseek(file_.fd, data, SEEK_HOLE);
        // Say from is 0, to is 1M and the only data lies from 128K to 192K: one 64K part is
        // written, from becomes 192K, and the next SEEK_DATA ends the loop with ENXIO.
        const std::uint64_t end = hole < 0 ? to : std::min(static_cast<std::uint64_t>(hole), to);
        for (auto at = static_cast<std::uint64_t>(data); at < end;) {
            const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, zeros.size()));
            if (!write(at, zeros.data(), part))
                return false;
            at += part;
        }
        from = end;
    }
    return true;
}

} // namespace mmc::sim
