// Editing lesson files: key search for edits, merge, cut, check output and
// the conversion of old files, on files built by the test's own generator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "../EduTestGen.h"
#include "KRTestFullDisk.h"
#include "LessonFileEdit.h"

using namespace edutest;

namespace {

// Exercises the lesson-file editor on small generated files. The usual path is to build a File
// from records, let Finished fill its head, write the bytes into a TempDir, call the editor and
// compare its output with bytes assembled separately from the same generator. Finished, Segment
// and LongRecording supply inputs; ExpectedMerge and EduCut::Expected supply outputs. The Console
// fixture redirects the editor's printing into g_console for tests that check messages. Merge, cut
// and conversion tests also read sources back, because an edit that fails must leave them as they
// were.
std::string g_console;
void Capture(const char* text) {
    g_console += text;
}

// The editor prints through a hook that outlives a single test, so the fixture installs Capture
// before each test and takes it out afterwards. Tests that look at several calls clear g_console
// between them, since Capture only appends.
class Console : public ::testing::Test {
protected:
    void SetUp() override {
        g_console.clear();
        SetEduConsole(Capture);
    }
    void TearDown() override { SetEduConsole(nullptr); }
};

// Head fields filled in as a finished recording has them.
File Finished(File f) {
    f.head.packCnt = static_cast<uint32_t>(f.recs.size());
    // Whole seconds of audio, rounded down: Segment's 1500 + 1700 + 1900 + 800 = 5900 ms give 5.
    f.head.time = f.AudioMs(0, f.recs.size()) / 1000;
    // Nonzero, because zeros in time, packCnt and crc are how a recording that was stopped hard
    // looks.
    f.head.crc = 1;
    return f;
}

// Audio before the first key, the key, then more audio and video.
File Segment(uint8_t seed, uint32_t room = 8002) {
    File f;
    f.head.room = room;
    // The key is index 3 with 3200 ms of audio before it, so a merge that starts at the key takes
    // five of the eight records.
    f.recs = {
        Audio(1500, 200, seed), Vice(400, seed), Audio(1700, 200, seed), ViceKey(800, seed),
        Audio(1900, 200, seed), Vice(600, seed), Audio(800, 200, seed),  Rec{123, 0, Payload(40, seed), 0}};
    return Finished(f);
}

// The return value says whether the search could run, which is separate from key->found: a search
// that runs and meets no key returns true with found false.
bool FindKey(uint32_t p, const Bytes& file, EditKey* key) {
    EduImage img(file.data(), static_cast<int64_t>(file.size()));
    return FindEditKey(p, img, key);
}

}  // namespace

TEST(EduEditKey, StartRecordIsIntegerPercentOfCount) {
    // 29 % of 100 records is record 29 (floating point gives 28).
    File f;
    for (int i = 0; i < 100; ++i) f.recs.push_back(Audio(10, 20));
    // Record 28 is itself a valid start, so a search that began one record early would stop there
    // and report 28.
    f.recs[28] = Rec{4, 0, Payload(30, 1), 10};
    f.recs[29] = Rec{5, 0, KeyPayload(30, 2), 2};
    f = Finished(f);
    const Bytes b = f.Build();
    EditKey key;
    ASSERT_TRUE(FindKey(29, b, &key));
    ASSERT_TRUE(key.found);
    EXPECT_EQ(key.index, 29u);
    EXPECT_EQ(key.offset, static_cast<int64_t>(f.offsets[29]));
    // Records 0 to 27 are audio of 10 ms each, so the time before the key is 280 ms; the stream
    // chunk at 28 adds nothing.
    EXPECT_EQ(key.audioMs, f.AudioMs(0, 29));
    // 100 percent of 100 records is index 100, one past the last. -5 taken as unsigned is a huge
    // percentage, so that start lies outside the file too.
    EXPECT_FALSE(FindKey(100, b, &key));
    EXPECT_FALSE(FindKey(static_cast<uint32_t>(-5), b, &key));
}

TEST(EduEditKey, WhichRecordsStartAnEdit) {
    struct Case {
        const char* what;
        Rec rec;
        // The stream chunk counts with a plain payload, whereas video needs the SPS behind its
        // start code. A 4-byte payload holds the start code and no byte after it to tell what
        // follows.
        bool key;
    } cases[] = {
        {"stream chunk", Rec{4, 0, Payload(30, 1), 10}, true},
        {"main video with SPS", Rec{1, 0, KeyPayload(30, 1), 2}, true},
        {"vice video with SPS", ViceKey(30), true},
        {"video kind 5 with SPS", Rec{5, 0, KeyPayload(30, 1), 2}, true},
        {"vice video without SPS", Vice(30), false},
        {"audio with SPS bytes", Rec{2, 5, KeyPayload(30, 1)}, false},
        {"command with SPS bytes", Rec{123, 0, KeyPayload(30, 1), 0}, false},
        {"video of 4 bytes", Rec{1, 0, Bytes{0, 0, 0, 1}, 2}, false},
    };
    for (const Case& c : cases) {
        File f;
        // Percent 0 starts at the first audio record, which is no key, so a hit has to be the
        // record under test at index 1.
        f.recs = {Audio(100, 20), c.rec, Audio(100, 20)};
        f = Finished(f);
        EditKey key;
        ASSERT_TRUE(FindKey(0, f.Build(), &key)) << c.what;
        EXPECT_EQ(key.found, c.key) << c.what;
        if (c.key) {
            EXPECT_EQ(key.index, 1u) << c.what;
        }
    }
}

