// A broken promise found by a fuzz target: say which, then abort so that
// libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

// One clear sentence: not empty, and no control character (a line break
// included) other than those the offending input itself carried.
inline bool isOneSentence(std::string_view text, std::string_view input)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 || c == 0x7F) && input.find(c) == std::string_view::npos)
            return false;
    return true;
}

} // namespace fuzz

// The message is built only when the check fails: the checks run millions of times.
#define FUZZ_REQUIRE(ok, what)                                                                              \
    do {                                                                                                     \
        if (!(ok))                                                                                           \
            ::fuzz::fail(what);                                                                              \
    } while (0)
