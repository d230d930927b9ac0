// An annotated page of the teacher: uploaded to the document servers, then
// announced to the room as PAGE_OUT with its index and document id, as the
// fake message server receives it from the teacher's terminal.
// (The terminal's headers come before any Qt header: "slots" is a Qt macro.)
#include "TermFixture.h"
// clang-format off
#include <QImage>
#include <filesystem>

#include "FakeWeb.h"
#include "KRTestGui.h"
#include "NoteDocimgUpdata.h"
// clang-format on

namespace {

constexpr uint32_t kTeacher = 71, kRoom = 37;
constexpr int kDomain = 157;

class PageOutTest : public TermTest {
protected:
    void TearDown() override {
        ex.reset();
        g_TermManger = nullptr;
        web.Stop();
        unsetenv("TAVREN_DATA_ROOT");
        if (!dir.empty()) std::filesystem::remove_all(dir);
        TermTest::TearDown();
    }
    TestTerminal t{&rec};
    fakeweb::FakeWeb web;
    std::unique_ptr<CNoteDocimgUpdata> ex;
    std::string dir;
};

TEST_F(PageOutTest, AnnotatedPageGoesToTheRoomAfterItsUpload) {
    krtest::GuiApp();
    char tmpl[] = "/tmp/kr_pageout_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
    const int port = web.AddListener();
    ASSERT_GT(port, 0);
    web.EnableDocuments(dir + "/store");

    ASSERT_TRUE(StartPeers(kDomain));
    uint32_t uid = kTeacher;
    ASSERT_EQ(Logon(t, &uid, kRoom, 1, kDomain, 0), 0);
    ASSERT_FALSE(NextRaw(1).empty());
    g_TermManger = &t;

    DocExchangeContext c;
    c.roomId = kRoom;
    c.loginUid = kTeacher;
    c.teacherUid = kTeacher;
    c.officeCacheIps = "null";
    ex = std::make_unique<CNoteDocimgUpdata>(CHttpJsonReader(("127.0.0.1:" + std::to_string(port)).c_str()), c);
    const GSID id{0x89ABCDEFu, 0x01D5C036u};
    QImage page(30, 20, QImage::Format_ARGB32);
    page.fill(Qt::red);
    ex->AddPageJob(id, 6, page);

    const Bytes b = NextRaw(43, 10000);
    ASSERT_GE(b.size(), 32u + 8u);
    const auto* p = reinterpret_cast<const KRMsgPack*>(b.data());
    EXPECT_EQ(p->byDestKind, 2);
    EXPECT_EQ(p->unDstId, kRoom);
    EXPECT_EQ(p->unSrcId, kTeacher);
    EXPECT_EQ(static_cast<uint16_t>(p->shSubType), 0x201A);
    EXPECT_EQ(p->unParam1, 6u);
    EXPECT_EQ(p->unParam2, 0u);
    EXPECT_EQ(Bytes(b.begin() + 32, b.end()), (Bytes{0xEF, 0xCD, 0xAB, 0x89, 0x36, 0xC0, 0xD5, 0x01}));
    // The room hears of it only once the picture is on the server.
    EXPECT_EQ(web.StoredCache().size(), 1u);
    EXPECT_EQ(web.Count("SaveCacheInfo"), 1);
}

}  // namespace
