#include "mmcbench/image_ops.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "mmcbench/crc.h"
#include "image_runner.h"

namespace mmc {

// The bit-banged link moves a run of 2048 blocks in about a minute: shorter
// runs there keep a cancel prompt.
constexpr std::uint32_t kLineRun = 32;

// Cancel and progress come between runs, so a run on a byte transport is
// what its clock moves in about half a second, up to kMaxRun: some 3600
// blocks at 30 MHz, 1800 at 15 MHz, 180 on a CH341A's 1.5 MHz.
std::uint32_t runLength(const SpiTransport& transport)
{
    if (transport.readAhead() == 0)
        return kLineRun;
    const std::uint64_t halfSecond = transport.clockHz() / 8 / 2 / (kBlockWithCrc + 2);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(halfSecond, 1, kMaxRun));
}

std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parseBlockRange(std::string_view text)
{
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        // Leading zeros are no size: at most 18 digits after them.
        if (digits.empty() || digits.substr(std::min(digits.find_first_not_of('0'), digits.size())).size() > 18)
            return std::nullopt;
        std::uint64_t v = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    };
    const auto plus = text.find('+');
    const auto first = number(text.substr(0, plus));
    if (!first)
        return std::nullopt;
    if (plus == std::string_view::npos)
        return std::pair{*first, std::optional<std::uint64_t>{}};
    const auto count = number(text.substr(plus + 1));
    if (!count || *count == 0)
        return std::nullopt;
    return std::pair{*first, std::optional<std::uint64_t>{count}};
}


using image_run::Runner;
using image_run::Stopped;

ImageReport runImage(Card& card, const ImageRequest& request, bool started, const ImageControl& control)
{
    ImageReport report;
    report.op = request.op;
    report.path = request.path;
    report.family = card.kind().family;
    if (!started) {
        report.end = ImageEnd::notStarted;
        if (request.op == ImageOp::save && control.sink)
            control.sink->abort(report);
        return report;
    }
    const std::uint64_t tripsBefore = card.transport().stats().roundTrips;
    Runner run(card, request, control, report);
    try {
        if (!card.waitReleased()) {
            report.end = ImageEnd::cardBusy;
        } else {
            const Card::Capacity capacity = card.capacity();
            report.capacity = capacity.bytes;
            report.family = card.kind().family; // the CSD may have settled the addressing
            if (capacity.addressingConflict)
                report.end = ImageEnd::addressing;
            else if (report.capacity == 0)
                report.end = ImageEnd::noCapacity;
        }
        if (report.end == ImageEnd::done) switch (request.op) {
        case ImageOp::save: run.save(); break;
        case ImageOp::verify:
            if (run.fileBlocks()) {
                run.verify(report.first, report.count);
                run.streamEnd();
            }
            break;
        case ImageOp::restore: run.restore(); break;
        }
    } catch (const Stopped&) {
        if (report.end == ImageEnd::done) {
            report.end = ImageEnd::stopped;
            if (control.signal)
                report.signal = control.signal->load(std::memory_order_relaxed);
        }
    } catch (const OperationStopped&) {
        report.end = ImageEnd::stopped;
        report.halted = true;
    }
    // The whole range's blocks went through it, and no more.
    if (report.end == ImageEnd::done && control.digest && report.resumed == 0 &&
        (request.op != ImageOp::restore || report.checked == report.count))
        report.sha256 = control.digest->hex();
    if (report.end == ImageEnd::done && control.writtenDigest && report.checked == report.count) {
        report.writtenSha256 = control.writtenDigest->hex();
        // A difference every block's CRC-32 missed: never a false success.
        report.readBackMismatch = report.stream && report.failed == 0 && report.differing == 0 &&
                                  report.sha256 != report.writtenSha256;
    }
    report.seconds = run.elapsed();
    report.roundTrips = card.transport().stats().roundTrips - tripsBefore;
    // A dead card's zeros are no image to put in FILE's place (in place, the range is the operator's).
    if (request.op == ImageOp::save && report.end == ImageEnd::done && report.failed != 0 &&
        report.failed == report.resumed + report.done && report.writtenPath != report.path)
        report.end = ImageEnd::nothingRead;
    if (request.op == ImageOp::save && control.sink) {
        if (report.end == ImageEnd::done)
            control.sink->commit(report);
        else
            control.sink->abort(report);
    }
    return report;
}

} // namespace mmc