TEST(EduEditKey, DamagedLengthEndsTheSearchInsideTheImage) {
    File f = Segment(1);
    Bytes b = f.Build();
    // Offset 12 of a record head is the payload length, so record 1 now claims far more bytes than
    // the image has.
    Put32(b, f.offsets[1] + 12, 0xFFFFFF00u);
    EditKey key;
    EXPECT_TRUE(FindKey(0, b, &key));  // start is before the damage: searched, no key
    EXPECT_FALSE(key.found);
    // 25 percent of 8 records is index 2, which can only be reached by stepping over the damaged
    // record 1.
    EXPECT_FALSE(FindKey(25, b, &key));  // start lies behind the damage
    // 100 bytes are fewer than the 152 of the file head, so there is no record to start from.
    Bytes headOnly(b.begin(), b.begin() + 100);
    EXPECT_FALSE(FindKey(0, headOnly, &key));
}

// Expected merge output, built from the generator's bytes.
Bytes ExpectedMerge(std::vector<File> parts) {
    // The first part lends its head; count and time start at zero and are summed over the parts.
    Head h = parts[0].head;
    h.time = 0;
    h.packCnt = 0;
    h.crc = 0;
    Bytes body;
    for (File& p : parts) {
        // Build has to run first, since it fills the offsets that the copy below uses.
        const Bytes b = p.Build();
        // The scan has no end check, so a part passed in must contain a vice key. The parts used
        // here have theirs at index 3.
        size_t key = 0;
        while (!(p.recs[key].kind == 3 && p.recs[key].payload[4] == 0x67)) ++key;
        body.insert(body.end(), b.begin() + p.offsets[key], b.end());
        h.packCnt += p.head.packCnt - static_cast<uint32_t>(key);
        // Whole seconds are subtracted from whole seconds: a Segment adds 5 - 3200 / 1000 = 2.
        // Each part is rounded by itself, so two Segments add 4 although they hold 5400 ms from
        // their keys on.
        h.time += p.head.time - p.AudioMs(0, key) / 1000;
    }
    Bytes out = HeadBytes(h);
    out.insert(out.end(), body.begin(), body.end());
    Put32(out, 16, ExpectedCrc(out));
    return out;
}

TEST(EduMerge, AppendsFromEachKeyAndDeletesSourcesOnlyWhenDone) {
    TempDir dir;
    File a = Segment(1), b = Segment(2);
    // b was cut off while recording: the merge repairs it first.
    File bCrashed = b;
    bCrashed.head.time = bCrashed.head.packCnt = bCrashed.head.crc = 0;
    Bytes bTorn = bCrashed.Build();
    bTorn.resize(bTorn.size() - 20);  // inside the command record's payload
    File bRepaired = b;
    // The torn command record was the eighth. Without it seven records and the same 5 seconds
    // remain, and four of the seven lie from the key on.
    bRepaired.recs.pop_back();
    bRepaired = Finished(bRepaired);

    struct Case {
        const char* what;
        std::string list;
        Bytes expected;
    } cases[] = {
        {"one file", "a.edu", ExpectedMerge({a})},
        {"two files, second repaired", "a.edu|b.edu", ExpectedMerge({a, bRepaired})},
        {"empty names skipped", "|a.edu||b.edu|", ExpectedMerge({a, bRepaired})},
    };
    for (const Case& c : cases) {
        // Both sources are written afresh because a successful merge removes the ones it used. The
        // out.edu of the case before is still there, so a later merge also has to replace it.
        WriteAll(dir / "a.edu", a.Build());
        WriteAll(dir / "b.edu", bTorn);
        EXPECT_EQ(MergeLessonFiles(dir.path, dir / "out.edu", c.list), 1) << c.what;
        const Bytes got = ReadAll(dir / "out.edu");
        EXPECT_EQ(got.size(), c.expected.size()) << c.what;
        EXPECT_TRUE(got == c.expected) << c.what;
        EXPECT_FALSE(Exists(dir / "a.edu")) << c.what;
        // b.edu must survive exactly when the list does not name it.
        EXPECT_EQ(Exists(dir / "b.edu"), c.list.find("b.edu") == std::string::npos) << c.what;
    }
    // A trailing separator on the folder is accepted.
    WriteAll(dir / "a.edu", a.Build());
    EXPECT_EQ(MergeLessonFiles(dir.path + "/", dir / "out.edu", "a.edu"), 1);
}

