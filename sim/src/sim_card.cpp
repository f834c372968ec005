#include "mmcbench/sim_card.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "image.h"
#include "store.h"
#include "mmcbench/crc.h"
#include "mmcbench/pins.h"

namespace mmc::sim {

namespace {

constexpr std::uint32_t kMisoBit = 15;              // of outShift_
constexpr std::uint32_t kMisoHigh = 1u << kMisoBit;
constexpr std::uint32_t kByteStart = 1;             // inShift_ marker: no bit taken yet
constexpr std::uint32_t kByteDone = 1u << 8;        // the marker after eight bits
constexpr std::uint8_t kBusy = 0x00;                // MISO held low while programming
constexpr std::uint8_t kReadErrorToken = 0x01;      // data error token: "error"
constexpr std::uint8_t kOutOfRangeToken = 0x08;     // data error token: "out of range"
constexpr std::uint8_t kVhs27to36 = 0x1;           // CMD8 VHS / R7 VCA 0001: 2.7-3.6 V
constexpr unsigned kStopBusy = 2;                  // CMD12's R1b: nothing to program after a read
constexpr std::uint64_t kEraseSectorBlocks = 128;  // SD CSD SECTOR_SIZE 0x7F + 1: one busy byte each
constexpr std::uint64_t kEraseBusyMax = 1u << 20;  // a whole 2 TiB card: about a second at 10 MHz
constexpr std::uint32_t kSwitchMode = 1u << 31;    // CMD6 argument: 1 switch, 0 check
constexpr std::uint32_t kCrcOn = 1;                // CMD59 argument bit 0

// R2 second byte.
constexpr std::uint8_t kStatusWpEraseSkip = 0x02;
constexpr std::uint8_t kStatusError = 0x04;
constexpr std::uint8_t kStatusWpViolation = 0x20;
constexpr std::uint8_t kStatusEraseParam = 0x40;
constexpr std::uint8_t kStatusOutOfRange = 0x80;

// Start bit 0, transmission bit 1: the first byte of a command frame.
bool isCommandStart(std::uint8_t b) { return (b & 0xC0) == 0x40; }

} // namespace

SimCard::SimCard(const SimOptions& options)
    : options_(options), image_(std::make_unique<Store>(options))
{
    csd_ = makeCsd(options_.family, image_->size(), image_->readOnly());
    cid_ = makeCid(options_.family, image_->size());
    if (options_.slowCount != 0 && options_.slowFirst + options_.slowCount > image_->size() / kBlockSize)
        throw PortError("The sim option slow needs its blocks inside the card, blocks 0 to " +
                        std::to_string(image_->size() / kBlockSize - 1) + ".");
    reset();
}

SimCard::~SimCard() = default;

std::uint64_t SimCard::capacity() const { return image_->size(); }
bool SimCard::readOnly() const { return image_->readOnly(); }

// Power-up: native mode, nothing selected yet, MISO released.
void SimCard::reset()
{
    // nocard and stuck-low watch nothing: MISO keeps its resting level.
    watched_ = options_.nocard || options_.stuckLow ? 0 : pins::kChipSelect;
    outShift_ = options_.stuckLow ? 0u : ~0u;
    inShift_ = kByteStart;
    lines_ = pins::kChipSelect; // the line reset's write of 0 is a chip select fall
    e_ = {};
    e_.initTriesLeft = options_.initBusy;
    e_.crcOn = options_.crc;
    e_.readLen = defaultReadLen();
}

// An MMC reads blocks of its CSD's READ_BL_LEN until CMD16 says otherwise;
// an SD card's default is 512 bytes whatever its CSD says.
unsigned SimCard::defaultReadLen() const
{
    return isSd(options_.family) ? kBlockSize : 1u << (csd_[5] & 0x0F); // CSD [83:80]
}

// The per-access path: a few instructions unless chip select moves or a
// byte completes. While deselected only chip select is watched, so a
// clock edge here always belongs to a selected card.
void SimCard::writeData(std::uint8_t value)
{
    const auto changed = static_cast<std::uint8_t>((value ^ lines_) & watched_);
    lines_ = value;
    if (changed == 0)
        return; // MOSI set-up or an unchanged line
    if (changed != pins::kClock) [[unlikely]]
        return chipSelectChanged(value, changed);
    clockEdge(value);
}

std::uint8_t SimCard::readStatus()
{
    return static_cast<std::uint8_t>(outShift_ >> (kMisoBit - 4) & pins::kMiso);
}

// The bits noise flips in the byte exchange after noiseCount counted clock
// periods, the same on MISO and MOSI: bit b goes in period 8 - b of the
// byte. Noise works a byte at a time, so the per-access path has no work
// of its own.
std::uint8_t SimCard::noiseMask() const
{
    std::uint8_t mask = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
        if ((e_.noiseCount + 8 - bit) % options_.noise == 0)
            mask |= static_cast<std::uint8_t>(1u << bit);
    return mask;
}

inline void SimCard::clockEdge(std::uint8_t lines)
{
    if (lines & pins::kClock) {
        // Rising edge: take MOSI; the marker bit reaching bit 8 ends the byte.
        inShift_ = inShift_ << 1 | (lines >> 1 & 1);
        if (inShift_ & kByteDone) [[unlikely]]
            byteBoundary();
    } else {
        // Falling edge: the next bit goes out and stays until the next fall.
        outShift_ <<= 1;
    }
}

void SimCard::chipSelectChanged(std::uint8_t lines, unsigned changed)
{
    if (changed & pins::kChipSelect) {
        if (lines & pins::kChipSelect) {
            watched_ = pins::kChipSelect;
            outShift_ = ~0u;
            deselected(static_cast<unsigned>(std::bit_width(inShift_) - 1));
            return;
        }
        // Selected: bit and byte count start over; bit 7 goes out at once.
        watched_ = pins::kChipSelect | pins::kClock;
        inShift_ = kByteStart;
        selected();
        outShift_ = static_cast<std::uint32_t>(e_.byteOut) << 8;
    }
    if (changed & pins::kClock)
        clockEdge(lines); // in the same write as the chip select fall
}

// Chip select fell: the first byte out is ready at once.
void SimCard::selected()
{
    e_.byteOut = e_.state == State::busy ? busyByte() : kFill;
    if (options_.noise != 0)
        e_.byteOut ^= noiseMask();
}

// Chip select rose after bitsTaken bits of an unfinished byte: MISO
// released high, clocks ignored; whatever transfer ran ends (a CMD18 stream
// too), but a block being programmed or an erase goes on. A CMD25 stays
// open: in SPI mode only its Stop Tran token ends it (a block cut short is
// lost, the next 0xFC starts the next).
void SimCard::deselected(unsigned bitsTaken)
{
    if (options_.noise != 0) // the clock periods of a cut byte count too
        e_.noiseCount += bitsTaken;
    e_.frameInStream = false;
    e_.nwrPending = false;
    if (e_.state != State::busy) {
        e_.state = e_.multiWrite ? State::receiveToken : e_.spiMode ? State::command : State::native;
    } else {
        e_.afterBusy = e_.multiWrite ? State::receiveToken : State::command;
        if (e_.pendingBusy && bitsTaken == 0)
            ++e_.busyLeft; // that busy byte never went out: busy=N counts bytes the host saw
    }
    e_.pendingBusy = false;
}

void SimCard::select()
{
    if (e_.byteSelected)
        return;
    e_.byteSelected = true;
    if (options_.nocard || options_.stuckLow)
        return; // MISO keeps its resting level
    selected();
}

void SimCard::deselect()
{
    if (!e_.byteSelected)
        return;
    e_.byteSelected = false;
    if (options_.nocard || options_.stuckLow)
        return;
    deselected(0);
}

namespace {

// Fill bytes from the host in a row, from out[0], at most n.
std::size_t fillRun(const std::uint8_t* out, std::size_t n)
{
    std::size_t run = 0;
    for (std::uint64_t word; run + sizeof word <= n; run += sizeof word) {
        std::memcpy(&word, out + run, sizeof word); // eight at a time
        if (word != ~std::uint64_t{0})
            break;
    }
    while (run < n && out[run] == kFill)
        ++run;
    return run;
}

} // namespace

void SimCard::exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n)
{
    // A quiet wire and a card that answers: runs of fill bytes under a block
    // or a CMD18 stream go out as they stand, without a trip through the
    // state machine for each. Anything else takes the byte path.
    const bool bulk = options_.bulk && options_.noise == 0 && !options_.nocard && !options_.stuckLow;
    std::size_t i = 0;
    while (i < n) {
        if (bulk && e_.byteSelected && out[i] == kFill) {
            if (e_.state == State::dataOut && e_.pos < e_.dataLen) {
                const std::size_t run =
                    fillRun(out + i, std::min<std::size_t>(n - i, e_.dataLen - e_.pos));
                if (in) {
                    in[i] = e_.byteOut;
                    std::memcpy(in + i + 1, data_.data() + e_.pos, run - 1);
                }
                e_.byteOut = data_[e_.pos + run - 1];
                e_.pos += static_cast<unsigned>(run);
                i += run;
                e_.pendingBusy = false;
                continue;
            }
            if (e_.state == State::readStream) {
                i += streamRun(out + i, in ? in + i : nullptr, n - i);
                continue;
            }
        }
        const std::uint8_t got = exchange(out[i]);
        if (in)
            in[i] = got;
        ++i;
    }
}

