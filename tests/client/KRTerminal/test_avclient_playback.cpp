// Local playback end to end: a lesson this media client records is played
// by the real LessonFileService (started with "-TcpControl" by the
// lesson-file client, as the web layer does) into the same client's
// endpoints in playback mode. Both programs take the export address from
// TAVREN_EXPORT_IP, a loopback address other than 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>

#include "AVClientFixture.h"
#include "KRSocket.h"
#include "KRSocketAddr.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "LessonReplyKit.h"
#include "ServiceExe.h"
#include "control/LessonLinkKit.h"

using namespace std::chrono_literals;
using avtest::Blocks;
using avtest::Head;
using avtest::WaitUntil;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps every datagram its endpoints hand on, in arrival order.
class PlaybackClient : public TestAVClient {
public:
    using TestAVClient::TestAVClient;
    ~PlaybackClient() override { Close(); }
    void OnReciveAudioData(int len, char* data) override {
        Keep(m_audio, len, data);
        TestAVClient::OnReciveAudioData(len, data);
    }
    void OnReciveVideoData(int len, char* data) override {
        Keep(m_video, len, data);
        TestAVClient::OnReciveVideoData(len, data);
    }
    std::vector<Bytes> Audio() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_audio;
    }
    std::vector<Bytes> Video() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_video;
    }

private:
    void Keep(std::vector<Bytes>& to, int len, const char* data) {
        std::lock_guard<std::mutex> g(m_lock);
        to.emplace_back(data, data + len);
    }
    std::mutex m_lock;
    std::vector<Bytes> m_audio, m_video;
};

// Two UDP sockets standing in for the media server (what the client sends
// while it records goes there and is not read).
struct MediaSink {
    int audio = -1, video = -1, port = 0;
    MediaSink() {
        for (int p = 43000 + (getpid() % 500) * 4; p < 65000 && video < 0; p += 4) {
            audio = Bind(p);
            video = audio >= 0 ? Bind(p + 2) : -1;
            if (video < 0 && audio >= 0) close(audio);
            port = p;
        }
    }
    ~MediaSink() {
        if (audio >= 0) close(audio);
        if (video >= 0) close(video);
    }
    static int Bind(int p) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
};

struct Record {
    AVPackHead head;
    Bytes bytes;  // head and payload as in the file
};

std::vector<Record> ReadLesson(const std::string& path) {
    std::vector<Record> out;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return out;
    std::fseek(fp, static_cast<long>(EDU_FILE_HEAD_SIZE), SEEK_SET);
    Record r{};
    while (std::fread(&r.head, sizeof(r.head), 1, fp) == 1) {
        r.bytes.resize(AVPACK_HEAD_SIZE + r.head.unLength);
        std::memcpy(r.bytes.data(), &r.head, AVPACK_HEAD_SIZE);
        if (std::fread(r.bytes.data() + AVPACK_HEAD_SIZE, 1, r.head.unLength, fp) != r.head.unLength) break;
        out.push_back(r);
    }
    std::fclose(fp);
    return out;
}

bool StartsWithSps(const Record& r) {
    static const uint8_t sps[] = {0, 0, 0, 1, 0x67};
    return r.bytes.size() >= AVPACK_HEAD_SIZE + 5 &&
           std::memcmp(r.bytes.data() + AVPACK_HEAD_SIZE, sps, 5) == 0;
}

// Index of the first vice-video record at or after `from` that starts with
// a sequence parameter set; -1 when none.
int KeyAtOrAfter(const std::vector<Record>& recs, size_t from) {
    for (size_t i = from; i < recs.size(); ++i)
        if (recs[i].head.byKind == EDU_KIND_VICE_VIDEO && StartsWithSps(recs[i])) return static_cast<int>(i);
    return -1;
}

// What a playback from the key record `key` puts on the two ports: every
// record from the key on (the key once), main video from its own first
// parameter set on with its media type made that of replayed main video.
void Expected(const std::vector<Record>& recs, int key, std::vector<Bytes>* video, std::vector<Bytes>* audio,
              uint32_t* audioMsBefore) {
    video->clear();
    audio->clear();
    *audioMsBefore = 0;
    for (int i = 0; i < key; ++i)
        if (recs[static_cast<size_t>(i)].head.byKind == EDU_KIND_AUDIO)
            *audioMsBefore += static_cast<uint16_t>(recs[static_cast<size_t>(i)].head.shDuration);
    bool mainOpen = false;
    for (size_t i = static_cast<size_t>(key); i < recs.size(); ++i) {
        const Record& r = recs[i];
        switch (r.head.byKind) {
            case EDU_KIND_MAIN_VIDEO: {
                mainOpen = mainOpen || StartsWithSps(r);
                if (!mainOpen) break;
                Bytes b = r.bytes;
                b[1] = static_cast<uint8_t>((b[1] & 0xC1) | AVMEDIA_MAIN_VIDEO_PLAYBACK);
                video->push_back(b);
                break;
            }
            case EDU_KIND_VICE_VIDEO:
            case EDU_KIND_STREAM:
                video->push_back(r.bytes);
                break;
            case EDU_KIND_AUDIO:
                audio->push_back(r.bytes);
                break;
            default:
                break;
        }
    }
}