TEST(EduMerge, FailureKeepsEverySourceAndRemovesTheDestination) {
    TempDir dir;
    File a = Segment(1), b = Segment(2);
    File other = Segment(3, 9999);
    File noKey = Segment(4);
    // The only key becomes plain vice video; the record count and the audio time in the head still
    // fit.
    noKey.recs[3] = Vice(500, 4);
    File tiny;
    // 152 + (56 + 40) + (56 + 30) = 334 bytes, below the 2048 that a checksum needs. The file does
    // have a key, so a missing key is not what makes this merge fail.
    tiny.recs = {ViceKey(40), Audio(1000, 30)};
    tiny = Finished(tiny);

    struct Case {
        const char* what;
        std::string list;
    } cases[] = {
        {"different room", "a.edu|b.edu|other.edu"},
        {"source without key", "a.edu|nokey.edu"},
        {"missing source", "a.edu|gone.edu"},
        {"too small for a checksum", "tiny.edu"},
        {"empty list", "||"},
    };
    for (const Case& c : cases) {
        // Each case gets the full set of files, including those its list does not name, and all of
        // them must come back unchanged.
        const std::vector<std::pair<std::string, Bytes>> files = {{"a.edu", a.Build()},
                                                                  {"b.edu", b.Build()},
                                                                  {"other.edu", other.Build()},
                                                                  {"nokey.edu", noKey.Build()},
                                                                  {"tiny.edu", tiny.Build()}};
        for (const auto& [name, bytes] : files) WriteAll(dir / name, bytes);
        EXPECT_EQ(MergeLessonFiles(dir.path, dir / "out.edu", c.list), 0) << c.what;
        EXPECT_FALSE(Exists(dir / "out.edu")) << c.what;
        for (const auto& [name, bytes] : files)
            EXPECT_EQ(ReadAll(dir / name), bytes) << c.what << " " << name;
    }
    // No destination can be made.
    WriteAll(dir / "a.edu", a.Build());
    EXPECT_EQ(MergeLessonFiles(dir.path, dir / "no/such/out.edu", "a.edu"), 0);
    EXPECT_TRUE(Exists(dir / "a.edu"));
}

// A recording of 61 records as the recorder leaves it when stopped hard:
// Time, PackCnt and CRC still 0.
File LongRecording() {
    File f;
    f.recs.push_back(ViceKey(600, 1));
    // Every third record is 500-byte vice video and the other 40 are 300-byte audio of 40 ms, 1600
    // ms in all. Record 0 is the only key, so a merge takes this file from its first record.
    for (uint8_t i = 1; i < 61; ++i) f.recs.push_back(i % 3 ? Audio(40, 300, i) : Vice(500, i));
    return f;
}

// A damaged record with whole records after it: "-cef" writes the file
// again without it, says how many bytes it dropped and finds the rest good,
// and a merge that names the file takes the repaired records.
TEST_F(Console, DamagedRecordIsLeftOutByCheckAndMerge) {
    TempDir dir;
    File rec = LongRecording();
    const Bytes recording = rec.Build();
    File finished = Finished(LongRecording());
    const Bytes lesson = finished.Build();
    // Changes a single bit: on the kind byte, 2 becomes 66 and 3 becomes 67, neither of them a
    // kind used here; on byte 13 it falsifies the payload length.
    auto flipped = [](Bytes b, size_t at) {
        b[at] ^= 0x40;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        // Points at rec or finished, both already built, so the offsets describe the undamaged
        // layout.
        const File* file;
        size_t record;  // the one left out
    } cases[] = {
        {"recording, kind of record 10 flipped", flipped(recording, rec.offsets[10] + 7), &rec, 10},
        {"recording, length of record 10 flipped", flipped(recording, rec.offsets[10] + 13), &rec, 10},
        {"finished lesson, record 30 flipped", flipped(lesson, finished.offsets[30] + 7), &finished, 30},
    };
    const Bytes a = Segment(1).Build();
    for (const Case& c : cases) {
        File kept = *c.file;
        // Erasing the record from a copy and building again gives the records the repair has to
        // end up with.
        kept.recs.erase(kept.recs.begin() + static_cast<long>(c.record));
        const Bytes want = kept.Build();
        // Record 10 is audio, so 56 + 300 = 356 bytes are dropped; record 30 is vice video, so 56
        // + 500 = 556.
        const size_t from = c.file->offsets[c.record], to = c.file->offsets[c.record + 1];

        g_console.clear();
        WriteAll(dir / "bad.edu", c.bytes);
        EXPECT_TRUE(CheckEduFile((dir / "bad.edu").c_str())) << c.what;
        EXPECT_NE(g_console.find("damaged span at " + std::to_string(from) +
                                 " left out: " + std::to_string(to - from) +
                                 " bytes dropped, the whole records after it kept\n"),
                  std::string::npos)
            << c.what << "\n"
            << g_console;
        EXPECT_NE(g_console.find("\nread pack cnt:60  total_cnt:60\ncheck file success...\n"),
                  std::string::npos)
            << c.what;
        const Bytes got = ReadAll(dir / "bad.edu");
        ASSERT_EQ(got.size(), want.size()) << c.what;
        // The 152-byte head is left out because the repair fills in fields that kept still has as
        // 0 or with the old count; time and checksum are compared on their own below.
        EXPECT_TRUE(std::equal(got.begin() + 152, got.end(), want.begin() + 152)) << c.what;
        // 1560 ms remain without audio record 10 and 1600 ms without video record 30; either gives
        // 1 second.
        EXPECT_EQ(Get32(got, 8), kept.AudioMs(0, 60) / 1000) << c.what;
        EXPECT_EQ(Get32(got, 16), ExpectedCrc(got)) << c.what;

        // The check has rewritten bad.edu, so the damaged bytes go back first and the merge has to
        // do the repair itself.
        WriteAll(dir / "bad.edu", c.bytes);
        WriteAll(dir / "a.edu", a);
        ASSERT_EQ(MergeLessonFiles(dir.path, dir / "out.edu", "bad.edu|a.edu"), 1) << c.what;
        const Bytes merged = ReadAll(dir / "out.edu");
        EXPECT_EQ(Get32(merged, 12), 60u + 5u) << c.what;  // a.edu from its key (index 3) on
        // bad.edu begins with its key, so its 60 records follow the merged head directly and those
        // of a.edu come after them.
        EXPECT_TRUE(std::equal(want.begin() + 152, want.end(), merged.begin() + 152)) << c.what;
        EXPECT_FALSE(Exists(dir / "bad.edu"));
        std::filesystem::remove(dir / "out.edu");
    }
}

