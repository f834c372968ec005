// The --port text through the program's backend table: something that
// would open the port, or a PortError with one clear sentence; nothing else
// escapes. Each backend's own parser gets the raw text too. No device is
// ever opened.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "mmcbench/gpio.h"
#include "mmcbench/parport.h"
#include "mmcbench/cli.h"
#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"
#include "mmcbench/sim_card.h"

namespace {

// A parser's refusal: a PortTextError that reads after "Port 'TEXT' ".
template <typename Parse>
void checkParser(const char* name, std::string_view rest, Parse parse)
{
    try {
        parse();
    } catch (const mmc::PortTextError& e) {
        FUZZ_REQUIRE(fuzz::isOneSentence(e.why, rest), std::string(name) + ": reason '" + e.why + "'");
    } catch (const mmc::PortError& e) {
        FUZZ_REQUIRE(fuzz::isOneSentence(e.what(), rest), std::string(name) + ": error text '" + e.what() + "'");
    }
}

void checkParsers(std::string_view rest)
{
    checkParser("ppdev", rest, [&] { FUZZ_REQUIRE(!mmc::parsePpdevDevice(rest).empty(), "ppdev: empty device"); });
    checkParser("io", rest, [&] {
        const unsigned base = mmc::parseIoBase(rest);
        FUZZ_REQUIRE(mmc::isValidIoBase(base), "io: base " + std::to_string(base) + " accepted");
    });
    checkParser("gpio", rest, [&] { FUZZ_REQUIRE(!mmc::parseGpioChoice(rest).chip.empty(), "gpio: empty chip"); });
    checkParser("sim", rest, [&] {
        const auto options = mmc::sim::parseSimOptions(rest);
        FUZZ_REQUIRE(options.ncr != 0, "sim: ncr of 0 accepted");
        FUZZ_REQUIRE(options.size != 0 || !options.image.empty(), "sim: memory card of size 0 accepted");
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto table = mmc::portBackends();
    try {
        const mmc::PortOpener open = mmc::parsePort(table, text);
        FUZZ_REQUIRE(static_cast<bool>(open), "no opener for an accepted text");
        const bool known = std::any_of(table.begin(), table.end(), [&](const mmc::Backend& row) {
            return text.starts_with(row.scheme);
        });
        FUZZ_REQUIRE(known, "a text of no backend accepted");
    } catch (const mmc::PortError& e) {
        FUZZ_REQUIRE(fuzz::isOneSentence(e.what(), text), "error text '" + std::string(e.what()) + "'");
    }
    // Each backend's parser on the raw text too, so each is reached without its scheme.
    checkParsers(text);
    return 0;
}
