/*
 * Turns a capacity check's kept blocks into one self-checking file and reads them back.
 * checkBackupBytes and parseCheckBackup are two sides of the same layout, so a change to one needs
 * the same change in the other. FileCheckBackup puts those bytes on disk, removes them, and finds
 * the files left for a card by its CID. The two run functions at the end join this to a Session:
 * one hands it a new backup to fill, the other loads a named file and hands over both its data and
 * the file.
 */
#include "mmcbench/check_backup.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mmc {

namespace {

constexpr char kMagic[8] = {'M', 'M', 'C', 'B', 'K', 'E', 'E', 'P'};
constexpr std::uint32_t kVersion = 1;
// Magic at 0, version at 8, CID at 12, run id at 28, claimed blocks at 44, block count at 52: 56
// bytes. parseCheckBackup uses these offsets as plain numbers.
constexpr std::size_t kHeader = 8 + 4 + 16 + 16 + 8 + 4;
constexpr std::size_t kDigest = 32;
constexpr const char* kSuffix = ".mmc-keep";

// Lowest byte first whatever the host's own order: 513 in 4 bytes is 01 02 00 00.
void put(std::string& s, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>(v >> (8 * i));
}

std::uint64_t get(const std::string& s, std::size_t at, int bytes)
{
    std::uint64_t v = 0;
    // From the highest byte down, the reverse of put(): 01 02 gives 2, then 2 * 256 + 1 = 513. The
    // cast to an unsigned byte keeps a char of 0x80 or more from being sign-extended over the
    // higher bits.
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string sha256(const char* data, std::size_t n)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data, n, md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string systemError(const std::string& what, const std::string& path)
{
    return what + " '" + path + "': " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        // write() may take only part of the bytes, so the next round goes on from where this one
        // stopped; a call interrupted by a signal is repeated.
        const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += static_cast<std::size_t>(put);
    }
    return true;
}

// A rename is on disk only once its directory is.
bool syncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

std::string checkStateDirectory()
{
    // A relative XDG_STATE_HOME is passed over for HOME. With neither usable, the empty result
    // makes keep() fail with its own message.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::string(state) + "/mmc-bench";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/state/mmc-bench";
    return {};
}

std::string checkBackupBytes(const CheckBackupData& data)
{
    std::string s(kMagic, sizeof kMagic);
    put(s, kVersion, 4);
    s.append(reinterpret_cast<const char*>(data.cid.data()), data.cid.size());
    s.append(reinterpret_cast<const char*>(data.runId.data()), data.runId.size());
    put(s, data.claimedBlocks, 8);
    put(s, data.blocks.size(), 4);
    // All block numbers first, then all data in the same order, so the place of either part of
    // entry i can be computed from the count.
    for (const KeptBlock& k : data.blocks)
        put(s, k.block, 8);
    for (const KeptBlock& k : data.blocks)
        s.append(reinterpret_cast<const char*>(k.data.data()), k.data.size());
    // The digest covers every byte before it, so it has to be added last.
    s += sha256(s.data(), s.size());
    return s;
}

bool parseCheckBackup(const std::string& s, CheckBackupData& data, std::string& why)
{
    // The minimum length makes the fixed-offset header reads below valid.
    if (s.size() < kHeader + kDigest || s.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
        why = "it is not a backup of the capacity check";
        return false;
    }
    if (get(s, 8, 4) != kVersion) {
        why = "it is a backup of version " + std::to_string(get(s, 8, 4)) + ", this program reads version " +
              std::to_string(kVersion);
        return false;
    }
    const std::uint64_t count = get(s, kHeader - 4, 4);
    // The exact length is checked before anything is sized by the count: two blocks need 56 + 2 *
    // (8 + kBlockSize) + 32 bytes.
    if (s.size() != kHeader + count * (8 + kBlockSize) + kDigest) {
        why = "it is damaged: its length does not match its block list";
        return false;
    }
    if (sha256(s.data(), s.size() - kDigest) != s.substr(s.size() - kDigest)) {
        why = "it is damaged: its checksum does not match";
        return false;
    }
    // data is filled only from here, after the last check, so a refused file leaves it as it was.
    std::copy_n(s.begin() + 12, 16, data.cid.begin());
    std::copy_n(s.begin() + 28, 16, data.runId.begin());
    data.claimedBlocks = get(s, 44, 8);
    data.blocks.assign(count, {});
    for (std::size_t i = 0; i < count; ++i) {
        data.blocks[i].block = get(s, kHeader + i * 8, 8);
        // With two blocks the numbers lie at 56 and 64, and the data starts at 72.
        std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(kHeader + count * 8 + i * kBlockSize), kBlockSize,
                    data.blocks[i].data.begin());
    }
    return true;
}