std::uint8_t SimCard::exchange(std::uint8_t in)
{
    if (options_.nocard || options_.stuckLow)
        return options_.stuckLow ? 0x00 : kFill;
    if (!e_.byteSelected)
        return kFill; // clocks without chip select: the card ignores them
    const std::uint8_t out = e_.byteOut;
    e_.byteOut = options_.noise != 0 ? noisyByte(in) : onByte(in);
    return out;
}

void SimCard::byteBoundary()
{
    const auto in = static_cast<std::uint8_t>(inShift_);
    const std::uint8_t next = options_.noise != 0 ? noisyByte(in) : onByte(in);
    inShift_ = kByteStart;
    // Keep the current MISO bit until the falling edge; the new byte's
    // bit 7 lands on bit 15 with that edge's shift.
    outShift_ = (outShift_ & kMisoHigh) | static_cast<std::uint32_t>(next) << (kMisoBit - 8);
}

// onByte through a noisy wire: the byte as the card takes it, the next as
// the host samples it. Kept apart so the quiet path stays as lean as it was.
[[gnu::noinline]] std::uint8_t SimCard::noisyByte(std::uint8_t in)
{
    in ^= noiseMask();
    e_.noiseCount += 8;
    return static_cast<std::uint8_t>(onByte(in) ^ noiseMask());
}

