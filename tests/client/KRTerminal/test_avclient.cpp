// The media client's own logic without a relay: lesson recording, the
// room-video header and seat table, the mixing tick, the NAL classifier and
// the vice pacing table, room audio between two clients on loopback,
// received pictures too big for their buffers, the video send queues'
// bound, and kind 3's drop of non-reference pictures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "AVClientFixture.h"
#include "EduFileOps.h"
#include "KRAVPlayer.h"
#include "KRMsgPack.h"
#include "KRSocket.h"
#include "KRTestFullDisk.h"
#include "KRTestLogCapture.h"
#include "KRTestMedia.h"
#include "KRTiming.h"

using namespace std::chrono_literals;
using avtest::Head;

namespace {

struct Record {
    AVPackHead head;
    std::vector<uint8_t> payload;
};

bool ReadLessonFile(const std::string& path, EduFileHead* head, std::vector<Record>* records) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return false;
    bool ok = std::fread(head, sizeof(*head), 1, fp) == 1;
    Record r;
    while (ok && std::fread(&r.head, sizeof(r.head), 1, fp) == 1) {
        r.payload.resize(r.head.unLength);
        if (r.head.unLength && std::fread(r.payload.data(), r.head.unLength, 1, fp) != 1) {
            ok = false;
            break;
        }
        records->push_back(r);
    }
    std::fclose(fp);
    return ok;
}

KRMsgPack* CommandPack(uint16_t type, uint16_t req, uint16_t sub, uint32_t len) {
    KRMsgPack* p = NewPackWithLen(len, 1, type);
    p->shReqWord = req;
    p->shSubType = static_cast<int16_t>(sub);
    for (uint32_t i = 0; i < len; ++i) p->Data()[i] = static_cast<uint8_t>(i);
    return p;
}

bool CheckCrc(const std::string& path) {
    uint32_t table[256];
    InitCrc32Table(table);
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return false;
    const bool ok = CheckEduFileCRC(fp, table);
    std::fclose(fp);
    return ok;
}

bool FreeLoopbackPair(std::string* first, std::string* second) {
    std::string net;
    const bool ok = avtest::FreeLoopbackNet({2, 3}, &net);
    *first = net + "2";
    *second = net + "3";
    return ok;
}

// One picture as avcode's encoder hands it out: its NAL units apart, as a
// sender puts them into packs.
struct CodedPicture {
    std::vector<std::vector<uint8_t>> nals;
    bool reference = true;  // false: its slices carry nal_ref_idc 0
};

std::vector<CodedPicture> Encode(const std::vector<std::vector<uint8_t>>& pictures, int w, int h, int kbps) {
    std::vector<CodedPicture> coded;
    CKRVideoEncodeIFace* enc = CreateVideoEncoder(w, h, 15, kbps, 6, 0, 1);
    if (!enc) return coded;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3 + 65536);
    int sizes[200];
    for (const auto& p : pictures) {
        const int n = enc->Encode(p.data(), 0, 200, out.data(), sizes, 0);
        CodedPicture c;
        const uint8_t* nal = out.data();
        for (int i = 0; i < n; ++i) {
            c.nals.emplace_back(nal, nal + sizes[i]);
            const size_t at = nal[2] == 1 ? 3 : 4;  // after the start code
            const int type = nal[at] & 0x1F, refIdc = (nal[at] >> 5) & 3;
            if ((type == 1 || type == 5) && refIdc == 0) c.reference = false;
            nal += sizes[i];
        }
        if (!c.nals.empty()) coded.push_back(std::move(c));
    }
    DestroyVideoEncoder(enc);
    return coded;
}

void Feed(TestAVClient& client, const std::vector<CodedPicture>& coded, uint8_t type,
          const std::vector<uint8_t>& prefix = {}) {
    for (const auto& c : coded)
        for (const auto& nal : c.nals) {
            auto pack = Head(type, 4242);
            pack.insert(pack.end(), prefix.begin(), prefix.end());
            pack.insert(pack.end(), nal.begin(), nal.end());
            client.OnReciveVideoData(static_cast<int>(pack.size()), reinterpret_cast<char*>(pack.data()));
        }
}

// Holds the send workers on demand: the exit test is the first thing a
// worker asks for each block, and here it waits while the gate is held.
class HeldAVClient : public TestAVClient {
public:
    using TestAVClient::TestAVClient;
    bool IsExiting() override {
        if (std::this_thread::get_id() != m_owner) {
            std::unique_lock<std::mutex> lk(m_gateLock);
            ++m_entered;
            m_gateCv.notify_all();
            m_gateCv.wait(lk, [&] { return !m_held; });
        }
        return TestAVClient::IsExiting();
    }
    void Hold(bool held) {
        std::lock_guard<std::mutex> lk(m_gateLock);
        m_held = held;
        m_gateCv.notify_all();
    }
    // Blocks taken by the workers so far reach n.
    bool WaitEntered(int n) {
        std::unique_lock<std::mutex> lk(m_gateLock);
        return m_gateCv.wait_for(lk, 20s, [&] { return m_entered >= n; });
    }

private:
    const std::thread::id m_owner = std::this_thread::get_id();
    std::mutex m_gateLock;
    std::condition_variable m_gateCv;
    bool m_held = false;
    int m_entered = 0;
};

}  // namespace