// The service's writers on a full disk: a cut and a merge into the full
// folder fail and leave neither a destination nor a temporary file, and a
// repair that has to write a lesson again fails and keeps it as it was.
TEST_F(Console, FullDiskLeavesNoPartialFile) {
    TempDir dir;
    KRTestFullDisk disk(dir.path, 64 << 10);
    std::cout << "full disk: " << disk.How() << "\n";
    File rec = LongRecording();
    Bytes damaged = rec.Build();
    damaged[rec.offsets[10] + 7] = 99;
    const std::string bad = disk.path + "/bad.edu";
    // The damaged lesson takes 152 + 656 + 40 * 356 + 20 * 556 = 26168 bytes and must be in place
    // before Fill; the repair then finds no room to write it again.
    WriteAll(bad, damaged);
    ASSERT_EQ(ReadAll(bad), damaged);
    const Bytes lesson = Finished(LongRecording()).Build();
    // The merge source lies outside the full folder, so reading it works and the output is what
    // meets the full disk.
    WriteAll(dir / "a.edu", lesson);
    disk.Fill();

    EXPECT_EQ(RepairEduFileHead(bad.c_str()), EduRepair::Failed);
    EXPECT_FALSE(CheckEduFile(bad.c_str()));
    EXPECT_NE(g_console.find("repair failed!\n"), std::string::npos) << g_console;
    EXPECT_EQ(CutLessonFile(dir / "a.edu", disk.path + "/cut.edu", 0, 95), 0);
    EXPECT_EQ(MergeLessonFiles(dir.path, disk.path + "/merged.edu", "a.edu"), 0);
    disk.MakeRoom();

    EXPECT_TRUE(ReadAll(bad) == damaged);
    EXPECT_TRUE(ReadAll(dir / "a.edu") == lesson);
    std::vector<std::string> left;
    // Names are collected without a filter, so a leftover file under any name breaks the
    // comparison.
    for (const auto& e : std::filesystem::directory_iterator(disk.path)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"bad.edu"});
}

// Files that are no current lesson: each is kept byte for byte by "-cef"
// (which prints no success) and by a merge that names it (which fails and
// keeps every source).
TEST_F(Console, ForeignFilesAreKeptWhole) {
    TempDir dir;
    Bytes program(8192);
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(i * 29 + 3);
    // The literal is in two pieces because a hex escape takes in every hex digit that follows, and
    // the E of ELF is one.
    std::memcpy(program.data(),
                "\x7f"
                "ELF",
                4);
    File old = LongRecording();
    // Apart from the version this is a hard-stopped recording like the ones the repair completes,
    // so the version alone has to keep it from being rewritten.
    old.head.version = 1000;
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"old version, checksum 0", old.Build()},
        {"another program", program},
    };
    const Bytes a = Segment(1).Build();
    for (const Case& c : cases) {
        g_console.clear();
        WriteAll(dir / "bad.edu", c.bytes);
        EXPECT_FALSE(CheckEduFile((dir / "bad.edu").c_str())) << c.what;
        EXPECT_EQ(g_console.find("success"), std::string::npos) << c.what << "\n" << g_console;
        EXPECT_TRUE(ReadAll(dir / "bad.edu") == c.bytes) << c.what;

        WriteAll(dir / "a.edu", a);
        // In one order the foreign file comes first, in the other the merge has already met a good
        // source.
        for (const char* list : {"bad.edu|a.edu", "a.edu|bad.edu"}) {
            EXPECT_EQ(MergeLessonFiles(dir.path, dir / "out.edu", list), 0) << c.what << " " << list;
            EXPECT_TRUE(ReadAll(dir / "bad.edu") == c.bytes) << c.what << " " << list;
            EXPECT_EQ(ReadAll(dir / "a.edu"), a) << c.what << " " << list;
            EXPECT_FALSE(Exists(dir / "out.edu")) << c.what << " " << list;
        }
    }
    // The version failure is said as the player says it.
    g_console.clear();
    // bad.edu holds the other program by now, so the old lesson is written again under its own
    // name.
    WriteAll(dir / "old.edu", old.Build());
    CheckEduFile((dir / "old.edu").c_str());
    EXPECT_NE(g_console.find("Version:1000  56\nfile version check failed!\ncheck file failed...\n"),
              std::string::npos)
        << g_console;
}

