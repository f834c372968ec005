// A full check's report made by hand, the way a check of a real card fills
// it: 64 regions with rates, a few retried, failed and slow areas, write
// busy times with rare stalls a hundred times the median, the card's claims.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mmcbench/check.h"

namespace mmc::test {

struct FullReportShape {
    std::uint64_t claimedBlocks = 31'116'288; // a 16 GB card
    std::uint64_t realBlocks = 0;             // 0: genuine
    bool destructive = false;
    std::size_t samples = 4096;
};

inline CheckReport fullCheckReport(const FullReportShape& shape = {})
{
    CheckReport r;
    r.family = CardFamily::sdhc;
    r.claimedBlocks = shape.claimedBlocks;
    const bool fake = shape.realBlocks != 0 && shape.realBlocks < shape.claimedBlocks;
    r.realBlocks = fake ? shape.realBlocks : shape.claimedBlocks;
    r.finding = fake ? CheckFinding::drops : CheckFinding::genuine;
    r.lastGoodBlock = r.realBlocks - 1;
    r.firstBadBlock = fake ? shape.realBlocks : shape.claimedBlocks;
    r.exact = fake;
    for (unsigned i = 0; i < 97; ++i) // spread over the card, first and last block included
        r.probes.push_back(i == 96 ? r.claimedBlocks - 1 : r.claimedBlocks / 96 * i);

    SurfaceReport& s = r.surface;
    s.ran = true;
    s.destructive = shape.destructive;
    s.complete = true;
    s.blocks = r.claimedBlocks;
    s.slowSeconds = 0.05;
    const std::uint64_t size = r.claimedBlocks / kSurfaceRegions;
    for (unsigned i = 0; i < kSurfaceRegions; ++i) {
        SurfaceRegion g;
        g.first = size * i;
        g.count = i + 1 == kSurfaceRegions ? r.claimedBlocks - g.first : size;
        g.good = g.count;
        g.pastRealEnd = fake && g.first >= r.realBlocks;
        g.readBytesPerSecond = (2.55 - 0.04 * std::sin(i / 5.0)) * 1024 * 1024;
        g.writeBytesPerSecond = (1.6 - 0.5 * (i % 16 == 7)) * 1024 * 1024;
        s.regions.push_back(g);
    }
    s.retried = {{1'000'000, 1'000'003}, {20'000'000, 20'000'000}};
    s.failed = {{12'345'678, 12'345'689}};
    s.slow = {{5'000'000, 5'004'095}, {30'000'000, 30'000'010}};
    if (shape.destructive && fake)
        s.differs = {{shape.realBlocks, shape.claimedBlocks - 1}};
    s.regions[0].retried = 4;
    s.regions[25].failed = 12;

    std::mt19937 random(35);
    std::lognormal_distribution<double> busy(std::log(0.0015), 0.3);
    for (std::size_t i = 0; i < shape.samples; ++i) {
        s.writeLatencies.push_back(i % 700 == 350 ? 0.15 + 0.02 * double(i % 5) : busy(random));
        s.latencyBlocks.push_back(r.claimedBlocks / shape.samples * i);
    }
    std::vector<double> sorted = s.writeLatencies;
    std::sort(sorted.begin(), sorted.end());
    s.latency.samples = sorted.size();
    if (!sorted.empty()) {
        s.latency.median = sorted[sorted.size() / 2];
        s.latency.p99 = sorted[sorted.size() * 99 / 100];
        s.latency.max = sorted.back();
    }
    s.claims.sdStatusRead = true;
    s.claims.speedClass = 10;
    s.claims.uhsSpeedGrade = 1;
    s.claims.auBytes = 4u << 20;
    s.claims.clockHz = 25e6;
    s.claims.wireBytesPerSecond = 25e6 / 8;
    return r;
}

// A plain check's report: probes only, no surface.
inline CheckReport plainCheckReport(std::uint64_t claimedBlocks, std::uint64_t realBlocks)
{
    FullReportShape shape;
    shape.claimedBlocks = claimedBlocks;
    shape.realBlocks = realBlocks;
    CheckReport r = fullCheckReport(shape);
    r.surface = SurfaceReport{};
    return r;
}

} // namespace mmc::test