TEST_F(AVClientTest, EmptyRecordingIsClosedWithItsHeadAndNoCrc) {
    KRRecordingTermCmdIFace rec;
    TestAVClient client(&rec);
    const std::string path = dir + "/empty.edu";
    ASSERT_EQ(client.WriteEduFileHead(path.c_str(), 11, 22, 33, 44), 1);
    EXPECT_TRUE(client.IsRecording());
    std::this_thread::sleep_for(1100ms);
    client.StopRecordEduFile();
    EXPECT_FALSE(client.IsRecording());
    EduFileHead head{};
    std::vector<Record> records;
    ASSERT_TRUE(ReadLessonFile(path, &head, &records));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(std::ifstream(path, std::ios::binary | std::ios::ate).tellg(), 152);
    EXPECT_EQ(head.ExtID, 22u);
    EXPECT_EQ(head.RoomID, 11u);
    EXPECT_EQ(head.RecorderUID, 33u);
    EXPECT_EQ(head.CourseID, 44u);
    EXPECT_EQ(head.Version, EDU_FILE_VERSION);
    EXPECT_EQ(head.PackCnt, 0u);
    EXPECT_EQ(head.CRC, 0u);
    EXPECT_GE(head.Time, 1u);
    EXPECT_LE(head.Time, 3u);
    // The head as stored: little-endian fields, zeros after them (time and
    // start tick vary and are skipped).
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 152u);
    uint8_t ver[4];
    for (int i = 0; i < 4; ++i) ver[i] = static_cast<uint8_t>(EDU_FILE_VERSION >> (8 * i));
    const struct {
        size_t at;
        std::vector<uint8_t> want;
    } fields[] = {{0, {22, 0, 0, 0, 11, 0, 0, 0}},
                  {12, {0, 0, 0, 0, 0, 0, 0, 0, ver[0], ver[1], ver[2], ver[3]}},
                  {28, {44, 0, 0, 0, 33, 0, 0, 0}},
                  {36, std::vector<uint8_t>(116, 0)}};
    for (const auto& f : fields)
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(f.at),
                                       bytes.begin() + static_cast<long>(f.at + f.want.size())),
                  f.want)
            << "at " << f.at;
    // Nothing is written once stopped; a missing path starts nothing.
    std::vector<uint8_t> pack(100, 0);
    EXPECT_EQ(client.WriteEduFileData(100, pack.data(), 1), 0);
    EXPECT_EQ(client.WriteEduFileHead(nullptr, 1, 2, 3, 4), 0);
    EXPECT_EQ(client.WriteEduFileHead((dir + "/no/such/dir.edu").c_str(), 1, 2, 3, 4), 0);
}

TEST_F(AVClientTest, RecordsKeepKindsClocksAndOnlyTheCommandsAPlayerNeeds) {
    KRRecordingTermCmdIFace rec;
    TestAVClient client(&rec);
    const std::string path = dir + "/lesson.edu";
    ASSERT_EQ(client.WriteEduFileHead(path.c_str(), 5, 6, 7, 8), 1);
    std::vector<uint8_t> big(AVPACK_HEAD_SIZE + 1500, 0x5A);
    auto write = [&](uint8_t kind) {
        std::vector<uint8_t> p = big;
        return client.WriteEduFileData(static_cast<uint32_t>(p.size()), p.data(), kind);
    };
    EXPECT_EQ(write(1), 1);  // clock A starts
    EXPECT_EQ(write(2), 1);  // clock B starts
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(write(3), 1);
    EXPECT_EQ(write(6), 1);
    struct Cmd {
        uint16_t type, req, sub;
        bool recorded;
    } cmds[] = {{43, 0, CUSTOM_MSG_EXAM, true},
                {43, 0, CUSTOM_MSG_STUDENT_LIST, false},
                {71, 0, 0, true},
                {43, 74, 0, true},
                {30, 73, 0, false}};
    for (const auto& c : cmds) {
        KRMsgPack* p = CommandPack(c.type, c.req, c.sub, 20);
        client.RecordCommandPack(p);
        FreePack(p);
    }
    EXPECT_EQ(write(4), 1);
    client.StopRecordEduFile();

    EduFileHead head{};
    std::vector<Record> records;
    ASSERT_TRUE(ReadLessonFile(path, &head, &records));
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(head.PackCnt, 8u);
    const uint8_t kinds[] = {1, 2, 3, 6, 123, 123, 123, 4};
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].head.byKind, kinds[i]) << i;
    EXPECT_EQ(records[0].head.shDuration, 0);
    EXPECT_EQ(records[1].head.shDuration, 0);
    EXPECT_GE(records[2].head.shDuration, 55);
    EXPECT_LT(records[2].head.shDuration, 2000);
    EXPECT_GE(records[3].head.shDuration, 55);
    for (int i = 4; i < 7; ++i) {
        EXPECT_EQ(records[i].head.shDuration, 0);
        ASSERT_EQ(records[i].payload.size(), 32u + 20u);
        EXPECT_EQ(records[i].payload[32 + 19], 19);
    }
    // The command records are types 0x2008, 71 and request word 74, in order.
    uint16_t sub;
    std::memcpy(&sub, records[4].payload.data() + 6, 2);
    EXPECT_EQ(sub, CUSTOM_MSG_EXAM);
    EXPECT_EQ(records[0].head.unLength, 1500u);
    EXPECT_TRUE(CheckCrc(path));
}