// A destination that is one of the sources, however spelled, is refused
// before anything is read or written.
TEST(EduEditDestination, NamingASourceIsRefused) {
    TempDir dir;
    const Bytes a = Segment(1).Build(), b = Segment(2).Build();
    Bytes old = HeadBytes(Head{5, 8002, 0, 0, 0, 1000});
    // The folder's own name lets a path leave through ".." and come back in, so the text differs
    // while the file is the same.
    const std::string base = dir.path.substr(dir.path.rfind('/') + 1);
    enum Op { Cut, Merge, Convert };
    struct Case {
        Op op;
        std::string source, destination;
    } cases[] = {
        {Cut, "a.edu", dir / "a.edu"},
        {Cut, "a.edu", dir / "./a.edu"},
        {Cut, "a.edu", dir / ("../" + base + "/a.edu")},
        {Cut, "a.edu", dir / "sym.edu"},
        {Cut, "a.edu", dir / "hard.edu"},
        {Merge, "a.edu|b.edu", dir / "a.edu"},
        {Merge, "a.edu|b.edu", dir / "./b.edu"},
        {Merge, "a.edu|b.edu", dir / "sym.edu"},
        {Merge, "a.edu|b.edu", dir / "hard.edu"},
        {Convert, "old.edu", dir / "old.edu"},
        {Convert, "old.edu", dir / "./old.edu"},
        {Convert, "old.edu", dir / "oldsym.edu"},
        {Convert, "old.edu", dir / "oldhard.edu"},
    };
    for (const Case& c : cases) {
        // The links go first, since symlink and link fail on a name that exists, and the hard
        // links must be made anew to the files written for this case.
        for (const char* name : {"sym.edu", "hard.edu", "oldsym.edu", "oldhard.edu"})
            unlink((dir / name).c_str());
        WriteAll(dir / "a.edu", a);
        WriteAll(dir / "b.edu", b);
        WriteAll(dir / "old.edu", old);
        // The target is resolved from the folder the link lies in, not from the working directory.
        ASSERT_EQ(symlink("a.edu", (dir / "sym.edu").c_str()), 0);
        ASSERT_EQ(link((dir / "a.edu").c_str(), (dir / "hard.edu").c_str()), 0);
        ASSERT_EQ(symlink("old.edu", (dir / "oldsym.edu").c_str()), 0);
        ASSERT_EQ(link((dir / "old.edu").c_str(), (dir / "oldhard.edu").c_str()), 0);
        const std::string what = c.source + " -> " + c.destination;
        switch (c.op) {
            case Cut:
                EXPECT_EQ(CutLessonFile(dir / c.source, c.destination, 0, 60), 0) << what;
                break;
            case Merge:
                EXPECT_EQ(MergeLessonFiles(dir.path, c.destination, c.source), 0) << what;
                break;
            case Convert:
                EXPECT_FALSE(ConvertOldToNew((dir / c.source).c_str(), c.destination.c_str())) << what;
                break;
        }
        EXPECT_EQ(ReadAll(dir / "a.edu"), a) << what;
        EXPECT_EQ(ReadAll(dir / "b.edu"), b) << what;
        EXPECT_EQ(ReadAll(dir / "old.edu"), old) << what;
        EXPECT_EQ(ReadAll(dir / "sym.edu"), a) << what;
        EXPECT_EQ(ReadAll(dir / "hard.edu"), a) << what;
        size_t entries = 0;
        // No entry has an empty path, so this counts them all: three files and four links.
        for (const auto& e : std::filesystem::directory_iterator(dir.path)) entries += !e.path().empty();
        EXPECT_EQ(entries, 7u) << what;  // no temporary file left either
    }
}

