// Lesson-file heads, checksum, repair and key search, on files built by the
// test's own generator.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <cstring>

#include "../EduTestGen.h"
#include "EduFileOps.h"
#include "KRByteOrder.h"

using namespace edutest;

namespace {

uint32_t* Table() {
    static uint32_t t[256];
    static bool init = (InitCrc32Table(t), true);
    (void)init;
    return t;
}

EduFileHead ReadHead(const std::string& path) {
    EduFileHead h{};
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f) {
        EXPECT_EQ(fread(&h, 1, sizeof(h), f), sizeof(h));
        fclose(f);
    }
    return h;
}

bool CheckCrc(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool ok = CheckEduFileCRC(f, Table());
    fclose(f);
    return ok;
}

}  // namespace

TEST(EduLayout, HeadsMatchGoldenBytes) {
    AVPackHead p;
    std::memset(&p, 0, sizeof(p));
    p.byMarker = 0xFD;
    p.byMediaType = 0xC2;
    p.bySeat = 1;
    p.byUserType = 9;
    p.byBlockCount = 3;
    p.bySequence = 4;
    p.byBlockIndex = 2;
    p.byKind = 3;
    p.shDuration = -2;
    p.unLength = 0x11223344;
    p.unSrcUid = 0x55667788;
    p.unRoomID = 0x01020304;
    p.unValue1 = 0xA1A2A3A4;
    p.unValue2 = 0xB1B2B3B4;
    p.unSendTick = 0xC1C2C3C4;
    const uint8_t golden[56] = {0xFD, 0xC2, 1,    9,    3,    4,    2,    3,    0xFE, 0xFF, 0,    0,
                                0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x04, 0x03, 0x02, 0x01,
                                0xA4, 0xA3, 0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1, 0xC4, 0xC3, 0xC2, 0xC1};
    EXPECT_EQ(std::memcmp(&p, golden, 56), 0);

    EduFileHead h;
    std::memset(&h, 0, sizeof(h));
    h.ExtID = 0x0A0B0C0D;
    h.RoomID = 2;
    h.Time = 3;
    h.PackCnt = 4;
    h.CRC = 0xDEADBEEF;
    h.Version = EDU_FILE_VERSION;
    h.StartTick = 7;
    h.CourseID = 8;
    h.RecorderUID = 9;
    uint8_t hg[152] = {0x0D, 0x0C, 0x0B, 0x0A, 2,    0,    0,    0, 3, 0, 0, 0, 4, 0, 0, 0, 0xEF,
                       0xBE, 0xAD, 0xDE, 0x56, 0x52, 0x33, 0x01, 7, 0, 0, 0, 8, 0, 0, 0, 9};
    EXPECT_EQ(std::memcmp(&h, hg, 152), 0);
    uint8_t enc[152];
    EncodeFileHead(h, enc);
    EXPECT_EQ(std::memcmp(enc, hg, 152), 0);
    // The generator writes the same bytes.
    Head gh{0x0A0B0C0D, 2, 3, 4, 0xDEADBEEF, EDU_FILE_VERSION, 7, 8, 9};
    EXPECT_EQ(HeadBytes(gh), Bytes(hg, hg + 152));

    OldEduPackHead o{257, -3, 40, 0};
    const uint8_t og[8] = {0x01, 0x01, 0xFD, 0xFF, 40, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&o, og, 8), 0);
    uint8_t oenc[8];
    EncodePackHead(o, oenc);
    EXPECT_EQ(std::memcmp(oenc, og, 8), 0);
}

