// The document register: its file bytes, reuse of deleted places, relative
// folders, damaged files, and what a delete may remove.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FakeWeb.h"
#include "InfoBaseKit.h"
#include "KRByteOrder.h"
#include "NoteDocimgUpdata.h"
#include "NoteOfficeViewManager.h"
#include "KRTestTempIni.h"

namespace fs = std::filesystem;

namespace {

class RoomInfo : public TestVentrel {
public:
    void SetTitle(const std::string& t) { m_pszTitle = t; }
};

std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A page folder with one page in it.
void MakePages(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "0000.jpg") << "page";
}

class RegisterTest : public KRTempDirTest {
protected:
    RegisterTest() : KRTempDirTest("kr_docreg_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        tmp = dir;
        root = tmp / "root";
        fs::create_directories(root);
        setenv("TAVREN_DATA_ROOT", root.c_str(), 1);
        record.sceneGuest.unUid = 501;
        record.sceneGuest.byType = 1;
        record.pszNickName = "Ms Li";
        info.SetGuestLoginInfo(&record);
        info.SetRoomId(42);
        info.SetTitle("Maths");
        g_pVentrel = &info;
    }
    void TearDown() override {
        g_pVentrel = nullptr;
        unsetenv("TAVREN_DATA_ROOT");
        KRTempDirTest::TearDown();
    }
    fs::path Store() const { return root / "DOCV" / "room42_Maths_Ms Li"; }
    fs::path File() const { return Store() / "KRSpoolIndex.lst"; }
    uint32_t HeaderCount() const { return krbo::GetLe32(ReadAll(File()).data() + 12); }

    fs::path tmp;
    fs::path root;
    MemberRecord record;
    RoomInfo info;
};

TEST_F(RegisterTest, FreshFileAndRecordBytes) {
    CNoteOfficeViewManager reg;
    EXPECT_EQ(reg.OpenRegister(), 0);
    const std::vector<uint8_t> fresh = ReadAll(File());
    const std::vector<uint8_t> want = {'K', 'R', 'S', 'P', 'L', 'V', 'I', 'N', 'D', 'E', 'X', 0,  // mark
                                       0, 0, 0, 0};                                               // count 0
    EXPECT_EQ(fresh, want);

    const std::string pages = (Store() / "doc1").string();
    ASSERT_TRUE(reg.AddEntry(0x11223344, 0x55667788, "/home/t/a.pptx", pages.c_str(), 7, 1));
    const std::vector<uint8_t> b = ReadAll(File());
    ASSERT_EQ(b.size(), 16u + 544u);
    EXPECT_EQ(krbo::GetLe32(&b[12]), 1u);
    const uint8_t* r = &b[16];
    EXPECT_EQ(krbo::GetLe32(r + 0), 0x11223344u);  // id low
    EXPECT_EQ(krbo::GetLe32(r + 4), 0x55667788u);  // id high
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 8), "/home/t/a.pptx");
    // The folder below DOCV is stored relative.
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 268), "room42_Maths_Ms Li/doc1");
    EXPECT_EQ(krbo::GetLe32(r + 528), 7u);  // page count
    EXPECT_EQ(krbo::GetLe32(r + 532), 0u);  // live
    EXPECT_EQ(krbo::GetLe32(r + 536), 1u);  // presentation
    EXPECT_EQ(krbo::GetLe32(r + 540), 0u);
    // Unused field bytes are zero.
    EXPECT_EQ(r[8 + 259], 0);
    EXPECT_EQ(r[268 + 259], 0);

    // Round trip of the codec.
    const OfficeIndexRecord d = DecodeIndexRecord(r);
    uint8_t again[544];
    ASSERT_TRUE(EncodeIndexRecord(d, again));
    EXPECT_EQ(0, memcmp(again, r, 544));
}