class EduCut : public Console {
protected:
    // Keys at 2 (vice video), 10 (stream) and 15 (main video).
    void SetUp() override {
        Console::SetUp();
        // Even records are audio of 1300 ms, odd ones plain vice video. The keys below replace two
        // audio records and one video, which leaves eight audio records with 10400 ms.
        for (int i = 0; i < 20; ++i) f.recs.push_back(i % 2 ? Vice(400, 1) : Audio(1300, 400, 2));
        f.recs[2] = ViceKey(400, 3);
        f.recs[10] = Rec{4, 0, Payload(400, 4), 10};
        f.recs[15] = Rec{1, 0, KeyPayload(400, 5), 2};
        f = Finished(f);
        src = f.Build();
        WriteAll(dir / "src.edu", src);
    }
    // Takes the records from `from` up to but not including `to`, under the source's head with a
    // new count and time. Milliseconds are subtracted before the division: records 2 to 9 hold
    // 5200 - 1300 = 3900 ms and give 3 seconds, where subtracting whole seconds would give 4.
    Bytes Expected(size_t from, size_t to) {
        Head h = f.head;
        h.packCnt = static_cast<uint32_t>(to - from);
        h.time = (f.AudioMs(0, to) - f.AudioMs(0, from)) / 1000;
        h.crc = 0;
        Bytes out = HeadBytes(h);
        out.insert(out.end(), src.begin() + f.offsets[from], src.begin() + f.offsets[to]);
        Put32(out, 16, ExpectedCrc(out));
        return out;
    }
    TempDir dir;
    File f;
    // Built from f in SetUp and not changed afterwards; Expected slices it with f's offsets, so
    // the two must stay in step.
    Bytes src;
};

TEST_F(EduCut, CopiesBetweenTheKeysAndKeepsTheSource) {
    struct Case {
        // Percent * 20 / 100 is the record a search starts from: for 9 to 55, record 1 leads to
        // the key at 2 and record 11 to the key at 15.
        int start, end;
        size_t from, to;
    } cases[] = {{0, 50, 2, 10}, {0, 60, 2, 15}, {20, 75, 10, 15}, {9, 55, 2, 15}};
    for (const Case& c : cases) {
        EXPECT_EQ(CutLessonFile(dir / "src.edu", dir / "cut.edu", c.start, c.end), 1)
            << c.start << "-" << c.end;
        EXPECT_TRUE(ReadAll(dir / "cut.edu") == Expected(c.from, c.to)) << c.start << "-" << c.end;
        EXPECT_EQ(ReadAll(dir / "src.edu"), src);
    }
}

TEST_F(EduCut, RefusesEmptyRangesAndRangesWithoutKeys) {
    struct Case {
        // -1 means the numbers themselves were refused, 0 that the cut failed later. 80 and 95
        // percent start at records 16 and 19, both behind the last key at 15.
        int start, end, result;
    } cases[] = {
        {10, 10, -1}, {150, 200, -1}, {60, 50, -1},  // not a range
        {80, 95, 0},                                 // no key after the end
        {-5, 50, 0},                                 // start taken unsigned: past the end
    };
    for (const Case& c : cases) {
        g_console.clear();
        EXPECT_EQ(CutLessonFile(dir / "src.edu", dir / "cut.edu", c.start, c.end), c.result) << c.start;
        EXPECT_FALSE(Exists(dir / "cut.edu")) << c.start;
        // The usage text belongs to the -1 results; the others are checked for their code and the
        // absent file.
        if (c.result == -1) {
            EXPECT_EQ(g_console, "input param invalid! 915\nprogram exit!\n");
        }
        EXPECT_EQ(ReadAll(dir / "src.edu"), src);
    }
    g_console.clear();
    EXPECT_EQ(CutLessonFile(dir / "gone.edu", dir / "cut.edu", 0, 50), 0);
    // The message names the source: opening gone.edu is what failed, not making cut.edu.
    EXPECT_EQ(g_console, "Create:" + (dir / "gone.edu") + " failed!\n");
}

using EduCheck = Console;

TEST_F(EduCheck, PrintsHeadAndRecordsExactly) {
    TempDir dir;
    File f;
    // The check prints this version in decimal, where 0x01335256 reads 20140630.
    f.head = Head{11, 22, 0, 0, 0, 0x01335256};
    // dwLen is the file position after each record: 152 + 56 + 10 = 218, then 218 + 56 + 20 = 294
    // and 294 + 56 + 5 = 355. The audio adds up to 2100 ms, printed as Time:2.
    f.recs = {Audio(1200, 10), Vice(20), Audio(900, 5)};
    WriteAll(dir / "c.edu", f.Build());
    EXPECT_TRUE(CheckEduFile((dir / "c.edu").c_str()));
    // The repair filled in the head (no checksum under 2048 bytes).
    EXPECT_EQ(g_console,
              "ExtID:11  RoomID:22   Time:2   PackCnt:3   CRC:0   Version:20140630  56\n"
              "\r1 type:2 len:10  dwLen:218      .."
              "\r2 type:3 len:20  dwLen:294      .."
              "\r3 type:2 len:5  dwLen:355      .."
              "\nread pack cnt:3  total_cnt:3\n"
              "check file success...\n");
}