// Takes the byte the host just sent and returns the one to send next.
std::uint8_t SimCard::onByte(std::uint8_t in)
{
    e_.pendingBusy = false;
    switch (e_.state) {
    case State::native:
    case State::command:
        if (isCommandStart(in))
            beginFrame(in);
        return kFill;
    case State::argument:
        e_.frame[e_.frameLen++] = in;
        if (e_.frameLen < e_.frame.size())
            return e_.frameInStream ? streamByte() : kFill; // a CMD18 stream runs on under the frame
        endFrame();
        return nextOut();
    case State::receiveToken:
        return receiveToken(in);
    case State::receiveData:
        // A command byte here is data: the host is mid-block.
        block_[e_.blockLen++] = in;
        if (e_.blockLen < block_.size())
            return kFill;
        return program();
    case State::busy:
        // Inside an open CMD25 the card takes nothing while it programs: a
        // token or a frame sent now is lost, and the transfer stays open.
        return busyByte();
    case State::responseDelay:
    case State::response:
    case State::dataDelay:
    case State::dataStart:
    case State::dataOut:
    case State::readStream:
        // The host may start a new command without raising chip select,
        // e.g. after giving up on a start token, or CMD12 to end a stream.
        if (isCommandStart(in)) {
            const bool stream = e_.state == State::readStream;
            beginFrame(in);
            e_.frameInStream = stream;
            return stream ? streamByte() : kFill;
        }
        return nextOut();
    }
    return kFill;
}

// Steps the answer in progress: Ncr fills, R1 (R2, R3), Nac fills, token,
// data; a stream's blocks; busy after R1b.
std::uint8_t SimCard::nextOut()
{
    for (;;) {
        switch (e_.state) {
        case State::responseDelay:
            if (e_.wait > 0) {
                --e_.wait;
                if (e_.stuffFromStream) { // the card was still sending when the frame ended
                    e_.stuffFromStream = false;
                    return streamByte();
                }
                return kFill;
            }
            e_.state = State::response;
            e_.pos = 0;
            break;
        case State::response:
            if (e_.pos < e_.respLen)
                return e_.resp[e_.pos++];
            e_.state = e_.afterResponse;
            e_.wait = e_.nac;
            break;
        case State::dataDelay:
            if (options_.nac >= kNacNever)
                return kFill;
            if (e_.wait > 0) {
                --e_.wait;
                return kFill;
            }
            e_.state = State::dataStart;
            break;
        case State::dataStart:
            e_.state = e_.dataLen > 0 ? State::dataOut : State::command;
            e_.pos = 0;
            return e_.token;
        case State::dataOut:
            if (e_.pos < e_.dataLen)
                return data_[e_.pos++];
            e_.state = State::command;
            break;
        case State::readStream:
            return streamByte();
        case State::busy:
            return busyByte();
        default:
            return kFill;
        }
    }
}

// The next byte of a CMD18 stream: Nac fills, the token, the block and its
// CRC16; the next block is loaded as the last CRC byte goes out.
std::uint8_t SimCard::streamByte()
{
    switch (e_.phase) {
    case Phase::gap:
        if (options_.nac >= kNacNever)
            return kFill;
        if (e_.gapLeft > 0) {
            --e_.gapLeft;
            return kFill;
        }
        e_.phase = e_.dataLen > 0 ? Phase::data : Phase::ended;
        e_.streamPos = 0;
        e_.status2 |= e_.streamError; // only once the error token is out
        return e_.token;
    case Phase::data: {
        const std::uint8_t b = data_[e_.streamPos++];
        if (e_.streamPos == e_.dataLen) {
            e_.readOffset += e_.readLen;
            loadStreamBlock();
        }
        return b;
    }
    case Phase::ended:
        break;
    }
    return kFill;
}

