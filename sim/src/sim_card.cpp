#include "mmcbench/sim_card.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "image.h"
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
constexpr unsigned kNoiseMiso = 1;                 // noiseMask sides
constexpr unsigned kNoiseMosi = 2;
constexpr std::uint8_t kVhs27to36 = 0x1;           // CMD8 VHS / R7 VCA 0001: 2.7-3.6 V

// R2 second byte.
constexpr std::uint8_t kStatusError = 0x04;
constexpr std::uint8_t kStatusWpViolation = 0x20;

// Start bit 0, transmission bit 1: the first byte of a command frame.
bool isCommandStart(std::uint8_t b) { return (b & 0xC0) == 0x40; }

} // namespace

SimCard::SimCard(const SimOptions& options)
    : options_(options), image_(std::make_unique<Image>(options))
{
    csd_ = makeCsd(options_.family, image_->size(), image_->readOnly());
    cid_ = makeCid(options_.family, image_->size());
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
    noiseCount_ = 0;
    byteOut_ = kFill;
    byteSelected_ = false;
    outShift_ = options_.stuckLow ? 0u : ~0u;
    inShift_ = kByteStart;
    lines_ = pins::kChipSelect; // the line reset's write of 0 is a chip select fall
    state_ = State::native;
    afterResponse_ = State::command;
    spiMode_ = false;
    idle_ = true;
    appCmd_ = false;
    initTriesLeft_ = options_.initBusy;
    wait_ = 0;
    busyLeft_ = 0;
    pendingBusy_ = false;
    pos_ = 0;
    respLen_ = 0;
    dataLen_ = 0;
    blockLen_ = 0;
    token_ = kTokenStart;
    status2_ = 0;
    writeOffset_ = 0;
    frame_.fill(0);
    frameLen_ = 0;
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

// The bits of the byte exchange starting after noiseCount_ counted bits
// that noise flips: side 1 is MISO, 2 is MOSI (bit b is counted at
// 2 * (7 - b) + side). Noise works a byte at a time, so the per-access
// path has no work of its own.
std::uint8_t SimCard::noiseMask(unsigned side) const
{
    std::uint8_t mask = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
        if ((noiseCount_ + 2 * (7 - bit) + side) % options_.noise == 0)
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
        outShift_ = static_cast<std::uint32_t>(byteOut_) << 8;
    }
    if (changed & pins::kClock)
        clockEdge(lines); // in the same write as the chip select fall
}

// Chip select fell: the first byte out is ready at once.
void SimCard::selected()
{
    byteOut_ = state_ == State::busy ? busyByte() : kFill;
    if (options_.noise != 0)
        byteOut_ ^= noiseMask(kNoiseMiso);
}

// Chip select rose after bitsTaken bits of an unfinished byte: MISO
// released high, clocks ignored; whatever transfer ran ends, but a block
// being programmed goes on.
void SimCard::deselected(unsigned bitsTaken)
{
    if (options_.noise != 0) // the clock periods of a cut byte count too
        noiseCount_ += 2 * static_cast<std::uint64_t>(bitsTaken);
    if (state_ != State::busy)
        state_ = spiMode_ ? State::command : State::native;
    else if (pendingBusy_ && bitsTaken == 0)
        ++busyLeft_; // that busy byte never went out: busy=N counts bytes the host saw
    pendingBusy_ = false;
}

void SimCard::select()
{
    if (byteSelected_)
        return;
    byteSelected_ = true;
    if (options_.nocard || options_.stuckLow)
        return; // MISO keeps its resting level
    selected();
}

void SimCard::deselect()
{
    if (!byteSelected_)
        return;
    byteSelected_ = false;
    if (options_.nocard || options_.stuckLow)
        return;
    deselected(0);
}

