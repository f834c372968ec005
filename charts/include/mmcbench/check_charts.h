// Charts of a card check: read and write rate per region, the write
// latency histogram and the card map. A plain check (no surface) gets the
// map alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QSize>

#include "mmcbench/check.h"

class QChart;
class QWidget;

namespace mmc {

enum class CheckChart { rates, latency, map };

// The charts a report gets, in the order they are shown and written.
std::vector<CheckChart> checkCharts(const CheckReport& report);

// One chart (the caller owns it); its series and axes carry the report's figures.
QChart* makeCheckChart(CheckChart which, const CheckReport& report);

// The charts as tabs, one chart view each.
QWidget* makeCheckCharts(const CheckReport& report, QWidget* parent = nullptr);

// Each chart's size in a written file; the charts stand one above the other.
inline constexpr QSize kCheckChartSize{1000, 700};

// path ending .png or .svg (any case): the charts in that format. false with
// one sentence in error ("The chart is not written: ...") for any other
// name or a file that cannot be written.
bool writeCheckCharts(const CheckReport& report, const std::string& path, std::string& error);

// A bin of the write latency histogram, in milliseconds: [fromMs, toMs).
struct LatencyBin {
    double fromMs = 0, toMs = 0;
    std::uint64_t count = 0;
};
inline constexpr int kLatencyBinsPerDecade = 5;
inline constexpr double kLatencyFloorMs = 0.001; // a busy below 1 us counts in the lowest bin
// Log-spaced bins from the fastest write's to the slowest's; every finite sample in one bin.
std::vector<LatencyBin> latencyBins(const std::vector<double>& seconds);

// The card map's position unit: MiB below 4 GiB of claimed capacity, GiB from there.
struct MapUnit {
    std::uint64_t blocks = 0; // blocks per unit
    const char* name = "";    // "MiB", "GiB"
};
MapUnit mapUnit(const CheckReport& report);

} // namespace mmc