// As many streamByte() calls would give them, a stretch at a time: the
// gap, the block and its CRC16 are copied; the token and the loading of
// the next block go through streamByte() and loadStreamBlock() as ever.
// to may be null.
void SimCard::streamBytes(std::uint8_t* to, std::size_t n)
{
    while (n > 0) {
        std::size_t m = 1;
        if (e_.phase == Phase::data) {
            m = std::min<std::size_t>(n, e_.dataLen - e_.streamPos);
            if (to)
                std::memcpy(to, data_.data() + e_.streamPos, m);
            e_.streamPos += static_cast<unsigned>(m);
            if (e_.streamPos == e_.dataLen) {
                e_.readOffset += e_.readLen;
                loadStreamBlock();
            }
        } else if (e_.phase == Phase::ended || options_.nac >= kNacNever) {
            m = n; // fill bytes until CMD12
            if (to)
                std::memset(to, kFill, m);
        } else if (e_.gapLeft > 0) {
            m = std::min<std::size_t>(n, e_.gapLeft);
            e_.gapLeft -= static_cast<unsigned>(m);
            if (to)
                std::memset(to, kFill, m);
        } else {
            const std::uint8_t token = streamByte();
            if (to)
                *to = token;
        }
        if (to)
            to += m;
        n -= m;
    }
}

// A run of fill bytes from the host during a CMD18 stream, as onByte would
// answer each: the byte already prepared goes first, and the byte after
// the run is prepared last. Returns the run's length, at least 1.
std::size_t SimCard::streamRun(const std::uint8_t* out, std::uint8_t* in, std::size_t n)
{
    const std::size_t run = fillRun(out, n);
    if (in)
        in[0] = e_.byteOut;
    streamBytes(in ? in + 1 : nullptr, run - 1);
    e_.byteOut = streamByte();
    e_.pendingBusy = false;
    return run;
}

// The stream's block at readOffset, or the error token that ends the
// stream: past the card's end, a failed image read, or error-token=N.
void SimCard::loadStreamBlock()
{
    e_.phase = Phase::gap;
    e_.gapLeft = readGap(e_.readOffset);
    e_.dataLen = 0;
    e_.streamError = 0;
    if (options_.errorToken >= 0) {
        e_.token = static_cast<std::uint8_t>(options_.errorToken);
    } else if (e_.readOffset >= image_->size()) {
        e_.token = kOutOfRangeToken;
        e_.streamError = kStatusOutOfRange;
    } else if (!image_->read(e_.readOffset, data_.data(), e_.readLen)) {
        e_.token = kReadErrorToken;
        e_.streamError = kStatusError;
    } else {
        e_.token = kTokenStart;
        putCheckBytes(e_.readLen);
        e_.dataLen = e_.readLen + 2;
    }
}

// After CMD24's R1 the start token 0xFE; in a CMD25 stream 0xFC for each
// block, or the stop token 0xFD: one fill byte, then busy. The byte right
// after R1 is N_WR: the card does not look for a token there. Both take
// tokens only: a frame's bytes are no command here (a 0xFE among them
// starts the block). Chip select high ends a CMD24's wait.
std::uint8_t SimCard::receiveToken(std::uint8_t in)
{
    if (e_.nwrPending) {
        e_.nwrPending = false;
        return kFill;
    }
    if (in == (e_.multiWrite ? kTokenMultiWrite : kTokenStart)) {
        e_.state = State::receiveData;
        e_.blockLen = 0;
    } else if (e_.multiWrite && in == kTokenStopTran) {
        e_.multiWrite = false;
        startBusy(options_.busy, State::command);
    }
    return kFill;
}

std::uint8_t SimCard::busyByte()
{
    if (e_.busyLeft == 0) {
        e_.state = e_.afterBusy;
        return kFill;
    }
    --e_.busyLeft;
    e_.pendingBusy = true;
    return kBusy;
}

// Busy from the next byte on, then the state after.
void SimCard::startBusy(unsigned bytes, State after)
{
    if (bytes == 0) {
        e_.state = after; // busy=0: the next byte may start a frame at once
        return;
    }
    e_.state = State::busy;
    e_.busyLeft = bytes;
    e_.afterBusy = after;
}

// A frame ends any CMD25 stream; one begun mid-CMD18 is marked so by onByte.
void SimCard::beginFrame(std::uint8_t first)
{
    e_.frame[0] = first;
    e_.frameLen = 1;
    e_.state = State::argument;
    e_.multiWrite = false;
}

