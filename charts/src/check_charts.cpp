/*
 * Turns a finished card check report into Qt charts and delivers them either as tabs in a widget
 * or as one PNG or SVG file. checkCharts decides which charts a report gets and in what order, and
 * both outputs loop over it and build each chart with makeCheckChart, so screen and file agree.
 * The rate chart and the map share mapUnit and positionAxis, which put block numbers on the same
 * scale, and pastEndKnown, which decides whether the area past the real end is shaded. The
 * builders only read the report. Fonts, widgets and scenes need a running QApplication before any
 * of this is called.
 */
#include "mmcbench/check_charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QImage>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPainter>
#include <QScatterSeries>
#include <QSvgGenerator>
#include <QTabWidget>
#include <QValueAxis>

#include "mmcbench/text.h"

namespace mmc {

namespace {

// Rates are plotted in MiB/s, while a card's claim is in units of 10^6 bytes. A claim of 10 MB/s
// is therefore drawn at about 9.54 on the axis.
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kMB = 1e6; // the SD speed classes count in 10^6 bytes a second

// "2.98", "14.3", "250": three figures, no more.
QString figure(double value)
{
    // From 100 up the 'g' format with three digits would switch to an exponent, 1234 becoming
    // 1.23e+03, so these values are printed as whole numbers.
    if (value >= 100 || value == std::floor(value))
        return QString::number(value, 'f', 0);
    return QString::number(value, 'g', 3);
}

QString grouped(std::uint64_t value) { return QString::fromStdString(groupedDecimal(value)); }

QString blocksWord(std::uint64_t n)
{
    return n == 0 ? QStringLiteral("none") : grouped(n) + (n == 1 ? QStringLiteral(" block") : QStringLiteral(" blocks"));
}

// Both ends of a range belong to it, hence the + 1: the range 5 to 5 is one block.
std::uint64_t rangeBlocks(const CheckRanges& ranges)
{
    std::uint64_t n = 0;
    for (const auto& [first, last] : ranges)
        n += last - first + 1;
    return n;
}

// Single blocks as ranges, neighbours joined.
CheckRanges asRanges(std::vector<std::uint64_t> blocks)
{
    // Joining looks only at the last range, so the blocks must be ascending and free of
    // duplicates. For example 7, 3, 4, 4 becomes the ranges 3-4 and 7-7.
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    CheckRanges ranges;
    for (const std::uint64_t b : blocks)
        if (!ranges.empty() && ranges.back().second + 1 == b)
            ranges.back().second = b;
        else
            ranges.emplace_back(b, b);
    return ranges;
}

void setFonts(QChart* chart)
{
    QFont title = chart->titleFont();
    title.setPointSizeF(13);
    title.setBold(true);
    chart->setTitleFont(title);
    QFont legend = chart->legend()->font();
    legend.setPointSizeF(10);
    chart->legend()->setFont(legend);
    chart->legend()->setAlignment(Qt::AlignBottom);
}

void styleAxis(QAbstractAxis* axis, const QString& title)
{
    axis->setTitleText(title);
    QFont f = axis->titleFont();
    f.setPointSizeF(11);
    f.setBold(false);
    axis->setTitleFont(f);
    QFont l = axis->labelsFont();
    l.setPointSizeF(10);
    axis->setLabelsFont(l);
}

// The card's end on the position axis: the claimed capacity (or the surface's, if larger).
std::uint64_t cardBlocks(const CheckReport& r) { return std::max({r.claimedBlocks, r.surface.blocks, std::uint64_t{1}}); }

// The real size is used only with these three findings, and only when it is below the claim. For
// any other finding the charts draw no shade and the map sorts no probe as lost.
bool pastEndKnown(const CheckReport& r)
{
    return (r.finding == CheckFinding::wraps || r.finding == CheckFinding::drops || r.finding == CheckFinding::junk) &&
           r.realBlocks < r.claimedBlocks;
}

QValueAxis* positionAxis(const CheckReport& r)
{
    const MapUnit unit = mapUnit(r);
    auto* axis = new QValueAxis;
    axis->setRange(0, static_cast<double>(cardBlocks(r)) / static_cast<double>(unit.blocks));
    axis->setLabelFormat(QStringLiteral("%g"));
    // Ticks at round numbers from 0; the axis ends at the card's end.
    const double span = std::max(axis->max(), 1e-9);
    // Starts from the power of ten at or below an eighth of the span, then tries 2, 5 and 10 times
    // that until at most ten steps fit. For 32 MiB the base is 1: 32 steps are too many, 2 gives
    // 16, and 5 gives 6.4, so ticks stand at 0, 5, 10 and so on.
    double step = std::pow(10.0, std::floor(std::log10(span / 8)));
    for (const double m : {2.0, 5.0, 10.0})
        if (span / step > 10)
            step = std::pow(10.0, std::floor(std::log10(span / 8))) * m;
    // The anchor and interval count only with dynamic ticks; a fixed tick count would divide the
    // range evenly and label the axis with uneven numbers.
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setTickAnchor(0);
    axis->setTickInterval(step);
    styleAxis(axis, QStringLiteral("Position on the card (%1 from the start)").arg(QString::fromUtf8(unit.name)));
    return axis;
}

// A shaded band over [from, to] on x, the whole height of the y range.
QAreaSeries* shade(double from, double to, double low, double high, const QString& name, const QColor& colour)
{
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    upper->append(from, high);
    upper->append(to, high);
    lower->append(from, low);
    lower->append(to, low);
    auto* area = new QAreaSeries(upper, lower);
    area->setName(name);
    area->setColor(colour);
    area->setBorderColor(colour);
    // As children of the area, the two edge lines are deleted together with it.
    upper->setParent(area);
    lower->setParent(area);
    return area;
}

// The series has to be in the chart before an axis can be attached to it, and both axes must have
// been added to the chart by the caller.
void attach(QChart* chart, QAbstractSeries* series, QAbstractAxis* x, QAbstractAxis* y)
{
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
}

QChart* newChart(const QString& title)
{
    auto* chart = new QChart;
    chart->setTitle(title);
    chart->setBackgroundRoundness(0);
    setFonts(chart);
    return chart;
}

// --- rate per region ---

// The card's own claim of a minimum write rate, bytes a second, and its words ("Class 10, U1").
std::pair<double, QString> claimedRate(const SpeedClaims& c)
{
    // A rate of 0 stands for no claim, and the caller then draws no line. Without a read SD status
    // the class fields are not looked at.
    if (!c.sdStatusRead)
        return {0, {}};
    double mb = 0;
    QStringList words;
    // An absent class and class 0 both add nothing. Each mark present adds its word, but only the
    // highest rate is kept: Class 10, U3 and V30 together give 30 MB/s.
    if (c.speedClass && *c.speedClass > 0) {
        mb = std::max(mb, double(*c.speedClass));
        words << QStringLiteral("Class %1").arg(*c.speedClass);
    }
    if (c.uhsSpeedGrade > 0) {
        // Grade 1 counts as 10 MB/s and every higher grade as 30.
        mb = std::max(mb, c.uhsSpeedGrade == 1 ? 10.0 : 30.0);
        words << QStringLiteral("U%1").arg(c.uhsSpeedGrade);
    }
    if (c.videoSpeedClass > 0) {
        mb = std::max(mb, double(c.videoSpeedClass));
        words << QStringLiteral("V%1").arg(c.videoSpeedClass);
    }
    return {mb * kMB, words.join(QStringLiteral(", "))};
}

// Plots each measured region at its middle, adds the wire limit and the card's claim as dashed
// lines, and fixes the y range only after all of them have raised the top value. The title takes
// the first region's size for all regions.
QChart* rateChart(const CheckReport& r)
{
    const SurfaceReport& s = r.surface;
    auto* chart = newChart(QStringLiteral("Read and write rate per region (%1 regions of %2 each)")
                               .arg(s.regions.size())
                               .arg(QString::fromStdString(binarySize(
                                   (s.regions.empty() ? 0 : s.regions.front().count) * kBlockSize))));
    const MapUnit unit = mapUnit(r);
    QValueAxis* x = positionAxis(r);
    auto* y = new QValueAxis;
    styleAxis(y, QStringLiteral("Rate (MiB/s)"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);

    auto* read = new QLineSeries;
    auto* write = new QLineSeries;
    read->setObjectName(QStringLiteral("read"));
    write->setObjectName(QStringLiteral("write"));
    double top = 0;
    std::size_t measuredReads = 0, measuredWrites = 0;
    for (const SurfaceRegion& region : s.regions) {
        // The point sits at the centre of its region: one starting at block 0 with 2048 blocks is
        // plotted at 0.5 on a MiB axis.
        const double middle = (static_cast<double>(region.first) + static_cast<double>(region.count) / 2) / unit.blocks;
        if (region.readBytesPerSecond > 0) { // 0: not measured, no point rather than a false zero
            read->append(middle, region.readBytesPerSecond / kMiB);
            top = std::max(top, region.readBytesPerSecond / kMiB);
            ++measuredReads;
        }
        if (region.writeBytesPerSecond > 0) {
            write->append(middle, region.writeBytesPerSecond / kMiB);
            top = std::max(top, region.writeBytesPerSecond / kMiB);
            ++measuredWrites;
        }
    }
    read->setName(QStringLiteral("Read"));
    write->setName(s.destructive ? QStringLiteral("Write (every block)") : QStringLiteral("Write (samples)"));
    read->setPen(QPen(QColor(0x1f, 0x77, 0xb4), 2.5));
    write->setPen(QPen(QColor(0xd6, 0x27, 0x28), 2.5));
    read->setPointsVisible(true);
    write->setPointsVisible(true);

    const double xEnd = x->max();
    // Besides building a level line across the whole card, this raises the shared top value, so it
    // must run before the y range is set or the line could lie above the chart.
    auto reference = [&](double bytesPerSecond, const QString& name, const QColor& colour, const char* object) {
        auto* line = new QLineSeries;
        line->setObjectName(QString::fromUtf8(object));
        line->append(0, bytesPerSecond / kMiB);
        line->append(xEnd, bytesPerSecond / kMiB);
        line->setName(name);
        QPen pen(colour, 2, Qt::DashLine);
        line->setPen(pen);
        top = std::max(top, bytesPerSecond / kMiB);
        return line;
    };
    std::vector<QLineSeries*> references;
    if (s.claims.wireBytesPerSecond > 0)
        references.push_back(reference(
            s.claims.wireBytesPerSecond,
            QStringLiteral("Wire limit: %1 MiB/s (SPI %2 MHz)")
                .arg(figure(s.claims.wireBytesPerSecond / kMiB), figure(s.claims.clockHz / 1e6)),
            QColor(0x55, 0x55, 0x55), "wire"));
    if (const auto [claim, words] = claimedRate(s.claims); claim > 0)
        references.push_back(reference(claim,
                                       QStringLiteral("Card's claim: %2 MB/s (%1)")
                                           .arg(words, figure(claim / kMB)),
                                       QColor(0x2c, 0xa0, 0x2c), "claim"));
    // Leaves 12% of headroom, or uses 0 to 1 when nothing was measured and no reference exists,
    // since an empty range cannot be drawn. The nice numbers may widen the range again, so the
    // shade below reads the maximum afterwards.
    y->setRange(0, top > 0 ? top * 1.12 : 1);
    y->applyNiceNumbers();
    if (pastEndKnown(r)) {
        auto* past = shade(static_cast<double>(r.realBlocks) / unit.blocks, xEnd, 0, y->max(),
                           QStringLiteral("Past the real end"), QColor(128, 128, 128, 70));
        past->setObjectName(QStringLiteral("pastEnd"));
        // Attached before the rate lines so that it lies behind them.
        attach(chart, past, x, y);
    }
    attach(chart, read, x, y);
    attach(chart, write, x, y);
    for (QLineSeries* line : references)
        attach(chart, line, x, y);
    if (measuredReads + measuredWrites == 0)
        chart->setTitle(chart->title() + QStringLiteral(": no region was measured"));
    return chart;
}

// --- write latency ---

QChart* latencyChart(const CheckReport& r)
{
    const SurfaceReport& s = r.surface;
    // The bars come from the individual samples, while the title and the three marks use the
    // figures already computed in the report. Either may be present without the other, so both are
    // checked for the title and the axis range.
    const LatencyFigures& f = s.latency;
    const double ms = 1000;
    auto* chart = newChart(
        f.samples == 0 && s.writeLatencies.empty()
            ? QStringLiteral("Write busy time per block: no write was timed")
            : QStringLiteral("Write busy time: median %1 ms, 99th percentile %2 ms, slowest %3 ms (%4 writes)")
                  .arg(figure(f.median * ms), figure(f.p99 * ms), figure(f.max * ms),
                       grouped(std::max<std::uint64_t>(f.samples, s.writeLatencies.size()))));
    const std::vector<LatencyBin> bins = latencyBins(s.writeLatencies);
    auto* x = new QLogValueAxis;
    x->setBase(10);
    x->setLabelFormat(QStringLiteral("%g"));
    styleAxis(x, QStringLiteral("Busy time after a block write (ms, log scale: each bar is %1 of a decade)")
                     .arg(QStringLiteral("1/%1").arg(kLatencyBinsPerDecade)));
    auto* y = new QLogValueAxis;
    y->setBase(10);
    y->setLabelFormat(QStringLiteral("%g"));
    styleAxis(y, QStringLiteral("Writes (log scale)"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);

    // A log axis has no place for 0, so this value serves as the base line of the bars and as the
    // height of an empty bin.
    constexpr double floor = 0.5; // a bar of one write stands above the axis
    std::uint64_t most = 1;
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    // Each bin adds four points, up its left edge, across and down its right edge. With 3 writes
    // the heights run 0.5, 3, 3, 0.5; an empty bin stays flat on the base line.
    for (const LatencyBin& b : bins) {
        const double height = b.count > 0 ? static_cast<double>(b.count) : floor;
        upper->append(b.fromMs, floor);
        upper->append(b.fromMs, height);
        upper->append(b.toMs, height);
        upper->append(b.toMs, floor);
        most = std::max(most, b.count);
    }
    // Without samples the axis starts from 0.1 to 100 ms. The range below is rounded outwards to
    // whole decades, with high raised slightly first, so that a value exactly on a decade still
    // leaves a decade of width.
    double low = bins.empty() ? 0.1 : bins.front().fromMs;
    double high = bins.empty() ? 100 : bins.back().toMs;
    // The marks must fit on the axis too, even where there are no bins or a figure lies outside
    // them. Zero figures are skipped because they have no logarithm.
    for (const double v : {f.median * ms, f.p99 * ms, f.max * ms})
        if (v > 0) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    lower->append(low, floor);
    lower->append(high, floor);
    auto* histogram = new QAreaSeries(upper, lower);
    upper->setParent(histogram);
    lower->setParent(histogram);
    histogram->setObjectName(QStringLiteral("histogram"));
    histogram->setName(QStringLiteral("Writes in each bin"));
    histogram->setColor(QColor(0x1f, 0x77, 0xb4, 200));
    histogram->setBorderColor(QColor(0x10, 0x40, 0x70));
    attach(chart, histogram, x, y);

    // Takes the power of ten at or above one and a half times the tallest bar: 6 writes give a top
    // of 10, 8 writes give 100. Starting the count at 1 keeps this valid with no bins.
    const double yTop = std::pow(10.0, std::ceil(std::log10(static_cast<double>(most) * 1.5)));
    auto mark = [&](double seconds, const QString& name, const QColor& colour, Qt::PenStyle style, const char* object) {
        // A figure of 0 means there is nothing to mark, and it could not be placed on the log
        // axis.
        if (seconds <= 0)
            return;
        auto* line = new QLineSeries;
        line->setObjectName(QString::fromUtf8(object));
        line->append(seconds * ms, floor);
        line->append(seconds * ms, yTop);
        line->setName(name.arg(figure(seconds * ms)));
        line->setPen(QPen(colour, 2.5, style));
        attach(chart, line, x, y);
    };
    mark(f.median, QStringLiteral("Median: %1 ms"), QColor(0x2c, 0xa0, 0x2c), Qt::SolidLine, "median");
    mark(f.p99, QStringLiteral("99th percentile: %1 ms"), QColor(0xff, 0x7f, 0x0e), Qt::DashLine, "p99");
    mark(f.max, QStringLiteral("Slowest: %1 ms"), QColor(0xd6, 0x27, 0x28), Qt::DotLine, "max");
    // Whole decades: the log axis labels its ends.
    x->setRange(std::pow(10.0, std::floor(std::log10(low))), std::pow(10.0, std::ceil(std::log10(high * 1.0001))));
    y->setRange(floor, yTop);
    return chart;
}

// --- card map ---

struct Lane {
    const char* name;
    QColor colour;
};

// Stacks one horizontal lane per block state, each one unit high, with the probes as dots in the
// top lane. A plain check has only the failed lane and the probes; a full check adds retried and
// slow blocks, and a destructive one also the blocks that read back otherwise.
QChart* mapChart(const CheckReport& r)
{
    const bool full = r.surface.ran;
    const MapUnit unit = mapUnit(r);
    QString title = full ? QStringLiteral("Card map: %1 blocks (%2) claimed")
                         : QStringLiteral("Card map of a plain check: %1 blocks (%2) claimed<br>"
                                          "<span style='font-size:small; font-weight:normal'>Probes only: a full "
                                          "check adds every block's state, the rates and the write times</span>");
    title = title.arg(grouped(r.claimedBlocks), QString::fromStdString(binarySize(r.claimedBlocks * kBlockSize)));
    auto* chart = newChart(title);
    QValueAxis* x = positionAxis(r);
    const double xEnd = x->max();
    // The minimum is 0.4% of the axis. On a 32 MiB card that is 0.128 MiB, so a single block is
    // drawn about 262 blocks wide.
    const double minWidth = xEnd * 0.004; // a single block of a large card still shows

    // Works on a copy, because the failed blocks listed outside the surface test are merged into
    // the same lane.
    CheckRanges failed = r.surface.failed;
    for (const auto& range : asRanges(r.failedBlocks))
        failed.push_back(range);
    // The spans below are joined only with the one before them, so the merged list must be in
    // ascending order again.
    std::sort(failed.begin(), failed.end());
    // Lanes from the bottom up; the surface's lanes only after a full check.
    struct Band {
        QString name;
        QColor colour;
        CheckRanges ranges;
        const char* object;
    };
    std::vector<Band> bands;
    bands.push_back({QStringLiteral("Failed"), QColor(0xd6, 0x27, 0x28), failed, "failed"});
    if (full) {
        bands.push_back({QStringLiteral("Retried"), QColor(0xff, 0x7f, 0x0e), r.surface.retried, "retried"});
        bands.push_back({QStringLiteral("Slow"), QColor(0xbc, 0xbd, 0x22), r.surface.slow, "slow"});
        if (r.surface.destructive)
            bands.push_back({QStringLiteral("Read back otherwise"), QColor(0x94, 0x67, 0xbd), r.surface.differs, "differs"});
    }
    // The probes take the lane above the last band. A plain check has one band, so the probes are
    // in lane 1 of 2; a full destructive check has four, which puts them in lane 4 of 5.
    const int probeLane = static_cast<int>(bands.size());
    const int lanes = probeLane + 1;

    // Each category is appended with its upper end and starts where the previous one stopped, so
    // the labels must go in from the bottom lane up. Centring puts each label beside its lane
    // rather than on the border.
    auto* y = new QCategoryAxis;
    y->setRange(0, lanes);
    y->setLabelsPosition(QCategoryAxis::AxisLabelsPositionCenter);
    // The lanes say what they hold; the legend keeps to the probes and the shade.
    for (std::size_t i = 0; i < bands.size(); ++i)
        y->append(QStringLiteral("%1: %2").arg(bands[i].name, blocksWord(rangeBlocks(bands[i].ranges))),
                  static_cast<double>(i + 1));
    y->append(QStringLiteral("Probes: %1").arg(grouped(r.probes.size())), lanes);
    styleAxis(y, QString());
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);

    if (pastEndKnown(r)) {
        auto* past = shade(static_cast<double>(r.realBlocks) / unit.blocks, xEnd, 0, lanes,
                           QStringLiteral("Past the real end, from block %1: holds no data").arg(grouped(r.realBlocks)),
                           QColor(128, 128, 128, 90));
        past->setObjectName(QStringLiteral("pastEnd"));
        attach(chart, past, x, y);
    }

    for (std::size_t i = 0; i < bands.size(); ++i) {
        const Band& band = bands[i];
        const double low = static_cast<double>(i) + 0.15, high = static_cast<double>(i) + 0.85;
        // Widened to the smallest visible width, then overlaps joined: x only grows.
        std::vector<std::pair<double, double>> spans;
        // The last block is included, so the span ends at last + 1. On a 32 MiB card, block 2048
        // runs from 1 to 1.128 after widening, and block 2100, starting at about 1.025, is joined
        // to it.
        for (const auto& [first, last] : band.ranges) {
            double from = static_cast<double>(first) / unit.blocks;
            double to = std::max(static_cast<double>(last + 1) / unit.blocks, from + minWidth);
            if (!spans.empty() && from <= spans.back().second)
                spans.back().second = std::max(spans.back().second, to);
            else
                spans.emplace_back(from, to);
        }
        auto* upper = new QLineSeries;
        auto* lower = new QLineSeries;
        // The upper edge runs along the lane's base from 0 to the card's end and rises only over
        // the spans, so one area series draws them all. Between spans it meets the lower edge and
        // encloses nothing. Joined spans matter here, since an overlap would make the edge run
        // backwards.
        upper->append(0, low);
        for (const auto& [from, to] : spans) {
            upper->append(from, low);
            upper->append(from, high);
            upper->append(to, high);
            upper->append(to, low);
        }
        upper->append(xEnd, low);
        lower->append(0, low);
        lower->append(xEnd, low);
        auto* area = new QAreaSeries(upper, lower);
        upper->setParent(area);
        lower->setParent(area);
        area->setObjectName(QString::fromUtf8(band.object));
        area->setName(QStringLiteral("%1: %2").arg(band.name, blocksWord(rangeBlocks(band.ranges))));
        area->setColor(band.colour);
        area->setPen(Qt::NoPen); // no line along an empty lane
        attach(chart, area, x, y);
        // The legend has markers for a series only once it is in the chart, so hiding them has to
        // follow the attach.
        for (QLegendMarker* marker : chart->legend()->markers(area))
            marker->setVisible(false);
    }

    auto* kept = new QScatterSeries;
    auto* lost = new QScatterSeries;
    kept->setObjectName(QStringLiteral("probesKept"));
    lost->setObjectName(QStringLiteral("probesLost"));
    // A probe counts as lost only by its position at or past a known real end. With a real end at
    // block 1000, probe 999 is drawn as kept and probe 1000 as lost. Without a known end they all
    // go to the kept series.
    const bool cut = pastEndKnown(r);
    for (const std::uint64_t b : r.probes)
        (cut && b >= r.realBlocks ? lost : kept)->append(static_cast<double>(b) / unit.blocks, probeLane + 0.5);
    kept->setName(QStringLiteral("Probe that held its data"));
    lost->setName(QStringLiteral("Probe that lost it"));
    for (QScatterSeries* s : {kept, lost}) {
        s->setMarkerSize(8);
        s->setBorderColor(Qt::transparent);
    }
    kept->setColor(QColor(0x2c, 0xa0, 0x2c));
    lost->setColor(QColor(0x44, 0x44, 0x44));
    attach(chart, kept, x, y);
    // An empty series would still get a legend entry, so it is left out. The chart takes ownership
    // only of series added to it, which is why this one is deleted by hand.
    if (lost->count() > 0)
        attach(chart, lost, x, y);
    else
        delete lost;
    return chart;
}

// The charts laid out for a file: one above the other, each kCheckChartSize.
void paintCharts(const CheckReport& report, QPainter& painter)
{
    // Moves down by one chart height each round, so the second chart starts at 700 and the third
    // at 1400. The caller's canvas must be tall enough for every chart of the report.
    int top = 0;
    for (const CheckChart which : checkCharts(report)) {
        // Each chart gets a scene of its own, which deletes the chart at the end of the round.
        QGraphicsScene scene;
        QChart* chart = makeCheckChart(which, report);
        scene.addItem(chart); // the scene owns it now
        chart->setGeometry(QRectF(QPointF(0, 0), QSizeF(kCheckChartSize)));
        // The size must be set before the layout is activated, and the layout finished before
        // rendering; otherwise the picture would show the chart at an earlier size.
        chart->layout()->activate();
        QCoreApplication::sendPostedEvents(); // the axes and series lay out on posted events
        const QRectF source(QPointF(0, 0), QSizeF(kCheckChartSize));
        // Source and target have the same size, so the chart is drawn without scaling.
        scene.render(&painter, QRectF(QPointF(0, top), QSizeF(kCheckChartSize)), source);
        top += kCheckChartSize.height();
    }
}

} // namespace

// With 512-byte blocks, 2^21 blocks make a GiB and 2^11 a MiB. The change comes at exactly 4 GiB,
// and a surface larger than the claim counts as the card's size here too.
MapUnit mapUnit(const CheckReport& report)
{
    if (cardBlocks(report) * kBlockSize >= (std::uint64_t{4} << 30))
        return {std::uint64_t{1} << 21, "GiB"};
    return {std::uint64_t{1} << 11, "MiB"};
}

std::vector<LatencyBin> latencyBins(const std::vector<double>& seconds)
{
    // Bin i covers 10^(i/5) up to 10^((i+1)/5) ms. For 3 ms the logarithm 0.477 times 5 is 2.39,
    // so it falls into bin 2, from about 2.51 to 3.98 ms.
    auto index = [](double s) {
        // Raising small values to the floor also covers a time of 0, whose logarithm would be
        // minus infinity and could not become an index.
        const double ms = std::max(s * 1000, kLatencyFloorMs);
        return static_cast<long>(std::floor(std::log10(ms) * kLatencyBinsPerDecade));
    };
    // The limits start crossed over, so if no sample is finite they stay that way and the result
    // is an empty list.
    long lowest = std::numeric_limits<long>::max(), highest = std::numeric_limits<long>::min();
    for (const double s : seconds)
        if (std::isfinite(s)) {
            lowest = std::min(lowest, index(s));
            highest = std::max(highest, index(s));
        }
    std::vector<LatencyBin> bins;
    if (lowest > highest)
        return bins;
    // Bins without a sample are created as well: the histogram needs them to be contiguous, and
    // the count below finds a bin by its distance from the lowest index.
    for (long i = lowest; i <= highest; ++i)
        bins.push_back({std::pow(10.0, double(i) / kLatencyBinsPerDecade), std::pow(10.0, double(i + 1) / kLatencyBinsPerDecade), 0});
    // Must skip the same samples as the first pass, as an index that was not in the limits would
    // fall outside the bins.
    for (const double s : seconds)
        if (std::isfinite(s))
            ++bins[static_cast<std::size_t>(index(s) - lowest)].count;
    return bins;
}

// Without a surface test there are no rates or latencies to plot, so the map stands alone. The
// order here is both the tab order and the order down the written file.
std::vector<CheckChart> checkCharts(const CheckReport& report)
{
    if (!report.surface.ran)
        return {CheckChart::map};
    return {CheckChart::rates, CheckChart::latency, CheckChart::map};
}

QChart* makeCheckChart(CheckChart which, const CheckReport& report)
{
    switch (which) {
    case CheckChart::rates: return rateChart(report);
    case CheckChart::latency: return latencyChart(report);
    case CheckChart::map: break;
    }
    // The map is returned after the switch, so the function has a result on every path.
    return mapChart(report);
}

QWidget* makeCheckCharts(const CheckReport& report, QWidget* parent)
{
    // Needs an entry for each chart checkCharts can return, because the lookup below uses its
    // result directly. The order of this table does not affect the tabs.
    static constexpr std::pair<CheckChart, const char*> kTabs[] = {
        {CheckChart::rates, "Rate per region"},
        {CheckChart::latency, "Write busy time"},
        {CheckChart::map, "Card map"},
    };
    auto* tabs = new QTabWidget(parent);
    tabs->setObjectName(QStringLiteral("checkCharts"));
    for (const CheckChart which : checkCharts(report)) {
        // The view takes ownership of the chart and the tab widget takes the view, so deleting the
        // tabs frees everything.
        auto* view = new QChartView(makeCheckChart(which, report));
        view->setRenderHint(QPainter::Antialiasing);
        view->setMinimumSize(640, 420);
        const auto* tab = std::find_if(std::begin(kTabs), std::end(kTabs), [which](const auto& t) { return t.first == which; });
        tabs->addTab(view, QString::fromUtf8(tab->second));
    }
    return tabs;
}

bool writeCheckCharts(const CheckReport& report, const std::string& path, std::string& error)
{
    const QString name = QFile::decodeName(path.c_str());
    const QString suffix = QFileInfo(name).suffix().toLower();
    // The name is checked before anything is opened, so a refused name neither creates nor empties
    // a file.
    if (suffix != QLatin1String("png") && suffix != QLatin1String("svg")) {
        error = "The chart is not written: its name '" + path + "' ends in neither .png nor .svg.";
        return false;
    }
    const int count = static_cast<int>(checkCharts(report).size());
    // Three charts give a canvas of 1000 by 2100, a plain check's single map 1000 by 700.
    const QSize size(kCheckChartSize.width(), kCheckChartSize.height() * count);
    if (suffix == QLatin1String("png")) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        // A new image has undefined contents, so it is filled before painting.
        image.fill(Qt::white);
        {
            // The inner scope ends the painter before the image is saved.
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            paintCharts(report, painter);
        }
        QFile file(name);
        // Encoding goes through the opened file so that its error text is available for the
        // message. The flush pushes buffered bytes out now, so that a full disk is reported as a
        // failure.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !image.save(&file, "PNG") || !file.flush()) {
            error = "The chart is not written: '" + path + "': " + file.errorString().toStdString() + ".";
            file.close();
            return false;
        }
        file.close();
        if (file.error() != QFileDevice::NoError) {
            error = "The chart is not written: '" + path + "': " + file.errorString().toStdString() + ".";
            return false;
        }
        return true;
    }
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = "The chart is not written: '" + path + "': " + file.errorString().toStdString() + ".";
        return false;
    }
    QSvgGenerator svg;
    svg.setOutputDevice(&file);
    // Size and view box are equal, so the charts' coordinates apply to the SVG unchanged.
    svg.setSize(size);
    svg.setViewBox(QRect(QPoint(0, 0), size));
    svg.setTitle(QStringLiteral("Card check"));
    {
        // The generator completes the document when the painter ends, so the painter's scope has
        // to close before the file does.
        QPainter painter(&svg);
        // An SVG has no background of its own; without this rectangle the gaps would be
        // transparent.
        painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
        paintCharts(report, painter);
    }
    file.close();
    // Painting returns no write status, so the file's error state after closing is what decides
    // between success and failure here.
    if (file.error() != QFileDevice::NoError) {
        error = "The chart is not written: '" + path + "': " + file.errorString().toStdString() + ".";
        return false;
    }
    return true;
}

} // namespace mmc