TEST_F(EduCheck, ReportsMissingRecordsAndTornEnds) {
    TempDir dir;
    File f;
    // Each record takes 56 + 8 = 64 bytes, so the one at index 5 starts at 152 + 5 * 64 = 472.
    for (int i = 0; i < 99; ++i) f.recs.push_back(Audio(20, 8));
    f.head = Head{1, 2, 5, 100, 77, 0x01335256};  // complete: the repair leaves it alone
    Bytes b = f.Build();
    WriteAll(dir / "c.edu", b);
    EXPECT_FALSE(CheckEduFile((dir / "c.edu").c_str()));
    EXPECT_NE(g_console.find("\nread pack cnt:99  total_cnt:100\ncheck file failed...\n"), std::string::npos);
    EXPECT_EQ(ReadAll(dir / "c.edu"), b);

    g_console.clear();
    b.resize(b.size() - 3);
    // Three missing bytes tear the last record and leave 98 whole ones. With the count set to 98
    // the check succeeds and just mentions the torn end.
    Put32(b, 12, 98);
    WriteAll(dir / "c.edu", b);
    EXPECT_TRUE(CheckEduFile((dir / "c.edu").c_str()));
    EXPECT_NE(
        g_console.find(
            "\nread pack cnt:98  total_cnt:98\nRead edu file end failed! 2131\ncheck file success...\n"),
        std::string::npos);

    g_console.clear();
    // Goes on from the shortened bytes. Index 5 is the sixth record, so five are counted and dwLen
    // stays at 472, where the bad one starts.
    b[f.offsets[5] + 7] = 200;
    WriteAll(dir / "c.edu", b);
    EXPECT_FALSE(CheckEduFile((dir / "c.edu").c_str()));
    EXPECT_NE(g_console.find("\r5 type:2 len:8  dwLen:" + std::to_string(f.offsets[5]) +
                             "      ..invalid pack type...\n\nread pack cnt:5  total_cnt:98\n"),
              std::string::npos);

    g_console.clear();
    EXPECT_FALSE(CheckEduFile((dir / "none.edu").c_str()));
    EXPECT_EQ(g_console, "fread file_head failed...\ncheck file failed...\n");
}