void SimCard::endFrame()
{
    const std::uint8_t index = e_.frame[0] & 0x3F;
    const auto argument = static_cast<std::uint32_t>(bigEndian(e_.frame.data() + 1, 4));
    if (!e_.spiMode) {
        // Native mode checks the CRC; only a valid CMD0 with chip select low
        // switches to SPI mode, where CRCs are off until CMD59.
        if (index != cmd::GO_IDLE_STATE || e_.frame[5] != kCmd0Crc) {
            e_.state = State::native;
            return;
        }
        e_.spiMode = true;
    }
    e_.state = State::responseDelay;
    e_.wait = options_.ncr;
    // A frame that ends a CMD18 stream: the first byte after it is still the
    // stream's, the stuff byte before CMD12's R1.
    e_.stuffFromStream = e_.frameInStream;
    e_.frameInStream = false;
    if (crcRefused(index)) {
        // Not executed; a pending CMD55 is spent, so the host sends it again.
        e_.appCmd = false;
        e_.afterResponse = State::command;
        e_.resp[0] = static_cast<std::uint8_t>((e_.idle ? r1::kIdle : 0) | r1::kCrcError);
        e_.respLen = 1;
        return;
    }
    execute(index, argument);
}

// CMD0 in native mode is checked above. After that only CMD8 on an SD 2.0
// card, as the SD standard requires, until CMD59 turns checks on for every
// frame (end bit included) and written block; crc: on from power-up.
bool SimCard::crcRefused(std::uint8_t index) const
{
    const bool checked = e_.crcOn || (index == cmd::SEND_IF_COND && options_.family != CardFamily::sdv1 &&
                                      isSd(options_.family));
    return checked && frameCrc(e_.frame.data()) != e_.frame[5];
}

// A byte address (MMC, SD 1.x, SDSC) or a block number (SDHC, SDXC) to an
// offset in the image, with the R1 bits of a refusal.
std::uint8_t SimCard::addressCheck(std::uint32_t argument, std::uint64_t& offset) const
{
    std::uint8_t r1 = 0;
    offset = isHighCapacity(options_.family) ? std::uint64_t{argument} * kBlockSize : argument;
    if (offset >= image_->size())
        r1 |= r1::kParameterError; // past the end of the card
    if (offset % kBlockSize != 0)
        r1 |= r1::kAddressError; // the block would cross a block boundary
    return r1;
}

// Idle, a card takes only its start-up commands; an SD card knows no CMD1.
bool SimCard::legalInIdle(std::uint8_t index, bool app) const
{
    if (!isSd(options_.family))
        return index == cmd::GO_IDLE_STATE || index == cmd::SEND_OP_COND || index == cmd::READ_OCR ||
               index == cmd::CRC_ON_OFF;
    if (app && index == cmd::SD_SEND_OP_COND)
        return true;
    if (index == cmd::SEND_OP_COND && options_.cmd1)
        return true;
    return index == cmd::GO_IDLE_STATE || index == cmd::SEND_IF_COND || index == cmd::APP_CMD ||
           index == cmd::READ_OCR || index == cmd::CRC_ON_OFF;
}

namespace {

bool inEraseSequence(std::uint8_t index)
{
    return index == cmd::ERASE_WR_BLK_START || index == cmd::ERASE_WR_BLK_END || index == cmd::ERASE ||
           index == cmd::SEND_STATUS || index == cmd::GO_IDLE_STATE;
}

} // namespace

