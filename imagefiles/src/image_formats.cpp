/*
 * Reads gzip, xz, zstd and bzip2 images as plain bytes, and writes them, with libarchive treating
 * each image as one raw entry. For reading, open() recognises the format from the data and, for a
 * compressed file, decompresses it once to learn its size and then starts again. read() can only
 * move forwards through the archive, so a step back reopens a file and fails on a stream. For
 * writing, the constructor builds the filter chain, write() and zeros() feed it, and finish() must
 * be called to learn whether the tail of the stream got out.
 */
#include "mmcbench/image_formats.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace mmc {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The ending must be lower case here, because compressionByName() lowers the path before it
// compares.
struct Ending {
    const char* ending;
    Compression compression;
    int filter; // libarchive's code
    const char* name;
};
// Every compressed format, once.
constexpr std::array kFormats = {
    Ending{".gz", Compression::gzip, ARCHIVE_FILTER_GZIP, "gzip"},
    Ending{".xz", Compression::xz, ARCHIVE_FILTER_XZ, "xz"},
    Ending{".zst", Compression::zstd, ARCHIVE_FILTER_ZSTD, "zstd"},
    Ending{".bz2", Compression::bzip2, ARCHIVE_FILTER_BZIP2, "bzip2"},
};

// Copies the text into a std::string, so the message survives the archive being freed. libarchive
// may have no text to give, hence the fallback.
std::string archiveError(struct archive* a, const char* otherwise)
{
    const char* why = a ? archive_error_string(a) : nullptr;
    return why ? why : otherwise;
}

} // namespace

// Goes by the name alone, while open() goes by the data. "Card.IMG.GZ" becomes "card.img.gz",
// whose last 3 of 11 characters are ".gz", so it gives gzip.
Compression compressionByName(const std::string& path)
{
    std::string lower = path;
    // The lambda takes unsigned char because tolower() is undefined for the negative values a
    // plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const Ending& e : kFormats) {
        const std::string_view end = e.ending;
        // The length test keeps the subtraction from wrapping below zero, and a path that is
        // nothing but ".gz" counts as uncompressed.
        if (lower.size() > end.size() && std::string_view(lower).substr(lower.size() - end.size()) == end)
            return e.compression;
    }
    return Compression::none;
}

const char* compressionName(Compression c)
{
    for (const Ending& e : kFormats)
        if (e.compression == c)
            return e.name;
    return "none";
}

// stream_ is worked out from path_, not from the parameter, which has been moved from by then.
// Members initialise in declaration order, so path_ has to be declared first.
CompressedSource::CompressedSource(std::string path) : path_(std::move(path)), stream_(isStream(path_)) {}

CompressedSource::~CompressedSource() { close(); }

void CompressedSource::close()
{
    if (a_)
        archive_read_free(a_);
    a_ = nullptr;
}

// Closing means a later read() finds no archive: a file is started afresh, a stream gives up.
bool CompressedSource::fail(const std::string& why)
{
    error_ = why;
    close();
    return false;
}

// Begins decompression at byte 0 with a new archive, since libarchive cannot rewind one. open()
// and read() both come here, and at_ and empty_ are reset to match the new archive.
bool CompressedSource::start()
{
    close();
    at_ = 0;
    empty_ = false;
    a_ = archive_read_new();
    if (!a_)
        return fail("out of memory");
    // Only the four formats: a file in any other is written as it stands.
    archive_read_support_filter_gzip(a_);
    archive_read_support_filter_xz(a_);
    archive_read_support_filter_zstd(a_);
    archive_read_support_filter_bzip2(a_);
    // Raw hands over the whole decompressed stream as one entry, so a tar inside a .gz comes out
    // as tar bytes and is not unpacked.
    archive_read_support_format_raw(a_);
    archive_read_support_format_empty(a_); // raw finds nothing in no data
    struct archive_entry* entry = nullptr;
    const int opened = stream_ ? archive_read_open_fd(a_, 0, kChunk) : archive_read_open_filename(a_, path_.c_str(), kChunk);
    if (opened != ARCHIVE_OK)
        return fail(archiveError(a_, "could not be read"));
    // The entry's header has to be taken before archive_read_data() will deliver anything.
    const int header = archive_read_next_header(a_, &entry);
    if (header == ARCHIVE_OK)
        return true;
    if (header == ARCHIVE_EOF) { // "empty" matched: a stream that decompresses to no byte
        empty_ = true;
        return true;
    }
    return fail(archiveError(a_, "could not be read"));
}

bool CompressedSource::open(Compression& found)
{
    found = Compression::none;
    if (!start())
        return false;
    // Filter 0 is the one nearest the data; a plain file has only "none".
    if (archive_filter_count(a_) > 1) {
        // The count includes the plain input layer, so a gzip image gives 2, with gzip at index 0.
        const int code = archive_filter_code(a_, 0);
        for (const Ending& e : kFormats)
            if (e.filter == code)
                found = e.compression;
    }
    // The archive stays open at byte 0, and the first read() carries on from there.
    if (stream_) // read as it comes: no pass for the size
        return true;
    if (found == Compression::none) {
        close();
        return true;
    }
    if (empty_)
        return true;
    // The size, from a whole pass: gzip keeps it modulo 4 GiB, bzip2 not at all.
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
        const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
        // A file's whole content passes through here, so damage shows up before read() has handed
        // out a byte.
        if (n < 0)
            return fail(archiveError(a_, "damaged compressed data"));
        if (n == 0)
            break;
        size_ += static_cast<std::uint64_t>(n);
    }
    // The size pass used the archive up; a new one puts at_ back to 0.
    return start();
}

