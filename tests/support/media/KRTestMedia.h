#pragma once
// Media files and streams made at test time with libavformat and
// libavcodec: a tone and coloured pictures of a given length, in a given
// container with given codecs.
//
//   KRTestMediaSpec s;                 // MPEG-TS, H.264 + AAC stereo, 1 s
//   s.audioChannels = 1;
//   std::string err;
//   ASSERT_TRUE(KRWriteTestMedia(s, dir + "/a.ts", &err)) << err;
//   std::string bytes = KRMakeTestMedia(s, &err);   // the same in memory
//
// The picture of second n is filled with PictureColor(n) (RGB); the tone is
// a sine of `toneHz` at `amplitude` (16-bit scale) in every channel. The
// video stream comes first, then the audio stream. Link kr_test_media.

#include <cstdint>
#include <string>
#include <vector>

struct KRTestMediaSpec {
    // A muxer name ("mpegts", "mp4", "mov", "avi", "mp3", "mpeg", "flv").
    std::string format = "mpegts";
    // Encoder names; empty for none ("libx264", "mpeg4", "aac", "mp2").
    std::string videoCodec = "libx264";
    std::string audioCodec = "aac";
    int width = 320;
    int height = 240;
    int fps = 25;
    int audioRate = 44100;
    int audioChannels = 2;
    int toneHz = 440;
    int amplitude = 8000;
    double seconds = 1.0;
};

// Writes the media to `path`; false with the reason in `error`.
bool KRWriteTestMedia(const KRTestMediaSpec& media, const std::string& path, std::string* error);
// The media as bytes (formats that need no seeking); empty on failure.
std::string KRMakeTestMedia(const KRTestMediaSpec& media, std::string* error);
// The colour of the pictures of second `n`, as 0xRRGGBB.
uint32_t KRTestPictureColor(int n);

// What a media file holds, as libavformat reads it back.
struct KRProbedStream {
    std::string codec;  // codec name, e.g. "mpeg4", "mp2"
    bool video = false;
    int width = 0;
    int height = 0;
    double fps = 0;  // the stream's average frame rate
    int sampleRate = 0;
    int channels = 0;
    int64_t bitRate = 0;
    int packets = 0;
    bool dtsIncreasing = true;  // every packet's decoding time above the one before
};
struct KRProbedFile {
    std::string format;  // the demuxer's name
    std::vector<KRProbedStream> streams;
};
bool KRProbeTestMedia(const std::string& path, KRProbedFile* out, std::string* error);