void SimCard::exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        // A block streaming out under fill bytes: its bytes go out as they
        // stand, without a trip through the state machine for each.
        if (state_ == State::dataOut && byteSelected_ && options_.noise == 0 && !options_.nocard &&
            !options_.stuckLow && out[i] == kFill && pos_ < dataLen_) {
            std::size_t run = 0;
            const std::size_t most = std::min<std::size_t>(n - i, dataLen_ - pos_);
            while (run < most && out[i + run] == kFill)
                ++run;
            if (in) {
                in[i] = byteOut_;
                std::memcpy(in + i + 1, data_.data() + pos_, run - 1);
            }
            byteOut_ = data_[pos_ + run - 1];
            pos_ += static_cast<unsigned>(run);
            i += run;
            pendingBusy_ = false;
            continue;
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
    if (!byteSelected_)
        return kFill; // clocks without chip select: the card ignores them
    const std::uint8_t out = byteOut_;
    byteOut_ = options_.noise != 0 ? noisyByte(in) : onByte(in);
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
    in ^= noiseMask(kNoiseMosi);
    noiseCount_ += 16;
    return static_cast<std::uint8_t>(onByte(in) ^ noiseMask(kNoiseMiso));
}

// Takes the byte the host just sent and returns the one to send next.
std::uint8_t SimCard::onByte(std::uint8_t in)
{
    pendingBusy_ = false;
    switch (state_) {
    case State::native:
    case State::command:
        if (isCommandStart(in))
            beginFrame(in);
        return kFill;
    case State::argument:
        frame_[frameLen_++] = in;
        if (frameLen_ < frame_.size())
            return kFill;
        endFrame();
        return nextOut();
    case State::receiveToken:
        if (in == kTokenStart) {
            state_ = State::receiveData;
            blockLen_ = 0;
        } else if (isCommandStart(in)) {
            beginFrame(in);
        }
        return kFill;
    case State::receiveData:
        // A command byte here is data: the host is mid-block.
        block_[blockLen_++] = in;
        if (blockLen_ < block_.size())
            return kFill;
        return program();
    case State::busy:
        return busyByte();
    case State::responseDelay:
    case State::response:
    case State::dataDelay:
    case State::dataStart:
    case State::dataOut:
        // The host may start a new command without raising chip select,
        // e.g. after giving up on a start token.
        if (isCommandStart(in)) {
            beginFrame(in);
            return kFill;
        }
        return nextOut();
    }
    return kFill;
}

// Steps the answer in progress: Ncr fills, R1 (R2, R3), Nac fills, token, data.
std::uint8_t SimCard::nextOut()
{
    for (;;) {
        switch (state_) {
        case State::responseDelay:
            if (wait_ > 0) {
                --wait_;
                return kFill;
            }
            state_ = State::response;
            pos_ = 0;
            break;
        case State::response:
            if (pos_ < respLen_)
                return resp_[pos_++];
            state_ = afterResponse_;
            wait_ = options_.nac;
            break;
        case State::dataDelay:
            if (options_.nac >= kNacNever)
                return kFill;
            if (wait_ > 0) {
                --wait_;
                return kFill;
            }
            state_ = State::dataStart;
            break;
        case State::dataStart:
            state_ = dataLen_ > 0 ? State::dataOut : State::command;
            pos_ = 0;
            return token_;
        case State::dataOut:
            if (pos_ < dataLen_)
                return data_[pos_++];
            state_ = State::command;
            break;
        default:
            return kFill;
        }
    }
}

std::uint8_t SimCard::busyByte()
{
    if (busyLeft_ == 0) {
        state_ = State::command;
        return kFill;
    }
    --busyLeft_;
    pendingBusy_ = true;
    return kBusy;
}

void SimCard::beginFrame(std::uint8_t first)
{
    frame_[0] = first;
    frameLen_ = 1;
    state_ = State::argument;
}

void SimCard::endFrame()
{
    const std::uint8_t index = frame_[0] & 0x3F;
    const std::uint32_t argument = static_cast<std::uint32_t>(frame_[1]) << 24 |
                                   static_cast<std::uint32_t>(frame_[2]) << 16 |
                                   static_cast<std::uint32_t>(frame_[3]) << 8 | frame_[4];
    if (!spiMode_) {
        // Native mode checks the CRC; only a valid CMD0 with chip select low
        // switches to SPI mode, where CRCs are off.
        if (index != cmd::GO_IDLE_STATE || frame_[5] != kCmd0Crc) {
            state_ = State::native;
            return;
        }
        spiMode_ = true;
    }
    state_ = State::responseDelay;
    wait_ = options_.ncr;
    if (crcRefused(index)) {
        // Not executed; a pending CMD55 is spent, so the host sends it again.
        appCmd_ = false;
        afterResponse_ = State::command;
        resp_[0] = static_cast<std::uint8_t>((idle_ ? r1::kIdle : 0) | r1::kCrcError);
        respLen_ = 1;
        return;
    }
    execute(index, argument);
}