// Decoding puts every stored byte in its field, and encoding the result gives
// the same bytes back; signed fields come back negative.
TEST(EduLayout, HeadsDecodeRoundTrip) {
    struct Case {
        const char* name;
        size_t size;
        // Decodes `in`, checks a sign-bearing field, and returns the re-encoded
        // bytes followed by the decoded struct's own bytes.
        Bytes (*roundTrip)(const uint8_t* in);
    };
    const Case cases[] = {
        {"file head", EDU_FILE_HEAD_SIZE,
         [](const uint8_t* in) {
             const EduFileHead h = DecodeFileHead(in);
             EXPECT_EQ(h.CRC, krbo::GetLe32(in + 16));
             EXPECT_EQ(h.RecorderUID, krbo::GetLe32(in + 32));
             Bytes out(2 * EDU_FILE_HEAD_SIZE);
             EncodeFileHead(h, out.data());
             std::memcpy(out.data() + EDU_FILE_HEAD_SIZE, &h, EDU_FILE_HEAD_SIZE);
             return out;
         }},
        {"record head", AVPACK_HEAD_SIZE,
         [](const uint8_t* in) {
             const AVPackHead h = DecodeAVPackHead(in);
             EXPECT_EQ(h.byKind, in[7]);
             EXPECT_EQ(h.shDuration, static_cast<int16_t>(krbo::GetLe16(in + 8)));
             EXPECT_EQ(h.unLength, krbo::GetLe32(in + 12));
             EXPECT_EQ(h.unSendTick, krbo::GetLe32(in + 32));
             Bytes out(2 * AVPACK_HEAD_SIZE);
             EncodeAVPackHead(h, out.data());
             std::memcpy(out.data() + AVPACK_HEAD_SIZE, &h, AVPACK_HEAD_SIZE);
             return out;
         }},
        {"old record head", sizeof(OldEduPackHead),
         [](const uint8_t* in) {
             const OldEduPackHead h = DecodePackHead(in);
             EXPECT_EQ(h.shLength, static_cast<int16_t>(krbo::GetLe16(in + 2)));
             Bytes out(2 * sizeof(OldEduPackHead));
             EncodePackHead(h, out.data());
             std::memcpy(out.data() + sizeof(OldEduPackHead), &h, sizeof(OldEduPackHead));
             return out;
         }},
    };
    for (const Case& c : cases) {
        // Distinct bytes everywhere, high bits set so that signed fields are negative.
        Bytes in(c.size);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(0x81 + 37 * i);
        const Bytes out = c.roundTrip(in.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(c.size)), in) << c.name << " encoded";
        EXPECT_EQ(Bytes(out.begin() + static_cast<ptrdiff_t>(c.size), out.end()), in) << c.name << " fields";
    }
    // The golden values come back as they were set.
    const uint8_t og[8] = {0x01, 0x01, 0xFD, 0xFF, 40, 0, 0, 0};
    const OldEduPackHead o = DecodePackHead(og);
    EXPECT_EQ(o.wType, 257);
    EXPECT_EQ(o.shLength, -3);
    EXPECT_EQ(o.wDelta, 40);
}

TEST(EduCrc, CalcCrc32EqualsZlib) {
    EXPECT_EQ(CalcCrc32("123456789", 9, Table()), 0xCBF43926u);
    Bytes data = Payload(1180, 9);
    for (size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{5}, size_t{152}, size_t{1179}, size_t{1180}})
        EXPECT_EQ(CalcCrc32(data.data(), len, Table()), crc32(0L, data.data(), static_cast<uInt>(len)))
            << len;
}

TEST(EduCrc, ChecksumCoversHeadSizeAndMiddle) {
    TempDir dir;
    const std::string path = dir / "a.edu";

    // 2047 bytes: no whole middle block, no checksum.
    Bytes small = HeadBytes(Head{});
    small.resize(2047, 0x11);
    WriteAll(path, small);
    {
        EduFileHead h{};
        FILE* f = fopen(path.c_str(), "rb");
        EXPECT_FALSE(CreateEduFileCRC(&h, f, Table()));
        fclose(f);
    }

    // 2048 bytes: the middle block is bytes 1024..2047.
    Bytes file = small;
    file.resize(2048, 0x11);
    for (size_t i = 1024; i < 2048; ++i) file[i] = static_cast<uint8_t>(i * 13);
    WriteAll(path, file);
    EduFileHead h{};
    h.CRC = 1;
    {
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_TRUE(CreateEduFileCRC(&h, f, Table()));
        fclose(f);
    }
    EXPECT_EQ(h.CRC, ExpectedCrc(file));

    Put32(file, 16, h.CRC);
    WriteAll(path, file);
    EXPECT_TRUE(CheckCrc(path));

    struct Change {
        const char* what;
        size_t at;
        bool grow;
        bool stillValid;
    } changes[] = {
        {"head byte", 3, false, false},       {"head tail", 151, false, false},
        {"middle block", 1500, false, false}, {"before middle", 200, false, true},
        {"file size", 0, true, false},
    };
    for (const Change& c : changes) {
        Bytes changed = file;
        if (c.grow)
            changed.push_back(0);
        else
            changed[c.at] ^= 0x40;
        WriteAll(path, changed);
        EXPECT_EQ(CheckCrc(path), c.stillValid) << c.what;
    }
    // No head at all.
    WriteAll(path, Bytes(100, 0));
    EXPECT_FALSE(CheckCrc(path));
}

