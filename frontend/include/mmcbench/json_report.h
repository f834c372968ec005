// --json: one JSON object per operation on standard output, one line each,
// with what a script needs to judge the operation without reading the log.
// An operation builds its object from its report with one function; the
// shared pieces (ranges, printing) are here for the next one.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>

#include "mmcbench/check.h"
#include "mmcbench/image_ops.h"

namespace mmc {

// Block ranges as [{"first": N, "count": N}, ...], the form of --range.
nlohmann::json rangesJson(const BlockRanges& ranges);

// Save, verify or restore, ended with exitCode: "operation", "file",
// "outcome", "range", "done", "failed", "differing", "read_back" (restore),
// "seconds", "mib_per_second", "round_trips", "sha256", "bad_ranges",
// "differing_ranges", "left_over_bytes" (a stream), "lines", "exit_code".
nlohmann::json imageJson(const ImageReport& report, int exitCode);

// --check or --check-restore, ended with exitCode: "operation", "outcome",
// "finding", "family", "claimed_blocks", "real_blocks", "last_good_block",
// "first_bad_block", "exact", "cache_found", "blocks_written", "blocks_read",
// "failed_blocks", "restored", "restore_differs", "cid" {raw, maker, oem,
// product, serial, year, month}, "run_id", "backup", "backup_kept",
// "seconds", "round_trips", "wire_seconds", "lines", "exit_code".
nlohmann::json checkJson(const CheckReport& report, bool putBack, int exitCode);

// The object on one line, flushed.
void printJson(std::ostream& out, const nlohmann::json& object);

} // namespace mmc
