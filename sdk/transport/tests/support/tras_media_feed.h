// Replays an Annex-B H.264 file and an ADTS AAC file into the live stream
// caches, at their frame rate and looping, as a camera and a microphone
// would: the stand-in source of live streams for the tool and the tests; or
// a G.711 file into the audio cache, as a phone's talk-back.
// The picture size comes from the first sequence parameter set, the sample
// rate and channels from the first ADTS header; both files are checked
// (lengths inside the file, a size found) before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct TrasMediaFeedInfo {
    uint32_t uiWidth = 0;
    uint32_t uiHeight = 0;
    uint32_t uiSampleRate = 0;
    uint32_t uiChannels = 0;
    uint32_t uiVideoFrames = 0;
    uint32_t uiAudioFrames = 0;
};

// Starts the feed thread (one at a time): 0, or 1 when a file cannot be
// read or parsed, or a cache channel cannot be opened.
uint32_t TrasMediaFeed_Start(const std::string &h264, const std::string &aac, int32_t iCam, int32_t iStream,
                             int32_t iMic, uint32_t uiFps, TrasMediaFeedInfo *pstInfo);
// Talk-back as a phone sends it: a raw G.711 file (uiAudioType
// MEDT_AUDIO_G711U or MEDT_AUDIO_G711A, 8 kHz mono) into the audio cache of
// iMic once, 160 bytes every 20 ms, or with bBurst all of it at once in
// frames as large as the cache takes (MEDT_AFRAME_MAX). This opens the
// cache channel (so that a talk-back channel can describe it) and writes
// nothing until TrasMediaFeed_GoG711: a frame written before the talk-back
// channel reads the cache is refused. A feed still running is stopped
// first. *puiBytes the file's size, *puiMs how long the paced feed takes.
// 0, or 1 when the file cannot be read or the channel cannot be opened.
uint32_t TrasMediaFeed_StartG711(const std::string &path, uint32_t uiAudioType, int32_t iMic, bool bBurst,
                                 uint32_t *puiBytes, uint32_t *puiMs);
// Starts writing the waiting G.711 feed; once all of it is written, `done`
// is called on the feed's thread with the frames the cache took and
// refused. 0, or 1 when no G.711 feed waits.
uint32_t TrasMediaFeed_GoG711(std::function<void(uint32_t uiWritten, uint32_t uiRefused)> done);
// Stops the thread and closes the cache channels.
void TrasMediaFeed_Stop();
