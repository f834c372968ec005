// What a scan summary line counts, read back by tests.
#pragma once

#include <cstdint>
#include <regex>
#include <string>

namespace mmc::test {

// Failed tries as a scan summary counts them: reads past the end and failed reads together.
inline std::uint64_t summaryFailedTries(const std::string& summary)
{
    static const std::regex counts(", (?:([0-9]+) reads? past the end, )?([0-9]+) failed reads, ");
    std::smatch m;
    if (!std::regex_search(summary, m, counts))
        return ~std::uint64_t{0};
    return (m[1].matched ? std::stoull(m[1].str()) : 0) + std::stoull(m[2].str());
}

} // namespace mmc::test