// The disk fills in the middle of a recording: the record that met the full
// disk is cut off, the file ends at the last whole record under a finished
// head with its checksum, the program is told, and once space returns no
// record is written behind the gap.
TEST_F(AVClientTest, FullDiskEndsTheRecordingAtItsLastWholeRecord) {
    KRStdoutLogCapture log(0);
    KRRecordingTermCmdIFace rec;
    TestAVClient client(&rec);
    KRTestFullDisk disk(dir, 64 << 10);
    std::cout << "full disk: " << disk.How() << "\n";
    const std::string path = disk.path + "/lesson.edu";
    ASSERT_EQ(client.WriteEduFileHead(path.c_str(), 8002, 7001, 4004, 9003), 1);
    const uint8_t kinds[] = {3, 2, 1, 2, 123};
    int written = 0;
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> pack(AVPACK_HEAD_SIZE + 1000 + 37 * (i % 5), static_cast<uint8_t>(i));
        if (client.WriteEduFileData(static_cast<uint32_t>(pack.size()), pack.data(), kinds[i % 5]) != 1)
            break;
        ++written;
    }
    ASSERT_GT(written, 10);
    ASSERT_LT(written, 1000) << "the disk never filled";
    EXPECT_FALSE(client.IsRecording());
    EXPECT_TRUE(client.RecordError() == ENOSPC || client.RecordError() == EFBIG) << client.RecordError();

    // Space returns: nothing more goes into the file.
    disk.MakeRoom();
    const std::vector<uint8_t> before = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    std::vector<uint8_t> more(AVPACK_HEAD_SIZE + 100, 1);
    EXPECT_EQ(client.WriteEduFileData(static_cast<uint32_t>(more.size()), more.data(), 2), 0);
    client.StopRecordEduFile();
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(after == before);

    // Whole records only, as many as the head counts, and the checksum holds.
    EduFileHead head{};
    std::vector<Record> records;
    ASSERT_TRUE(ReadLessonFile(path, &head, &records));
    EXPECT_EQ(records.size(), static_cast<size_t>(written));
    EXPECT_EQ(head.PackCnt, static_cast<uint32_t>(written));
    size_t total = EDU_FILE_HEAD_SIZE;
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].head.byKind, kinds[i % 5]) << i;
        EXPECT_EQ(records[i].payload.size(), 1000u + 37 * (i % 5)) << i;
        total += AVPACK_HEAD_SIZE + records[i].payload.size();
    }
    EXPECT_EQ(after.size(), total);
    EXPECT_NE(head.CRC, 0u);
    EXPECT_TRUE(CheckCrc(path));

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!log.Has("KRAVClient", "lesson recording stopped") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(log.Has("KRAVClient", "lesson recording stopped")) << log.All();
    EXPECT_TRUE(log.Has("KRAVClient", "WriteEduFileData fwrite failed"));
}

// Record gaps are read on the recording's clock; one past the i16 range
// on file is stored clamped instead of wrapping negative.
TEST_F(AVClientTest, LongGapBetweenRecordsOfOneClockIsStoredClamped) {
    KRRecordingTermCmdIFace rec;
    TestAVClient client(&rec);
    KRFakeClock clock;
    client.SetRecordClock(&clock);
    const std::string path = dir + "/gap.edu";
    ASSERT_EQ(client.WriteEduFileHead(path.c_str(), 1, 2, 3, 4), 1);
    std::vector<uint8_t> pack(AVPACK_HEAD_SIZE + 10, 0);
    const struct {
        uint32_t advanceMs;
        uint8_t kind;
        int16_t duration;
    } steps[] = {{0, 1, 0},         {0, 2, 0},          {40000, 3, 32767}, {32767, 5, 32767},
                 {32768, 4, 32767}, {250, 1, 250},      {65536, 6, 32767}, {100, 2, 100}};
    for (const auto& s : steps) {
        clock.Advance(s.advanceMs);
        ASSERT_EQ(client.WriteEduFileData(static_cast<uint32_t>(pack.size()), pack.data(), s.kind), 1);
    }
    clock.Advance(5000);
    client.StopRecordEduFile();
    EduFileHead head{};
    std::vector<Record> records;
    ASSERT_TRUE(ReadLessonFile(path, &head, &records));
    ASSERT_EQ(records.size(), std::size(steps));
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].head.shDuration, steps[i].duration) << i;
    EXPECT_EQ(head.Time, (40000u + 32767 + 32768 + 250 + 65536 + 100 + 5000) / 1000);
}

