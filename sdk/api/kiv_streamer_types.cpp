// The object interface's type maps to and from the SDK's media codes.
#include "kiv_streamer_types.h"

#include <iterator>

#include "medt_types.h"

namespace {
// Object-interface audio type (index) -> SDK code.
constexpr uint32_t kAudioCodes[] = {MEDT_AUDIO_AAC, MEDT_AUDIO_G711A, MEDT_AUDIO_G711U, MEDT_AUDIO_OTHER};
constexpr uint64_t kAudioTypeFirst = 1;
constexpr uint64_t kVideoTypeSecond = 1;
}  // namespace

uint32_t Kiv_AudioTypeToSdk(uint64_t audioType) {
    if (audioType < kAudioTypeFirst || audioType >= kAudioTypeFirst + std::size(kAudioCodes)) return MEDT_AUDIO_OTHER;
    return kAudioCodes[audioType - kAudioTypeFirst];
}

std::optional<int32_t> Kiv_AudioTypeFromSdk(uint32_t sdkCode) {
    for (size_t i = 0; i < std::size(kAudioCodes); ++i)
        if (kAudioCodes[i] == sdkCode) return static_cast<int32_t>(i + kAudioTypeFirst);
    return std::nullopt;
}

uint32_t Kiv_VideoTypeToSdk(uint64_t videoType) {
    return videoType == kVideoTypeSecond ? MEDT_VIDEO_SECOND : MEDT_VIDEO_H264;
}
