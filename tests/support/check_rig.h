// A session on an opened port, card started, for the capacity check's tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mmcbench/check.h"
#include "mmcbench/check_backup.h"
#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

namespace mmc::test {

struct CheckRig {
    explicit CheckRig(const std::string& port) : transport(openTransport(port, "")), session(*transport, screen)
    {
        session.FormCreate();
        session.Button2Click({});
    }
    // The check with its backup in the folder state.
    CheckReport run(const std::string& state, const CheckRequest& request,
                    std::function<void(const CheckProgress&)> progress = {})
    {
        FileCheckBackup backup(state);
        return session.checkCard(backup, std::move(progress), request);
    }
    std::string log() const
    {
        std::string text;
        for (const auto& line : screen.log)
            text += line + "\n";
        return text;
    }
    std::unique_ptr<SpiTransport> transport;
    ScreenModel screen;
    Session session;
};

} // namespace mmc::test
