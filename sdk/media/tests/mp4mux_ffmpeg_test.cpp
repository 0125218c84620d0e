// MP4 writer against real streams: an ffmpeg-made 640x480 baseline H.264
// stream and an ADTS AAC stream are muxed and the file is read back with
// ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include "mp4_test_fixture.h"

using namespace mp4test;

namespace {

using Mp4MuxFfmpeg = Mp4StreamTest;

// ffprobe with -count_frames decodes every packet, so nb_read_frames must equal the number of
// access units in video_ and the number of ADTS frames in audio_; each expected block is searched
// as a substring of the flat key=value output.
TEST_F(Mp4MuxFfmpeg, FfprobeReadsStreamsAndCounts) {
    std::string out = MuxInput("out.mp4", audio_);
    std::string streams = CosRunTool(
                              "ffprobe -v error -count_frames -show_entries "
                              "stream=codec_name,width,height,sample_rate,channels,nb_read_frames "
                              "-of default=nw=1 " +
                                  out,
                              {.raw = true})
                              .out;
    EXPECT_NE(std::string::npos, streams.find("codec_name=h264\nwidth=640\nheight=480\n")) << streams;
    EXPECT_NE(std::string::npos, streams.find("nb_read_frames=" + std::to_string(video_.size()) + "\n"));
    EXPECT_NE(std::string::npos, streams.find("codec_name=aac\nsample_rate=44100\nchannels=2\n")) << streams;
    EXPECT_NE(std::string::npos, streams.find("nb_read_frames=" + std::to_string(audio_.size()) + "\n")) << streams;
    // Decoding to the null muxer with -v error prints nothing unless demuxing or decoding fails,
    // and stderr is merged into the captured output, so any error makes the string non-empty.
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + out + " -f null - 2>&1", {.raw = true}).out);
}

TEST_F(Mp4MuxFfmpeg, StreamsCopyBackUnchanged) {
    std::string out = MuxInput("copy.mp4", audio_);
    std::string h264 = dir_->Sub("back.h264"), aac = dir_->Sub("back.aac");
    // h264_mp4toannexb rewrites the length-prefixed samples with start codes, so SplitAnnexB can
    // cut the result back into NAL units.
    CosRunTool("ffmpeg -v error -y -i " + out + " -c:v copy -bsf:v h264_mp4toannexb -f h264 " + h264 + " 2>&1");
    CosRunTool("ffmpeg -v error -y -i " + out + " -c:a copy -f adts " + aac + " 2>&1");
    std::vector<Bytes> want;
    // SplitAnnexB gives one flat list, so the expected list is every access unit's NAL units in
    // stream order.
    for (const auto &au : video_) want.insert(want.end(), au.begin(), au.end());
    EXPECT_TRUE(want == SplitAnnexB(CosReadFile<Bytes>(h264)));
    std::vector<Bytes> got = SplitAdts(CosReadFile<Bytes>(aac));
    ASSERT_EQ(audio_.size(), got.size());
    // ffmpeg's adts muxer writes its own headers, so only the payload of each frame is compared,
    // index by index.
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(AdtsPayload(audio_[i]), AdtsPayload(got[i])) << i;
}

TEST_F(Mp4MuxFfmpeg, AdtsWithCrcMuxesTheSamePayloads) {
    std::vector<Bytes> crc;
    // Each frame gets a CRC-protected header; the muxer must store the same raw payload, so the
    // read-back payloads must equal those of the CRC-less originals.
    for (const Bytes &f : audio_) crc.push_back(AdtsWithCrc(f));
    std::string out = MuxInput("crc.mp4", crc);
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + out + " -f null - 2>&1", {.raw = true}).out);
    std::string aac = dir_->Sub("crc_back.aac");
    CosRunTool("ffmpeg -v error -y -i " + out + " -c:a copy -f adts " + aac + " 2>&1");
    std::vector<Bytes> got = SplitAdts(CosReadFile<Bytes>(aac));
    ASSERT_EQ(audio_.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(AdtsPayload(audio_[i]), AdtsPayload(got[i])) << i;
}

}  // namespace