Bytes With(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}
Bytes With32(Bytes b, size_t at, uint32_t v) {
    Put32(b, at, v);
    return b;
}

// A recording of audio, video and a command, big enough for a checksum.
File Recording() {
    File f;
    f.recs = {Audio(23),    ViceKey(900),
              Audio(-5),    Rec{6, 1500, Payload(200, 4)},
              Vice(700),    Rec{123, 0, Payload(64, 8), 0},
              Audio(32767), Vice(800)};
    return f;
}

TEST(EduRepair, CompletesTheHeadAndCutsATornRecord) {
    TempDir dir;
    const std::string path = dir / "r.edu";
    File f = Recording();
    const Bytes whole = f.Build();
    const size_t lastStart = f.offsets.back();
    const uint32_t audioSec = f.AudioMs(0, f.recs.size()) / 1000;  // negative durations count 0

    struct Case {
        const char* what;
        size_t size;
        uint32_t packCnt;
    } cases[] = {
        {"whole records", whole.size(), 8},
        {"cut inside a record head", lastStart + 20, 7},
        {"cut inside a payload", lastStart + 56 + 100, 7},
        {"cut right after a head", lastStart + 56, 7},
    };
    for (const Case& c : cases) {
        Bytes b(whole.begin(), whole.begin() + c.size);
        WriteAll(path, b);
        RepairEduFileHead(path.c_str());
        const Bytes got = ReadAll(path);
        const size_t expectSize = c.packCnt == 8 ? whole.size() : lastStart;
        ASSERT_EQ(got.size(), expectSize) << c.what;
        const EduFileHead h = ReadHead(path);
        EXPECT_EQ(h.PackCnt, c.packCnt) << c.what;
        EXPECT_EQ(h.Time, c.packCnt == 8 ? audioSec : f.AudioMs(0, 7) / 1000) << c.what;
        EXPECT_EQ(h.CRC, ExpectedCrc(got)) << c.what;
        EXPECT_TRUE(CheckCrc(path)) << c.what;
        EXPECT_EQ(GetEduFileTime(path.c_str()), h.Time);
        // Records are untouched.
        EXPECT_TRUE(std::equal(got.begin() + 152, got.end(), whole.begin() + 152)) << c.what;
    }
}

TEST(EduRepair, LeavesCompleteOrHeadlessFilesAlone) {
    TempDir dir;
    const std::string path = dir / "r.edu";
    File f = Recording();
    f.head = Head{1, 2, 99, 100, 0xBAD, 0x01335256};
    Bytes b = f.Build();
    b.resize(b.size() - 10);  // torn, but the head says it is complete
    WriteAll(path, b);
    RepairEduFileHead(path.c_str());
    EXPECT_EQ(ReadAll(path), b);

    // Cut inside the file head: nothing to repair.
    Bytes headOnly(b.begin(), b.begin() + 100);
    WriteAll(path, headOnly);
    RepairEduFileHead(path.c_str());
    EXPECT_EQ(ReadAll(path), headOnly);
    EXPECT_EQ(GetEduFileTime(path.c_str()), 0u);
    EXPECT_EQ(GetEduFileTime((dir / "missing.edu").c_str()), 0u);
}

