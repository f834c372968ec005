/*
 * Turns finished image and check reports into JSON objects and writes one to a stream. imageJson
 * and checkJson each build an object from a report they do not change: the name functions turn
 * enum values into words, and the range and surface helpers build the nested parts. The exit code
 * is handed in by the caller and passed through. A value that does not apply is either written as
 * null under its key or its key is left out, so a reader of the output has to expect both.
 */
#include "mmcbench/json_report.h"

namespace mmc {

namespace {

// Without a default label, a compiler that warns about enum switches can point out an enumerator
// added later without a word here. The "?" is reached only by a value none of the cases covers.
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

// Its words overlap with those of outcomeName but the sets differ, so a script should read
// "operation" before it interprets "outcome".
const char* checkOutcomeName(CheckEnd end)
{
    switch (end) {
    case CheckEnd::done: return "done";
    case CheckEnd::stopped: return "stopped";
    case CheckEnd::portLost: return "port-lost";
    case CheckEnd::notStarted: return "not-started";
    case CheckEnd::cardBusy: return "card-busy";
    case CheckEnd::noCapacity: return "no-capacity";
    case CheckEnd::addressing: return "addressing";
    case CheckEnd::noCid: return "no-cid";
    case CheckEnd::tooSmall: return "too-small";
    case CheckEnd::unreadable: return "unreadable";
    case CheckEnd::backupFailed: return "backup-failed";
    case CheckEnd::pendingRestore: return "pending-restore";
    case CheckEnd::restoreFailed: return "restore-failed";
    case CheckEnd::foreignBackup: return "foreign-backup";
    case CheckEnd::backupUnreadable: return "backup-unreadable";
    }
    return "?";
}

// Returns a null pointer when there is no finding. The caller has to test it before building JSON,
// because a string cannot be made from a null pointer.
const char* findingName(CheckFinding finding)
{
    switch (finding) {
    case CheckFinding::none: return nullptr;
    case CheckFinding::genuine: return "genuine";
    case CheckFinding::wraps: return "wraps";
    case CheckFinding::drops: return "drops";
    case CheckFinding::junk: return "junk";
    }
    return nullptr;
}

} // namespace

// Both ends of a stored range are inclusive, hence the + 1: blocks 8 to 15 become first 8, count
// 8. Starting from array() makes an empty list print as [] and not as null.
nlohmann::json rangesJson(const BlockRanges& ranges)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [first, last] : ranges)
        list.push_back({{"first", first}, {"count", last - first + 1}});
    return list;
}

nlohmann::json imageJson(const ImageReport& r, int exitCode)
{
    // nlohmann::json keeps its keys sorted by name, so the order of these assignments does not
    // show in the output.
    nlohmann::json o;
    o["operation"] = operationName(r.op);
    o["file"] = r.path;
    o["outcome"] = outcomeName(r.end);
    o["range"] = {{"first", r.first}, {"count", r.count}};
    // This is a count of blocks: the rate below multiplies it by kBlockSize to get bytes and
    // divides by 1048576 and by the seconds. The cast to double there comes before the
    // multiplication, so a large count cannot overflow an integer.
    o["done"] = r.done;
    o["failed"] = r.failed;
    o["differing"] = r.differing;
    // The key exists only for a restore. For save and verify it is absent, which differs from a
    // zero count.
    if (r.op == ImageOp::restore)
        o["read_back"] = r.checked;
    o["seconds"] = r.seconds;
    // null where no time passed to measure it by
    o["mib_per_second"] = r.seconds > 0 ? nlohmann::json(static_cast<double>(r.done) * kBlockSize / 1048576.0 / r.seconds)
                                        : nlohmann::json();
    o["round_trips"] = r.roundTrips;
    // An empty string means there is no hash to report and becomes null, so a reader never has to
    // compare against "".
    o["sha256"] = r.sha256.empty() ? nlohmann::json() : nlohmann::json(r.sha256);
    o["bad_ranges"] = rangesJson(r.failedRanges);
    o["differing_ranges"] = rangesJson(r.differingRanges);
    // Left out unless the report is marked as a stream, even if the count is zero.
    if (r.stream)
        o["left_over_bytes"] = r.leftOver;
    if (r.signal != 0)
        o["signal"] = r.signal;
    o["lines"] = imageLines(r);
    o["exit_code"] = exitCode;
    return o;
}

namespace {

// Unlike the list form above, each range is a bare pair of its two stored ends: 8 and 15 give
// [8,15], with no count. The braces make an array here because the first element is a number; a
// list of pairs that each start with a string would become an object.
nlohmann::json rangesJson(const CheckRanges& ranges)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [first, last] : ranges)
        list.push_back({first, last});
    return list;
}

nlohmann::json latencyJson(const LatencyFigures& f)
{
    return {{"samples", f.samples}, {"median_seconds", f.median}, {"p99_seconds", f.p99}, {"max_seconds", f.max}};
}