// Returns fewer bytes than asked only where the data ends, 0 at or past the end, and nullopt on
// failure, when the buffer may already be partly filled.
std::optional<std::size_t> CompressedSource::read(std::uint64_t offset, std::uint8_t* data, std::size_t size)
{
    // With at_ at 1,000,000, a read at 0 restarts and a read at 1,100,000 skips 65,536 and then
    // 34,464 bytes. Going backwards costs decompressing everything before the offset again.
    if (offset < at_ || !a_) {
        if (stream_) {
            // Without an archive, an earlier failure may have left its own message, which is kept.
            if (a_)
                fail("standard input cannot be read again");
            return std::nullopt;
        }
        if (!start())
            return std::nullopt;
    }
    if (empty_)
        return 0;
    std::vector<std::uint8_t> skip;
    while (at_ < offset) { // forwards to the offset
        skip.resize(kChunk);
        // Capped at the distance left, so the skip cannot run past the offset.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, offset - at_));
        const la_ssize_t n = archive_read_data(a_, skip.data(), want);
        if (n < 0) {
            fail(archiveError(a_, "damaged compressed data"));
            return std::nullopt;
        }
        if (n == 0) // the data ends before the offset
            return 0;
        at_ += static_cast<std::uint64_t>(n);
    }
    std::size_t got = 0;
    while (got < size) {
        const la_ssize_t n = archive_read_data(a_, data + got, size - got);
        if (n < 0) {
            fail(archiveError(a_, "damaged compressed data"));
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        at_ += static_cast<std::uint64_t>(n);
    }
    return got;
}

// Each step runs only if the one before succeeded, so the error text belongs to the first step
// that failed.
CompressedWriter::CompressedWriter(int fd, Compression c, XzSettings xz)
{
    a_ = archive_write_new();
    if (!a_) {
        error_ = "out of memory";
        return;
    }
    int r = ARCHIVE_OK;
    switch (c) {
    case Compression::gzip: r = archive_write_add_filter_gzip(a_); break;
    case Compression::xz:
        r = archive_write_add_filter_xz(a_);
        // The default preset, 6, compresses far slower than a card reads.
        if (r == ARCHIVE_OK)
            r = archive_write_set_filter_option(a_, "xz", "compression-level", std::to_string(xz.preset).c_str());
        if (r == ARCHIVE_OK && xz.threads != 1)
            r = archive_write_set_filter_option(a_, "xz", "threads", std::to_string(xz.threads).c_str());
        break;
    case Compression::zstd: r = archive_write_add_filter_zstd(a_); break;
    case Compression::bzip2: r = archive_write_add_filter_bzip2(a_); break;
    case Compression::none: break;
    }
    // No padding after the stream: a padded .gz is what tools warn about.
    if (r == ARCHIVE_OK)
        r = archive_write_set_format_raw(a_);
    if (r == ARCHIVE_OK)
        r = archive_write_set_bytes_per_block(a_, static_cast<int>(kChunk));
    // With 1, the last block goes out at its real length: 100,000 compressed bytes are written as
    // 65,536 and 34,464, not filled up to 131,072.
    if (r == ARCHIVE_OK)
        r = archive_write_set_bytes_in_last_block(a_, 1);
    if (r == ARCHIVE_OK)
        r = archive_write_open_fd(a_, fd);
    if (r != ARCHIVE_OK) {
        fail();
        return;
    }
    // The raw format wants one regular-file entry before any data; the name and mode do not reach
    // the output.
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "image");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    r = archive_write_header(a_, entry);
    archive_entry_free(entry);
    if (r != ARCHIVE_OK)
        fail();
}

CompressedWriter::~CompressedWriter()
{
    if (a_)
        archive_write_free(a_);
}

// Keeps the first message, since later failures tend to follow from it.
bool CompressedWriter::fail()
{
    if (error_.empty())
        error_ = archiveError(a_, "the compressed stream could not be written");
    return false;
}

bool CompressedWriter::write(const std::uint8_t* data, std::size_t size)
{
    if (!ok())
        return false;
    while (size != 0) {
        const la_ssize_t n = archive_write_data(a_, data, size);
        // Zero counts as failure too: with bytes left and no progress the loop would never end.
        if (n <= 0)
            return fail();
        data += n;
        size -= static_cast<std::size_t>(n);
        // at_ counts bytes before compression, not what reaches the descriptor.
        at_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Zeros go through the compressor like other data, in chunks: 200,000 bytes are three of 65,536
// and one of 3,392.
bool CompressedWriter::zeros(std::uint64_t size)
{
    static const std::uint8_t kZeros[kChunk] = {};
    while (size != 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size));
        if (!write(kZeros, n))
            return false;
        size -= n;
    }
    return true;
}

bool CompressedWriter::finish()
{
    if (!a_)
        return ok();
    // Closing flushes what the compressor still holds, so it can fail after every write succeeded.
    // Its message must be taken before the archive is freed.
    const bool closed = archive_write_close(a_) == ARCHIVE_OK;
    if (!closed)
        fail();
    archive_write_free(a_);
    a_ = nullptr;
    return closed && ok();
}

} // namespace mmc