void SimCard::execute(std::uint8_t index, std::uint32_t argument)
{
    const bool sd = isSd(options_.family);
    const bool app = e_.appCmd;
    e_.appCmd = false; // CMD55 covers the one command after it
    const std::uint8_t idleBit = e_.idle ? r1::kIdle : 0;
    const std::uint8_t illegal = idleBit | r1::kIllegalCommand;
    e_.afterResponse = State::command;
    e_.respLen = 1;
    e_.resp[0] = idleBit;
    if (e_.idle && !legalInIdle(index, app)) {
        e_.resp[0] = illegal;
        return;
    }
    // An old card that reads and writes one block a command.
    if (options_.singleBlock && !app &&
        (index == cmd::READ_MULTIPLE_BLOCK || index == cmd::WRITE_MULTIPLE_BLOCK)) {
        e_.resp[0] = illegal;
        return;
    }
    // A command out of the erase sequence drops it (CMD13 may come between).
    if ((e_.eraseStartSet || e_.eraseEndSet) && !inEraseSequence(index)) {
        e_.eraseStartSet = false;
        e_.eraseEndSet = false;
        e_.resp[0] |= r1::kEraseReset;
    }
    // After CMD55 an ACMD; CMD0 and a repeated CMD55 keep their meaning.
    if (app && index != cmd::GO_IDLE_STATE && index != cmd::APP_CMD)
        return executeApp(index, argument);
    switch (index) {
    case cmd::GO_IDLE_STATE: // a software reset: start-up, CRC, speed, erase and block length as at power-up
        e_.idle = true;
        e_.initTriesLeft = options_.initBusy;
        e_.crcOn = options_.crc;
        e_.readLen = defaultReadLen();
        e_.eraseStartSet = false;
        e_.eraseEndSet = false;
        if (e_.highSpeed) {
            e_.highSpeed = false;
            csd_ = makeCsd(options_.family, image_->size(), image_->readOnly());
        }
        e_.resp[0] = r1::kIdle;
        break;
    case cmd::SEND_OP_COND:
        if (sd && !options_.cmd1) {
            e_.resp[0] = illegal;
        } else if (sd) {
            sdSendOpCond(argument); // as ACMD41: a high-capacity card waits for HCS
        } else if (e_.initTriesLeft > 0) {
            --e_.initTriesLeft;
        } else {
            e_.idle = false;
            e_.resp[0] = 0x00;
        }
        break;
    case cmd::SWITCH_FUNC:
        if (!sd || options_.family == CardFamily::sdv1)
            e_.resp[0] = illegal; // MMC 3.x and SD 1.0 have no CMD6
        else
            switchFunction(argument);
        break;
    case cmd::SEND_IF_COND:
        if (!sd || options_.family == CardFamily::sdv1)
            e_.resp[0] = illegal; // MMC and SD 1.x know no CMD8
        else
            sendIfCond(argument);
        break;
    case cmd::APP_CMD:
        if (sd)
            e_.appCmd = true;
        else
            e_.resp[0] = illegal;
        break;
    case cmd::SD_SEND_OP_COND: // without CMD55
        e_.resp[0] = illegal;
        break;
    case cmd::SET_BLOCKLEN:
        if (argument == kBlockSize || argument == defaultReadLen())
            e_.readLen = argument;
        else
            e_.resp[0] = r1::kParameterError; // 512-byte blocks, or an MMC's READ_BL_LEN
        break;
    case cmd::SEND_CSD:
        startData(csd_.data(), 16);
        break;
    case cmd::SEND_CID:
        startData(cid_.data(), 16);
        break;
    case cmd::STOP_TRANSMISSION: // R1b after the stuff byte; with no stream it stops nothing
        startBusyAfterResponse(kStopBusy);
        break;
    case cmd::SEND_STATUS: // R2
        e_.resp[1] = e_.status2;
        e_.status2 = 0;
        e_.respLen = 2;
        break;
    case cmd::READ_OCR: { // R3: the power-up bit once started; CCS only then
        std::uint32_t ocr = ocr::kVdd27to36;
        if (!e_.idle)
            ocr |= ocr::kPowerUp | (isHighCapacity(options_.family) ? ocr::kCcs : 0);
        for (unsigned i = 0; i < 4; ++i)
            e_.resp[1 + i] = static_cast<std::uint8_t>(ocr >> (24 - 8 * i));
        e_.respLen = 5;
        break;
    }
    case cmd::READ_SINGLE_BLOCK:
    case cmd::READ_MULTIPLE_BLOCK: {
        std::uint64_t offset = 0;
        e_.resp[0] |= addressCheck(argument, offset);
        if (e_.resp[0] & (r1::kParameterError | r1::kAddressError))
            break;
        if (index == cmd::READ_SINGLE_BLOCK) {
            startBlockRead(offset);
        } else {
            e_.readOffset = offset;
            loadStreamBlock();
            e_.afterResponse = State::readStream;
        }
        break;
    }
    case cmd::WRITE_BLOCK:
    case cmd::WRITE_MULTIPLE_BLOCK: {
        std::uint64_t offset = 0;
        e_.resp[0] |= addressCheck(argument, offset);
        if (e_.resp[0] & (r1::kParameterError | r1::kAddressError))
            break;
        e_.writeOffset = offset;
        e_.multiWrite = index == cmd::WRITE_MULTIPLE_BLOCK;
        e_.writeRefused = false;
        e_.wellWritten = 0;
        e_.nwrPending = true;
        e_.afterResponse = State::receiveToken;
        break;
    }
    case cmd::ERASE_WR_BLK_START:
    case cmd::ERASE_WR_BLK_END:
        eraseAddress(index, argument);
        break;
    case cmd::ERASE:
        erase();
        break;
    case cmd::CRC_ON_OFF: // the crc option's card checks whatever CMD59 says
        if (options_.junkCrc) { // a card without CMD59
            e_.resp[0] = illegal;
            break;
        }
        e_.crcOn = options_.crc || (argument & kCrcOn) != 0;
        break;
    default:
        e_.resp[0] = illegal;
        break;
    }
}

