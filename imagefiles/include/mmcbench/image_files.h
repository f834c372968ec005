// The files of an image operation, checked before any card traffic. A save
// that makes or replaces FILE writes FILE.part, created exclusively, and
// renames it over FILE only once every block is in it: an interrupt, a
// failure or an unreadable card leaves the old FILE whole, and --resume
// continues the part. A range saved into an existing FILE writes in place.
// FILE.bad lists the unreadable blocks: a save drops the blocks it read
// from the list and adds its failures.
//
// Layer rule: standard C++ and POSIX over the core; no Qt.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mmcbench/image_formats.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/session.h"

namespace mmc {

inline std::string partPath(const std::string& path) { return path + ".part"; }

struct ImageFiles {
    ImageReport refusal;                 // end other than done: refused before the card
    std::unique_ptr<ImageSink> sink;     // save: where the blocks go
    std::unique_ptr<ImageSource> source; // verify, restore of a compressed file; none: the file as it stands
    std::unique_ptr<ImageDigest> digest; // save, verify: SHA-256 of the card's blocks; restore from "-": of those read back
    std::unique_ptr<ImageDigest> writtenDigest; // restore from "-": SHA-256 of the blocks written
    bool refused() const { return refusal.end != ImageEnd::done; }
};

// Verify and restore: a regular file, readable, not empty, of whole blocks;
// a compressed one (by its magic bytes) decompressed once through for its
// size, so damage and a size that is no whole number of blocks are refused
// before the card. Save: a name ending .gz, .xz, .zst or .bz2 compresses,
// always through FILE.part (no range in place, no resume). A save that
// ends well writes FILE.sha256 for FILE as stored; verify and restore
// refuse a FILE that a FILE.sha256 beside it does not vouch for.
// Save: FILE a regular file or none, existing only with force, writable;
// then FILE.part created (or, with resume, opened), or FILE opened for a
// range in place. "-": a save writes standard output, plain, with nothing
// beside it; verify and restore read standard input, compressed or not,
// once (no size, no FILE.sha256); neither may be a terminal.
ImageFiles openImageFiles(const ImageRequest& request);

// openImageFiles, then the operation on the session; a refusal is worded
// there like any other outcome.
ImageReport runImageFiles(Session& session, const ImageRequest& request,
                          std::function<void(const ImageProgress&)> progress = {},
                          std::function<bool(const std::string& question)> confirmRestore = {});

// The unread-block list after a save read blocks [first, first + count):
// old ranges lose those blocks, the failures among them join.
BlockRanges mergeBadRanges(const BlockRanges& old, std::uint64_t first, std::uint64_t count,
                           const BlockRanges& failed);

// FIRST+COUNT lines; a line that is not one is kept in `other` as it stands.
BlockRanges parseBadList(const std::string& text, std::vector<std::string>& other);
std::string badListText(const BlockRanges& ranges, const std::vector<std::string>& other);

} // namespace mmc