// The bytes of `b` without [from, to).
Bytes Without(const Bytes& b, size_t from, size_t to) {
    Bytes out(b.begin(), b.begin() + static_cast<long>(from));
    out.insert(out.end(), b.begin() + static_cast<long>(to), b.end());
    return out;
}

// Damage with at least two whole records after it that run to the end is a
// span to leave out; anything less is an unfinished tail to cut. An old
// file and a file that is no lesson at all are kept as they are, byte for
// byte.
TEST(EduRepair, LeavesOutADamagedSpanOrCutsATail) {
    TempDir dir;
    const std::string path = dir / "r.edu";
    File f = Recording();
    const Bytes whole = f.Build();
    const auto& at = f.offsets;
    File small;
    small.recs = {Audio(1000, 100), Audio(1000, 100), Rec{9, 0, Payload(50, 1)}};
    Head old;
    old.version = 1000;
    Bytes program(4096);
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(i * 13 + 0x7F);
    std::memcpy(program.data(),
                "\x7f"
                "ELF",
                4);
    // Junk (zero bytes: no record kind) after record 5, then records.
    auto junkThen = [&](size_t junk, std::vector<Rec> after) {
        Bytes b(whole.begin(), whole.begin() + static_cast<long>(at[6]));
        b.insert(b.end(), junk, 0);
        for (const Rec& r : after) {
            const Bytes rb = RecBytes(r);
            b.insert(b.end(), rb.begin(), rb.end());
        }
        return b;
    };
    Rec otherRoom = Audio(40, 0);
    const Bytes otherRoomBytes = [&] {
        Bytes rb = RecBytes(otherRoom);
        Put32(rb, 20, 999);
        return rb;
    }();

    struct Case {
        const char* what;
        Bytes bytes;
        EduRepair result;
        size_t dropFrom, dropTo;  // what goes (a tail: dropTo is the size)
        uint32_t packCnt;
    } cases[] = {
        {"invalid kind in the middle", With(whole, at[2] + 7, 9), EduRepair::Rewritten, at[2], at[3], 7},
        {"length past the end in the middle", With32(whole, at[4] + 12, 0xFFFFFFF0u), EduRepair::Rewritten,
         at[4], at[5], 7},
        // Its payload would end inside record 2: the record is not whole.
        {"length one byte long in the middle", With32(whole, at[1] + 12, 901), EduRepair::Rewritten, at[1],
         at[2], 7},
        {"two empty records after junk", junkThen(100, {Audio(40, 0), Audio(40, 0)}), EduRepair::Rewritten,
         at[6], at[6] + 100, 8},
        {"one empty record after junk is no evidence", junkThen(100, {Audio(40, 0)}), EduRepair::Repaired,
         at[6], at[6] + 100 + 56, 6},
        {"one record after junk is no evidence", junkThen(100, {Audio(40, 100)}), EduRepair::Repaired, at[6],
         at[6] + 100 + 156, 6},
        {"records of another room are no evidence",
         [&] {
             Bytes b = junkThen(100, {});
             b.insert(b.end(), otherRoomBytes.begin(), otherRoomBytes.end());
             b.insert(b.end(), otherRoomBytes.begin(), otherRoomBytes.end());
             return b;
         }(),
         EduRepair::Repaired, at[6], at[6] + 100 + 112, 6},
        {"invalid last record", With(whole, at[7] + 7, 200), EduRepair::Repaired, at[7], whole.size(), 7},
        {"length past the end in the last record", With32(whole, at[7] + 12, 0x7FFFFFFFu),
         EduRepair::Repaired, at[7], whole.size(), 7},
        {"invalid tail, no checksum under 2048 bytes", small.Build(), EduRepair::Repaired,
         small.Build().size() - 106, small.Build().size(), 2},
        {"old version", File{old, f.recs, {}}.Build(), EduRepair::NotCurrent, 0, 0, 0},
        {"not a lesson file", program, EduRepair::NotCurrent, 0, 0, 0},
    };
    for (const Case& c : cases) {
        WriteAll(path, c.bytes);
        EduRepairInfo info;
        EXPECT_EQ(RepairEduFileHead(path.c_str(), &info), c.result) << c.what;
        const Bytes got = ReadAll(path);
        if (c.dropTo == 0) {
            EXPECT_TRUE(got == c.bytes) << c.what;
            continue;
        }
        const Bytes want = Without(c.bytes, c.dropFrom, c.dropTo);
        ASSERT_EQ(got.size(), want.size()) << c.what;
        EXPECT_TRUE(std::equal(got.begin() + 152, got.end(), want.begin() + 152)) << c.what;
        EXPECT_EQ(info.dropped, static_cast<int64_t>(c.dropTo - c.dropFrom)) << c.what;
        EXPECT_EQ(info.spanAt, c.result == EduRepair::Rewritten ? static_cast<int64_t>(c.dropFrom) : -1)
            << c.what;
        const EduFileHead h = ReadHead(path);
        EXPECT_EQ(h.PackCnt, c.packCnt) << c.what;
        EXPECT_EQ(h.CRC, got.size() < 2048 ? 0u : ExpectedCrc(got)) << c.what;
    }
    // 2 whole records of 1000 ms each before the invalid tail.
    WriteAll(path, small.Build());
    RepairEduFileHead(path.c_str());
    EXPECT_EQ(ReadHead(path).Time, 2u);
}