TEST(AVClientParse, RoomVideoHeadTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int offset;  // -1: dropped
    };
    auto head = [](int c, int n, int extra, int cut = 0) {
        std::vector<uint8_t> p;
        p.push_back(static_cast<uint8_t>(c));
        p.push_back(0);
        p.push_back(5);  // seat index of kind 4
        p.push_back(0);
        for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(0x10 + i));
        for (int j = 0; j < c; ++j) {
            const uint32_t uid = j == 1 ? 0 : (j == 2 ? 0xFFFFFFFFu : 1000 + j);
            for (int b = 0; b < 4; ++b) p.push_back(static_cast<uint8_t>(uid >> (8 * b)));
        }
        for (int j = 0; j < c; ++j) p.push_back(static_cast<uint8_t>(j + 1));
        p.push_back(0x77);
        p.push_back(static_cast<uint8_t>(n));
        for (int i = 0; i < n; ++i) p.push_back(static_cast<uint8_t>('a' + i % 26));
        while (p.size() % 4) p.push_back(0xEE);
        for (int i = 0; i < extra; ++i) p.push_back(0xAB);
        p.resize(p.size() - static_cast<size_t>(cut));
        return p;
    };
    std::vector<uint8_t> record(200 + 10, 0);
    record[0] = 0;
    record[8] = 42;
    record[133] = 3;
    std::memcpy(&record[134], "xyz", 3);
    std::vector<Case> cases = {
        {"one seat", head(1, 0, 10), 20},
        {"text of 70 keeps 64, video after all 70 and the fill", head(6, 70, 10), (14 + 30 + 70 + 3) & ~3},
        {"c = 0 carries the whole record", record, 200},
        {"c = 0 shorter than the record", std::vector<uint8_t>(record.begin(), record.begin() + 150), -1},
        {"c = 24", head(24, 1, 5), (14 + 120 + 1 + 3) & ~3},
        {"c = 25", head(25, 0, 100), -1},
        {"cut inside the uids", head(6, 0, 0, 30), -1},
        {"cut inside the text", head(6, 70, 0, 40), -1},
        {"empty", {}, -1},
    };
    for (const auto& c : cases) {
        RoomSeatRecord rec{};
        EXPECT_EQ(CKRAVClient::ParseRoomVideoHead(c.payload.data(), static_cast<int>(c.payload.size()), &rec),
                  c.offset)
            << c.name;
    }
    RoomSeatRecord rec{};
    auto p = head(6, 70, 0);
    ASSERT_GT(CKRAVClient::ParseRoomVideoHead(p.data(), static_cast<int>(p.size()), &rec), 0);
    EXPECT_EQ(rec.byTextLen, 70);
    EXPECT_EQ(std::string(rec.szText, 64), std::string("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"));
    EXPECT_EQ(rec.byRoomValue, 0x77);
    EXPECT_EQ(rec.bySeatValue[5], 6);
    EXPECT_EQ(rec.unSeatUid[0], 1000u);
    EXPECT_EQ(rec.unId, 0x17161514u);

    // Seat kinds: 1, 2, 3, 6 for the first four, 4 for the special index, 5 otherwise.
    rec = RoomSeatRecord{};
    rec.unWord0 = 8 | (6 << 16);
    for (int j = 0; j < 8; ++j) rec.unSeatUid[j] = 500 + j;
    rec.unSeatUid[1] = 0;
    rec.unSeatUid[2] = 0xFFFFFFFFu;
    KRVideoSeatId table[KR_ROOM_SEAT_COUNT];
    ASSERT_EQ(CKRAVClient::BuildSeatTable(rec, table), 6);
    const uint16_t kinds[] = {1, 6, 5, 5, 4, 5};
    const uint16_t index[] = {0, 3, 4, 5, 6, 7};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(table[i].shId0, kinds[i]) << i;
        EXPECT_EQ(table[i].shId1, index[i]) << i;
        EXPECT_EQ(table[i].unUid, 500u + index[i]) << i;
    }
}

TEST(AVClientParse, NalClassAndViceDropTables) {
    struct Nal {
        std::vector<uint8_t> bytes;
        int type;
    } nals[] = {
        {{0, 0, 0, 1, 0x41, 9}, 1}, {{0, 0, 0, 1, 0x67, 9}, 0}, {{0, 0, 0, 1, 0x68, 9}, 0},
        {{0, 0, 0, 1, 0x01, 9}, 2}, {{0, 0, 1, 0x06, 9, 9}, 0}, {{0, 0, 1, 0x65, 9, 9}, 0},
        {{0, 0, 1, 0x41, 9, 9}, 1}, {{0, 0, 1, 0x01, 9, 9}, 2}, {{0, 0, 0, 1, 0x41}, 255},
        {{0, 0, 0, 1, 0x09, 9}, 255}, {{1, 2, 3, 4, 5, 6}, 255},
    };
    for (const auto& n : nals)
        EXPECT_EQ(CKRAVClient::NaluType(n.bytes.data(), static_cast<int>(n.bytes.size())), n.type)
            << int(n.bytes[3]) << " " << n.bytes.size();
    // Units of 20 ms at rate 4 (one frame every 250 ms).
    const int units[] = {11, 12, 23, 35, 48};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(CKRAVClient::ViceFramesToDrop(units[i], 4), i) << units[i];
}

// The mixing tick over queued blocks, without a timer (the client is not created).
class AVMixTest : public ::testing::Test {
protected:
    static std::vector<uint8_t> Block(int16_t value, int bytes = AV_AUDIO_PCM_BLOCK) {
        std::vector<uint8_t> b(static_cast<size_t>(bytes));
        auto* s = reinterpret_cast<int16_t*>(b.data());
        for (int i = 0; i < bytes / 2; ++i) s[i] = value;
        return b;
    }
    static int16_t Sample(const KRTermCall& c, size_t i = 0) {
        int16_t v;
        std::memcpy(&v, c.bytes.data() + 2 * i, 2);
        return v;
    }
    void Queue(TestAVClient& c, int channel, int16_t v, uint32_t tick, int bytes = AV_AUDIO_PCM_BLOCK) {
        auto h = Head(AVMEDIA_AV, 1);
        std::memcpy(&h[32], &tick, 4);
        auto b = Block(v, bytes);
        c.QueueDecodedAudio(channel, h.data(), b.data(), bytes);
    }
    void Recorded(TestAVClient& c, int16_t v) {
        auto b = Block(v);
        c.OnPlayerAudio(static_cast<int>(b.size()), b.data());
    }
};

