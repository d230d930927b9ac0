// The media file writer: files written from generated PCM and pictures
// probe back with the codecs, rates and timing asked for; failures return
// with the error text and leave nothing open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KRTestMedia.h"
#include "MediaFileWriter.h"

using namespace std::chrono_literals;

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kr_writer_XXXXXX";
        if (mkdtemp(tmpl)) m_dir = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

int OpenFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// About `seconds` of a 440 Hz stereo tone and a picture that changes colour,
// fed as the media client would: PCM blocks as they come, the picture now
// and then.
void Feed(MediaFileWriter& w, int width, int height, double seconds) {
    std::vector<unsigned char> picture(static_cast<size_t>(width) * height * 3);
    std::vector<int16_t> block(4096);
    const int blocks = static_cast<int>(seconds * 44100 / 2048);
    int64_t n = 0;
    for (int b = 0; b < blocks; ++b) {
        for (size_t i = 0; i < block.size(); i += 2, ++n)
            block[i] = block[i + 1] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * n / 44100.0));
        w.WriteAudio(reinterpret_cast<const unsigned char*>(block.data()),
                     static_cast<int>(block.size() * 2));
        if (b % 4 == 0) {
            std::fill(picture.begin(), picture.end(), static_cast<unsigned char>(40 * (b / 4 % 6)));
            w.SetPicture(picture.data());
        }
    }
}

}  // namespace

TEST(MediaFileWriter, WritesMpeg4AndMp2ByExtension) {
    av_log_set_level(AV_LOG_ERROR);
    TempDir dir;
    struct Case {
        const char* name;
        const char* format;  // the demuxer that reads it back
    } cases[] = {{"out.avi", "avi"}, {"out.mpg", "mpeg"}, {"out.xyz", "mpeg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Path(c.name);
        {
            MediaFileWriter w;
            ASSERT_TRUE(w.Open(path.c_str(), 320, 240)) << w.ErrorText();
            EXPECT_EQ("", w.ErrorText());
            Feed(w, 320, 240, 0.3);
            // The picture side runs on its own every 100 ms.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (w.FrameCount() < 12 && std::chrono::steady_clock::now() < until) {
                Feed(w, 320, 240, 0.05);
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_GE(w.FrameCount(), 12);
            w.Close();
            w.Close();
        }
        KRProbedFile f;
        std::string err;
        ASSERT_TRUE(KRProbeTestMedia(path, &f, &err)) << err;
        EXPECT_EQ(c.format, f.format);
        ASSERT_EQ(2u, f.streams.size());
        for (const KRProbedStream& s : f.streams) {
            if (s.video) {
                EXPECT_EQ("mpeg4", s.codec);
                EXPECT_EQ(320, s.width);
                EXPECT_EQ(240, s.height);
                EXPECT_GE(s.packets, 12);
                if (f.format == "avi") {
                    EXPECT_NEAR(10.0, s.fps, 0.01);
                }
            } else {
                EXPECT_EQ("mp2", s.codec);
                EXPECT_EQ(44100, s.sampleRate);
                EXPECT_EQ(2, s.channels);
                EXPECT_EQ(64000, s.bitRate);
                EXPECT_GT(s.packets, 0);
            }
            // MPEG-PS carries several pictures per packet and its reader
            // guesses the times of the rest; AVI's are read as written.
            if (f.format == "avi") {
                EXPECT_TRUE(s.dtsIncreasing) << s.codec;
            }
        }
    }
}

TEST(MediaFileWriter, UnwritablePathFailsWithTheTextAndLeavesNothingOpen) {
    const int fds = OpenFds();
    MediaFileWriter w;
    EXPECT_FALSE(w.Open("/nonexistent_kr_dir/sub/out.avi", 320, 240));
    EXPECT_EQ("打开输出文件失败", w.ErrorText());
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(fds, OpenFds());
    // The writer stays usable: what comes now is dropped, nothing breaks.
    std::vector<unsigned char> pcm(4608);
    w.WriteAudio(pcm.data(), static_cast<int>(pcm.size()));
    w.Close();
    TempDir dir;
    EXPECT_TRUE(w.Open(dir.Path("again.avi").c_str(), 160, 120)) << w.ErrorText();
    w.Close();
}

TEST(MediaFileWriter, EncodeTestWritesARawPictureStream) {
    av_log_set_level(AV_LOG_ERROR);
    TempDir dir;
    struct Case {
        bool h264;
        const char* name;
        const char* codec;
    } cases[] = {{false, "test.m4v", "mpeg4"}, {true, "test.h264", "h264"}};
    for (const Case& c : cases) {
        const std::string path = dir.Path(c.name);
        ASSERT_EQ(0, MediaFileWriterEncodeTest(path.c_str(), c.h264)) << c.name;
        KRProbedFile f;
        std::string err;
        ASSERT_TRUE(KRProbeTestMedia(path, &f, &err)) << err;
        ASSERT_EQ(1u, f.streams.size());
        EXPECT_EQ(c.codec, f.streams[0].codec);
        EXPECT_EQ(352, f.streams[0].width);
        EXPECT_EQ(25, f.streams[0].packets) << c.name;
    }
}
