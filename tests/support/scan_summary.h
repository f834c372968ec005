// What a scan summary line counts, read back by tests.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>

namespace mmc::test {

struct SummaryCounts {
    std::uint64_t pastEnd = 0; // "N reads past the end", absent when 0
    std::uint64_t failed = 0;  // "N failed reads"
    std::uint64_t tries() const { return pastEnd + failed; }
};

// The counts a scan summary gives; nullopt when the line has none.
inline std::optional<SummaryCounts> summaryCounts(const std::string& summary)
{
    static const std::regex counts(", (?:([0-9]+) reads? past the end, )?([0-9]+) failed reads, ");
    std::smatch m;
    if (!std::regex_search(summary, m, counts))
        return std::nullopt;
    return SummaryCounts{m[1].matched ? std::stoull(m[1].str()) : 0, std::stoull(m[2].str())};
}

} // namespace mmc::test
