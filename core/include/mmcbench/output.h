// What an operation shows the operator: the status line, the log and the
// byte boxes. The window and script mode each implement it.
#pragma once

#include <cstdint>
#include <string_view>

namespace mmc {

// The byte boxes, left to right: address bits 31-24, 23-16, 15-8, 7-0.
enum class Box { Edit5, Edit4, Edit3, Edit2 };

class Output {
public:
    virtual ~Output() = default;
    virtual void setStatus(std::string_view text) = 0;         // Edit1.Text := text
    virtual void clearLog() = 0;                                // Memo1.Clear
    virtual void addLogLine(std::string_view line) = 0;         // Memo1.Lines.Add
    virtual void setBox(Box box, std::string_view text) = 0;    // EditN.Text := text
    // A running scan reports the block it is about to read. Only the
    // window shows it; it is not part of the log.
    virtual void scanProgress(std::uint64_t /*address*/, std::uint32_t /*blocksDone*/,
                              std::uint32_t /*errors*/)
    {
    }
};

} // namespace mmc