TEST_F(AVMixTest, ChannelsMixWithTheRecordedSlot) {
    KRRecordingTermCmdIFace rec(1);
    TestAVClient client(&rec);
    // A full first block with a second one and a recorded block (divided by 5).
    Queue(client, 1, 1000, 111);
    Queue(client, 2, 2000, 222);
    Recorded(client, 5000);
    client.TimerCallBack();
    ASSERT_EQ(rec.Count(KRTermSlot::OnAudioPlay), 1u);
    auto play = rec.Nth(KRTermSlot::OnAudioPlay, 1);
    EXPECT_EQ(play.args[1], AV_AUDIO_PCM_BLOCK);
    // 1000 + 2000 - 1000*2000/32767 = 2939, then + 1000 - 2939*1000/32767 = 3850.
    EXPECT_EQ(Sample(play), 3850);
    EXPECT_EQ(rec.Nth(KRTermSlot::OnPlayTimeFirst, 1).args[0], 111);
    EXPECT_EQ(rec.Nth(KRTermSlot::OnPlayTimeSecond, 1).args[0], 222);

    // Two negative samples: -40000 + 400000000 / 32767.
    Queue(client, 1, -20000, 1);
    Queue(client, 2, -20000, 2);
    client.TimerCallBack();
    EXPECT_EQ(Sample(rec.Nth(KRTermSlot::OnAudioPlay, 2)), -27793);

    // A first block of another length plays only the recorded slot.
    Queue(client, 1, 1000, 3, 4096);
    Recorded(client, 500);
    client.TimerCallBack();
    play = rec.Nth(KRTermSlot::OnAudioPlay, 3);
    EXPECT_EQ(play.args[1], AV_AUDIO_PCM_BLOCK);
    EXPECT_EQ(Sample(play), 100);

    // Nothing queued: nothing played.
    client.TimerCallBack();
    EXPECT_EQ(rec.Count(KRTermSlot::OnAudioPlay), 3u);
    // A recorded block alone is played alone.
    Recorded(client, 50);
    client.TimerCallBack();
    EXPECT_EQ(Sample(rec.Nth(KRTermSlot::OnAudioPlay, 4)), 10);
}

TEST_F(AVMixTest, SelfVideoModeTakesChannelAFirstThenB) {
    KRRecordingTermCmdIFace rec(3);
    rec.m_byMode = 1;
    TestAVClient client(&rec);
    Queue(client, 1, 100, 1);
    Queue(client, 2, 200, 2);
    Queue(client, 2, 300, 3, 4096);
    client.TimerCallBack();
    client.TimerCallBack();
    Recorded(client, 1000);
    client.TimerCallBack();
    ASSERT_EQ(rec.Count(KRTermSlot::OnAudioPlay), 3u);
    EXPECT_EQ(Sample(rec.Nth(KRTermSlot::OnAudioPlay, 1)), 100);
    EXPECT_EQ(Sample(rec.Nth(KRTermSlot::OnAudioPlay, 2)), 200);
    // B of another length: the recorded slot alone.
    EXPECT_EQ(Sample(rec.Nth(KRTermSlot::OnAudioPlay, 3)), 200);
    EXPECT_EQ(rec.Count(KRTermSlot::OnPlayTimeSecond), 2u);
}

TEST_F(AVMixTest, ThirtyFirstBlockWithoutAFreeSlotEmptiesTheChannel) {
    KRRecordingTermCmdIFace rec(1);
    TestAVClient client(&rec);
    for (int i = 0; i < 31; ++i) Queue(client, 1, static_cast<int16_t>(i + 1), static_cast<uint32_t>(i));
    client.TimerCallBack();
    EXPECT_EQ(rec.Count(KRTermSlot::OnAudioPlay), 0u);
    // The channel starts again from the next block, from zeroed slots.
    Queue(client, 1, 7, 99);
    client.TimerCallBack();
    ASSERT_EQ(rec.Count(KRTermSlot::OnAudioPlay), 1u);
    EXPECT_EQ(Sample(rec.Nth(KRTermSlot::OnAudioPlay, 1)), 7);
}

TEST_F(AVMixTest, PlayerEndCallsReachTheStage) {
    KRRecordingTermCmdIFace rec(1);
    TestAVClient client(&rec);
    client.OnPlayerAudio(1, nullptr);
    client.OnPlayerVideo(0, 0, nullptr);
    EXPECT_EQ(client.VCRVideo(), 1);
    client.OnPlayerAudio(254, nullptr);  // broken off
    EXPECT_EQ(client.VCRVideo(), 0);
    EXPECT_EQ(rec.Count(KRTermSlot::OnMediaPlayEnd), 0u);
    client.OnPlayerAudio(255, nullptr);  // ran to the end
    ASSERT_EQ(rec.Count(KRTermSlot::OnMediaPlayEnd), 1u);
    EXPECT_EQ(rec.Nth(KRTermSlot::OnMediaPlayEnd, 1).args[0], 1);
    ASSERT_EQ(rec.Count(KRTermSlot::OnMediaPlaying), 2u);
    EXPECT_EQ(rec.Nth(KRTermSlot::OnMediaPlaying, 1).args[0], 0);
    EXPECT_EQ(rec.Nth(KRTermSlot::OnMediaPlaying, 2).args[0], 1);
}

