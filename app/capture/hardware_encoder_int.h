// Pieces of the session-backed encoders shared by the live and the
// on-demand one and their tests: the output assembly, which turns one
// session sample (length-prefixed NAL units) into a list of start-code NAL
// units with the parameter sets of the session's avcC record in front of a
// key frame.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// The assembly area: start code and SPS, start code and PPS, then the
// frame's data, copied once, its lengths rewritten to start codes in place.
constexpr uint32_t kHwEncAreaSize = 5242880;
// Entries of the NAL lists, and bytes of each kind of parameter set.
constexpr uint32_t kHwEncMaxEntries = 1024;
constexpr uint32_t kHwEncParamSetSize = 1024;
// Units one frame may hand on, parameter sets included: what the stream
// cache takes in one NAL array.
constexpr uint32_t kHwEncMaxSentNals = 31;
// Presentation times of the session, in units per second.
constexpr int32_t kHwEncTimescale = 10000;

// One frame's units, pointing into the assembler; valid until its next use.
struct HwEncFrame {
    uint8_t *const *nal = nullptr;
    const uint32_t *nalLen = nullptr;
    uint32_t count = 0;
    bool key = false;
};

// Owned by the session's output thread (one sample at a time).
class HwEncAssembler {
public:
    HwEncAssembler();

    // A new session: the parameter sets are read again from its output.
    void reset();
    // Reads the SPS and PPS of an avcC record (ISO/IEC 14496-15) and writes
    // the area's prefix. False, with nothing changed, for a record that is
    // short, has no parameter set of a kind, or more than
    // kHwEncParamSetSize bytes of one kind.
    bool getPPSAndSPS(const uint8_t *avcC, uint32_t avcCLen);
    // One sample: false when it is dropped (no parameter sets, no data, a
    // length running past the data, more units than kHwEncMaxSentNals, or
    // more data than the area holds).
    bool extractData(const uint8_t *avcC, uint32_t avcCLen, const uint8_t *data, uint32_t dataLen, HwEncFrame *out);

    bool haveParameterSets() const { return isGetSPSAndPPSSuc_; }

private:
    std::vector<uint8_t> h264bufdata_;
    std::array<uint32_t, kHwEncMaxEntries> nalLenInfo_{};
    std::array<uint8_t *, kHwEncMaxEntries> nalBufInfo_{};
    std::array<uint8_t, kHwEncParamSetSize> h264sps_{};
    std::array<uint8_t, kHwEncParamSetSize> h264pps_{};
    uint32_t h264spslen_ = 0;
    uint32_t h264ppslen_ = 0;
    bool isGetSPSAndPPSSuc_ = false;
    std::vector<uint8_t> avcC_;  // the record the parameter sets came from
};

// A 32-bit value with its byte order reversed. Nothing calls it.
inline uint32_t HwEnc_SwapBytes32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