bool loadCheckBackup(const std::string& path, CheckBackupData& data, std::string& why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::strerror(errno);
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        why = "it could not be read";
        return false;
    }
    return parseCheckBackup(bytes.str(), data, why);
}

FileCheckBackup::FileCheckBackup(std::string dir) : dir_(std::move(dir)) {}

FileCheckBackup FileCheckBackup::existing(const std::string& path)
{
    FileCheckBackup b(std::filesystem::path(path).parent_path().string());
    // A bare file name has an empty parent, which keep() would take for a missing state directory.
    if (b.dir_.empty())
        b.dir_ = ".";
    // With the path already set, keep() replaces this very file instead of making up a name, and
    // remove() deletes it.
    b.path_ = path;
    return b;
}

// Written beside itself and renamed over: the file on disk is always a whole one.
bool FileCheckBackup::keep(const CheckBackupData& data)
{
    if (dir_.empty()) {
        error_ = "no state directory: neither XDG_STATE_HOME nor HOME is set";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) {
        error_ = "cannot make the directory '" + dir_ + "': " + ec.message();
        return false;
    }
    // Named once, by card and run; later calls replace the same file.
    if (path_.empty())
        path_ = dir_ + "/" + hexBytes(data.cid.data(), data.cid.size()) + "-" +
                hexBytes(data.runId.data(), data.runId.size()) + kSuffix;
    const std::string temporary = path_ + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = systemError("cannot create", temporary);
        return false;
    }
    const bool written = writeAll(fd, checkBackupBytes(data)) && ::fsync(fd) == 0;
    // close() may change errno, so the value left by the write or sync is put aside first.
    const int err = errno;
    if (::close(fd) != 0 || !written) {
        errno = written ? errno : err;
        error_ = systemError("cannot write", temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    // The contents were synced before this rename, so the name never moves to data still on its
    // way to the disk. When only the directory sync fails, the new file is already at path_
    // although the result is false.
    if (::rename(temporary.c_str(), path_.c_str()) != 0 || !syncDirectory(dir_)) {
        error_ = systemError("cannot put in place", path_);
        return false;
    }
    return true;
}

bool FileCheckBackup::remove()
{
    if (path_.empty())
        return true;
    // A file that is already gone counts as removed.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        error_ = systemError("cannot remove", path_);
        return false;
    }
    syncDirectory(dir_);
    return true;
}

std::vector<std::pair<std::string, CheckBackupData>> FileCheckBackup::earlier(const CidBytes& cid)
{
    std::vector<std::pair<std::string, CheckBackupData>> found;
    const std::string prefix = hexBytes(cid.data(), cid.size()) + "-";
    std::error_code ec;
    // A directory that is missing or cannot be opened sets ec and yields no entries: the result is
    // empty, not an error.
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        // The suffix test also leaves out a .tmp file from a keep() that was cut short.
        if (!name.starts_with(prefix) || !name.ends_with(kSuffix))
            continue;
        CheckBackupData data;
        std::string why;
        // The name only preselects: the file must also parse, checksum included, and hold the same
        // CID. One that does not is passed over without a message.
        if (loadCheckBackup(entry.path().string(), data, why) && data.cid == cid)
            found.emplace_back(entry.path().string(), std::move(data));
    }
    return found;
}

CheckReport runCheckFiles(Session& session, std::function<void(const CheckProgress&)> progress,
                          const CheckRequest& request)
{
    FileCheckBackup backup(checkStateDirectory());
    return session.checkCard(backup, std::move(progress), request);
}

CheckReport runCheckRestoreFile(Session& session, const std::string& path,
                                std::function<void(const CheckProgress&)> progress)
{
    CheckBackupData data;
    std::string why;
    // An unreadable file ends here with a report of its own; checkRestore is not called.
    if (!loadCheckBackup(path, data, why)) {
        CheckReport r;
        r.end = CheckEnd::backupUnreadable;
        r.backupPath = path;
        r.backupError = why;
        session.showCheckReport(r);
        return r;
    }
    FileCheckBackup backup = FileCheckBackup::existing(path);
    return session.checkRestore(data, backup, std::move(progress));
}

} // namespace mmc