// ACMD41, ACMD13, ACMD23, ACMD51: SD cards only, as only they take CMD55.
void SimCard::executeApp(std::uint8_t index, std::uint32_t argument)
{
    switch (index) {
    case cmd::SD_SEND_OP_COND:
        sdSendOpCond(argument);
        break;
    case cmd::SEND_STATUS: { // ACMD13 SD_STATUS: R2, then the 64-byte block
        e_.resp[1] = e_.status2;
        e_.status2 = 0;
        e_.respLen = 2;
        const auto status = makeSdStatus(options_.family);
        startData(status.data(), static_cast<unsigned>(status.size()));
        break;
    }
    case cmd::SET_WR_BLK_ERASE_COUNT:
        break; // a pre-erase hint for the next CMD25; blocks not written after it keep their data
    case cmd::SEND_NUM_WR_BLOCKS: { // ACMD22: blocks the last write took, 32 bits MSB first
        const std::uint8_t count[4] = {
            static_cast<std::uint8_t>(e_.wellWritten >> 24), static_cast<std::uint8_t>(e_.wellWritten >> 16),
            static_cast<std::uint8_t>(e_.wellWritten >> 8), static_cast<std::uint8_t>(e_.wellWritten)};
        startData(count, 4);
        break;
    }
    case cmd::SEND_SCR: {
        const auto scr = makeScr(options_.family);
        startData(scr.data(), static_cast<unsigned>(scr.size()));
        break;
    }
    default:
        e_.resp[0] |= r1::kIllegalCommand;
        break;
    }
}

// R7: command version 0, the voltage accepted (VCA) and the check pattern
// echoed. In SPI mode the card always answers: a VHS other than 0001 alone
// (2.7-3.6 V) gets VCA 0.
void SimCard::sendIfCond(std::uint32_t argument)
{
    const bool match = (argument >> 8 & 0xF) == kVhs27to36;
    e_.resp[1] = 0x00;
    e_.resp[2] = 0x00;
    e_.resp[3] = match ? kVhs27to36 : 0;
    e_.resp[4] = static_cast<std::uint8_t>(argument);
    e_.respLen = 5;
}

// ACMD41 (and CMD1 on an SD card that takes it): init-busy tries answered
// idle, then ready. An SDHC or SDXC card stays idle for ever for a host that
// does not set HCS.
void SimCard::sdSendOpCond(std::uint32_t argument)
{
    if (!e_.idle)
        return;
    if (isHighCapacity(options_.family) && (argument & kHcs) == 0)
        return;
    if (e_.initTriesLeft > 0) {
        --e_.initTriesLeft;
        return;
    }
    e_.idle = false;
    e_.resp[0] = 0x00;
}

// CMD6: the status block for mode 0 (check) or 1 (switch). A switch takes
// effect only when every group's choice is served; high speed shows in the
// CSD's TRAN_SPEED.
void SimCard::switchFunction(std::uint32_t argument)
{
    const auto status = makeSwitchStatus(argument, e_.highSpeed ? 1 : 0);
    constexpr unsigned kResults = 14; // bytes 14-16: the six groups' functions, [399:376]
    bool refused = false;
    for (unsigned i = kResults; i < kResults + 3; ++i)
        refused = refused || (status[i] >> 4) == 0xF || (status[i] & 0xF) == 0xF;
    const bool highSpeed = (status[kResults + 2] & 0xF) == 1;
    if ((argument & kSwitchMode) && !refused && highSpeed != e_.highSpeed) {
        e_.highSpeed = highSpeed;
        csd_ = makeCsd(options_.family, image_->size(), image_->readOnly(), highSpeed);
    }
    startData(status.data(), static_cast<unsigned>(status.size()));
}

// CMD32 (first block) or CMD33 (last block): byte or block addresses as
// for reads. CMD33 before CMD32 is out of sequence.
void SimCard::eraseAddress(std::uint8_t index, std::uint32_t argument)
{
    std::uint64_t offset = 0;
    const std::uint8_t refused = addressCheck(argument, offset);
    if (refused != 0) {
        e_.resp[0] |= refused;
        e_.eraseStartSet = false;
        e_.eraseEndSet = false;
    } else if (index == cmd::ERASE_WR_BLK_START) {
        e_.eraseStart = offset;
        e_.eraseStartSet = true;
        e_.eraseEndSet = false;
    } else if (!e_.eraseStartSet) {
        e_.resp[0] |= r1::kEraseSeqError;
    } else {
        e_.eraseEnd = offset;
        e_.eraseEndSet = true;
    }
}

// CMD38: R1b; busy one byte for each erase sector (128 blocks) of the
// range on top of busy=N. A read-only card skips the erase and says so in R2.
void SimCard::erase()
{
    const bool ready = e_.eraseStartSet && e_.eraseEndSet;
    e_.eraseStartSet = false;
    e_.eraseEndSet = false;
    if (!ready) {
        e_.resp[0] |= r1::kEraseSeqError;
        return;
    }
    if (e_.eraseEnd < e_.eraseStart) {
        e_.resp[0] |= r1::kEraseSeqError;
        e_.status2 |= kStatusEraseParam;
        return;
    }
    const std::uint64_t blocks = (e_.eraseEnd - e_.eraseStart) / kBlockSize + 1;
    if (image_->readOnly())
        e_.status2 |= kStatusWpEraseSkip;
    else if (!image_->erase(e_.eraseStart, blocks * kBlockSize))
        e_.status2 |= kStatusError;
    const std::uint64_t sectors = std::min((blocks + kEraseSectorBlocks - 1) / kEraseSectorBlocks, kEraseBusyMax);
    startBusyAfterResponse(static_cast<unsigned>(options_.busy + sectors));
}

