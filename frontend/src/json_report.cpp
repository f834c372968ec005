#include "mmcbench/json_report.h"

namespace mmc {

namespace {

const char* operationName(ImageOp op)
{
    switch (op) {
    case ImageOp::save: return "save";
    case ImageOp::verify: return "verify";
    case ImageOp::restore: return "restore";
    }
    return "?";
}

// How the operation ended, as a word a script can test.
const char* outcomeName(ImageEnd end)
{
    switch (end) {
    case ImageEnd::done: return "done";
    case ImageEnd::stopped: return "stopped";
    case ImageEnd::notStarted: return "not-started";
    case ImageEnd::startFailed: return "start-failed";
    case ImageEnd::noCapacity: return "no-capacity";
    case ImageEnd::addressing: return "addressing";
    case ImageEnd::fileExists: return "file-exists";
    case ImageEnd::fileProblem: return "file-problem";
    case ImageEnd::fileNotRegular: return "file-not-regular";
    case ImageEnd::fileEmpty: return "file-empty";
    case ImageEnd::partExists: return "part-exists";
    case ImageEnd::partMissing: return "part-missing";
    case ImageEnd::partTooLarge: return "part-too-large";
    case ImageEnd::partUnlisted: return "part-unlisted";
    case ImageEnd::rangeEmpty: return "range-empty";
    case ImageEnd::writeFailed: return "write-failed";
    case ImageEnd::nothingRead: return "nothing-read";
    case ImageEnd::fileNotBlocks: return "file-not-blocks";
    case ImageEnd::streamEnded: return "stream-ended";
    case ImageEnd::fileTooLarge: return "file-too-large";
    case ImageEnd::rangeBeyondCard: return "range-beyond-card";
    case ImageEnd::rangeBeyondFile: return "range-beyond-file";
    case ImageEnd::writeRefused: return "write-refused";
    case ImageEnd::cardBusy: return "card-busy";
    case ImageEnd::stayedBusy: return "stayed-busy";
    case ImageEnd::declined: return "declined";
    }
    return "?";
}

} // namespace

nlohmann::json rangesJson(const BlockRanges& ranges)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [first, last] : ranges)
        list.push_back({{"first", first}, {"count", last - first + 1}});
    return list;
}

nlohmann::json imageJson(const ImageReport& r, int exitCode)
{
    nlohmann::json o;
    o["operation"] = operationName(r.op);
    o["file"] = r.path;
    o["outcome"] = outcomeName(r.end);
    o["range"] = {{"first", r.first}, {"count", r.count}};
    o["done"] = r.done;
    o["failed"] = r.failed;
    o["differing"] = r.differing;
    if (r.op == ImageOp::restore)
        o["read_back"] = r.checked;
    o["seconds"] = r.seconds;
    // null where no time passed to measure it by
    o["mib_per_second"] = r.seconds > 0 ? nlohmann::json(static_cast<double>(r.done) * kBlockSize / 1048576.0 / r.seconds)
                                        : nlohmann::json();
    o["round_trips"] = r.roundTrips;
    o["sha256"] = r.sha256.empty() ? nlohmann::json() : nlohmann::json(r.sha256);
    o["bad_ranges"] = rangesJson(r.failedRanges);
    o["differing_ranges"] = rangesJson(r.differingRanges);
    if (r.stream)
        o["left_over_bytes"] = r.leftOver;
    if (r.signal != 0)
        o["signal"] = r.signal;
    o["lines"] = imageLines(r);
    o["exit_code"] = exitCode;
    return o;
}

void printJson(std::ostream& out, const nlohmann::json& object)
{
    // Names and messages may hold any bytes: invalid UTF-8 is replaced, never thrown about.
    out << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

} // namespace mmc
