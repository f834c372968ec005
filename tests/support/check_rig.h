// A session on an opened port, card started, and a folder for the check's
// state and its card, for the capacity check's tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mmcbench/check.h"
#include "mmcbench/check_backup.h"
#include "mmcbench/session.h"

#include "image_files.h"
#include "session_rig.h"
#include "temp_dir.h"

namespace mmc::test {

struct CheckRig : SessionRig {
    using SessionRig::SessionRig;
    // The check with its backup in the folder state.
    CheckReport run(const std::string& state, const CheckRequest& request,
                    std::function<void(const CheckProgress&)> progress = {})
    {
        FileCheckBackup backup(state);
        return session.checkCard(backup, std::move(progress), request);
    }
};

// A folder with the check's state folder (where its backups go) in it.
class StateDir : public TempDir {
public:
    explicit StateDir(std::string_view tag) : TempDir(tag) { std::filesystem::create_directories(root() / "state"); }
    std::string state() const { return path("state"); }
    std::vector<std::string> backups() const
    {
        std::vector<std::string> list;
        for (const auto& e : std::filesystem::directory_iterator(root() / "state"))
            list.push_back(e.path().string());
        return list;
    }
    // A card whose flash is a file of pattern blocks: real blocks of it.
    std::string card(std::uint64_t realBlocks) const
    {
        const std::string flash = path("flash.img");
        writeFile(flash, pattern(realBlocks));
        return flash;
    }
};

} // namespace mmc::test