// R1b: busy from the byte after R1 on.
void SimCard::startBusyAfterResponse(unsigned bytes)
{
    e_.afterResponse = State::busy;
    e_.busyLeft = bytes;
    e_.afterBusy = State::command;
}

// After R1: Nac fills, then the start token and n bytes with their CRC16,
// or the error token alone.
void SimCard::startData(const std::uint8_t* bytes, unsigned n)
{
    e_.afterResponse = State::dataDelay;
    e_.nac = options_.nac;
    if (options_.errorToken >= 0) {
        e_.token = static_cast<std::uint8_t>(options_.errorToken);
        e_.dataLen = 0;
        return;
    }
    e_.token = kTokenStart;
    if (bytes != data_.data())
        std::memcpy(data_.data(), bytes, n);
    putCheckBytes(n);
    e_.dataLen = n + 2;
}

// The CRC16 after n bytes of data_; junk-crc with CRC off: 0x0000, as some
// cards send while nobody asked them to check.
void SimCard::putCheckBytes(unsigned n)
{
    const std::uint16_t crc = options_.junkCrc && !e_.crcOn ? 0 : crc16(data_.data(), n);
    data_[n] = static_cast<std::uint8_t>(crc >> 8);
    data_[n + 1] = static_cast<std::uint8_t>(crc);
}

void SimCard::startBlockRead(std::uint64_t offset)
{
    if (options_.errorToken < 0 && !image_->read(offset, data_.data(), e_.readLen)) {
        e_.afterResponse = State::dataDelay;
        e_.token = kReadErrorToken;
        e_.dataLen = 0;
    } else {
        startData(data_.data(), e_.readLen);
    }
    e_.nac = readGap(offset);
}

bool SimCard::inSlowRegion(std::uint64_t offset) const
{
    const std::uint64_t block = offset / kBlockSize;
    return options_.slowCount != 0 && block >= options_.slowFirst && block - options_.slowFirst < options_.slowCount;
}

unsigned SimCard::readGap(std::uint64_t offset) const
{
    return inSlowRegion(offset) ? options_.slowBytes : options_.nac;
}

// busy=, or the slow region's; a stall of busy-max every kStallPeriod-th
// block, the longer when both apply.
unsigned SimCard::programBusy(std::uint64_t offset)
{
    ++programmed_;
    unsigned bytes = inSlowRegion(offset) ? options_.slowBytes : options_.busy;
    if (options_.busyMax != 0 && programmed_ % kStallPeriod == 0)
        bytes = std::max(bytes, options_.busyMax);
    return bytes;
}

// The whole block and its CRC are in: store it, then answer the data
// response token. A block is in the image before its token goes out. In a
// CMD25 stream, once a block is refused the rest are too, until 0xFD.
std::uint8_t SimCard::program()
{
    std::uint8_t token = kDataAccepted;
    const auto sentCrc = static_cast<std::uint16_t>(block_[kBlockSize] << 8 | block_[kBlockSize + 1]);
    if (e_.writeRefused) {
        token = kDataWriteError;
    } else if (e_.crcOn && crc16(block_.data(), kBlockSize) != sentCrc) {
        token = kDataCrcError; // damaged on the way: not written
    } else if (options_.writeResponse == WriteResponse::crc) {
        token = kDataCrcError;
    } else if (options_.writeResponse == WriteResponse::error) {
        token = kDataWriteError;
        e_.status2 |= kStatusError;
    } else if (e_.writeOffset >= image_->size()) {
        token = kDataWriteError; // a CMD25 stream ran past the card's end
        e_.status2 |= kStatusOutOfRange;
    } else if (image_->readOnly()) {
        token = kDataWriteError;
        e_.status2 |= kStatusWpViolation;
    } else if (!image_->write(e_.writeOffset, block_.data(), kBlockSize)) {
        token = kDataWriteError;
        e_.status2 |= kStatusError;
    }
    const State next = e_.multiWrite ? State::receiveToken : State::command;
    if (token == kDataAccepted) {
        const unsigned busy = programBusy(e_.writeOffset);
        e_.writeOffset += kBlockSize;
        ++e_.wellWritten;
        startBusy(busy, next);
    } else {
        e_.writeRefused = e_.multiWrite;
        e_.state = next;
    }
    return token;
}

std::unique_ptr<Port> openSimCard(const SimOptions& options)
{
    return std::make_unique<SimCard>(options);
}

} // namespace mmc::sim
