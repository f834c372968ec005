// The capacity check's backup: the blocks it is about to write, kept in
// the user's state directory ($XDG_STATE_HOME/mmc-bench, else
// ~/.local/state/mmc-bench) as CID-RUNID.mmc-keep, synced before the
// first write and removed once they are back and verified.
//
// The file: "MMCBKEEP", version (u32), CID (16 bytes), run id (16),
// claimed blocks (u64), count (u32), the block numbers (u64 each), the
// blocks (512 bytes each), then the SHA-256 of everything before it.
// Numbers little-endian.
//
// Layer rule: standard C++ and POSIX over the core; no Qt.
#pragma once

#include <string>

#include <functional>

#include "mmcbench/check.h"
#include "mmcbench/session.h"

namespace mmc {

// The directory; empty when neither XDG_STATE_HOME nor HOME is set.
std::string checkStateDirectory();

// The bytes of a backup file, and back. parseCheckBackup refuses anything
// damaged, cut short or not a backup with one sentence in why.
std::string checkBackupBytes(const CheckBackupData& data);
bool parseCheckBackup(const std::string& bytes, CheckBackupData& data, std::string& why);
bool loadCheckBackup(const std::string& path, CheckBackupData& data, std::string& why);

class FileCheckBackup final : public CheckBackup {
public:
    // A check's: a new file in dir once the first blocks are kept.
    explicit FileCheckBackup(std::string dir);
    // --check-restore's: the file given, removed once the blocks are back.
    static FileCheckBackup existing(const std::string& path);

    bool keep(const CheckBackupData& data) override;
    bool remove() override;
    std::vector<std::pair<std::string, CheckBackupData>> earlier(const CidBytes& cid) override;
    std::string path() const override { return path_; }
    std::string error() const override { return error_; }

private:
    std::string dir_;
    std::string path_;
    std::string error_;
};

// The check on the session with its backup in checkStateDirectory().
CheckReport runCheckFiles(Session& session, std::function<void(const CheckProgress&)> progress = {},
                          const CheckRequest& request = {});
// The backup at path put back on the session's card; a file that cannot
// serve is refused before the card (backupUnreadable).
CheckReport runCheckRestoreFile(Session& session, const std::string& path,
                                std::function<void(const CheckProgress&)> progress = {});

} // namespace mmc
