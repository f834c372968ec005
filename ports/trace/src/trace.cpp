#include "mmcbench/trace_port.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mmcbench/link.h"
#include "mmcbench/pins.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

std::atomic<bool> incomplete{false};
std::atomic<std::uint64_t> limitBytes{std::uint64_t{1} << 30}; // a scan's VCD grows by hundreds of MB a second

constexpr std::size_t kFlushAt = 64 * 1024;

// The trace file with a buffer of its own, so that a failed write shows up
// at the flush that made it and the run can say so.
class TraceFile {
public:
    explicit TraceFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb"))
    {
        if (!file_)
            throw PortError("Cannot write the trace file " + path + ": " + std::strerror(errno) + ".");
        buffer_.reserve(kFlushAt + 256);
    }

    ~TraceFile()
    {
        // Nobody is left to catch an error here: say it once on standard error.
        if (!flush() || std::fclose(file_) != 0) {
            std::fprintf(stderr, "mmc-bench: the trace file %s is incomplete: %s.\n", path_.c_str(), std::strerror(errno));
            incomplete.store(true);
        }
    }

    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    std::string& text() { return buffer_; }

    // Called after each access's text is appended.
    void flushIfFull()
    {
        if (buffer_.size() < kFlushAt)
            return;
        const std::size_t size = buffer_.size();
        if (!flush())
            throw PortError("Writing the trace file " + path_ + " failed: " + std::strerror(errno) + ".");
        written_ += size;
        if (limit_ != 0 && written_ >= limit_) {
            recording_ = false; // the file ends here; the run goes on
            noteTraceLimitReached();
        }
    }

    // False once the file reached its size limit: nothing more is recorded.
    bool recording() const { return recording_; }

private:
    bool flush()
    {
        if (failed_)
            return false;
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
            failed_ = true;
        else if (std::fflush(file_) != 0)
            failed_ = true;
        buffer_.clear();
        return !failed_;
    }

    std::string path_;
    std::FILE* file_;
    std::string buffer_;
    bool failed_ = false;
    bool recording_ = true;
    std::uint64_t written_ = 0;
    std::uint64_t limit_ = limitBytes.load();
};

void appendHexByte(std::string& text, std::uint8_t value)
{
    text += kHexDigits[value >> 4];
    text += kHexDigits[value & 0x0F];
}

// One line per access: "W XX" for a data write, "R XX" for a status read.
class TextTrace final : public Port {
public:
    TextTrace(std::unique_ptr<Port> inner, const std::string& path) : inner_(std::move(inner)), file_(path) {}

    void writeData(std::uint8_t value) override
    {
        inner_->writeData(value);
        record('W', value);
    }

    std::uint8_t readStatus() override
    {
        const std::uint8_t value = inner_->readStatus();
        record('R', value);
        return value;
    }

private:
    void record(char kind, std::uint8_t value)
    {
        if (!file_.recording()) [[unlikely]]
            return;
        std::string& text = file_.text();
        text += kind;
        text += ' ';
        appendHexByte(text, value);
        text += '\n';
        file_.flushIfFull();
    }

    std::unique_ptr<Port> inner_;
    TraceFile file_;
};

// Value Change Dump of the four card lines; access n is at time n.
class VcdTrace final : public Port {
public:
    VcdTrace(std::unique_ptr<Port> inner, const std::string& path) : inner_(std::move(inner)), file_(path)
    {
        // Identifier codes ! " # $ stand for cs, mosi, clk, miso in that order.
        file_.text() += "$version mmc-bench port trace $end\n"
                        "$timescale 1 us $end\n"
                        "$scope module port $end\n"
                        "$var wire 1 ! cs $end\n"
                        "$var wire 1 \" mosi $end\n"
                        "$var wire 1 # clk $end\n"
                        "$var wire 1 $ miso $end\n"
                        "$upscope $end\n"
                        "$enddefinitions $end\n";
    }

    ~VcdTrace() override
    {
        // The closing timestamp: the last change lasts one time step, so a
        // viewer shows it and an importer keeps it.
        stamp(time_);
    }

    VcdTrace(const VcdTrace&) = delete;
    VcdTrace& operator=(const VcdTrace&) = delete;