// The player's end call runs on the player's own thread, so it cannot stop
// the player: it drops the waiting chunks of the stream that ended, while
// those of the next stream stay and open a player of their own.
TEST_F(AVClientTest, PlayerEndDropsOnlyTheEndedStreamsChunks) {
    std::string ipA, ipB;
    ASSERT_TRUE(FreeLoopbackPair(&ipA, &ipB));
    KRRecordingTermCmdIFace rec(1);
    TestAVClient client(&rec);
    ASSERT_EQ(client.Create(1, 0, ipA.c_str(), ipB.c_str(), 60000, 0, 0), 1);
    KRTestMediaSpec media;
    media.videoCodec.clear();
    media.seconds = 2;
    std::string err;
    const std::string a = KRMakeTestMedia(media, &err);
    ASSERT_FALSE(a.empty()) << err;
    media.toneHz = 1000;
    const std::string b = KRMakeTestMedia(media, &err);
    ASSERT_FALSE(b.empty()) << err;
    // Packs of media type 10 without the video bit, about 150 to a stream.
    auto feed = [&](const std::string& s, uint32_t playId, int from, int to) {
        const size_t chunk = std::max<size_t>(188, s.size() / 150);
        int n = 0;
        for (size_t off = 0; off < s.size(); off += chunk, ++n) {
            if (n < from || n >= to) continue;
            auto h = Head(AVMEDIA_LESSON_STREAM, 0, playId, 1);
            h[1] &= 0x7F;
            h.insert(h.end(), s.begin() + static_cast<long>(off),
                     s.begin() + static_cast<long>(std::min(s.size(), off + chunk)));
            client.OnReciveVideoData(static_cast<int>(h.size()), reinterpret_cast<char*>(h.data()));
        }
        return n;
    };
    CKRAVPlayer* player = client.Player();
    ASSERT_NE(player, nullptr);
    feed(a, 1, 0, 110);
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnMediaPlaying, 1, 20s));
    // Held in pause, the player takes no more than the read under way wants:
    // most of the first stream's further chunks wait.
    player->TogglePause();
    feed(a, 1, 110, 1000);
    for (int i = 0; i < 4; ++i) feed(a, 1, 0, 1000);
    const int bChunks = feed(b, 2, 0, 1000);
    ASSERT_GT(bChunks, CKRAVPlayer::kOpenChunks);
    ASSERT_GT(player->ChunkCount(), bChunks) << "chunks of the first stream wait";
    client.OnPlayerAudio(254, nullptr);
    EXPECT_EQ(player->ChunkCount(), bChunks);
    // Going on, the first stream meets the next one's chunks and ends on its
    // own thread; the next stream then plays.
    player->TogglePause();
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnMediaPlaying, 2, 20s));
    EXPECT_EQ(rec.Nth(KRTermSlot::OnMediaPlaying, 2).args[0], 0);
}

// Two clients send to each other's endpoints directly (no relay): room
// audio from one is decoded, mixed and played by the other.
TEST_F(AVClientTest, RoomAudioBetweenTwoClientsOnLoopback) {
    KRSocketInit();
    KRRecordingTermCmdIFace recA(1), recB(1);
    TestAVClient a(&recA), b(&recB);
    std::string ipA, ipB;
    ASSERT_TRUE(FreeLoopbackPair(&ipA, &ipB));
    ASSERT_EQ(b.Create(1, 0, ipB.c_str(), ipA.c_str(), 60000, 0, 0), 1);
    ASSERT_EQ(a.Create(1, 0, ipA.c_str(), ipB.c_str(), 60000, 0, 0), 1);
    auto head = Head(AVMEDIA_AV, 4242);
    const int blocks = 40;
    for (int i = 0; i < blocks; ++i) {
        auto pcm = avtest::Sine(440, AV_AUDIO_PCM_BLOCK, static_cast<int64_t>(i) * 4096);
        a.PutAudio(head.data(), static_cast<uint32_t>(pcm.size()), pcm.data());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(recB.WaitFor(KRTermSlot::OnAudioPlay, 20, 5s));
    auto calls = recB.Calls(KRTermSlot::OnAudioPlay);
    // Past the codec's start-up, the blocks are the tone.
    int clean = 0;
    for (size_t i = 2; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].args[1], AV_AUDIO_PCM_BLOCK);
        if (avtest::ToneShare(calls[i].bytes, 440) > 0.9) ++clean;
    }
    EXPECT_GE(clean, static_cast<int>(calls.size()) - 4);
    EXPECT_EQ(recA.Count(KRTermSlot::OnAudioPlay), 0u);
    a.Close();
    b.Close();
}