// With crc every frame's check byte must be right (end bit included). An SD
// 2.0 card checks CMD8's whatever the setting, as the SD standard requires.
bool SimCard::crcRefused(std::uint8_t index) const
{
    const bool checked = options_.crc || (index == cmd::SEND_IF_COND && options_.family != CardFamily::sdv1 &&
                                           isSd(options_.family));
    return checked && frameCrc(frame_.data()) != frame_[5];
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
    return index == cmd::GO_IDLE_STATE || index == cmd::SEND_IF_COND || index == cmd::APP_CMD ||
           index == cmd::READ_OCR || index == cmd::CRC_ON_OFF;
}

void SimCard::execute(std::uint8_t index, std::uint32_t argument)
{
    const bool sd = isSd(options_.family);
    const bool app = appCmd_;
    appCmd_ = false; // CMD55 covers the one command after it
    const std::uint8_t idleBit = idle_ ? r1::kIdle : 0;
    const std::uint8_t illegal = idleBit | r1::kIllegalCommand;
    afterResponse_ = State::command;
    respLen_ = 1;
    resp_[0] = idleBit;
    if (idle_ && !legalInIdle(index, app)) {
        resp_[0] = illegal;
        return;
    }
    // After CMD55 only ACMD41 exists here; CMD0 and a repeated CMD55 keep their meaning.
    if (app && index != cmd::SD_SEND_OP_COND && index != cmd::GO_IDLE_STATE && index != cmd::APP_CMD) {
        resp_[0] = illegal;
        return;
    }
    switch (index) {
    case cmd::GO_IDLE_STATE:
        idle_ = true;
        initTriesLeft_ = options_.initBusy;
        resp_[0] = r1::kIdle;
        break;
    case cmd::SEND_OP_COND:
        if (sd) {
            resp_[0] = illegal;
        } else if (initTriesLeft_ > 0) {
            --initTriesLeft_;
        } else {
            idle_ = false;
            resp_[0] = 0x00;
        }
        break;
    case cmd::SEND_IF_COND:
        if (!sd || options_.family == CardFamily::sdv1)
            resp_[0] = illegal; // MMC and SD 1.x know no CMD8
        else
            sendIfCond(argument);
        break;
    case cmd::APP_CMD:
        if (sd)
            appCmd_ = true;
        else
            resp_[0] = illegal;
        break;
    case cmd::SD_SEND_OP_COND:
        if (sd && app)
            sdSendOpCond(argument);
        else
            resp_[0] = illegal;
        break;
    case cmd::SET_BLOCKLEN:
        if (!sd)
            resp_[0] = illegal; // not offered by the MMC card
        else if (argument != kBlockSize)
            resp_[0] = r1::kParameterError; // only 512-byte blocks are served
        break;
    case cmd::SEND_CSD:
        startData(csd_.data(), 16);
        break;
    case cmd::SEND_CID:
        startData(cid_.data(), 16);
        break;
    case cmd::SEND_STATUS: // R2
        resp_[1] = status2_;
        status2_ = 0;
        respLen_ = 2;
        break;
    case cmd::READ_OCR: { // R3: the power-up bit once started; CCS only then
        std::uint32_t ocr = ocr::kVdd27to36;
        if (!idle_)
            ocr |= ocr::kPowerUp | (isHighCapacity(options_.family) ? ocr::kCcs : 0);
        for (unsigned i = 0; i < 4; ++i)
            resp_[1 + i] = static_cast<std::uint8_t>(ocr >> (24 - 8 * i));
        respLen_ = 5;
        break;
    }
    case cmd::READ_SINGLE_BLOCK: {
        std::uint64_t offset = 0;
        resp_[0] = addressCheck(argument, offset);
        if (resp_[0] == 0)
            startBlockRead(offset);
        break;
    }
    case cmd::WRITE_BLOCK: {
        std::uint64_t offset = 0;
        resp_[0] = addressCheck(argument, offset);
        if (resp_[0] == 0) {
            writeOffset_ = offset;
            afterResponse_ = State::receiveToken;
        }
        break;
    }
    case cmd::CRC_ON_OFF:
        break; // what the card checks is fixed by the crc option
    default:
        resp_[0] = illegal;
        break;
    }
}

