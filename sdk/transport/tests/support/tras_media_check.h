// Media files of the stream tests: the ffmpeg-made source pair a streamer is
// fed from, and what ffprobe and ffmpeg must find in the files a viewer
// wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cos_run_tool.h"
#include "cos_test_dir.h"

// The source pair, that many seconds long, in the folder: src.h264 (640x480
// 25 fps baseline H.264, a key frame every second) and src.aac (48 kHz mono
// AAC). Call with ASSERT_NO_FATAL_FAILURE.
inline void TrasMakeSources(const CosTestDir &dir, int seconds, std::string *h264, std::string *aac) {
    *h264 = dir.Sub("src.h264");
    *aac = dir.Sub("src.aac");
    const std::string t = " -t " + std::to_string(seconds) + " ";
    const CosToolResult v = CosRunTool("ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480:rate=25" + t +
                                       "-c:v libx264 -profile:v baseline -g 25 -pix_fmt yuv420p -f h264 " + *h264,
                                       {.withErr = true});
    ASSERT_EQ(0, v.status) << v.out;
    const CosToolResult a = CosRunTool("ffmpeg -loglevel error -f lavfi -i sine=frequency=440:sample_rate=48000" + t +
                                       "-c:a aac -ac 1 -f adts " + *aac, {.withErr = true});
    ASSERT_EQ(0, a.status) << a.out;
}

// The video frames ffprobe counts (a file still being written may end in a
// cut frame; its complaint is not read).
inline int TrasVideoFrames(const std::string &h264) {
    return std::atoi(CosRunTool("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " + h264).out.c_str());
}

// The video decodes without a word from ffmpeg.
inline void TrasExpectDecodesClean(const std::string &h264) {
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + h264 + " -f null -", {.withErr = true});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
}

// A live stream's files: h264 640x480 and aac 48000 Hz, the video decoding
// clean.
inline void TrasExpectLiveFiles(const std::string &h264, const std::string &aac) {
    EXPECT_EQ("h264,640,480", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=codec_name,width,height -of csv=p=0 " + h264).out);
    EXPECT_EQ("aac,48000", CosRunTool("ffprobe -v error -select_streams a:0 -show_entries "
                                      "stream=codec_name,sample_rate -of csv=p=0 " + aac).out);
    TrasExpectDecodesClean(h264);
}