// A recording killed while it wrote its last record: cut at every offset of
// that record, whatever its payload holds (here also bytes that look like
// whole records, which a tail must not be taken for), the file goes back to
// the record before it.
TEST(EduRepair, TornLastRecordIsCutAtEveryOffset) {
    TempDir dir;
    const std::string path = dir / "t.edu";
    // Two whole records inside a payload, with more payload after them.
    Bytes lookalike = RecBytes(Audio(40, 30));
    const Bytes second = RecBytes(Audio(40, 0)), rest = Payload(40, 6);
    lookalike.insert(lookalike.end(), second.begin(), second.end());
    lookalike.insert(lookalike.end(), rest.begin(), rest.end());
    const struct {
        const char* what;
        Rec last;
    } kinds[] = {
        {"audio", Audio(40, 120)},
        {"vice-video key", ViceKey(150)},
        {"command", Rec{123, 0, Payload(90, 2), 0}},
        {"stream holding records", Rec{4, 40, lookalike, 10}},
        {"audio of zeros", Rec{2, 40, Bytes(140, 0)}},
    };
    for (const auto& k : kinds) {
        File f;
        for (int i = 0; i < 8; ++i) f.recs.push_back(i % 2 ? Vice(300, static_cast<uint8_t>(i)) : Audio(500));
        f.recs.push_back(k.last);
        const Bytes whole = f.Build();
        const size_t start = f.offsets.back();
        const File kept{f.head, std::vector<Rec>(f.recs.begin(), f.recs.end() - 1), {}};
        for (size_t cut = 1; start + cut < whole.size(); ++cut) {
            WriteAll(path, Bytes(whole.begin(), whole.begin() + static_cast<long>(start + cut)));
            EduRepairInfo info;
            ASSERT_EQ(RepairEduFileHead(path.c_str(), &info), EduRepair::Repaired) << k.what << " at " << cut;
            const Bytes got = ReadAll(path);
            ASSERT_EQ(got.size(), start) << k.what << " at " << cut;
            EXPECT_EQ(info.dropped, static_cast<int64_t>(cut)) << k.what << " at " << cut;
            const EduFileHead h = ReadHead(path);
            EXPECT_EQ(h.PackCnt, 8u) << k.what << " at " << cut;
            EXPECT_EQ(h.Time, kept.AudioMs(0, 8) / 1000) << k.what << " at " << cut;
            EXPECT_EQ(h.CRC, ExpectedCrc(got)) << k.what << " at " << cut;
        }
    }
}

