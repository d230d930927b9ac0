// The advertisement picture: its rotation periods, pictures missing from
// the cache, a single picture kept, the countdown's box, links, and the
// login dialog's hidden one.
#include <QCursor>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <fstream>
#include <memory>

#include "AdImageStatic.h"
#include "DialogLogin.h"
#include "KRDlgItem.h"
#include "KRTestGui.h"
#include "KRTestOpener.h"
#include "KRTestTempIni.h"
#include "VentrelInfoEducation.h"

namespace {

// A lesson object that keeps the files asked for.
struct AdOwner : CVentrelInfoEducation {
    void AddDownloadMediaFileItem(std::shared_ptr<CRoomResItem> item, bool) override { asked.push_back(item); }
    std::vector<std::shared_ptr<CRoomResItem>> asked;
    // The list of a position, as the start-up reads it from the web service.
    ItemList* Ads(int position) {
        auto& list = m_mapAdLists[position];
        if (!list) list = std::make_unique<ItemList>();
        return list.get();
    }
};

class AdImageTest : public KRTempDirTest {
protected:
    AdImageTest() : KRTempDirTest("kr_ad_") {}
    static void SetUpTestSuite() { krtest::OpenerStandIn::Install(); }
    static void TearDownTestSuite() { krtest::OpenerStandIn::Remove(); }
    void SetUp() override {
        KRTempDirTest::SetUp();
        krtest::GuiApp();
        krtest::OpenerStandIn::Reset();
    }
    // An item of `seconds` whose picture (a flat `color`) is in the cache,
    // or not yet when `present` is false.
    std::shared_ptr<CRoomResItem> Item(int id, uint16_t seconds, QColor color, bool present = true,
                                       const std::string& url = {}) {
        auto item = std::make_shared<CRoomResItem>();
        item->id = id;
        item->count = seconds;
        item->kind = 4;
        item->url = url;
        item->path = dir + "/ad" + std::to_string(id) + ".png";
        QImage img(40, 30, QImage::Format_ARGB32);
        img.fill(color);
        EXPECT_TRUE(img.save(QString::fromStdString(item->path)));
        if (present) item->flags |= CRoomResItem::FLAG_PRESENT;
        return item;
    }
    AdOwner owner;
};

TEST_F(AdImageTest, RotationPeriodsAndPicturesNotYetInTheCache) {
    CAdImageStatic ad;
    ad.resize(200, 100);
    CVentrelInfoBase::ItemList empty;
    EXPECT_FALSE(ad.SetAdItems(nullptr, &owner));
    EXPECT_FALSE(ad.SetAdItems(&empty, &owner));
    EXPECT_EQ(ad.RotationPeriod(), 0);

    CVentrelInfoBase::ItemList items{Item(1, 1, Qt::red), Item(2, 5, Qt::green), Item(3, 0, Qt::blue, false)};
    ASSERT_TRUE(ad.SetAdItems(&items, &owner));
    EXPECT_EQ(ad.RotationPeriod(), 10);
    // 1 and 5 seconds give 3000 and 5000 ms; the third is not there yet:
    // asked for (once, ahead of its turn) and skipped after 10 ms.
    struct Step {
        int index;
        int period;
    } steps[] = {{0, 3000}, {1, 5000}, {2, 10}};
    for (const auto& st : steps) {
        ad.OnTimer(CAdImageStatic::ID_TIMER_ROTATE);
        EXPECT_EQ(ad.CurrentIndex(), st.index);
        EXPECT_EQ(ad.RotationPeriod(), st.period) << st.index;
    }
    ASSERT_EQ(owner.asked.size(), 1u);
    EXPECT_EQ(owner.asked[0]->id, 3);
    // Downloaded now: 0 seconds give the least, 3000 ms.
    items[2]->flags |= CRoomResItem::FLAG_PRESENT;
    ad.OnTimer(CAdImageStatic::ID_TIMER_ROTATE);
    EXPECT_EQ(ad.CurrentIndex(), 0);
    ad.OnTimer(CAdImageStatic::ID_TIMER_ROTATE);
    ad.OnTimer(CAdImageStatic::ID_TIMER_ROTATE);
    EXPECT_EQ(ad.CurrentIndex(), 2);
    EXPECT_EQ(ad.RotationPeriod(), 3000);
    // A file that does not decode is skipped after 10 ms too.
    std::ofstream(items[0]->path) << "not a picture";
    ad.OnTimer(CAdImageStatic::ID_TIMER_ROTATE);
    EXPECT_EQ(ad.CurrentIndex(), 0);
    EXPECT_EQ(ad.RotationPeriod(), 10);
    // The rotation runs by itself from the list on.
    CVentrelInfoBase::ItemList two{Item(5, 0, Qt::red), Item(6, 0, Qt::green)};
    ASSERT_TRUE(ad.SetAdItems(&two, &owner));
    EXPECT_TRUE(krtest::WaitFor([&] { return ad.CurrentIndex() == 0 && ad.HasPicture(); }));
}

TEST_F(AdImageTest, SinglePictureIsLoadedOnce) {
    CAdImageStatic ad;
    CVentrelInfoBase::ItemList one{Item(1, 2, Qt::red)};
    ASSERT_TRUE(ad.SetAdItems(&one, &owner));
    ASSERT_TRUE(krtest::WaitFor([&] { return ad.HasPicture(); }));
    for (int i = 0; i < 5; ++i) ad.OnTimer(CAdImageStatic::ID_TIMER_ROTATE);
    krtest::WaitFor([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(ad.LoadCount(), 1);
}

TEST_F(AdImageTest, CountdownBoxOverThePicture) {
    QWidget parent;
    parent.resize(300, 120);
    auto* ad = new CAdImageStatic(&parent);
    ad->setGeometry(0, 0, 300, 120);
    CVentrelInfoBase::ItemList one{Item(1, 0, QColor(255, 255, 255))};
    ASSERT_TRUE(ad->SetAdItems(&one, &owner));
    ad->SetCountdown(5);
    ad->StartAd();
    parent.show();
    ASSERT_TRUE(krtest::WaitFor([&] { return ad->HasPicture(); }));
    EXPECT_EQ(ad->RemainingSeconds(), 5);
    // 0xC8646464 over white: 200/255 of grey 100 and 55/255 of white.
    const int blend = (0x64 * 200 + 255 * 55) / 255;
    QImage shot = krtest::Render(ad);
    EXPECT_TRUE(krtest::ColorNear(shot.pixel(300 - 98, 12), qRgb(blend, blend, blend), 3));
    EXPECT_TRUE(krtest::ColorNear(shot.pixel(300 - 12, 28), qRgb(blend, blend, blend), 3));
    EXPECT_TRUE(krtest::ColorNear(shot.pixel(300 - 102, 12), qRgb(255, 255, 255), 3));
    EXPECT_TRUE(krtest::ColorNear(shot.pixel(300 - 98, 32), qRgb(255, 255, 255), 3));
    for (int i = 0; i < 5; ++i) ad->OnTimer(CAdImageStatic::ID_TIMER_COUNTDOWN);
    EXPECT_EQ(ad->RemainingSeconds(), 0);
    shot = krtest::Render(ad);
    EXPECT_TRUE(krtest::ColorNear(shot.pixel(300 - 98, 12), qRgb(255, 255, 255), 3));
}

TEST_F(AdImageTest, LinksOpenWebFtpAndMailOnly) {
    CAdImageStatic ad;
    ad.resize(100, 60);
    ad.show();
    CVentrelInfoBase::ItemList items{Item(1, 0, Qt::red)};
    ASSERT_TRUE(ad.SetAdItems(&items, &owner));
    ASSERT_TRUE(krtest::WaitFor([&] { return ad.HasPicture(); }));
    // Without a link: no hand and no opener.
    QTest::mouseMove(&ad, QPoint(20, 20));
    EXPECT_NE(ad.cursor().shape(), Qt::PointingHandCursor);
    struct Case {
        std::string url;
        bool opens;
    } cases[] = {{"http://127.0.0.1/a", true},   {"https://127.0.0.1/b", true}, {"ftp://127.0.0.1/c", true},
                 {"mailto:a@example.com", true}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false}};
    for (const auto& c : cases) {
        items[0]->url = c.url;
        krtest::OpenerStandIn::Reset();
        QTest::mouseMove(&ad, QPoint(30, 30));
        QTest::mouseMove(&ad, QPoint(31, 30));
        EXPECT_EQ(ad.cursor().shape(), Qt::PointingHandCursor) << c.url;
        QTest::mouseClick(&ad, Qt::LeftButton, {}, QPoint(31, 30));
        if (c.opens)
            EXPECT_TRUE(krtest::WaitFor([&] { return krtest::OpenerStandIn::Args().size() == 2; })) << c.url;
        else
            EXPECT_TRUE(krtest::OpenerStandIn::Args().empty()) << c.url;
    }
    items[0]->url.clear();
    QTest::mouseMove(&ad, QPoint(32, 30));
    EXPECT_NE(ad.cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(AdImageTest, LoginDialogHoldsAHiddenAdvertisement) {
    AdOwner lesson;
    CVentrelInfoBase* before = g_pVentrel;
    g_pVentrel = &lesson;
    auto* list = lesson.Ads(33);
    list->push_back(Item(1, 0, Qt::red));
    list->push_back(Item(2, 0, Qt::green));
    CDialogLogin dlg;
    CAdImageStatic* ad = dlg.AdControl();
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(krgui::GetDlgCtrlID(ad), IDC_LOGIN_AD);
    EXPECT_FALSE(dlg.ShowAdList(34));  // no ads of that position
    EXPECT_TRUE(dlg.ShowAdList(33));
    EXPECT_TRUE(krtest::WaitFor([&] { return ad->HasPicture(); }));
    EXPECT_TRUE(ad->isHidden());
    g_pVentrel = before;
}

}  // namespace