bool IsProgress(const Bytes& d) {
    return d.size() == AVPACK_HEAD_SIZE && (d[1] & AVMEDIA_TYPE_MASK) == AVMEDIA_PROGRESS &&
           d[7] == EDU_KIND_RESTART;
}

uint32_t ProgressValue(const Bytes& d) {
    uint32_t v;
    std::memcpy(&v, d.data() + 16, 4);
    return v;
}

// The audio datagrams of each playback: a progress datagram of -1 opens one.
std::vector<std::vector<Bytes>> SplitPlaybacks(const std::vector<Bytes>& audio,
                                               std::vector<uint32_t>* progress) {
    std::vector<std::vector<Bytes>> out;
    for (const Bytes& d : audio) {
        if (IsProgress(d)) {
            if (ProgressValue(d) == 0xFFFFFFFFu) out.emplace_back();
            if (progress) progress->push_back(ProgressValue(d));
            continue;
        }
        if (out.empty()) out.emplace_back();
        out.back().push_back(d);
    }
    return out;
}

class AVPlaybackTest : public AVClientTest {
protected:
    void SetUp() override {
        AVClientTest::SetUp();
        if (HasFatalFailure()) return;
        KRSocketInit();
        std::string net;
        ASSERT_TRUE(avtest::FreeLoopbackNet({4}, &net));
        ip = net + "4";
        const uint16_t port = krtest::OwnTcpPort();
        ASSERT_NE(port, 0);
        // The service started by the lesson-file client inherits these, and
        // the test's own INI file.
        setenv("TAVREN_EXPORT_IP", ip.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("TAVREN_LESSONFILE_PORT", std::to_string(port).c_str(), 1);
        unsetenv("TAVREN_LESSONFILE_AUDIO_PORT");
        unsetenv("TAVREN_LESSONFILE_VIDEO_PORT");
        KRTimingProfile t = KRGetTiming();
        t.lessonFileStartWaitMs = 10000;  // slow machines and sanitizers
        KRSetTiming(t);
        control.SetReceiver(log);
        control.SetServiceProgram(ServicePath());
    }
    void TearDown() override {
        const pid_t pid = control.ServicePid();
        control.Disconnect();
        if (pid > 0 && !WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 10000)) {
            ADD_FAILURE() << "the service did not end with its client";
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("TAVREN_EXPORT_IP");
        unsetenv("TAVREN_LESSONFILE_PORT");
        KRSetTiming(KRTimingProfile{});
        AVClientTest::TearDown();
    }
    size_t PlayEnds() const {
        size_t n = 0;
        for (const Reply& r : log->All())
            if (r.message == WM_LESSONFILE_PLAY_REPLY && r.text == "play end...") ++n;
        return n;
    }

    std::string ip;
    std::shared_ptr<ReplyLog> log = std::make_shared<ReplyLog>();
    CLessonFileServiceControl control;
};

TAPE_FRAME_INFO WholeRegion(int w, int h) {
    TAPE_FRAME_INFO i{};
    i.width = w;
    i.height = h;
    i.byFrameRate = 4;
    i.bySource = 3;
    return i;
}

constexpr uint32_t kUid = 7001;
constexpr int kViceW = 960, kViceH = 600;

}  // namespace