// A recorder that went on after a failed write left a torn record with
// later records behind it, under a head that claims a whole file. The
// repair writes the file again without the torn bytes, under a new inode
// (a temporary file renamed over it), with the counts and checksum of what
// it keeps.
TEST(EduRepair, HoleLeftByAFailedWriteIsLeftOut) {
    TempDir dir;
    const std::string path = dir / "h.edu";
    File before, after;
    for (int i = 0; i < 6; ++i)
        before.recs.push_back(i % 3 ? Audio(1000, 200, static_cast<uint8_t>(i)) : ViceKey(400));
    const Rec torn = Vice(900, 9);
    for (int i = 0; i < 5; ++i)
        after.recs.push_back(i % 2 ? Vice(350) : Audio(40, 250, static_cast<uint8_t>(i)));
    const Bytes a = before.Build(), tornBytes = RecBytes(torn), b = after.Build();
    const File all{Head{},
                   [&] {
                       std::vector<Rec> r = before.recs;
                       r.insert(r.end(), after.recs.begin(), after.recs.end());
                       return r;
                   }(),
                   {}};
    for (size_t written : {size_t{5}, size_t{20}, size_t{56}, size_t{300}, tornBytes.size() - 1}) {
        Bytes file = a;
        file.insert(file.end(), tornBytes.begin(), tornBytes.begin() + static_cast<long>(written));
        file.insert(file.end(), b.begin() + 152, b.end());
        // The head the old recorder finished: every record counted.
        Put32(file, 8, 99);
        Put32(file, 12, 12);
        Put32(file, 16, ExpectedCrc(file));
        WriteAll(path, file);
        chmod(path.c_str(), 0640);
        struct stat was {};
        ASSERT_EQ(stat(path.c_str(), &was), 0);

        EduRepairInfo info;
        ASSERT_EQ(RepairEduFileHead(path.c_str(), &info), EduRepair::Rewritten) << written;
        EXPECT_EQ(info.dropped, static_cast<int64_t>(written)) << written;
        EXPECT_EQ(info.spanAt, static_cast<int64_t>(a.size())) << written;
        const Bytes got = ReadAll(path);
        const Bytes want = Without(file, a.size(), a.size() + written);
        ASSERT_EQ(got.size(), want.size()) << written;
        EXPECT_TRUE(std::equal(got.begin() + 152, got.end(), want.begin() + 152)) << written;
        const EduFileHead h = ReadHead(path);
        EXPECT_EQ(h.PackCnt, 11u);
        EXPECT_EQ(h.Time, all.AudioMs(0, 11) / 1000);
        EXPECT_EQ(h.CRC, ExpectedCrc(got));
        EXPECT_EQ(h.RoomID, 8002u);
        struct stat now {};
        ASSERT_EQ(stat(path.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, was.st_ino) << written;
        EXPECT_EQ(now.st_mode & 0777, 0640u);
        // Nothing but the lesson in the folder; a second repair finds nothing.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
        EXPECT_EQ(RepairEduFileHead(path.c_str()), EduRepair::Complete);
    }
}

// A starting service removes what earlier runs left: its own temporary
// names in the folders it listed, modified before the start, held by no one.
TEST(EduTempFiles, StaleOnesGoAtStart) {
    TempDir dir, root;
    SetEduTempRegistry(root / "tmpdirs");
    PendingFile held(dir / "held.edu");
    ASSERT_TRUE(held.Create());  // lists the folder
    auto make = [&](const std::string& name, int ageSec) {
        WriteAll(dir / name, Bytes(10, 1));
        const timespec t[2] = {{time(nullptr) - ageSec, 0}, {time(nullptr) - ageSec, 0}};
        utimensat(AT_FDCWD, (dir / name).c_str(), t, 0);
    };
    make(".cut.edu.0a1b2c3d.part", 60);    // a killed cut: goes
    make(".m.edu.00000000.part", 60);      // goes
    make(".cut.edu.0a1b2c3d.part.x", 60);  // not our name
    make("cut.edu.0a1b2c3d.part", 60);     // not our name
    make(".cut.edu.0A1B2C3D.part", 60);    // not our name
    make(".cut.edu.0a1b2c3.part", 60);     // not our name
    make(".new.edu.12345678.part", -60);   // newer than the start
    const int64_t start = static_cast<int64_t>(time(nullptr)) * 1000000000;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
    const size_t had = names.size();
    // The held one is older than the start too, but a live edit holds it.
    const timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(futimens(held.Fd(), old), 0);

    EXPECT_EQ(RemoveStaleEduTemps(start), 2);
    EXPECT_FALSE(Exists(dir / ".cut.edu.0a1b2c3d.part"));
    EXPECT_FALSE(Exists(dir / ".m.edu.00000000.part"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), static_cast<long>(had - 2));
    held.Discard();
    SetEduTempRegistry("");
}

// A read that fails inside the file is an error, never its end: nothing is
// cut on its account.
TEST(EduRepair, ReadErrorIsNoEnd) {
    TempDir dir;
    const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);  // reads fail (EISDIR)
    ASSERT_GE(fd, 0);
    EduImage img(fd, 4096);
    AVPackHead h;
    EXPECT_EQ(ReadRecordAt(img, 152, &h), -4);
    int64_t end = 0;
    EXPECT_EQ(WalkRecords(img, 152, &end), -4);
    EXPECT_EQ(end, 152);
    EXPECT_EQ(FindWholeTail(img, 152, 8002), -2);
    close(fd);
}