// A picture larger than the buffer its stream is decoded into is dropped,
// neither written past the buffer nor handed on cut; pictures of a size
// that fits are shown again right after it.
TEST_F(AVClientTest, PicturesLargerThanTheirBufferAreDroppedAndLaterOnesShown) {
    std::string ip, peer;
    ASSERT_TRUE(FreeLoopbackPair(&ip, &peer));
    KRRecordingTermCmdIFace rec(1);
    TestAVClient client(&rec);
    ASSERT_EQ(client.Create(1, 0, ip.c_str(), peer.c_str(), 60000, 0, 0), 1);
    // Room kind 0: composite 480 x 360, seat pictures 96 x 120; shared
    // pictures up to 1280 x 720.
    struct Path {
        const char* name;
        uint8_t type;
        KRTermSlot slot;
        size_t widthArg;
        int bigW, bigH, w, h;
    } paths[] = {
        {"shared", AVMEDIA_VICE_VIDEO, KRTermSlot::onViceVideoRecive, 0, 1920, 1080, 960, 600},
        {"room", AVMEDIA_AV, KRTermSlot::OnMemberVideo, 4, 640, 480, 96, 120},
        {"private", AVMEDIA_MAIN_VIDEO_PLAYBACK, KRTermSlot::OnPrivateVideo, 2, 640, 480, 96, 120},
        {"second", AVMEDIA_SINGLE, KRTermSlot::OnMemberVideo, 4, 640, 480, 96, 120},
    };
    // Room video carries a one-seat header (member 4242 on seat 0).
    const std::vector<uint8_t> seatHead = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x92, 0x10, 0, 0, 0, 0, 0, 0};
    for (const auto& p : paths) {
        rec.Clear();
        const auto prefix = p.type == AVMEDIA_AV ? seatHead : std::vector<uint8_t>{};
        const auto bigPic = avtest::Blocks(p.bigW, p.bigH, 1);
        const auto big = Encode(std::vector<std::vector<uint8_t>>(5, bigPic), p.bigW, p.bigH, 2000);
        ASSERT_GE(big.size(), 2u) << p.name;
        // The big stream is sound: a decoder with room for it shows it.
        CKRVideoDecodeIFace* dec = CreateVideoDecoder(p.bigW, p.bigH, 0, 0);
        ASSERT_NE(dec, nullptr);
        std::vector<uint8_t> room(bigPic.size());
        int shown = 0;
        for (const auto& c : big)
            for (const auto& nal : c.nals) {
                int w = 0, h = 0;
                if (dec->Decode(nal.data(), static_cast<int>(nal.size()), room.data(), static_cast<int>(room.size()),
                                &w, &h) == static_cast<int>(room.size()))
                    ++shown;
            }
        DestroyVideoDecoder(dec);
        ASSERT_GT(shown, 0) << p.name;

        Feed(client, big, p.type, prefix);
        EXPECT_EQ(rec.Count(p.slot), 0u) << p.name;
        const auto pic = avtest::Blocks(p.w, p.h, 2);
        // The decoder keeps two pictures back for reordering.
        Feed(client, Encode(std::vector<std::vector<uint8_t>>(6, pic), p.w, p.h, 400), p.type, prefix);
        const auto calls = rec.Calls(p.slot);
        ASSERT_GE(calls.size(), 2u) << p.name;
        for (const auto& c : calls) {
            EXPECT_EQ(c.args[p.widthArg], p.w) << p.name;
            EXPECT_EQ(c.args[p.widthArg + 1], p.h) << p.name;
            ASSERT_EQ(c.bytes.size(), pic.size()) << p.name;
        }
        EXPECT_GT(avtest::Psnr(calls.back().bytes.data(), pic.data(), pic.size()), 25.0) << p.name;
    }
}