TEST_F(RegisterTest, DeleteThenAddReusesThePlaceAndRemovesThePages) {
    const fs::path a = Store() / "a", b = Store() / "b", c = Store() / "c";
    MakePages(a);
    MakePages(b);
    {
        CNoteOfficeViewManager reg;
        reg.OpenRegister();
        ASSERT_TRUE(reg.AddEntry(1, 0, "/d/a.doc", a.c_str(), 1, 0));
        ASSERT_TRUE(reg.AddEntry(2, 0, "/d/b.doc", b.c_str(), 2, 0));
        reg.DeleteEntry(1, 0);
        EXPECT_FALSE(fs::exists(a));
        EXPECT_TRUE(fs::exists(b));
        EXPECT_EQ(reg.EntryCount(), 1u);
        ASSERT_TRUE(reg.AddEntry(3, 0, "/d/c.doc", c.c_str(), 3, 0));
        EXPECT_EQ(HeaderCount(), 2u);
        EXPECT_EQ(ReadAll(File()).size(), 16u + 2 * 544u);
        OfficeIndexRecord found;
        ASSERT_EQ(reg.FindEntryByName("/d/c.doc", &found), 1);
        EXPECT_EQ(found.id.Low, 3u);
        EXPECT_EQ(found.folder, c.string());
        EXPECT_EQ(reg.FindEntryByName("/d/a.doc", &found), 0);
        EXPECT_EQ(reg.FindEntryByName("/D/C.doc", &found), 0);  // case counts
        EXPECT_EQ(reg.FindEntryByName(nullptr, &found), 0);
    }
    // Reopened: the live records in file order, the new one in the old place.
    CNoteOfficeViewManager reg;
    ASSERT_EQ(reg.OpenRegister(), 2);
    OfficeIndexRecord out[2];
    EXPECT_EQ(reg.CopyEntries(out, 1), 0);
    ASSERT_EQ(reg.CopyEntries(out, 2), 1);
    EXPECT_EQ(out[0].name, "/d/c.doc");
    EXPECT_EQ(out[1].name, "/d/b.doc");
    EXPECT_EQ(out[1].folder, b.string());
    EXPECT_EQ(out[1].pageCount, 2);
}

TEST_F(RegisterTest, RelativeFolderResolvesAfterTheDataRootMoves) {
    const fs::path pages = Store() / "doc";
    MakePages(pages);
    {
        CNoteOfficeViewManager reg;
        reg.OpenRegister();
        ASSERT_TRUE(reg.AddEntry(9, 9, "/d/x.ppt", pages.c_str(), 4, 1));
        // A folder outside DOCV stays absolute.
        ASSERT_TRUE(reg.AddEntry(8, 8, "/d/y.doc", "/elsewhere/pages", 1, 0));
    }
    const fs::path moved = tmp / "moved";
    fs::rename(root, moved);
    setenv("TAVREN_DATA_ROOT", moved.c_str(), 1);
    CNoteOfficeViewManager reg;
    ASSERT_EQ(reg.OpenRegister(), 2);
    OfficeIndexRecord out[2];
    ASSERT_EQ(reg.CopyEntries(out, 2), 1);
    EXPECT_EQ(out[0].folder, (moved / "DOCV" / "room42_Maths_Ms Li" / "doc").string());
    EXPECT_TRUE(fs::exists(fs::path(out[0].folder) / "0000.jpg"));
    EXPECT_EQ(out[1].folder, "/elsewhere/pages");
}

TEST_F(RegisterTest, WrongMarkReplacesTheFile) {
    fs::create_directories(Store());
    std::vector<uint8_t> bad(16 + 544, 0);
    memcpy(bad.data(), "KRSPLVINDEY", 11);
    bad[12] = 1;
    WriteAll(File(), bad);
    CNoteOfficeViewManager reg;
    EXPECT_EQ(reg.OpenRegister(), 0);
    EXPECT_EQ(ReadAll(File()).size(), 16u);
    EXPECT_EQ(HeaderCount(), 0u);

    // A count beyond the records the file holds reads only whole records,
    // and an addition goes right after them.
    CNoteOfficeViewManager r2;
    r2.OpenRegister();
    ASSERT_TRUE(r2.AddEntry(1, 0, "/d/a.doc", "/p/a", 1, 0));
    std::vector<uint8_t> b = ReadAll(File());
    krbo::PutLe32(&b[12], 1000);
    b.resize(b.size() + 100);  // a torn tail
    WriteAll(File(), b);
    CNoteOfficeViewManager r3;
    EXPECT_EQ(r3.OpenRegister(), 1);
    ASSERT_TRUE(r3.AddEntry(2, 0, "/d/b.doc", "/p/b", 1, 0));
    EXPECT_EQ(HeaderCount(), 2u);
    CNoteOfficeViewManager r4;
    EXPECT_EQ(r4.OpenRegister(), 2);
}