class EduKeySearch : public ::testing::Test {
protected:
    // 20 records: audio, a key at 2, a key at 19 and plain video between.
    void SetUp() override {
        for (int i = 0; i < 20; ++i) {
            if (i == 2 || i == 19)
                f.recs.push_back(ViceKey(600, static_cast<uint8_t>(i)));
            else if (i % 3 == 0)
                f.recs.push_back(Vice(500, static_cast<uint8_t>(i)));
            else
                f.recs.push_back(Audio(static_cast<int16_t>(100 + i), 200, static_cast<uint8_t>(i)));
        }
        f.head.packCnt = 20;
        bytes = f.Build();
        WriteAll(path, bytes);
    }
    int Find(uint32_t pct, uint32_t packCnt, long* pos, size_t capacity = 4096) {
        FILE* fp = fopen(path.c_str(), "rb");
        EXPECT_NE(fp, nullptr);
        fseek(fp, 152, SEEK_SET);
        payload.assign(capacity + 16, 0xEE);
        const int r = FindKeyPack(pct, packCnt, &head, payload.data(), capacity, fp);
        *pos = ftell(fp);
        fclose(fp);
        return r;
    }
    TempDir dir;
    std::string path = dir / "k.edu";
    File f;
    Bytes bytes;
    AVPackHead head{};
    Bytes payload;
};

TEST_F(EduKeySearch, FindsKeysAtZeroAndNinetyFivePercent) {
    long pos = 0;
    EXPECT_EQ(Find(0, 20, &pos), static_cast<int>(f.AudioMs(0, 2)));
    EXPECT_EQ(pos, static_cast<long>(f.offsets[2]));
    EXPECT_EQ(head.byKind, 3);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 600), f.recs[2].payload);

    // 95 % of 20 starts at record 19, the second key.
    EXPECT_EQ(Find(95, 20, &pos), static_cast<int>(f.AudioMs(0, 19)));
    EXPECT_EQ(pos, static_cast<long>(f.offsets[19]));
}

TEST_F(EduKeySearch, PastTheEndAndWithoutKey) {
    long pos = 0;
    EXPECT_EQ(Find(100, 20, &pos), -1);
    EXPECT_EQ(Find(0, 0, &pos), -1);
    EXPECT_EQ(Find(0xFFFFFFFFu, 20, &pos), -1);
    // 20 % of 19 starts at record 3; records 3..18 hold no key.
    EXPECT_EQ(Find(20, 19, &pos), static_cast<int>(f.AudioMs(0, 19)));
    EXPECT_EQ(pos, static_cast<long>(f.offsets[19]));
}

