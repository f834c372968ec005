// A card protocol under test: the scripted port, the link, the card and the
// texts it shows. Answers are placed by exchange index (0 = first exchange).
#pragma once

#include <map>

#include "mmcbench/card.h"
#include "mmcbench/screen.h"
#include "scripted_port.h"

namespace mmc::test {

struct CardFixture {
    CardFixture()
    {
        port.answer = [this](std::size_t i) {
            const auto it = answers.find(i);
            return it != answers.end() ? it->second : rest;
        };
        link.lineReset();
    }
    // Places bytes at consecutive exchanges from index.
    void at(std::size_t index, std::initializer_list<std::uint8_t> bytes)
    {
        for (auto b : bytes)
            answers[index++] = b;
    }
    bool chipSelectHigh() const { return link.lineState() & pins::kChipSelect; }

    ScriptedPort port;
    Link link{port};
    ScreenModel screen;
    Card card{link};
    std::map<std::size_t, std::uint8_t> answers;
    std::uint8_t rest = 0xFF; // what the card sends everywhere else
};

} // namespace mmc::test
