// Compressed images: gzip, xz, zstd and bzip2 through libarchive's raw
// reader and writer. Reading knows a format by its magic bytes, whatever
// the name; saving picks it by the name's ending.
//
// Layer rule: standard C++ and POSIX over the core; no Qt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mmcbench/image_ops.h"

struct archive; // libarchive's handle

namespace mmc {

enum class Compression : std::uint8_t { none, gzip, xz, zstd, bzip2 };

// By the name's ending: .gz, .xz, .zst, .bz2; anything else none.
Compression compressionByName(const std::string& path);
const char* compressionName(Compression c);

// A compressed file's data, decompressed as it is read. open() takes one
// whole decompressing pass for the size (and to find damage before a write).
// "-" is standard input, compressed or not, read once as it comes: its
// size is unknown and no read goes back.
class CompressedSource final : public ImageSource {
public:
    explicit CompressedSource(std::string path);
    ~CompressedSource() override;
    CompressedSource(const CompressedSource&) = delete;
    CompressedSource& operator=(const CompressedSource&) = delete;

    // The format found by the magic bytes, none for a file that is not
    // compressed; false: the file could not be read or its data is damaged.
    bool open(Compression& found);
    std::optional<std::uint64_t> size() const override
    {
        return stream_ ? std::nullopt : std::optional<std::uint64_t>(size_);
    }
    std::optional<std::size_t> read(std::uint64_t offset, std::uint8_t* data, std::size_t size) override;
    std::string error() const override { return error_; }

private:
    bool start();
    bool fail(const std::string& why);
    void close();

    std::string path_;
    bool stream_; // standard input
    ::archive* a_ = nullptr;
    std::uint64_t at_ = 0; // bytes of data read since start
    std::uint64_t size_ = 0;
    bool empty_ = false; // the stream decompresses to nothing
    std::string error_;
};

// xz's preset and encoder threads (0: one a core). A save uses the
// defaults: preset 0 keeps up with a 3.4 MiB/s card on a third of one core,
// preset 3 needs more than a whole one (bench_compress.cpp).
struct XzSettings {
    int preset = 0;
    int threads = 1;
};

// A compressed stream written to an open file descriptor, which stays the
// caller's. Bytes go in order; finish() writes the format's end.
class CompressedWriter {
public:
    CompressedWriter(int fd, Compression c, XzSettings xz = {});
    ~CompressedWriter();
    CompressedWriter(const CompressedWriter&) = delete;
    CompressedWriter& operator=(const CompressedWriter&) = delete;

    bool ok() const { return error_.empty(); }
    bool write(const std::uint8_t* data, std::size_t size);
    bool zeros(std::uint64_t size);
    bool finish();
    std::uint64_t written() const { return at_; } // bytes of data, uncompressed
    std::string error() const { return error_; }

private:
    bool fail();

    ::archive* a_ = nullptr;
    std::uint64_t at_ = 0;
    std::string error_;
};

} // namespace mmc

namespace mmc {

// SHA-256 through OpenSSL's EVP.
class Sha256 final : public ImageDigest {
public:
    Sha256();
    ~Sha256() override;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const std::uint8_t* data, std::size_t size) override;
    std::string hex() override;

private:
    struct evp_md_ctx_st* ctx_;
};

// The SHA-256 of a file's bytes as stored, hex; empty, with the reason in error, when unreadable.
std::string fileSha256(const std::string& path, std::string& error);

// FILE.sha256: one line in sha256sum's form, "HEX  NAME", NAME without its folder.
inline std::string checksumPath(const std::string& path) { return path + ".sha256"; }
std::string checksumLine(const std::string& hex, const std::string& path);
// The digest a FILE.sha256 text gives for FILE; empty when none of its lines names it.
std::string checksumFor(const std::string& text, const std::string& path);

} // namespace mmc