TEST_F(EduKeySearch, ReadsOnlyWhatFitsTheCallersBuffer) {
    long pos = 0;
    // The key record's payload does not fit: refused, nothing written past the capacity.
    EXPECT_EQ(Find(0, 20, &pos, 64), -5);
    for (size_t i = 64; i < payload.size(); ++i) ASSERT_EQ(payload[i], 0xEE);
    // A file whose length field claims more than the file holds.
    Put32(bytes, f.offsets[1] + 12, 0x7FFFFFF0u);
    WriteAll(path, bytes);
    EXPECT_EQ(Find(10, 20, &pos), -3);
    EXPECT_EQ(Find(0, 20, &pos), -5);
    // An invalid kind ends the search.
    bytes = f.Build();
    bytes[f.offsets[1] + 7] = 77;
    WriteAll(path, bytes);
    EXPECT_EQ(Find(10, 20, &pos), -2);
    EXPECT_EQ(Find(0, 20, &pos), -4);
}

TEST(EduOldKeySearch, FindsTheKeyAndRefusesNegativeLengths) {
    TempDir dir;
    const std::string path = dir / "o.edu";
    auto rec = [](uint16_t type, int16_t len, uint16_t delta, bool sps) {
        Bytes b(8, 0);
        Put16(b, 0, type);
        Put16(b, 2, static_cast<uint16_t>(len));
        Put16(b, 4, delta);
        Bytes data = Payload(len > 0 ? len : 0, 2);
        if (sps) std::memcpy(data.data() + 52, "\0\0\0\1\x67", 5);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    Bytes file = HeadBytes(Head{1, 2, 0, 0, 0, 1000});
    for (const Bytes& r : {rec(256, 80, 30, false), rec(17, 90, 40, false), rec(257, 80, 50, false),
                           rec(17, 90, 40, true), rec(256, 80, 60, false)})
        file.insert(file.end(), r.begin(), r.end());
    WriteAll(path, file);
    FILE* fp = fopen(path.c_str(), "rb");
    fseek(fp, 152, SEEK_SET);
    OldEduPackHead h;
    uint8_t data[128];
    uint32_t index = 0, ms = 0;
    ASSERT_TRUE(FindOldKeyPack(0, 5, &h, data, sizeof(data), fp, &index, &ms));
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(ms, 80u);
    EXPECT_EQ(ftell(fp), 152 + 88 + 98 + 88);
    fseek(fp, 152, SEEK_SET);
    EXPECT_FALSE(FindOldKeyPack(100, 5, &h, data, sizeof(data), fp, &index, &ms));
    fclose(fp);

    // A negative i16 length is an invalid record, not a step backwards.
    Bytes bad = HeadBytes(Head{1, 2, 0, 0, 0, 1000});
    Bytes r = rec(256, 80, 30, false);
    bad.insert(bad.end(), r.begin(), r.end());
    Bytes neg(8, 0);
    Put16(neg, 0, 16);
    Put16(neg, 2, static_cast<uint16_t>(-88));
    bad.insert(bad.end(), neg.begin(), neg.end());
    WriteAll(path, bad);
    fp = fopen(path.c_str(), "rb");
    fseek(fp, 152, SEEK_SET);
    EXPECT_FALSE(FindOldKeyPack(0, 2, &h, data, sizeof(data), fp, &index, &ms));
    fclose(fp);
}

TEST(EduDuration, ClampedOnWriteAndNegativeReadAsZero) {
    struct {
        int64_t in;
        int16_t stored;
    } cases[] = {{-7, 0}, {0, 0}, {40, 40}, {32767, 32767}, {32768, 32767}, {1000000, 32767}};
    for (auto c : cases) EXPECT_EQ(ClampPackDuration(c.in), c.stored) << c.in;
    AVPackHead h{};
    h.shDuration = -30000;  // a long pause stored by an old recorder
    EXPECT_EQ(PackDurationMs(h), 0u);
    h.shDuration = 32767;
    EXPECT_EQ(PackDurationMs(h), 32767u);
}