TEST_F(RegisterTest, TwoRecordsOfOneIdDeleteOneAtATime) {
    const fs::path a = Store() / "a", b = Store() / "b";
    MakePages(a);
    MakePages(b);
    CNoteOfficeViewManager reg;
    reg.OpenRegister();
    ASSERT_TRUE(reg.AddEntry(5, 6, "/d/a.doc", a.c_str(), 1, 0));
    ASSERT_TRUE(reg.AddEntry(5, 6, "/d/b.doc", b.c_str(), 1, 0));
    reg.DeleteEntry(5, 6);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    OfficeIndexRecord out[2];
    ASSERT_EQ(reg.CopyEntries(out, 2), 1);
    ASSERT_EQ(reg.EntryCount(), 1u);
    EXPECT_EQ(out[0].name, "/d/b.doc");
    // The second delete reaches the second record in the file too.
    reg.DeleteEntry(5, 6);
    EXPECT_FALSE(fs::exists(b));
    CNoteOfficeViewManager again;
    EXPECT_EQ(again.OpenRegister(), 0);
}

TEST_F(RegisterTest, StoreFolderNames) {
    struct Row {
        const char* title;
        const char* nick;
        const char* want;  // below DOCV; "" for DOCV itself
    };
    const Row rows[] = {
        {"a/b:c", "x?y", "room42_a_b_c_x_y"},
        {"Maths", "Ms Li", "room42_Maths_Ms Li"},
        {"中文课", "老师", "room42_中文课_老师"},
        {"", "Ms Li", ""},
        {"Maths", "", ""},
    };
    for (const Row& r : rows) {
        info.SetTitle(r.title);
        record.pszNickName = r.nick;
        CNoteOfficeViewManager reg;
        char buf[300] = {};
        reg.GetStoreFolder(buf, sizeof buf);
        const fs::path want = *r.want ? root / "DOCV" / r.want : root / "DOCV";
        EXPECT_EQ(std::string(buf), want.string()) << r.title;
        EXPECT_TRUE(fs::is_directory(want)) << r.title;
    }
    // A name that does not fit the caller's buffer is not written.
    info.SetTitle("Maths");
    record.pszNickName = "Ms Li";
    CNoteOfficeViewManager reg;
    char small[8] = "keep";
    EXPECT_EQ(reg.GetStoreFolderName(small, sizeof small), 0);
    EXPECT_STREQ(small, "keep");
    char name[64];
    EXPECT_EQ(reg.GetStoreFolderName(name, sizeof name), 5);  // the title's length
}

TEST_F(RegisterTest, RefusedAdditions) {
    CNoteOfficeViewManager reg;
    reg.OpenRegister();
    const std::string longName = "/d/" + std::string(257, 'n');  // 260 bytes: no room for the zero
    const std::string longFolder = "/p/" + std::string(257, 'f');
    const std::string fits = "/d/" + std::string(256, 'n');  // 259 bytes
    EXPECT_FALSE(reg.AddEntry(1, 0, longName.c_str(), "/p/a", 1, 0));
    EXPECT_FALSE(reg.AddEntry(1, 0, "/d/a", longFolder.c_str(), 1, 0));
    EXPECT_FALSE(reg.AddEntry(1, 0, nullptr, "/p/a", 1, 0));
    EXPECT_FALSE(reg.AddEntry(1, 0, "/d/a", nullptr, 1, 0));
    EXPECT_FALSE(reg.AddEntry(1, 0, "/d/a", "/p/a", 0, 0));
    EXPECT_EQ(reg.EntryCount(), 0u);
    EXPECT_EQ(HeaderCount(), 0u);
    EXPECT_TRUE(reg.AddEntry(1, 0, fits.c_str(), "/p/a", 1, 0));
    // An absolute folder too long for the field fits once made relative.
    const fs::path deep = Store() / std::string(230, 'd');
    ASSERT_GT(deep.string().size(), 260u);
    EXPECT_TRUE(reg.AddEntry(2, 0, "/d/b", deep.c_str(), 1, 0));
}

