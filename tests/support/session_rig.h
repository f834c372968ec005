// A session on the transport a port text opens, as the window's start-up
// leaves it: FormCreate, then the card started (Button2) unless told not.
#pragma once

#include <memory>
#include <string>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

namespace mmc::test {

struct SessionRig {
    explicit SessionRig(const std::string& port, bool start = true) : SessionRig(openTransport(port, ""), start) {}
    explicit SessionRig(std::unique_ptr<SpiTransport> t, bool start = true)
        : transport(std::move(t)), session(*transport, screen)
    {
        session.FormCreate();
        if (start)
            session.Button2Click({});
    }
    // The log, a line each, for failure messages.
    std::string log() const
    {
        std::string text;
        for (const auto& line : screen.log)
            text += line + "\n";
        return text;
    }
    bool has(const std::string& text) const { return log().find(text) != std::string::npos; }

    std::unique_ptr<SpiTransport> transport;
    ScreenModel screen;
    Session session;
};

} // namespace mmc::test
