// The play thread in process: messages posted as the control thread posts
// them, replies read from the other end of a socket pair, datagrams caught
// on two UDP ports of 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "../EduTestGen.h"
#include "../control/LessonLinkKit.h"
#include "LessonFileControl.h"
#include "LessonFilePlay.h"

using namespace edutest;
using namespace linkkit;

namespace {

Rec Tagged(Rec r, uint32_t tag) {
    r.uid = tag;
    return r;
}

// A recorded command record: a message packet whose head counts its data.
Bytes CommandPack(uint32_t dataLen, uint32_t extra) {
    Bytes b(32 + dataLen + extra, 0);
    Put16(b, 4, 3001);
    Put32(b, 8, dataLen << 6);
    for (size_t i = 32; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// Playback goes to the export address; here a fixed loopback one, set
// before any thread runs.
const bool kExportIpSet = setenv("TAVREN_EXPORT_IP", "127.0.0.1", 1) == 0;

struct PlayRig {
    int sv[2] = {-1, -1};
    UdpCapture audio, video;
    MessageQueue queue;
    LessonFileLink* link = nullptr;
    LessonPlayContext ctx;
    ControlClient client;
    std::thread th;

    PlayRig() {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        link = new LessonFileLink(sv[0]);
        client.Adopt(sv[1]);
        queue.Create();
        ctx.link = link;
        ctx.queue = &queue;
        ctx.audioPort = audio.Port();
        ctx.videoPort = video.Port();
        th = std::thread([this] { PlayThread(&ctx); });
    }
    ~PlayRig() {
        Post(LESSONFILE_MSG_QUIT);
        th.join();
        delete link;
        close(sv[0]);
    }
    void Post(int32_t type, const std::string& path = "", int percent = 0) {
        LessonFileMessage m{};
        m.type = type;
        m.percent = percent;
        std::snprintf(m.path, sizeof(m.path), "%s", path.c_str());
        queue.Post(m);
    }
};

}  // namespace

// Records before the first vice-video key are skipped but their audio time
// counts; the key goes out once; gates, the media-type rewrite, recorded
// commands on the link, a record too large for a queue slot skipped, and
// "play end..." after the last datagram.
TEST(LessonFilePlay, PlaysFromTheKeyRecord) {
    TempDir dir;
    File f;
    Rec main1 = Tagged(Rec{1, 40, Payload(200, 4), 2}, 4);
    Rec main2 = Tagged(Rec{1, 40, KeyPayload(200, 8), static_cast<uint8_t>(0x80 | 2)}, 8);
    f.recs = {Tagged(Audio(100), 1),
              Tagged(Audio(100), 2),
              Tagged(Vice(300), 3),
              main1,
              Tagged(Rec{4, 40, Payload(100, 5), 10}, 5),
              Tagged(ViceKey(400), 6),
              Tagged(Audio(100), 7),
              main2,
              Tagged(Rec{123, 0, CommandPack(10, 0), 0}, 9),
              Tagged(Rec{123, 0, CommandPack(10, 8), 0}, 10),  // head and length disagree
              Tagged(Rec{5, 40, KeyPayload(300, 11), 8}, 11),
              Tagged(Vice(300), 12),
              Tagged(Rec{4, 0, Payload(300000, 1), 10}, 13)};  // larger than a queue slot: skipped
    for (uint32_t i = 0; i < 12; ++i) f.recs.push_back(Tagged(Audio(100), 20 + i));
    f.head.packCnt = static_cast<uint32_t>(f.recs.size());
    WriteAll(dir / "a.edu", f.Build());

    PlayRig rig;
    rig.Post(LESSONFILE_MSG_PLAY, dir / "a.edu", 0);

    const Reply data = rig.client.Read(5000);
    ASSERT_EQ(data.type, LESSONFILE_REPLY_DATA);
    EXPECT_EQ(data.packet, CommandPack(10, 0));
    const Reply end = rig.client.Read(10000);
    ASSERT_EQ(end.type, LESSONFILE_CMD_PLAY);
    EXPECT_EQ(end.Path1(), dir / "a.edu");
    EXPECT_EQ(end.Path2(), "play end...");
    EXPECT_EQ(end.Param(), "1");

    // Everything was sent before "play end...".
    const auto audio = rig.audio.WaitCounts(13, 2);
    const auto video = rig.video.WaitCounts(4);
    std::vector<uint32_t> audioTags = {7};
    for (uint32_t i = 0; i < 12; ++i) audioTags.push_back(20 + i);
    EXPECT_EQ(Tags(audio), audioTags);
    EXPECT_EQ(Tags(video), (std::vector<uint32_t>{6, 8, 11, 12}));
    // Start at 200 ms of skipped audio: -1 first, then each new second.
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(audio[0].IsProgress());
    EXPECT_EQ(ProgressValues(audio), (std::vector<int32_t>{-1, 1}));
    for (const Datagram& d : video) {
        const Bytes& b = d.bytes;
        ASSERT_GE(b.size(), 56u);
        EXPECT_EQ(b.size(), 56u + Get32(b, 12));
        if (d.Tag() == 8) {
            EXPECT_EQ(b[1], 0x81);  // type 2 became 1, flags kept
        }
        if (d.Tag() == 11) {
            EXPECT_EQ(b[1], 8);
        }
    }
}

// Pause keeps the open file: the next play message resumes it (markers and a
// new -1) instead of opening the file it names.
TEST(LessonFilePlay, PauseThenPlayResumes) {
    TempDir dir;
    File a, b;
    a.recs = {Tagged(ViceKey(100), 100)};
    for (uint32_t i = 0; i < 30; ++i) a.recs.push_back(Tagged(Audio(30), 101 + i));
    a.head.packCnt = static_cast<uint32_t>(a.recs.size());
    b.recs = {Tagged(ViceKey(100), 200), Tagged(Audio(30), 201)};
    b.head.packCnt = 2;
    WriteAll(dir / "a.edu", a.Build());
    WriteAll(dir / "b.edu", b.Build());

    PlayRig rig;
    rig.Post(LESSONFILE_MSG_PLAY, dir / "a.edu", 0);
    ASSERT_TRUE(rig.audio.WaitFor([](const auto& ds) { return Tags(ds).size() >= 2; }, 5000));
    rig.Post(LESSONFILE_MSG_PAUSE);
    rig.Post(LESSONFILE_MSG_PLAY, dir / "b.edu", 0);

    const Reply end = rig.client.Read(10000);
    ASSERT_EQ(end.type, LESSONFILE_CMD_PLAY);
    EXPECT_EQ(end.Path1(), dir / "a.edu");
    EXPECT_EQ(end.Path2(), "play end...");
    EXPECT_EQ(rig.client.Read(300).type, -1);  // one end only

    const auto audio = rig.audio.WaitCounts(30, 2);
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < 30; ++i) all.push_back(101 + i);
    EXPECT_EQ(Tags(audio), all);  // every record of a once, none of b
    const auto progress = ProgressValues(audio);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), -1), 2);
    EXPECT_EQ(Tags(rig.video.WaitCounts(1)), (std::vector<uint32_t>{100}));
}

// Without a key after the start the last record the search read is played,
// on the video port, after the markers.
TEST(LessonFilePlay, WithoutKeyAfterTheStartPlaysTheLastRecordRead) {
    TempDir dir;
    File f;
    f.recs = {Tagged(ViceKey(100), 1)};
    for (uint32_t i = 2; i <= 9; ++i) f.recs.push_back(Tagged(Audio(30), i));
    f.recs.push_back(Tagged(Vice(120), 10));
    f.head.packCnt = 10;
    WriteAll(dir / "a.edu", f.Build());

    PlayRig rig;
    rig.Post(LESSONFILE_MSG_PLAY, dir / "a.edu", 50);
    const Reply end = rig.client.Read(10000);
    EXPECT_EQ(end.Path2(), "play end...");
    const auto video = rig.video.WaitCounts(1);
    ASSERT_EQ(Tags(video), (std::vector<uint32_t>{10}));
    EXPECT_EQ(video[0].bytes, RecBytes(f.recs[9]));
    // The audio of the whole file lies before it: the progress starts there.
    EXPECT_EQ(ProgressValues(rig.audio.WaitCounts(0, 1)), (std::vector<int32_t>{-1}));
    EXPECT_TRUE(Tags(rig.audio.Snapshot()).empty());
}