// With a send worker held, frames beyond the four a video queue keeps drop
// the oldest: once let go, the worker encodes the frame it held and the
// newest four. Close with frames still waiting returns at once, and the
// client can go right after it.
TEST_F(AVClientTest, HeldVideoWorkersKeepOnlyTheNewestFourFrames) {
    struct TimingBack {
        KRTimingProfile saved = KRGetTiming();
        ~TimingBack() { KRSetTiming(saved); }
    } timingBack;
    KRTimingProfile t = KRGetTiming();
    t.avViceUnitGapMs = 0;  // no pacing, and so no frames dropped after a long one
    KRSetTiming(t);
    std::string ip, peer;
    ASSERT_TRUE(FreeLoopbackPair(&ip, &peer));
    KRRecordingTermCmdIFace rec(1);
    auto held = std::make_unique<HeldAVClient>(&rec);
    HeldAVClient& client = *held;
    ASSERT_EQ(client.Create(1, 0, ip.c_str(), peer.c_str(), 60000, 0, 0), 1);
    const std::string path = dir + "/held.edu";
    ASSERT_EQ(client.WriteEduFileHead(path.c_str(), 1, 2, 3, 4), 1);
    // Each frame's number rides in its head and so in its records.
    const auto cam = avtest::Blocks(96, 120, 1);  // the seat size, sent as it is
    const std::vector<uint8_t> desk(960 * 600 * 3, 90);
    TAPE_FRAME_INFO region{};
    region.width = 960;
    region.height = 600;
    region.byFrameRate = 4;
    region.bySource = 3;
    struct Path {
        const char* name;
        uint8_t kind;
        std::function<void(uint32_t)> put;
    } paths[] = {
        {"camera", EDU_KIND_MAIN_VIDEO,
         [&](uint32_t id) {
             auto h = Head(AVMEDIA_AV, 7, 77, id);
             client.PutMainVideo(h.data(), 96, 120, static_cast<uint32_t>(cam.size()), cam.data());
         }},
        {"shared", EDU_KIND_VICE_VIDEO,
         [&](uint32_t id) {
             auto h = Head(AVMEDIA_VICE_VIDEO, 7, 77, id);
             client.PutViceVideo(h.data(), 960, 600, static_cast<uint32_t>(desk.size()), desk.data(), &region);
         }},
    };
    int entered = 0;
    for (const auto& p : paths) {
        // The encoder hands a picture out with the next one: frame 0 warms it.
        p.put(0);
        ASSERT_TRUE(client.WaitEntered(++entered)) << p.name;
        client.Hold(true);
        p.put(1);
        ASSERT_TRUE(client.WaitEntered(++entered)) << p.name;
        for (uint32_t id = 2; id <= 11; ++id) p.put(id);
        client.Hold(false);
        entered += 4;
        ASSERT_TRUE(client.WaitEntered(entered)) << p.name;
        // A frame after them: it follows whatever was still waiting.
        p.put(12);
        ASSERT_TRUE(client.WaitEntered(++entered)) << p.name;
    }
    // Close with four frames waiting on each held worker; the client then
    // goes at once, as the terminal's does. What the workers take after
    // Close must not ask the exit test, whose override is being destroyed
    // (the thread checker sees such a call).
    client.Hold(true);
    for (const auto& p : paths) p.put(13);
    entered += 2;
    ASSERT_TRUE(client.WaitEntered(entered));
    for (uint32_t id = 14; id <= 20; ++id)
        for (const auto& p : paths) p.put(id);
    client.Hold(false);
    const auto t0 = std::chrono::steady_clock::now();
    client.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    client.StopRecordEduFile();
    held.reset();

    EduFileHead head{};
    std::vector<Record> records;
    ASSERT_TRUE(ReadLessonFile(path, &head, &records));
    for (const auto& p : paths) {
        std::vector<uint32_t> ids;
        for (const auto& r : records)
            if (r.head.byKind == p.kind && r.head.unValue1 >= 1 && r.head.unValue1 <= 12 &&
                (ids.empty() || ids.back() != r.head.unValue1))
                ids.push_back(r.head.unValue1);
        EXPECT_EQ(ids, (std::vector<uint32_t>{1, 8, 9, 10, 11, 12})) << p.name;
    }
}

// A client of kind 3 leaves out the non-reference pictures of shared video
// (no other picture refers to them); the reference pictures decode exactly
// as for a client of another kind, which shows every picture.
TEST_F(AVClientTest, KindThreeDropsNonReferencePicturesOfSharedVideo) {
    std::string ipA, ipB;
    ASSERT_TRUE(FreeLoopbackPair(&ipA, &ipB));
    KRRecordingTermCmdIFace recAll(1), recRef(1);
    TestAVClient all(&recAll), ref(&recRef);
    ASSERT_EQ(all.Create(1, 0, ipA.c_str(), ipB.c_str(), 60000, 0, 0), 1);
    ASSERT_EQ(ref.Create(3, 0, ipB.c_str(), ipA.c_str(), 60000, 0, 0), 1);
    // A slow pan: the encoder codes some pictures as non-reference B pictures.
    constexpr int kW = 320, kH = 240, kFrames = 24, kStep = 6;
    const int wideW = kW + kStep * kFrames;
    const auto wide = avtest::Blocks(wideW, kH, 3);
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 3);
        for (int y = 0; y < kH; ++y)
            std::memcpy(&p[static_cast<size_t>(y) * kW * 3], &wide[(static_cast<size_t>(y) * wideW + i * kStep) * 3],
                        kW * 3);
        pictures.push_back(std::move(p));
    }
    const auto coded = Encode(pictures, kW, kH, 600);
    const auto nonRef = static_cast<size_t>(
        std::count_if(coded.begin(), coded.end(), [](const CodedPicture& c) { return !c.reference; }));
    ASSERT_GE(nonRef, 3u);
    Feed(all, coded, AVMEDIA_VICE_VIDEO);
    Feed(ref, coded, AVMEDIA_VICE_VIDEO);

    // Each picture shown, by the source picture it is.
    auto shown = [&](const KRRecordingTermCmdIFace& rec) {
        std::map<int, std::vector<uint8_t>> byIndex;
        for (const auto& c : rec.Calls(KRTermSlot::onViceVideoRecive)) {
            EXPECT_EQ(c.args[0], kW);
            EXPECT_EQ(c.args[1], kH);
            if (c.bytes.size() != pictures[0].size()) continue;
            int best = -1;
            double bestPsnr = 0;
            for (int i = 0; i < kFrames; ++i) {
                const double v = avtest::Psnr(c.bytes.data(), pictures[i].data(), c.bytes.size());
                if (v > bestPsnr) {
                    bestPsnr = v;
                    best = i;
                }
            }
            EXPECT_GT(bestPsnr, 26.0) << best;
            EXPECT_EQ(byIndex.count(best), 0u) << best;
            byIndex[best] = c.bytes;
        }
        return byIndex;
    };
    const auto everyPicture = shown(recAll), references = shown(recRef);
    // The decoder keeps two pictures back for reordering.
    EXPECT_GE(everyPicture.size() + 2, coded.size());
    EXPECT_EQ(everyPicture.size() - references.size(), nonRef);
    for (const auto& [index, bytes] : references) {
        ASSERT_EQ(everyPicture.count(index), 1u) << index;
        EXPECT_TRUE(everyPicture.at(index) == bytes) << index;
    }
}
