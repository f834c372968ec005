#include "mmcbench/image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mmc {

namespace {

std::string systemError(int error) { return std::strerror(error); }

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a plain file";
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    while (size != 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// FILE.part over FILE: without force, never over a FILE that appeared
// meanwhile (a racing save): the kernel checks and renames in one step.
bool renameOver(const std::string& from, const std::string& to, bool replace)
{
    if (replace)
        return std::rename(from.c_str(), to.c_str()) == 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without it: a hard link fails on an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder's entry of a file renamed into it, on the disk.
void syncFolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Written beside it, on the disk, and renamed over it: a full disk, a kill
// or a power cut leaves the old list or the new, never half of one. No
// ranges and no other lines: no list, unless kept (a part's empty list says
// its save had no failure so far).
std::string writeList(const std::string& path, const std::string& text, bool keepEmpty = false)
{
    if (text.empty() && !keepEmpty) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return "'" + path + "': " + systemError(errno);
        return {};
    }
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return "'" + temp + "': " + systemError(errno);
    ::fchmod(fd, 0644); // mkstemp's 0600 is stricter than the image beside it
    const bool written = writeAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0) &&
                         ::fsync(fd) == 0;
    const int error = errno;
    if (::close(fd) != 0 || !written) {
        const int e = written ? errno : error;
        ::unlink(temp.c_str());
        return "'" + path + "': " + systemError(e);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return "'" + path + "': " + systemError(e);
    }
    syncFolderOf(path);
    return {};
}

class FileSink final : public ImageSink {
public:
    // old, other: the list before this save (a resumed part's, to its held blocks).
    FileSink(int fd, std::string path, std::string written, bool created, bool force, std::uint64_t kept,
             std::uint64_t held, BlockRanges old, std::vector<std::string> other,
             Compression compression = Compression::none)
        : fd_(fd), path_(std::move(path)), written_(std::move(written)), created_(created), force_(force),
          kept_(kept), held_(held), old_(std::move(old)), other_(std::move(other))
    {
        if (compression != Compression::none)
            stream_ = std::make_unique<CompressedWriter>(fd_, compression);
    }
    // The compressed stream's setup failed: refused before the card.
    std::string streamError() const { return stream_ && !stream_->ok() ? stream_->error() : std::string{}; }
    ~FileSink() override
    {
        stream_.reset(); // its end goes out before the descriptor closes
        if (fd_ >= 0) // neither commit nor abort: the run threw
            ::close(fd_);
        if (fd_ >= 0 && created_ && !wrote_)
            removePart();
    }

    std::uint64_t heldBlocks() const override { return held_; }
    BlockRanges heldFailures() const override { return viaPart() ? old_ : BlockRanges{}; }
    bool recordFailures(const ImageReport& report) override
    {
        // The blocks in place leave the old list; this save's failures, this run's too, join.
        BlockRanges list = mergeBadRanges(old_, report.first + report.resumed, report.done, {});
        list.insert(list.end(), report.failedRanges.begin(), report.failedRanges.end());
        list = mergeBadRanges(list, 0, 0, {}); // in order, apart
        if (std::string why = writeList(listPath(), badListText(list, other_), viaPart()); !why.empty()) {
            error_ = "the list of unreadable blocks could not be written: " + why;
            return false;
        }
        return true;
    }
    bool write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override
    {
        wrote_ = true;
        if (stream_) // in order: the gap before it is zeros
            return (stream_->zeros(offset - stream_->written()) && stream_->write(data, size)) || streamFailed();
        return writeAll(fd_, data, size, offset) || failed(errno);
    }
    bool zeros(std::uint64_t offset, std::uint64_t size) override
    {
        if (stream_)
            return stream_->zeros(offset + size - stream_->written()) || streamFailed();
        // Holes past the earlier contents; zeros written over them.
        static const std::uint8_t kZeros[64 * 1024] = {};
        for (std::uint64_t end = std::min(offset + size, kept_); offset < end;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, end - offset));
            if (!write(offset, kZeros, n))
                return false;
            offset += n;
        }
        return true;
    }
    void commit(ImageReport& report) override;
    void writeChecksum(ImageReport& report) const;
    void abort(ImageReport& report) override;
    std::string error() const override { return error_; }
    std::string path() const override { return written_; }