// A damaged or planted register may name any folder: only one strictly
// inside the store folder, reached without a link, is removed.
TEST_F(RegisterTest, DeleteRemovesOnlyFoldersInsideTheStore) {
    const fs::path outside = tmp / "precious";
    MakePages(outside);
    const fs::path target = tmp / "target";
    MakePages(target);
    fs::create_directories(Store());
    fs::create_directory_symlink(target, Store() / "link");
    fs::create_directories(Store() / "real");
    fs::create_directory_symlink(target, Store() / "real" / "inner");
    const fs::path good = Store() / "good";
    MakePages(good / "sub");
    // A link inside a page folder is removed, not followed.
    fs::create_directory_symlink(target, good / "tolink");

    struct Row {
        std::string folder;  // as stored in the record
        bool removed;
    };
    const std::vector<Row> rows = {
        {outside.string(), false},                           // absolute, elsewhere
        {"room42_Maths_Ms Li/../../../precious", false},     // climbs out
        {"room42_Maths_Ms Li", false},                       // the store itself
        {"", false},                                         // DOCV
        {"room42_Maths_Ms Li/link", false},                  // a link to elsewhere
        {"room42_Maths_Ms Li/real/inner", false},            // through a link
        {"room42_Maths_Ms Li/good", true},
    };
    // Plant the records by hand.
    std::vector<uint8_t> file(16 + rows.size() * 544, 0);
    memcpy(file.data(), "KRSPLVINDEX", 12);
    krbo::PutLe32(&file[12], static_cast<uint32_t>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        OfficeIndexRecord r;
        r.id = GSID{static_cast<uint32_t>(i + 1), 0};
        r.name = "/d/" + std::to_string(i);
        r.folder = rows[i].folder;
        r.pageCount = 1;
        ASSERT_TRUE(EncodeIndexRecord(r, &file[16 + i * 544]));
    }
    WriteAll(File(), file);
    CNoteOfficeViewManager reg;
    ASSERT_EQ(reg.OpenRegister(), static_cast<int>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        reg.DeleteEntry(static_cast<uint32_t>(i + 1), 0);
        EXPECT_TRUE(fs::exists(outside / "0000.jpg")) << rows[i].folder;
        EXPECT_TRUE(fs::exists(target / "0000.jpg")) << rows[i].folder;
        EXPECT_TRUE(fs::exists(File())) << rows[i].folder;
    }
    EXPECT_FALSE(fs::exists(good));
    EXPECT_TRUE(fs::is_symlink(Store() / "link"));
    EXPECT_EQ(reg.EntryCount(), 0u);
}

// The web side's copy goes with the teacher's delete; a student's register
// asks nothing of the servers.
TEST_F(RegisterTest, DeleteAsksTheWebSideOnlyForATeacher) {
    krtest::GuiApp();
    fakeweb::FakeWeb web;
    const int port = web.AddListener();
    ASSERT_GT(port, 0);
    web.EnableDocuments((tmp / "store").string());
    DocExchangeContext c;
    c.officeCacheIps = "null";
    c.roomId = 42;
    c.teacherUid = 501;
    c.loginUid = 501;
    c.pswDigest = "digest";
    auto ex = std::make_unique<CNoteDocimgUpdata>(CHttpJsonReader(("127.0.0.1:" + std::to_string(port)).c_str()), c);
    g_DocumentUpdate = ex.get();

    CNoteOfficeViewManager reg;
    reg.OpenRegister();
    ASSERT_TRUE(reg.AddEntry(1, 0, "/d/a.doc", "/p/a", 1, 0));
    ASSERT_TRUE(reg.AddEntry(2, 7, "/d/b.doc", "/p/b", 1, 0));
    record.sceneGuest.byType = 2;  // a student
    reg.DeleteEntry(1, 0);
    record.sceneGuest.byType = 1;  // the teacher
    reg.DeleteEntry(2, 7);

    // The address queue is in order: the teacher's call coming alone shows
    // the student's never went in.
    std::vector<fakeweb::RecordedRequest> deletes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (deletes.empty() && std::chrono::steady_clock::now() < until) {
        for (const fakeweb::RecordedRequest& r : web.Requests())
            if (r.Param("a") == "DeleteTempFileByGSID") deletes.push_back(r);
        if (deletes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_DocumentUpdate = nullptr;
    ex.reset();
    web.Stop();
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].Param("roomid"), "42");
    EXPECT_EQ(deletes[0].Param("gsid"), GsidText(GSID{2, 7}));
}

}  // namespace
