// What the session's files share: the log lines a report or a listing appends.
#pragma once

#include <string>
#include <vector>

#include "mmcbench/session.h"

namespace mmc {

inline void appendLines(Output& out, const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
        out.addLogLine(line);
}

} // namespace mmc