private:
    bool viaPart() const { return written_ != path_; }
    std::string listPath() const { return badListPath(written_); }
    bool failed(int error)
    {
        error_ = systemError(error);
        return false;
    }
    bool streamFailed()
    {
        error_ = stream_->error();
        return false;
    }
    // The file's size once the blocks up to `blocks` are in it.
    bool sizeTo(std::uint64_t blocks)
    {
        const std::uint64_t size = std::max({kept_, held_ * kBlockSize, blocks * kBlockSize});
        if (stream_) // holes at the end are zeros too, then the format's end
            return (stream_->zeros(size - stream_->written()) && stream_->finish()) || streamFailed();
        return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 || failed(errno);
    }
    // The list after this save: the blocks it read leave it, its failures join.
    // A part's list stays while the part does, empty or not.
    void updateList(ImageReport& report)
    {
        const BlockRanges merged =
            mergeBadRanges(old_, report.first + report.resumed, report.done, report.failedRanges);
        if (std::string why = writeList(listPath(), badListText(merged, other_), viaPart()); !why.empty())
            report.badListError = why;
        else if (!merged.empty() || !other_.empty())
            report.badList = listPath();
    }
    void removePart()
    {
        ::unlink(written_.c_str());
        ::unlink(listPath().c_str());
    }
    void close()
    {
        stream_.reset();
        ::close(fd_);
        fd_ = -1;
    }

    int fd_;
    std::string path_, written_; // FILE, and FILE.part or FILE
    bool created_, force_;
    std::uint64_t kept_; // bytes FILE held before a range saved in place
    std::uint64_t held_; // blocks a resumed part held
    BlockRanges old_;
    std::vector<std::string> other_;
    bool wrote_ = false;
    std::string error_;
    std::unique_ptr<CompressedWriter> stream_; // a compressed FILE: bytes in order
};

void FileSink::commit(ImageReport& report)
{
    report.writtenPath = written_;
    if (!sizeTo(report.first + report.count)) {
        report.end = ImageEnd::writeFailed;
        report.fileError = error_;
        abort(report);
        return;
    }
    updateList(report);
    if (!viaPart()) {
        close();
        writeChecksum(report);
        return;
    }
    // On the disk before the name moves: a crash never leaves a short FILE.
    if (::fsync(fd_) != 0 || !renameOver(written_, path_, force_)) {
        const int e = errno;
        report.end = ImageEnd::writeFailed;
        report.fileError = "could not become '" + path_ + "': " + systemError(e);
        close();
        return;
    }
    close();
    // The list follows its image.
    if (!report.badList.empty()) {
        if (std::rename(listPath().c_str(), badListPath(path_).c_str()) == 0)
            report.badList = badListPath(path_);
        else
            report.badListError = "'" + badListPath(path_) + "': " + systemError(errno);
    } else if (report.badListError.empty()) {
        ::unlink(listPath().c_str());
        if (std::string why = writeList(badListPath(path_), {}); !why.empty())
            report.badListError = why;
    }
    writeChecksum(report);
}

void FileSink::writeChecksum(ImageReport& report) const
{
    std::string why;
    const std::string hex = fileSha256(path_, why);
    if (!hex.empty())
        why = writeList(checksumPath(path_), checksumLine(hex, path_));
    else
        why = "'" + path_ + "': " + why;
    if (why.empty())
        report.checksumList = checksumPath(path_);
    else
        report.checksumListError = why;
}

