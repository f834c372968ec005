// "sim[:IMAGE][,OPTION...]": everything after "sim". Anything not
// understood is refused; a typo never falls back to a default.
#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>

#include "image.h"
#include "mmcbench/port_options.h"
#include "mmcbench/sim_card.h"

namespace mmc::sim {

namespace {

[[noreturn]] void refuse(const std::string& sentence) { throw PortError(sentence); }

// Plain decimal digits, no sign, no blanks; nullopt on overflow.
std::optional<std::uint64_t> decimal(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t number(std::string_view name, std::string_view text, std::uint64_t low, std::uint64_t high)
{
    const auto value = decimal(text);
    if (!value || *value < low || *value > high)
        refuse("The sim option " + std::string(name) + " needs a whole number from " + std::to_string(low) +
               " to " + std::to_string(high) + ", not '" + std::string(text) + "'.");
    return *value;
}

unsigned count(std::string_view name, std::string_view text, unsigned low = 0)
{
    return static_cast<unsigned>(number(name, text, low, std::numeric_limits<unsigned>::max()));
}

// The sentence for a size that does not suit the family; why finishes it.
[[noreturn]] void refuseSize(std::string_view text, CardFamily family, const std::string& why)
{
    refuse("The sim option size needs a byte count, plain or with K, M, G or T, of " + capacityRange(family) +
           (family == CardFamily::mmc ? "" : " for this card") + "; '" + std::string(text) + "' " + why + ".");
}

// K, M, G or T at the end of digits: taken off, its shift returned.
unsigned unitShift(std::string_view& digits)
{
    if (digits.empty())
        return 0;
    unsigned shift = 0;
    switch (digits.back()) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case 'T': shift = 40; break;
    default: return 0;
    }
    digits.remove_suffix(1);
    return shift;
}

// A byte count with an optional K, M, G or T; one above every card
// saturates, so the family's check words it. The family's limits are
// checked once all options are in (card= may come after size=).
std::uint64_t size(std::string_view text, CardFamily family)
{
    std::string_view digits = text;
    const unsigned shift = unitShift(digits);
    const auto value = decimal(digits);
    if (!value)
        refuseSize(text, family, "is not such a number");
    if (*value > (std::numeric_limits<std::uint64_t>::max() >> shift))
        return std::numeric_limits<std::uint64_t>::max() & ~(kCsd2Unit - 1); // whole units: refused as too big
    return *value << shift;
}

// fake= and cache=: whole 512-byte blocks, plain or with K, M, G or T.
std::uint64_t blockBytes(std::string_view name, std::string_view text)
{
    std::string_view digits = text;
    const unsigned shift = unitShift(digits);
    const auto value = decimal(digits);
    if (!value || *value == 0 || *value > (kMaxSdxc >> shift) || ((*value << shift) % kBlockSize) != 0)
        refuse("The sim option " + std::string(name) +
               " needs a byte count, plain or with K, M, G or T, of whole 512-byte blocks up to 2T, not '" +
               std::string(text) + "'.");
    return *value << shift;
}

// slow=FIRST+COUNT:N: plain block numbers and a byte count; the card's
// end is checked once size= is known.
void slowRegion(SimOptions& o, std::string_view text)
{
    const auto plus = text.find('+');
    const auto colon = text.find(':');
    const auto bad = [&](const std::string& why) {
        refuse("The sim option slow needs FIRST+COUNT:N (blocks FIRST to FIRST+COUNT-1, N busy and token-wait "
               "bytes, all plain whole numbers); '" + std::string(text) + "' " + why + ".");
    };
    if (plus == std::string_view::npos || colon == std::string_view::npos || colon < plus)
        bad("is not of that form");
    const auto first = decimal(text.substr(0, plus));
    const auto count = decimal(text.substr(plus + 1, colon - plus - 1));
    const auto bytes = decimal(text.substr(colon + 1));
    if (!first || !count || !bytes)
        bad("has a part that is not a whole number");
    if (*count == 0)
        bad("has a COUNT of 0");
    if (*bytes > std::numeric_limits<unsigned>::max())
        bad("has an N above " + std::to_string(std::numeric_limits<unsigned>::max()));
    if (*first > kMaxSdxc / kBlockSize || *count > kMaxSdxc / kBlockSize - *first)
        bad("ends past every card");
    o.slowFirst = *first;
    o.slowCount = *count;
    o.slowBytes = static_cast<unsigned>(*bytes);
}

template <typename T>
struct Choice {
    std::string_view word;
    T value;
};

constexpr Choice<CardFamily> kFamilies[] = {
    {"mmc", CardFamily::mmc},   {"sdv1", CardFamily::sdv1}, {"sdsc", CardFamily::sdsc},
    {"sdhc", CardFamily::sdhc}, {"sdxc", CardFamily::sdxc},
};
// What the card is wired to: the port lines, a plain byte transport, or a
// hardware backend's real code over an emulation of its device.
constexpr Choice<std::string_view> kVias[] = {
    {"lines", "lines"}, {"spi", "spi"}, {"spidev", "spidev"}, {"ft232h", "ft232h"}, {"ch341a", "ch341a"},
};
constexpr Choice<bool> kCmd1[] = {
    {"illegal", false},
    {"accept", true},
};
constexpr Choice<FakeMode> kFakeModes[] = {
    {"wrap", FakeMode::wrap},
    {"drop", FakeMode::drop},
    {"garbage", FakeMode::garbage},
};
constexpr Choice<WriteResponse> kWriteResponses[] = {
    {"accept", WriteResponse::accept},
    {"crc", WriteResponse::crc},
    {"error", WriteResponse::error},
};

// "accept, crc or error"
template <typename T, std::size_t N>
std::string wordList(const Choice<T> (&choices)[N])
{
    std::string list;
    for (std::size_t i = 0; i < N; ++i)
        list += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(choices[i].word);
    return list;
}

template <typename T, std::size_t N>
T choose(std::string_view name, std::string_view value, const Choice<T> (&choices)[N])
{
    for (const auto& c : choices)
        if (c.word == value)
            return c.value;
    refuse("The sim option " + std::string(name) + " takes " + wordList(choices) + ", not '" + std::string(value) +
           "'.");
}

// A clock rate with the shared suffixes; 0 would mean the transport's default.
std::uint32_t hertz(std::string_view name, std::string_view text)
{
    const std::uint32_t hz = hertzOption("sim", name, text);
    if (hz == 0)
        refuseOptionValue("sim", name, "a rate of at least 1 Hz", text);
    return hz;
}

// Every option: its name, its form and meaning for the help text, and what
// it does to the options. A flag takes no value; the others need one.
struct Option {
    std::string_view name;
    std::string_view form;
    std::string_view help;
    bool flag;
    void (*apply)(SimOptions&, std::string_view value);
};

constexpr Option kOptions[] = {
    {"card", "card=mmc|sdv1|sdsc|sdhc|sdxc", "card family (default mmc)", false,
     [](SimOptions& o, std::string_view v) { o.family = choose("card", v, kFamilies); }},
    {"size", "size=N[K|M|G|T]", "size of a new card (default 32M; sdxc 64G)", false,
     [](SimOptions& o, std::string_view v) {
         o.size = size(v, o.family);
         o.sizeGiven = true;
     }},
    {"crc", "crc", "CRC checks on from power-up: a stricter card", true,
     [](SimOptions& o, std::string_view) { o.crc = true; }},
    {"junk-crc", "junk-crc", "no CMD59; blocks carry 0x0000 as check bytes", true,
     [](SimOptions& o, std::string_view) { o.junkCrc = true; }},
    {"single-block", "single-block", "CMD18 and CMD25 illegal: one block a command", true,
     [](SimOptions& o, std::string_view) { o.singleBlock = true; }},
    {"cmd1", "cmd1=illegal|accept", "an SD card that takes CMD1 (default illegal)", false,
     [](SimOptions& o, std::string_view v) { o.cmd1 = choose("cmd1", v, kCmd1); }},
    {"noise", "noise=N", "flip every N-th bit each way (0: off)", false,
     [](SimOptions& o, std::string_view v) { o.noise = count("noise", v); }},
    {"nocard", "nocard", "no card: every byte reads 0xFF", true,
     [](SimOptions& o, std::string_view) { o.nocard = true; }},
    {"stuck-low", "stuck-low", "MISO stuck low: every byte reads 0x00", true,
     [](SimOptions& o, std::string_view) { o.stuckLow = true; }},
    {"init-busy", "init-busy=N", "CMD1/ACMD41 tries answered idle (default 2)", false,
     [](SimOptions& o, std::string_view v) { o.initBusy = count("init-busy", v); }},
    {"ncr", "ncr=N", "fill bytes before R1 (default 1)", false,
     // R1 never on the first byte after the frame
     [](SimOptions& o, std::string_view v) { o.ncr = count("ncr", v, 1); }},
    {"nac", "nac=N", "start-token delay; 1000 to 4294967295: never", false,
     // kNacNever and above all mean never
     [](SimOptions& o, std::string_view v) { o.nac = count("nac", v); }},
    {"error-token", "error-token=N", "reads send this byte, not the start token", false,
     // 0xFE is the start token itself and 0xFF no answer at all.
     [](SimOptions& o, std::string_view v) { o.errorToken = static_cast<int>(number("error-token", v, 0, 253)); }},
    {"write-response", "write-response=accept|crc|error", "data response to every written block", false,
     [](SimOptions& o, std::string_view v) { o.writeResponse = choose("write-response", v, kWriteResponses); }},
    {"busy", "busy=N", "busy bytes after a written block (default 8)", false,
     [](SimOptions& o, std::string_view v) { o.busy = count("busy", v); }},
    {"busy-max", "busy-max=N", "busy N bytes after every 64th block written", false,
     [](SimOptions& o, std::string_view v) { o.busyMax = count("busy-max", v, 1); }},
    {"slow", "slow=FIRST+COUNT:N", "blocks FIRST on: N busy bytes, N before token", false, slowRegion},
    {"via", "via=NAME", "lines (default), spi, spidev, ft232h, ch341a", false,
     [](SimOptions& o, std::string_view v) { o.via = std::string(choose("via", v, kVias)); }},
    {"speed", "speed=HZ|auto", "a byte transport's clock: 30M, or auto", false,
     [](SimOptions& o, std::string_view v) {
         const SpeedChoice speed = speedOption("sim", v);
         o.speed = speed.automatic ? 0 : hertz("speed", v);
         o.autoSpeed = speed.automatic;
     }},
    {"max-clock", "max-clock=HZ", "via=spi|ft232h: faster than this flips bits", false,
     [](SimOptions& o, std::string_view v) { o.maxClock = hertz("max-clock", v); }},
    {"fake", "fake=REAL[K|M|G|T]", "counterfeit: only REAL of size= is stored", false,
     [](SimOptions& o, std::string_view v) { o.fake = blockBytes("fake", v); }},
    {"fake-mode", "fake-mode=wrap|drop|garbage", "past REAL: B mod REAL, lost, or junk reads", false,
     [](SimOptions& o, std::string_view v) { o.fakeMode = choose("fake-mode", v, kFakeModes); }},
    {"cache", "cache=SIZE[K|M|G]", "write cache hiding losses until pushed out", false,
     [](SimOptions& o, std::string_view v) { o.cache = blockBytes("cache", v); }},
};

// The same rows as the shared parser reads them.
constexpr auto kPortOptions = [] {
    std::array<PortOption, std::size(kOptions)> list{};
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Option& o = kOptions[i];
        list[i] = {o.name, o.flag ? std::string_view{} : o.form.substr(o.name.size() + 1), {}, o.help};
    }
    return list;
}();

} // namespace