// R7: command version 0, the voltage accepted (VCA) and the check pattern
// echoed. In SPI mode the card always answers: a VHS other than 0001 alone
// (2.7-3.6 V) gets VCA 0.
void SimCard::sendIfCond(std::uint32_t argument)
{
    const bool match = (argument >> 8 & 0xF) == kVhs27to36;
    resp_[1] = 0x00;
    resp_[2] = 0x00;
    resp_[3] = match ? kVhs27to36 : 0;
    resp_[4] = static_cast<std::uint8_t>(argument);
    respLen_ = 5;
}

// ACMD41: init-busy tries answered idle, then ready. An SDHC or SDXC card
// stays idle for ever for a host that does not set HCS.
void SimCard::sdSendOpCond(std::uint32_t argument)
{
    if (!idle_)
        return;
    if (isHighCapacity(options_.family) && (argument & kHcs) == 0)
        return;
    if (initTriesLeft_ > 0) {
        --initTriesLeft_;
        return;
    }
    idle_ = false;
    resp_[0] = 0x00;
}

// After R1: Nac fills, then the start token and n bytes with their CRC16,
// or the error token alone.
void SimCard::startData(const std::uint8_t* bytes, unsigned n)
{
    afterResponse_ = State::dataDelay;
    if (options_.errorToken >= 0) {
        token_ = static_cast<std::uint8_t>(options_.errorToken);
        dataLen_ = 0;
        return;
    }
    token_ = kTokenStart;
    if (bytes != data_.data())
        std::memcpy(data_.data(), bytes, n);
    const std::uint16_t crc = crc16(data_.data(), n);
    data_[n] = static_cast<std::uint8_t>(crc >> 8);
    data_[n + 1] = static_cast<std::uint8_t>(crc);
    dataLen_ = n + 2;
}

void SimCard::startBlockRead(std::uint64_t offset)
{
    if (options_.errorToken < 0 && !image_->read(offset, data_.data(), kBlockSize)) {
        afterResponse_ = State::dataDelay;
        token_ = kReadErrorToken;
        dataLen_ = 0;
        return;
    }
    startData(data_.data(), kBlockSize);
}

// The whole block and its CRC are in: store it, then answer the data
// response token. A block is in the image before its token goes out.
std::uint8_t SimCard::program()
{
    std::uint8_t token = kDataAccepted;
    const auto sentCrc = static_cast<std::uint16_t>(block_[kBlockSize] << 8 | block_[kBlockSize + 1]);
    if (options_.crc && crc16(block_.data(), kBlockSize) != sentCrc) {
        token = kDataCrcError; // damaged on the way: not written
    } else if (options_.writeResponse == WriteResponse::crc) {
        token = kDataCrcError;
    } else if (options_.writeResponse == WriteResponse::error) {
        token = kDataWriteError;
        status2_ |= kStatusError;
    } else if (image_->readOnly()) {
        token = kDataWriteError;
        status2_ |= kStatusWpViolation;
    } else if (!image_->write(writeOffset_, block_.data(), kBlockSize)) {
        token = kDataWriteError;
        status2_ |= kStatusError;
    }
    if (token == kDataAccepted && options_.busy > 0) {
        state_ = State::busy;
        busyLeft_ = options_.busy;
    } else {
        state_ = State::command;
    }
    return token;
}

std::unique_ptr<Port> openSimCard(const SimOptions& options)
{
    return std::make_unique<SimCard>(options);
}

} // namespace mmc::sim