void FileSink::abort(ImageReport& report)
{
    report.writtenPath = written_;
    // The loop ran when the range was set; refusals before it leave no trace.
    const bool ran = report.count != 0 && report.end != ImageEnd::partTooLarge;
    if (viaPart() && created_ && !ran) {
        close();
        removePart();
        return;
    }
    if (ran) {
        if (!sizeTo(report.first + report.resumed + report.done) && report.end != ImageEnd::writeFailed) {
            report.end = ImageEnd::writeFailed;
            report.fileError = error_;
        }
        updateList(report);
    }
    close();
}

// --save -: the blocks in order on standard output, zeros written out (a
// pipe has no holes), no part and nothing beside it. A failed block is
// zeros, said in the log.
class StreamSink final : public ImageSink {
public:
    std::uint64_t heldBlocks() const override { return 0; }
    BlockRanges heldFailures() const override { return {}; }
    bool recordFailures(const ImageReport&) override { return true; }
    bool write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override
    {
        return zerosTo(offset) && put(data, size);
    }
    bool zeros(std::uint64_t offset, std::uint64_t size) override { return zerosTo(offset + size); }
    void commit(ImageReport& report) override
    {
        report.writtenPath = path();
        if (!zerosTo((report.first + report.count) * kBlockSize)) {
            report.end = ImageEnd::writeFailed;
            report.fileError = error_;
        }
    }
    void abort(ImageReport& report) override { report.writtenPath = path(); }
    std::string error() const override { return error_; }
    std::string path() const override { return "-"; }

private:
    bool put(const std::uint8_t* data, std::size_t size)
    {
        while (size != 0) {
            const ssize_t n = ::write(STDOUT_FILENO, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) { // EPIPE: the reader went away (SIGPIPE is ignored for this)
                error_ = systemError(n == 0 ? EIO : errno);
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            at_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }
    bool zerosTo(std::uint64_t offset)
    {
        static const std::uint8_t kZeros[64 * 1024] = {};
        while (at_ < offset)
            if (!put(kZeros, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof kZeros, offset - at_))))
                return false;
        return true;
    }

    std::uint64_t at_ = 0; // bytes out so far
    std::string error_;
};

// "-": standard output or input, never a terminal.
ImageFiles openStream(const ImageRequest& request)
{
    ImageFiles files;
    ImageReport& r = files.refusal;
    r.op = request.op;
    r.path = request.path;
    if (request.op == ImageOp::save) {
        if (::isatty(STDOUT_FILENO)) {
            r.end = ImageEnd::fileProblem;
            r.fileError = "a terminal; pipe it into a file or a compressor";
            return files;
        }
        files.sink = std::make_unique<StreamSink>();
        files.digest = std::make_unique<Sha256>();
        return files;
    }
    if (::isatty(STDIN_FILENO)) {
        r.end = ImageEnd::fileProblem;
        r.fileError = "a terminal; pipe the image into it";
        return files;
    }
    auto source = std::make_unique<CompressedSource>(request.path);
    Compression found = Compression::none;
    if (!source->open(found)) {
        r.end = ImageEnd::fileProblem;
        r.fileError = source->error();
        return files;
    }
    files.source = std::move(source);
    files.digest = std::make_unique<Sha256>();
    if (request.op == ImageOp::restore)
        files.writtenDigest = std::make_unique<Sha256>();
    return files;
}

} // namespace