    void writeData(std::uint8_t value) override
    {
        inner_->writeData(value);
        if (!file_.recording()) [[unlikely]]
            return;
        setLine(kCs, value & pins::kChipSelect);
        setLine(kMosi, value & pins::kMosi);
        setLine(kClk, value & pins::kClock);
        endAccess();
    }

    std::uint8_t readStatus() override
    {
        const std::uint8_t value = inner_->readStatus();
        if (!file_.recording()) [[unlikely]]
            return value;
        setLine(kMiso, value & pins::kMiso);
        endAccess();
        return value;
    }

private:
    enum Line { kCs, kMosi, kClk, kMiso, kLineCount };
    static constexpr char kCode[kLineCount] = {'!', '"', '#', '$'};
    static constexpr char kUnknown = 'x'; // not driven or not sampled yet in this trace

    void setLine(Line line, bool high)
    {
        const char level = high ? '1' : '0';
        if (level_[line] == level)
            return;
        if (!stamped_)
            stamp(time_);
        level_[line] = level;
        std::string& text = file_.text();
        text += level;
        text += kCode[line];
        text += '\n';
    }

    void endAccess()
    {
        ++time_;
        stamped_ = false;
        file_.flushIfFull();
    }

    void stamp(unsigned long long time)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, time).ptr;
        std::string& text = file_.text();
        text += '#';
        text.append(digits, end);
        text += '\n';
        stamped_ = true;
    }

    std::unique_ptr<Port> inner_;
    TraceFile file_;
    unsigned long long time_ = 0;
    bool stamped_ = false;
    char level_[kLineCount] = {kUnknown, kUnknown, kUnknown, kUnknown};
};

bool endsWithVcd(const std::string& path)
{
    if (path.size() < 4)
        return false;
    std::string suffix = path.substr(path.size() - 4);
    for (char& c : suffix)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return suffix == ".vcd";
}

} // namespace

std::unique_ptr<Port> openTrace(std::unique_ptr<Port> inner, const std::string& path)
{
    if (endsWithVcd(path))
        return std::make_unique<VcdTrace>(std::move(inner), path);
    return std::make_unique<TextTrace>(std::move(inner), path);
}

namespace {

// The lines a byte transport's exchanges would have driven: writes go
// nowhere; each status read gives the next MISO bit of the byte loaded.
class ReplayPort final : public Port {
public:
    void load(std::uint8_t miso) { miso_ = miso; }
    void writeData(std::uint8_t) override {}
    std::uint8_t readStatus() override
    {
        const std::uint8_t bit = (miso_ & 0x80) ? pins::kMiso : 0;
        miso_ = static_cast<std::uint8_t>(miso_ << 1);
        return bit;
    }

private:
    std::uint8_t miso_ = 0xFF;
};

class TracedTransport final : public ForwardingTransport {
public:
    TracedTransport(std::unique_ptr<SpiTransport> inner, const std::string& path)
        : ForwardingTransport(inner.get()), inner_(std::move(inner)), replay_(new ReplayPort), trace_(openTrace(std::unique_ptr<Port>(replay_), path)),
          link_(*trace_)
    {
    }

    void select() override
    {
        inner_->select();
        link_.CSlo();
    }
    void deselect() override
    {
        inner_->deselect();
        link_.CShi();
    }
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        std::uint8_t* got = in;
        if (!got) {
            scratch_.resize(n);
            got = scratch_.data();
        }
        inner_->exchange(out, got, n);
        for (std::size_t i = 0; i < n; ++i) {
            replay_->load(got[i]);
            link_.sendgetByte(out[i]);
        }
    }
    void reset() override
    {
        inner_->reset();
        link_.lineReset();
    }

private:
    std::unique_ptr<SpiTransport> inner_;
    ReplayPort* replay_; // owned by trace_
    std::unique_ptr<Port> trace_;
    Link link_;
    std::vector<std::uint8_t> scratch_;
};

} // namespace

std::unique_ptr<SpiTransport> openTracedTransport(std::unique_ptr<SpiTransport> inner, const std::string& path)
{
    return std::make_unique<TracedTransport>(std::move(inner), path);
}

bool traceIncomplete() { return incomplete.load(); }

void setTraceLimit(std::uint64_t bytes) { limitBytes.store(bytes); }

} // namespace mmc