TEST_F(AVPlaybackTest, RecordedLessonPlaysBackInOrderFromAKeyAndStops) {
    KRRecordingTermCmdIFace rec(1);
    PlaybackClient client(&rec);
    MediaSink sink;
    ASSERT_GE(sink.video, 0);
    ASSERT_EQ(single_GetExportIp(), ip);
    ASSERT_EQ(client.Create(1, 0, single_GetExportIp().c_str(), "127.0.0.1", sink.port, 0, 0), 1);

    // Record: a shared picture first (the key a playback starts from), then
    // sound and camera, and a second key a quarter of the way in.
    const std::string path = dir + "/local.edu";
    ASSERT_EQ(client.WriteEduFileHead(path.c_str(), 901, 902, 903, 904), 1);
    const Bytes vice = Blocks(kViceW, kViceH, 2);
    const TAPE_FRAME_INFO region = WholeRegion(kViceW, kViceH);
    auto putVice = [&] {
        auto h = Head(AVMEDIA_VICE_VIDEO, kUid);
        client.PutViceVideo(h.data(), kViceW, kViceH, static_cast<uint32_t>(vice.size()), vice.data(),
                            &region);
    };
    // The encoder hands a picture out when it takes the next one.
    ASSERT_TRUE(WaitUntil(
        [&] {
            putVice();
            return client.RecordedPacks(EDU_KIND_VICE_VIDEO) > 0;
        },
        10000));
    const auto cam = avtest::Pattern(96, 120);
    int64_t pos = 0;
    constexpr int kBlocks = 36;
    for (int i = 0; i < kBlocks; ++i) {
        auto ah = Head(AVMEDIA_AV, kUid);
        const auto pcm = avtest::Sine(440, AV_AUDIO_PCM_BLOCK, pos);
        pos += AV_AUDIO_PCM_BLOCK / 4;
        client.PutAudio(ah.data(), static_cast<uint32_t>(pcm.size()), pcm.data());
        auto vh = Head(AVMEDIA_AV, kUid);
        client.PutMainVideo(vh.data(), 96, 120, static_cast<uint32_t>(cam.size()), cam.data());
        if (i == kBlocks / 4) client.ForceViceVideoIntra();
        if (i % 4 == 0 || i == kBlocks / 4) putVice();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(WaitUntil([&] { return client.RecordedPacks(EDU_KIND_AUDIO) >= kBlocks - 2; }, 10000));
    client.StopRecordEduFile();

    const std::vector<Record> recs = ReadLesson(path);
    const int key0 = KeyAtOrAfter(recs, 0);
    ASSERT_GE(key0, 0);
    int key1 = KeyAtOrAfter(recs, static_cast<size_t>(key0) + 1);
    ASSERT_GT(key1, key0 + 1) << "no second key frame recorded";
    // A start percentage whose record lies after the first key and not
    // after the second: the playback seeks to the second.
    const int percent =
        static_cast<int>(static_cast<int64_t>(key1) * 100 / static_cast<int64_t>(recs.size()));
    ASSERT_GT(static_cast<int64_t>(percent) * static_cast<int64_t>(recs.size()) / 100, key0);
    std::vector<Bytes> fullVideo, fullAudio, seekVideo, seekAudio;
    uint32_t fullMs = 0, seekMs = 0;
    Expected(recs, key0, &fullVideo, &fullAudio, &fullMs);
    Expected(recs, key1, &seekVideo, &seekAudio, &seekMs);
    ASSERT_GT(fullAudio.size(), 20u);
    ASSERT_GT(fullVideo.size(), seekVideo.size());

    // Playback mode: the endpoints take the service's datagrams whole.
    client.SetRecvMode(1);

    // 1. From the start: every record after the key, in order, then the end.
    ASSERT_EQ(control.PlayEduFile(0, path.c_str()), 1);
    ASSERT_TRUE(WaitUntil([&] { return PlayEnds() == 1; }, 60000));
    ASSERT_TRUE(WaitUntil([&] { return client.Video().size() >= fullVideo.size(); }, 5000));
    EXPECT_EQ(client.Video(), fullVideo);
    // Audio comes on its own port and thread: wait for a playback's last record.
    auto audioCame = [&](size_t playback, size_t n) {
        return WaitUntil(
            [&] {
                const auto p = SplitPlaybacks(client.Audio(), nullptr);
                return p.size() > playback && p[playback].size() >= n;
            },
            5000);
    };
    ASSERT_TRUE(audioCame(0, fullAudio.size()));
    std::vector<uint32_t> progress;
    auto plays = SplitPlaybacks(client.Audio(), &progress);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0], fullAudio);
    // Progress: -1 at the start, then the seconds played, rising.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[0], 0xFFFFFFFFu);
    for (size_t i = 2; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnLessonFileProgress, progress.size(), 5s));
    EXPECT_EQ(rec.Nth(KRTermSlot::OnLessonFileProgress, 1).args[0], 0xFFFFFFFFll);
    // What the records hold reaches the stage: the shared picture, the
    // camera as private video, the tone.
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::onViceVideoRecive, 1, 5s));
    const KRTermCall pic = rec.Nth(KRTermSlot::onViceVideoRecive, 1);
    EXPECT_EQ(pic.args, (std::vector<int64_t>{kViceW, kViceH}));
    ASSERT_EQ(pic.bytes.size(), vice.size());
    EXPECT_GT(avtest::Psnr(pic.bytes.data(), vice.data(), vice.size()), 28);
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnPrivateVideo, 1, 5s));
    {
        // uid, size, width, height: the decoder's picture at the transmit size, whole.
        const auto priv = rec.Nth(KRTermSlot::OnPrivateVideo, 1);
        int tw = 0, th = 0;
        ASSERT_TRUE(single_ByTypeGetVedioTransWH(0, &tw, &th));
        EXPECT_EQ(priv.args[0], kUid);
        EXPECT_EQ(priv.args[1], static_cast<int64_t>(tw) * th * 3);
        EXPECT_EQ(priv.args[2], tw);
        EXPECT_EQ(priv.args[3], th);
        EXPECT_EQ(priv.bytes.size(), static_cast<size_t>(tw) * th * 3);
    }
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnAudioPlay, 5, 5s));
    int tone = 0;
    for (const auto& c : rec.Calls(KRTermSlot::OnAudioPlay)) tone += avtest::ToneShare(c.bytes, 440) > 0.8;
    EXPECT_GE(tone, 5);

    // 2. From the percentage: the second key on, the progress from the
    // audio time before it.
    const size_t videoBefore = client.Video().size();
    ASSERT_EQ(control.PlayEduFile(percent, path.c_str()), 1);
    ASSERT_TRUE(WaitUntil([&] { return PlayEnds() == 2; }, 60000));
    ASSERT_TRUE(WaitUntil([&] { return client.Video().size() >= videoBefore + seekVideo.size(); }, 5000));
    auto video = client.Video();
    EXPECT_EQ(std::vector<Bytes>(video.begin() + static_cast<long>(videoBefore), video.end()), seekVideo);
    ASSERT_TRUE(audioCame(1, seekAudio.size()));
    progress.clear();
    plays = SplitPlaybacks(client.Audio(), &progress);
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[1], seekAudio);
    const auto seekStart = std::find(progress.begin() + 1, progress.end(), 0xFFFFFFFFu);
    ASSERT_NE(seekStart, progress.end());
    ASSERT_GT(progress.end() - seekStart, 1);
    for (auto v = seekStart + 1; v != progress.end(); ++v) EXPECT_GE(*v, seekMs / 1000);

    // 3. Stopped part-way: what was queued still comes, then nothing more
    // of it, and no end is reported; a playback right after follows it.
    const size_t videoBeforeStop = client.Video().size();
    const size_t audioBeforeStop = client.Audio().size();
    ASSERT_EQ(control.PlayEduFile(0, path.c_str()), 1);
    ASSERT_TRUE(WaitUntil([&] { return client.Audio().size() >= audioBeforeStop + 3; }, 10000));
    ASSERT_EQ(control.StopEduFile(), 1);
    ASSERT_EQ(control.PlayEduFile(percent, path.c_str()), 1);
    ASSERT_TRUE(WaitUntil([&] { return PlayEnds() == 3; }, 60000));
    ASSERT_TRUE(
        WaitUntil([&] { return client.Video().size() >= videoBeforeStop + seekVideo.size() + 1; }, 5000));
    video = client.Video();
    const std::vector<Bytes> tail(video.begin() + static_cast<long>(videoBeforeStop), video.end());
    ASSERT_GT(tail.size(), seekVideo.size());
    const size_t stopped = tail.size() - seekVideo.size();
    EXPECT_LT(stopped, fullVideo.size());
    EXPECT_EQ(std::vector<Bytes>(tail.begin(), tail.begin() + static_cast<long>(stopped)),
              std::vector<Bytes>(fullVideo.begin(), fullVideo.begin() + static_cast<long>(stopped)));
    EXPECT_EQ(std::vector<Bytes>(tail.begin() + static_cast<long>(stopped), tail.end()), seekVideo);
    ASSERT_TRUE(audioCame(3, seekAudio.size()));
    plays = SplitPlaybacks(client.Audio(), nullptr);
    ASSERT_EQ(plays.size(), 4u);
    EXPECT_LT(plays[2].size(), fullAudio.size());
    EXPECT_EQ(plays[2],
              std::vector<Bytes>(fullAudio.begin(), fullAudio.begin() + static_cast<long>(plays[2].size())));
    EXPECT_EQ(plays[3], seekAudio);
    EXPECT_EQ(PlayEnds(), 3u);
}