// --check full's figures; null when it did not run.
nlohmann::json surfaceJson(const SurfaceReport& s)
{
    if (!s.ran)
        return nullptr;
    nlohmann::json regions = nlohmann::json::array();
    for (const SurfaceRegion& g : s.regions)
        regions.push_back({{"first", g.first},
                           {"count", g.count},
                           {"good", g.good},
                           {"retried", g.retried},
                           {"failed", g.failed},
                           {"slow", g.slow},
                           {"past_real_end", g.pastRealEnd},
                           {"read_bytes_per_second", g.readBytesPerSecond},
                           {"write_bytes_per_second", g.writeBytesPerSecond}});
    nlohmann::json perAu = nlohmann::json::array();
    for (const AuLatency& a : s.perAu) {
        // Starts from the latency object and adds to it, so the figures lie beside "au" and
        // "first_block" and are not nested under a key of their own.
        nlohmann::json au = latencyJson(a.latency);
        au["au"] = a.au;
        au["first_block"] = a.firstBlock;
        perAu.push_back(au);
    }
    // The speed class and the AU size may be missing, so they are tested before they are
    // dereferenced and become null. The other claims are copied as they stand.
    const SpeedClaims& c = s.claims;
    nlohmann::json claims = {{"sd_status_read", c.sdStatusRead},
                             {"speed_class", c.speedClass ? nlohmann::json(*c.speedClass) : nlohmann::json()},
                             {"uhs_speed_grade", c.uhsSpeedGrade},
                             {"video_speed_class", c.videoSpeedClass},
                             {"au_bytes", c.auBytes ? nlohmann::json(*c.auBytes) : nlohmann::json()},
                             {"clock_hz", c.clockHz},
                             {"wire_bytes_per_second", c.wireBytesPerSecond}};
    nlohmann::json samples = nlohmann::json::array();
    // Joins two parallel lists into [block, latency] pairs. latencyBlocks must hold at least as
    // many entries as writeLatencies, since it is indexed by the same i without a check.
    for (std::size_t i = 0; i < s.writeLatencies.size(); ++i)
        samples.push_back({s.latencyBlocks[i], s.writeLatencies[i]});
    return {{"destructive", s.destructive},
            {"complete", s.complete},
            {"blocks", s.blocks},
            {"slow_seconds", s.slowSeconds},
            {"regions", regions},
            {"retried", rangesJson(s.retried)},
            {"failed", rangesJson(s.failed)},
            {"slow", rangesJson(s.slow)},
            {"differs", rangesJson(s.differs)},
            {"latency", latencyJson(s.latency)},
            {"write_latencies", samples},
            {"per_au", perAu},
            {"claims", claims}};
}

} // namespace

// putBack chooses only the operation word; everything else is read from the report in the same way
// for both operations.
nlohmann::json checkJson(const CheckReport& r, bool putBack, int exitCode)
{
    nlohmann::json o;
    o["operation"] = putBack ? "check-restore" : "check";
    o["outcome"] = checkOutcomeName(r.end);
    const char* finding = findingName(r.finding);
    o["finding"] = finding ? nlohmann::json(finding) : nlohmann::json(); // null: the check never got to tell
    o["family"] = familyName(r.family);
    o["claimed_blocks"] = r.claimedBlocks;
    o["real_blocks"] = r.realBlocks;
    // With no real blocks there is no last good one, and a number here would name a block. Null
    // keeps that apart from block 0, which is a valid answer when real_blocks is above zero.
    o["last_good_block"] = r.realBlocks > 0 ? nlohmann::json(r.lastGoodBlock) : nlohmann::json();
    o["first_bad_block"] = r.firstBadBlock;
    o["exact"] = r.exact;
    o["cache_found"] = r.cacheFound;
    o["blocks_written"] = r.blocksWritten;
    o["blocks_read"] = r.blocksRead;
    o["failed_blocks"] = r.failedBlocks;
    o["restored"] = r.restored;
    o["restore_differs"] = r.restoreDiffers;
    // The key is present either way: an object with the raw bytes in hex beside the separate
    // fields, or null when no CID was read.
    if (r.cidRead)
        o["cid"] = {{"raw", hexBytes(r.cid.data(), r.cid.size())},
                    {"maker", r.maker},
                    {"oem", r.oem},
                    {"product", r.product},
                    {"serial", r.serial},
                    {"year", r.year},
                    {"month", r.month}};
    else
        o["cid"] = nullptr;
    o["run_id"] = hexBytes(r.runId.data(), r.runId.size());
    o["backup"] = r.backupPath.empty() ? nlohmann::json() : nlohmann::json(r.backupPath);
    o["backup_kept"] = r.backupKept;
    // Zero means no signal, and then the key is absent, as in imageJson.
    if (r.signal != 0)
        o["signal"] = r.signal;
    o["seconds"] = r.seconds;
    o["round_trips"] = r.roundTrips;
    o["wire_seconds"] = r.wireSeconds;
    o["probes"] = r.probes;
    o["surface"] = surfaceJson(r.surface);
    o["lines"] = checkLines(r);
    o["exit_code"] = exitCode;
    return o;
}

// An indent of -1 gives the compact form, and line breaks inside strings are escaped, so an object
// takes exactly one output line and can be read line by line. The flush hands it on at once, even
// when the stream is a pipe.
void printJson(std::ostream& out, const nlohmann::json& object)
{
    // Names and messages may hold any bytes: invalid UTF-8 is replaced, never thrown about.
    out << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

} // namespace mmc