std::string optionsHelp()
{
    std::size_t width = 0;
    for (const auto& option : kOptions)
        width = std::max(width, option.form.size());
    std::string text;
    for (const auto& option : kOptions) {
        text += "  " + std::string(option.form);
        text.append(width + 2 - option.form.size(), ' ');
        text += std::string(option.help) + "\n";
    }
    return text;
}

std::span<const PortOption> portOptions() { return kPortOptions; }

SimOptions parseSimOptions(std::string_view rest)
{
    SimOptions o;
    const PortArgs args = parsePortArgs("sim", "sim[:IMAGE][,OPTION...]", rest, kPortOptions);
    if (args.positional) {
        o.image = *args.positional;
        if (o.image.empty())
            refuse("The sim port needs an image file name after ':'.");
    }
    std::string_view sizeText; // as given, for the sentence of a size the family refuses
    bool cmd1Given = false;
    bool fakeModeGiven = false;
    for (const PortArgs::Given& given : args.given) {
        const Option& option = kOptions[static_cast<std::size_t>(given.option - kPortOptions.data())];
        option.apply(o, given.value);
        if (option.name == "size")
            sizeText = given.value;
        cmd1Given = cmd1Given || option.name == "cmd1";
        fakeModeGiven = fakeModeGiven || option.name == "fake-mode";
    }
    if (fakeModeGiven && o.fake == 0)
        refuse("The sim option fake-mode goes with fake=REAL.");
    if (o.fake != 0) {
        const std::uint64_t claimed = newCardSize(o);
        if (o.fake >= claimed)
            refuse("The sim option fake needs a real size below the size the card claims (" +
                   std::to_string(claimed) + " bytes).");
        // Wrapping comes from address lines the flash ignores: a power of two.
        if (o.fakeMode == FakeMode::wrap && !std::has_single_bit(o.fake / kBlockSize))
            refuse("The sim option fake-mode=wrap needs fake= a power of two of 512-byte blocks (" +
                   std::to_string(o.fake / kBlockSize) + " is not).");
    }
    if (o.cache > (1ull << 30))
        refuse("The sim option cache takes at most 1G.");
    if (o.maxClock != 0 && o.via != "spi" && o.via != "ft232h")
        refuse("The sim option max-clock is for via=spi or via=ft232h; add one of them.");
    if ((o.speed != 0 || o.autoSpeed) && o.via == "lines")
        refuse("The sim option speed is for a byte transport; add via=spi (or another via=).");
    if (cmd1Given && o.family == CardFamily::mmc)
        refuse("The sim option cmd1 is for SD cards; an MMC starts under CMD1 anyway.");
    if (o.nocard && o.stuckLow)
        refuse("The sim options nocard and stuck-low exclude each other.");
    if (o.sizeGiven) {
        if (const auto why = capacityProblem(o.size, o.family); !why.empty())
            refuseSize(sizeText, o.family, why);
    }
    return o;
}

} // namespace mmc::sim
