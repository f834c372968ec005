// What the operator would see, kept as text: the log, the status line and
// the byte boxes. Script mode and the tests read it.
#pragma once

#include <string>
#include <vector>

#include "mmcbench/output.h"
#include "mmcbench/session.h"

namespace mmc {

class ScreenModel : public Output {
public:
    void setStatus(std::string_view text) override { status = std::string(text); }
    void clearLog() override { log.clear(); }
    void addLogLine(std::string_view line) override { log.emplace_back(line); }
    void setBox(Box box, std::string_view text) override { boxText(boxes, box) = std::string(text); }

    std::vector<std::string> log{"Memo1"};
    std::string status = "Edit1";
    Boxes boxes;
};

} // namespace mmc