// Old version-1000 files: 8-byte record heads over the transport blocks.
namespace {

// Type, length and delta take two bytes each at 0, 2 and 4, and the last two bytes stay 0. For
// media records the delta turns up as the duration after conversion.
Bytes OldRec(uint16_t type, const Bytes& data, uint16_t delta) {
    Bytes b(8, 0);
    Put16(b, 0, type);
    Put16(b, 2, static_cast<uint16_t>(data.size()));
    Put16(b, 4, delta);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A transport block: 40 bytes, the old 12-byte pack head, the media.
Bytes OldBlock(uint8_t media, uint32_t uid, size_t mediaLen, uint8_t seed) {
    Bytes b = Payload(40, seed);
    // The media number shares its byte with two set high bits: 7 is stored as 0xC7.
    const Bytes head = {253, static_cast<uint8_t>(media | 0xC0), 1, 9};
    b.insert(b.end(), head.begin(), head.end());
    // Grows the block from 44 to 52 bytes; the new eight take the uid at 44 and the room at 48.
    b.resize(52);
    Put32(b, 44, uid);
    Put32(b, 48, 8002);
    const Bytes m = Payload(mediaLen, seed);
    b.insert(b.end(), m.begin(), m.end());
    return b;
}

// Derives the expected current record from an old block: the leading 40 bytes vanish, four bytes
// of the pack head go to 0, uid and room go to 16, and the media follows the 56-byte head. A
// 352-byte block thus yields a payload length of 300.
Bytes NewRec(const Bytes& block, uint8_t kind, uint16_t duration) {
    Bytes b(56, 0);
    std::memcpy(b.data(), block.data() + 40, 4);
    b[7] = kind;
    Put16(b, 8, duration);
    Put32(b, 12, static_cast<uint32_t>(block.size() - 52));
    std::memcpy(b.data() + 16, block.data() + 44, 8);
    b.insert(b.end(), block.begin() + 52, block.end());
    return b;
}

Bytes Packet(uint32_t dataLen, uint8_t seed) {
    Bytes p(32, 0);
    Put16(p, 4, 1234);
    // The length sits above the low six bits: (20 << 6) | 0x20 is 1312, and 1312 >> 6 gives 20
    // back.
    Put32(p, 8, (dataLen << 6) | 0x20);
    const Bytes d = Payload(dataLen, seed);
    p.insert(p.end(), d.begin(), d.end());
    return p;
}

// The packet is stored whole with its 32-byte head, so 20 data bytes give a length of 52. Duration
// and uid stay 0.
Bytes CommandRec(const Bytes& packet) {
    Bytes b(56, 0);
    b[7] = 123;
    Put32(b, 12, static_cast<uint32_t>(packet.size()));
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

}  // namespace

using EduConvert = Console;

TEST_F(EduConvert, OldFileBecomesCurrentLayout) {
    TempDir dir;
    const Bytes audio1 = OldBlock(2, 31, 300, 1), video1 = OldBlock(2, 31, 400, 2),
                vice = OldBlock(7, 31, 500, 3), stream = OldBlock(10, 31, 200, 4),
                single = OldBlock(9, 31, 100, 5), audio2 = OldBlock(2, 32, 300, 6);
    const Bytes pkt40 = Packet(20, 7), pkt0 = Packet(30, 8);
    // A packet may lie behind 40 other bytes, as here, or at the very start of the record, as pkt0
    // does. Both have to come out as the bare packet.
    Bytes cmd40 = Payload(40, 9);
    cmd40.insert(cmd40.end(), pkt40.begin(), pkt40.end());

    Bytes old = HeadBytes(Head{5, 8002, 0, 0, 0, 1000});
    // Two of the nine records are dropped: the type 16 block with media 9 and the type 19 data
    // that holds no packet. The delta of 50000 comes out as 32767, the largest signed 16-bit
    // value.
    for (const Bytes& r : {OldRec(256, audio1, 30), OldRec(17, video1, 40), OldRec(16, vice, 50000),
                           OldRec(16, stream, 60), OldRec(16, single, 70), OldRec(19, cmd40, 0),
                           OldRec(19, pkt0, 0), OldRec(19, Payload(50, 3), 0), OldRec(257, audio2, 1970)})
        old.insert(old.end(), r.begin(), r.end());
    WriteAll(dir / "old.edu", old);

    // The two audio durations, 30 + 1970 = 2000 ms, give time 2, and seven records remain.
    Bytes expected = HeadBytes(Head{5, 8002, 2, 7, 0, 0x01335256});
    for (const Bytes& r :
         {NewRec(audio1, 2, 30), NewRec(video1, 1, 40), NewRec(vice, 3, 32767), NewRec(stream, 4, 60),
          CommandRec(pkt40), CommandRec(pkt0), NewRec(audio2, 2, 1970)})
        expected.insert(expected.end(), r.begin(), r.end());
    // The result has 152 + 7 * 56 + 1814 = 2358 bytes, above the 2048 below which no checksum is
    // made.
    Put32(expected, 16, ExpectedCrc(expected));

    EXPECT_TRUE(ConvertOldToNew((dir / "old.edu").c_str(), (dir / "new.edu").c_str()));
    EXPECT_TRUE(ReadAll(dir / "new.edu") == expected);
    EXPECT_EQ(g_console, "read file end! 2017\n");
    EXPECT_EQ(ReadAll(dir / "old.edu"), old);
}

TEST_F(EduConvert, FailuresRemoveTheDestination) {
    TempDir dir;
    const Bytes head = HeadBytes(Head{5, 8002, 0, 0, 0, 1000});
    // With 2000 bytes of media the output passes 2048 bytes, so a case that adds a bad record
    // fails on that record and not on the checksum.
    const Bytes good = OldRec(256, OldBlock(2, 31, 2000, 1), 30);
    // h is a copy that grows, so one head can serve several cases.
    auto file = [&](std::initializer_list<Bytes> recs, Bytes h) {
        for (const Bytes& r : recs) h.insert(h.end(), r.begin(), r.end());
        return h;
    };
    Bytes negative(8, 0);
    Put16(negative, 0, 256);
    // Kept in 16 bits as 65476, which the converter has to take as -60.
    Put16(negative, 2, static_cast<uint16_t>(-60));
    Bytes torn = good;
    // Nine bytes short, while the record's head still announces the full length.
    torn.resize(torn.size() - 9);
    struct Case {
        const char* what;
        Bytes bytes;
        std::string console;
    } cases[] = {
        {"current layout", file({good}, HeadBytes(Head{})), "Edu file system version != 1000! 1895\n"},
        {"media record under 52 bytes", file({good, OldRec(16, Payload(51, 1), 5)}, head),
         "Read Pack Head failed! 2013\n"},
        {"negative length", file({good, negative}, head),
         "packet invalid! 729\nRead Pack Head failed! 2013\n"},
        {"unknown type", file({good, OldRec(18, Payload(60, 1), 5)}, head),
         "packet invalid! 729\nRead Pack Head failed! 2013\n"},
        {"torn record", file({good, torn}, head), "Read Pack Head failed! 2013\n"},
        {"too small for a checksum", file({OldRec(256, OldBlock(2, 31, 10, 1), 30)}, head),
         "read file end! 2017\nCreateEduFileCRC failed\n"},
    };
    for (const Case& c : cases) {
        g_console.clear();
        WriteAll(dir / "old.edu", c.bytes);
        EXPECT_FALSE(ConvertOldToNew((dir / "old.edu").c_str(), (dir / "new.edu").c_str())) << c.what;
        EXPECT_FALSE(Exists(dir / "new.edu")) << c.what;
        EXPECT_EQ(g_console, c.console) << c.what;
    }
    // A source that cannot be opened must not leave a destination behind either.
    EXPECT_FALSE(ConvertOldToNew((dir / "gone.edu").c_str(), (dir / "new.edu").c_str()));
    EXPECT_FALSE(Exists(dir / "new.edu"));
}