BlockRanges mergeBadRanges(const BlockRanges& old, std::uint64_t first, std::uint64_t count,
                           const BlockRanges& failed)
{
    const std::uint64_t end = first + count; // one past the last block read
    BlockRanges all;
    for (const auto& [a, b] : old) {
        if (a < first)
            all.emplace_back(a, std::min(b, first - 1));
        if (b >= end)
            all.emplace_back(std::max(a, end), b);
    }
    for (const auto& [a, b] : failed)
        if (b >= first && a < end)
            all.emplace_back(std::max(a, first), std::min(b, end - 1));
    std::sort(all.begin(), all.end());
    BlockRanges merged;
    for (const auto& r : all) {
        if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

BlockRanges parseBadList(const std::string& text, std::vector<std::string>& other)
{
    BlockRanges ranges;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto range = parseBlockRange(line);
        if (range && range->second)
            ranges.emplace_back(range->first, range->first + *range->second - 1);
        else if (!line.empty())
            other.push_back(line);
    }
    return ranges;
}

std::string badListText(const BlockRanges& ranges, const std::vector<std::string>& other)
{
    std::string text;
    for (const auto& [first, last] : ranges)
        text += std::to_string(first) + "+" + std::to_string(last - first + 1) + "\n";
    for (const auto& line : other)
        text += line + "\n";
    return text;
}

ImageFiles openImageFiles(const ImageRequest& request)
{
    if (isStream(request.path))
        return openStream(request);
    ImageFiles files;
    ImageReport& r = files.refusal;
    r.op = request.op;
    r.path = request.path;
    auto refuse = [&](ImageEnd end, std::string why = {}) {
        r.end = end;
        r.fileError = std::move(why);
        return std::move(files);
    };
    struct stat st = {};
    const bool exists = ::stat(request.path.c_str(), &st) == 0;
    if (!exists && (errno != ENOENT || request.op != ImageOp::save))
        return refuse(ImageEnd::fileProblem, systemError(errno));
    if (exists && !S_ISREG(st.st_mode)) // a FIFO without a reader would block for ever
        return refuse(ImageEnd::fileNotRegular, kindOf(st.st_mode));
    if (request.op != ImageOp::save) {
        r.fileSize = static_cast<std::uint64_t>(st.st_size);
        if (st.st_size == 0)
            return refuse(ImageEnd::fileEmpty);
        if (::access(request.path.c_str(), R_OK) != 0)
            return refuse(ImageEnd::fileProblem, systemError(errno));
        if (struct stat cs = {}; ::stat(checksumPath(request.path).c_str(), &cs) == 0) {
            const std::string want = checksumFor(readText(checksumPath(request.path)), request.path);
            if (want.empty())
                return refuse(ImageEnd::fileProblem, "'" + checksumPath(request.path) + "' holds no SHA-256 for it");
            std::string why;
            const std::string got = fileSha256(request.path, why);
            if (got.empty())
                return refuse(ImageEnd::fileProblem, why);
            if (got != want)
                return refuse(ImageEnd::fileProblem, "its SHA-256 is " + got + ", not the " + want + " of '" +
                                                         checksumPath(request.path) + "': the file is damaged");
        }
        if (request.op == ImageOp::verify)
            files.digest = std::make_unique<Sha256>();
        auto source = std::make_unique<CompressedSource>(request.path);
        Compression found = Compression::none;
        if (!source->open(found))
            return refuse(ImageEnd::fileProblem, source->error());
        if (found != Compression::none) {
            r.fileSize = source->size().value_or(0);
            if (r.fileSize == 0)
                return refuse(ImageEnd::fileEmpty);
            files.source = std::move(source);
        }
        if (r.fileSize % kBlockSize != 0)
            return refuse(ImageEnd::fileNotBlocks);
        return files;
    }
    if (exists && !request.force)
        return refuse(ImageEnd::fileExists);
    if (exists && ::access(request.path.c_str(), W_OK) != 0)
        return refuse(ImageEnd::fileProblem, systemError(errno));
    const bool range = request.first != 0 || request.count.has_value();
    const Compression compression = compressionByName(request.path);
    if (compression != Compression::none && request.resume)
        return refuse(ImageEnd::fileProblem, "a compressed save starts over: there is no part to resume");
    if (compression != Compression::none && exists && range)
        return refuse(ImageEnd::fileProblem, "a range cannot be saved into an existing compressed file");
    if (exists && range) { // in place: the rest of FILE stays
        if (request.resume) {
            r.writtenPath = request.path;
            return refuse(ImageEnd::fileProblem, "a range saved into an existing file writes in place: there is no "
                                                 "part to resume");
        }
        const int fd = ::open(request.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return refuse(ImageEnd::fileProblem, systemError(errno));
        std::vector<std::string> other;
        BlockRanges old = parseBadList(readText(badListPath(request.path)), other);
        files.sink = std::make_unique<FileSink>(fd, request.path, request.path, false, true,
                                                static_cast<std::uint64_t>(st.st_size), 0, std::move(old),
                                                std::move(other));
        files.digest = std::make_unique<Sha256>();
        return files;
    }
    const std::string part = partPath(request.path);
    r.writtenPath = part;
    if (!request.resume) {
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return refuse(errno == EEXIST ? ImageEnd::partExists : ImageEnd::fileProblem, systemError(errno));
        // Its list from the start, empty (a list beside it is stale): a part
        // with blocks and no list is no part of ours.
        if (std::string why = writeList(badListPath(part), {}, true); !why.empty()) {
            ::close(fd);
            ::unlink(part.c_str());
            r.writtenPath = badListPath(part);
            return refuse(ImageEnd::fileProblem, why.substr(why.find("': ") + 3));
        }
        auto sink = std::make_unique<FileSink>(fd, request.path, part, true, request.force, 0, 0, BlockRanges{},
                                               std::vector<std::string>{}, compression);
        if (std::string why = sink->streamError(); !why.empty()) {
            sink.reset();
            ::unlink(part.c_str());
            ::unlink(badListPath(part).c_str());
            return refuse(ImageEnd::fileProblem, why);
        }
        files.sink = std::move(sink);
        files.digest = std::make_unique<Sha256>();
        return files;
    }
    struct stat ps = {};
    if (::stat(part.c_str(), &ps) != 0)
        return refuse(errno == ENOENT ? ImageEnd::partMissing : ImageEnd::fileProblem, systemError(errno));
    if (!S_ISREG(ps.st_mode)) {
        r.path = part;
        return refuse(ImageEnd::fileNotRegular, kindOf(ps.st_mode));
    }
    // The last whole block: a write cut short by a second signal ends in part of one.
    const std::uint64_t held = static_cast<std::uint64_t>(ps.st_size) / kBlockSize;
    // The failures behind the part's zeros: a block whose failure is not on
    // record is never in the part (each run's failures are written first).
    std::vector<std::string> other;
    BlockRanges old;
    const std::string list = badListPath(part);
    if (::access(list.c_str(), R_OK) == 0) {
        // Failures past the held blocks are read again.
        old = mergeBadRanges(parseBadList(readText(list), other), held, ~std::uint64_t{0} - held, {});
    } else if (errno != ENOENT) {
        r.writtenPath = list;
        return refuse(ImageEnd::fileProblem, systemError(errno));
    } else if (held != 0) {
        return refuse(ImageEnd::partUnlisted);
    }
    const int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse(ImageEnd::fileProblem, systemError(errno));
    if (::ftruncate(fd, static_cast<off_t>(held * kBlockSize)) != 0) {
        const int e = errno;
        ::close(fd);
        return refuse(ImageEnd::fileProblem, systemError(e));
    }
    files.sink = std::make_unique<FileSink>(fd, request.path, part, false, request.force, 0, held, std::move(old),
                                            std::move(other));
    files.digest = std::make_unique<Sha256>(); // unused when the part held blocks of the range
    return files;
}

ImageReport runImageFiles(Session& session, const ImageRequest& request,
                          std::function<void(const ImageProgress&)> progress,
                          std::function<bool(const std::string& question)> confirmRestore)
{
    ImageFiles files = openImageFiles(request);
    if (files.refused()) {
        session.showImageReport(files.refusal);
        return files.refusal;
    }
    return session.imageOperation(request, std::move(progress), std::move(confirmRestore), files.sink.get(),
                                  files.source.get(), files.digest.get(), files.writtenDigest.get());
}

} // namespace mmc
