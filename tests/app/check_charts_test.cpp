// The check's charts from hand-made reports: the files (PNG size, SVG
// titles, names refused), and the figures the series carry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QImage>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTabWidget>

#include "mmcbench/check_charts.h"

#include "check_report_fixture.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mmc::CheckChart;
using mmc::CheckReport;

// The rate series are plotted in MiB/s while the report holds bytes per second, so expected values
// are divided by this.
constexpr double kMiB = 1024.0 * 1024.0;

// Finds a series by its object name, not by its visible name, which holds figures that change. The
// result is null both when no series has the name and when the first that has it is of another
// type, so one assertion covers both.
template <class T>
T* seriesNamed(QChart* chart, const char* object)
{
    for (QAbstractSeries* s : chart->series())
        if (s->objectName() == QLatin1String(object))
            return qobject_cast<T*>(s);
    return nullptr;
}

class CheckCharts : public ::testing::Test {
protected:
    std::string file(const std::string& name) const { return (dir / name).string(); }
    // Must stay above dir, which is a reference to this folder's path and is bound while the
    // fixture is being built.
    const mmc::test::TempDir folder{"charts"};
    const fs::path& dir = folder.root();
};

TEST_F(CheckCharts, PngAndSvgHoldEveryChartOfTheReport)
{
    struct Case {
        const char* what;
        CheckReport report;
        int charts;
        std::vector<const char*> titles;
    };
    // The full report yields three charts and the plain one just the map. The counts also give the
    // expected image height, as the PNG stacks its charts one below the other.
    const Case cases[] = {
        {"full", mmc::test::fullCheckReport(), 3, {"Read and write rate per region", "Write busy time", "Card map:"}},
        {"plain", mmc::test::plainCheckReport(67'108'864, 16'777'216), 1, {"Card map of a plain check"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const std::string png = file(std::string(c.what) + ".png");
        ASSERT_TRUE(mmc::writeCheckCharts(c.report, png, error)) << error;
        const QImage image(QString::fromStdString(png));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(mmc::kCheckChartSize.width(), mmc::kCheckChartSize.height() * c.charts));
        // Drawn, not a blank page: the chart's colours are in it.
        EXPECT_GT(image.convertToFormat(QImage::Format_Indexed8).colorCount(), 16);

        const std::string svgPath = file(std::string(c.what) + ".SVG"); // the suffix in any case
        ASSERT_TRUE(mmc::writeCheckCharts(c.report, svgPath, error)) << error;
        std::ifstream in(svgPath);
        // Reads the whole file; the empty braces are the end-of-stream iterator.
        const std::string svg{std::istreambuf_iterator<char>(in), {}};
        EXPECT_NE(svg.find("<svg"), std::string::npos);
        for (const char* title : c.titles)
            EXPECT_NE(svg.find(title), std::string::npos) << title;
        // Compares two truths, so the busy time chart must be present in the full file and absent
        // from the plain one.
        EXPECT_EQ(svg.find("Write busy time") != std::string::npos, c.charts == 3);
    }
}

TEST_F(CheckCharts, OtherNamesAndUnwritablePathsAreRefusedWithASentence)
{
    const CheckReport report = mmc::test::fullCheckReport();
    fs::create_directories(dir / "taken.svg"); // a folder by that name
    // Five ways to fail: an unsupported suffix, no suffix, a supported suffix that is not the last
    // one, a folder that does not exist, and a name already taken by a folder.
    for (const std::string& name : {file("c.pdf"), file("c"), file("c.png.txt"), file("missing/c.png"), file("taken.svg")}) {
        std::string error;
        EXPECT_FALSE(mmc::writeCheckCharts(report, name, error)) << name;
        EXPECT_TRUE(error.starts_with("The chart is not written: ")) << error;
        EXPECT_TRUE(error.ends_with(".")) << error;
        // The sentence has to name the path, so that the user can tell which file was refused.
        EXPECT_NE(error.find(name), std::string::npos) << error;
        // Asks for a regular file rather than for existence, because taken.svg does exist, as a
        // folder.
        EXPECT_FALSE(fs::is_regular_file(name)) << name;
    }
}

TEST_F(CheckCharts, RateSeriesHoldEachMeasuredRegionAndTheReferenceLines)
{
    CheckReport report = mmc::test::fullCheckReport();
    report.surface.regions[5].readBytesPerSecond = 0; // not measured: no point, never a false zero
    // The caller owns the chart, and deleting it deletes its series too, so the pointers taken
    // from it are good only while this lives.
    const std::unique_ptr<QChart> chart(mmc::makeCheckChart(CheckChart::rates, report));
    auto* read = seriesNamed<QLineSeries>(chart.get(), "read");
    auto* write = seriesNamed<QLineSeries>(chart.get(), "write");
    ASSERT_TRUE(read && write);
    // 64 regions less the one without a read rate. The write line keeps all 64, so its points can
    // be matched to regions by index.
    EXPECT_EQ(read->count(), 63);
    ASSERT_EQ(write->count(), 64);
    const mmc::MapUnit unit = mmc::mapUnit(report);
    for (int i = 0; i < 64; ++i) {
        const auto& region = report.surface.regions[static_cast<std::size_t>(i)];
        EXPECT_DOUBLE_EQ(write->at(i).y(), region.writeBytesPerSecond / kMiB) << i;
        // Multiplying x by the blocks per unit gives a block number again. The point may lie
        // anywhere within its region, from the first block up to but not including the first block
        // of the next.
        EXPECT_GE(write->at(i).x() * double(unit.blocks), double(region.first)) << i;
        EXPECT_LT(write->at(i).x() * double(unit.blocks), double(region.first + region.count)) << i;
    }
    auto* wire = seriesNamed<QLineSeries>(chart.get(), "wire");
    auto* claim = seriesNamed<QLineSeries>(chart.get(), "claim");
    ASSERT_TRUE(wire && claim);
    // The wire rate is 25,000,000 bits/s, or 3,125,000 bytes/s, which is the 2.98 MiB/s the legend
    // shows.
    EXPECT_DOUBLE_EQ(wire->at(0).y(), 25e6 / 8 / kMiB);
    // The claim is in decimal megabytes while the axis is in MiB, so 10 MB/s is drawn at about
    // 9.54.
    EXPECT_DOUBLE_EQ(claim->at(0).y(), 10e6 / kMiB) << "Class 10 and U1: 10 MB/s";
    EXPECT_TRUE(wire->name().contains(QStringLiteral("2.98 MiB/s"))) << wire->name().toStdString();
    EXPECT_TRUE(claim->name().contains(QStringLiteral("Class 10, U1"))) << claim->name().toStdString();

    report.surface.claims.sdStatusRead = false; // no SD status: no claim to draw
    report.surface.claims.wireBytesPerSecond = 0;
    // The same report without its two reference figures: the lines must be left out altogether, as
    // a line at zero would read as a measured or promised rate.
    const std::unique_ptr<QChart> bare(mmc::makeCheckChart(CheckChart::rates, report));
    EXPECT_EQ(seriesNamed<QLineSeries>(bare.get(), "wire"), nullptr);
    EXPECT_EQ(seriesNamed<QLineSeries>(bare.get(), "claim"), nullptr);
}

TEST_F(CheckCharts, LatencyBinsAreLogSpacedAndCountEverySample)
{
    struct Case {
        const char* what;
        std::vector<double> seconds;
        std::size_t bins;
    };
    // The bin count follows from the spread of the samples. 1 ms and 9.9 ms lie within one decade
    // and take one decade of bins; 0.15 s is 150 times 1 ms, about 2.18 decades, so it lands in
    // the first bin after two full decades.
    const Case cases[] = {
        {"none", {}, 0},
        {"one", {0.002}, 1},
        {"equal", {0.002, 0.002, 0.002}, 1},
        {"zero and tiny go to the lowest bin", {0, 1e-9, 0.000001}, 1},
        {"a decade apart", {0.001, 0.0099}, std::size_t(mmc::kLatencyBinsPerDecade)},
        {"stalls 100x", {0.001, 0.0011, 0.0012, 0.15}, std::size_t(2 * mmc::kLatencyBinsPerDecade + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bins = mmc::latencyBins(c.seconds);
        EXPECT_EQ(bins.size(), c.bins);
        // The start value is 64 bits wide because accumulate keeps its sum in the type of that
        // value.
        const std::uint64_t total = std::accumulate(bins.begin(), bins.end(), std::uint64_t{0},
                                                    [](std::uint64_t n, const mmc::LatencyBin& b) { return n + b.count; });
        EXPECT_EQ(total, c.seconds.size());
        for (std::size_t i = 0; i < bins.size(); ++i) {
            // Equal steps on a log axis mean a constant ratio between a bin's edges: the tenth
            // root of 10 if there were ten bins to a decade.
            EXPECT_NEAR(bins[i].toMs / bins[i].fromMs, std::pow(10.0, 1.0 / mmc::kLatencyBinsPerDecade), 1e-9);
            if (i > 0) {
                // Each bin starts where the one before ends. Empty bins between samples are kept,
                // so a gap before a stall stays visible.
                EXPECT_DOUBLE_EQ(bins[i].fromMs, bins[i - 1].toMs);
            }
        }
        for (const double s : c.seconds) {
            // Zero has no logarithm, so very short samples are lifted to the floor, and the test
            // has to lift them the same way before looking for their bin.
            const double ms = std::max(s * 1000, mmc::kLatencyFloorMs);
            EXPECT_TRUE(std::any_of(bins.begin(), bins.end(), [&](const auto& b) {
                // The small tolerance covers rounding for a sample that falls right on an edge,
                // where either neighbour would be correct.
                return b.count > 0 && ms >= b.fromMs * (1 - 1e-12) && ms < b.toMs * (1 + 1e-12);
            })) << s;
        }
    }

    // The chart's bars are the bins; the marks sit at the report's figures.
    const CheckReport report = mmc::test::fullCheckReport();
    const std::unique_ptr<QChart> chart(mmc::makeCheckChart(CheckChart::latency, report));
    auto* histogram = seriesNamed<QAreaSeries>(chart.get(), "histogram");
    ASSERT_TRUE(histogram);
    const auto bins = mmc::latencyBins(report.surface.writeLatencies);
    const QList<QPointF> bars = histogram->upperSeries()->points();
    // Four outline points make one bar, so bin i owns points 4i to 4i+3, and the second of them,
    // 4i+1, is at the height of the count.
    ASSERT_EQ(bars.size(), qsizetype(bins.size() * 4));
    std::uint64_t drawn = 0;
    for (std::size_t i = 0; i < bins.size(); ++i)
        if (bins[i].count > 0) {
            EXPECT_DOUBLE_EQ(bars[qsizetype(i * 4 + 1)].y(), double(bins[i].count));
            drawn += static_cast<std::uint64_t>(bars[qsizetype(i * 4 + 1)].y());
        }
    // Every write appears in some bar, so no stall is dropped at the right-hand end.
    EXPECT_EQ(drawn, report.surface.writeLatencies.size());
    for (const auto& [object, seconds] : {std::pair{"median", report.surface.latency.median},
                                          std::pair{"p99", report.surface.latency.p99},
                                          std::pair{"max", report.surface.latency.max}}) {
        auto* mark = seriesNamed<QLineSeries>(chart.get(), object);
        ASSERT_TRUE(mark) << object;
        // The report keeps seconds and the axis is in milliseconds.
        EXPECT_DOUBLE_EQ(mark->at(0).x(), seconds * 1000) << object;
    }
    EXPECT_TRUE(chart->title().contains(QStringLiteral("4,096 writes"))) << chart->title().toStdString();
}

// Is block b inside a drawn band of the lane's area series?
bool inBand(QAreaSeries* band, std::uint64_t block, const mmc::MapUnit& unit)
{
    // The middle of the block is tested, so rounding at a band's edges cannot decide the answer.
    const double x = (double(block) + 0.5) / double(unit.blocks);
    const QList<QPointF> p = band->upperSeries()->points();
    const double low = band->lowerSeries()->at(0).y();
    // A band starts where the outline rises straight up: two points with the same x, the second
    // above the base line. Its top then runs to the point after that. The falling edge also has
    // two points with the same x, but the second is on the base line, so it is not taken for a
    // start.
    for (qsizetype i = 1; i + 2 < p.size(); ++i)
        if (p[i].x() == p[i + 1].x() && p[i + 1].y() > low && p[i].x() <= x && x <= p[i + 2].x())
            return true;
    return false;
}

TEST_F(CheckCharts, MapDrawsEachRangeAtItsBlocksAndShadesPastTheRealEnd)
{
    mmc::test::FullReportShape shape;
    shape.claimedBlocks = 67'108'864;
    // A quarter of the claimed size, so the real end lies at one quarter of the map.
    shape.realBlocks = 16'777'216;
    shape.destructive = true;
    const CheckReport report = mmc::test::fullCheckReport(shape);
    const mmc::MapUnit unit = mmc::mapUnit(report);
    EXPECT_STREQ(unit.name, "GiB");
    const std::unique_ptr<QChart> chart(mmc::makeCheckChart(CheckChart::map, report));
    struct Lane {
        const char* object;
        const mmc::CheckRanges& ranges;
    };
    // Each lane's object name is paired with the ranges it must show. The ranges are references
    // into the report, which therefore has to outlive this table.
    const Lane lanes[] = {{"failed", report.surface.failed},
                          {"retried", report.surface.retried},
                          {"slow", report.surface.slow},
                          {"differs", report.surface.differs}};
    for (const auto& lane : lanes) {
        auto* band = seriesNamed<QAreaSeries>(chart.get(), lane.object);
        ASSERT_TRUE(band) << lane.object;
        // An empty range list would let the loop below pass without testing anything.
        ASSERT_FALSE(lane.ranges.empty()) << lane.object;
        // Both ends belong to the range, so the first and the last block must each be inside the
        // band.
        for (const auto& [first, last] : lane.ranges) {
            EXPECT_TRUE(inBand(band, first, unit)) << lane.object << " " << first;
            EXPECT_TRUE(inBand(band, last, unit)) << lane.object << " " << last;
        }
        // Nowhere else: the middle of the card's first quarter holds none of these ranges.
        const bool any = std::any_of(lane.ranges.begin(), lane.ranges.end(),
                                     [](const auto& r) { return r.first <= 8'000'000 && 8'000'000 <= r.second; });
        // Checks the fixture itself: if one of its ranges ever covered block 8,000,000, the band
        // there would be right and the next expectation would be meaningless.
        EXPECT_FALSE(any);
        EXPECT_FALSE(inBand(band, 8'000'000, unit)) << lane.object;
    }
    auto* past = seriesNamed<QAreaSeries>(chart.get(), "pastEnd");
    ASSERT_TRUE(past);
    // The shading begins at the real block count. Blocks are numbered from 0, so that number is
    // also the first block past the real end.
    EXPECT_DOUBLE_EQ(past->upperSeries()->at(0).x(), 16'777'216.0 / double(unit.blocks));
    EXPECT_TRUE(past->name().contains(QStringLiteral("16,777,216"))) << past->name().toStdString();
    auto* kept = seriesNamed<QScatterSeries>(chart.get(), "probesKept");
    auto* lost = seriesNamed<QScatterSeries>(chart.get(), "probesLost");
    ASSERT_TRUE(kept && lost);
    // Counted from the report and not written as a number, so the test holds for whatever probes
    // the fixture contains.
    const auto pastEnd = std::count_if(report.probes.begin(), report.probes.end(),
                                       [](std::uint64_t b) { return b >= 16'777'216; });
    EXPECT_EQ(lost->count(), pastEnd);
    // Each probe is drawn once, as kept or as lost, and none is left out.
    EXPECT_EQ(kept->count() + lost->count(), qsizetype(report.probes.size()));
    // The equal counts above would not notice a kept probe swapped with a lost one; the positions
    // do.
    for (const QPointF& p : lost->points())
        EXPECT_GE(p.x() * double(unit.blocks), 16'777'216.0);
}

TEST_F(CheckCharts, APlainCheckGetsTheMapAloneAndSaysSo)
{
    CheckReport report = mmc::test::plainCheckReport(16384, 4096);
    // Two separate runs, 100 to 102 and the single block 9000, so both a range and a lone block
    // have to show up.
    report.failedBlocks = {100, 101, 102, 9000};
    EXPECT_EQ(mmc::checkCharts(report), std::vector<CheckChart>{CheckChart::map});
    // 16,384 blocks are 8 MiB, too small for the GiB scale that the larger card's map uses.
    EXPECT_STREQ(mmc::mapUnit(report).name, "MiB");
    const std::unique_ptr<QChart> chart(mmc::makeCheckChart(CheckChart::map, report));
    EXPECT_TRUE(chart->title().contains(QStringLiteral("plain check"))) << chart->title().toStdString();
    EXPECT_TRUE(chart->title().contains(QStringLiteral("a full check adds"))) << chart->title().toStdString();
    auto* failed = seriesNamed<QAreaSeries>(chart.get(), "failed");
    ASSERT_TRUE(failed);
    for (const std::uint64_t b : report.failedBlocks)
        EXPECT_TRUE(inBand(failed, b, mmc::mapUnit(report))) << b;
    // Block 5000 lies between the two runs; a band there would mean that they had been joined into
    // one.
    EXPECT_FALSE(inBand(failed, 5000, mmc::mapUnit(report)));
    EXPECT_EQ(seriesNamed<QAreaSeries>(chart.get(), "retried"), nullptr) << "no surface: no surface lanes";
    // The lanes name what they hold.
    auto* lanes = qobject_cast<QCategoryAxis*>(chart->axes(Qt::Vertical).value(0));
    // The lookup gives null when the chart has no vertical axis, and the cast does when the axis
    // is of another kind.
    ASSERT_TRUE(lanes);
    // The label counts blocks and not runs: 3 and 1 make 4.
    EXPECT_TRUE(lanes->categoriesLabels().contains(QStringLiteral("Failed: 4 blocks")))
        << lanes->categoriesLabels().join(QLatin1Char('|')).toStdString();

    std::unique_ptr<QWidget> plainTabs(mmc::makeCheckCharts(report));
    std::unique_ptr<QWidget> fullTabs(mmc::makeCheckCharts(mmc::test::fullCheckReport()));
    // One tab for each chart the report supports, so a plain check shows no empty tabs for the
    // missing ones.
    EXPECT_EQ(qobject_cast<QTabWidget*>(plainTabs.get())->count(), 1);
    EXPECT_EQ(qobject_cast<QTabWidget*>(fullTabs.get())->count(), 3);
    EXPECT_EQ(fullTabs->findChildren<QChartView*>().size(), 3);
}

} // namespace
