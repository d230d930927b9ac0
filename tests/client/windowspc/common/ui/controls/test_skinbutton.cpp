// The skin button draws the state picture of its state, cut from the skin
// (each placeholder picture has its own colour, so the centre pixel tells
// which one is drawn) or, where the strip holds no disabled picture, its
// normal one faded; it sizes itself to its caption, and opens only web and
// mail URLs.
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "KRTestGui.h"
#include "KRTestOpener.h"
#include "SkinButton.h"

namespace {

// The login dialog's check-box pictures: three states side by side (no
// disabled one), the checked row one picture height lower; its log-in
// button's, four states.
const QRect kCheckPicture(440, 59, 23, 19);
const QRect kLoginPicture(436, 1, 125, 41);
const QPoint kCentre(11, 9);

class SkinButtonTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        krtest::OpenerStandIn::Reset();
        m_skin = QImage(QString::fromStdString(krtest::SkinRoot() + "/skin/default/login.png"));
        ASSERT_FALSE(m_skin.isNull());
        m_parent = std::make_unique<QWidget>();
        m_parent->resize(300, 100);
    }
    CSkinButton* MakeButton(unsigned style, const char* caption = "") {
        auto* b = new CSkinButton(m_parent.get());
        b->setText(caption);
        b->Attach(style);
        return b;
    }
    static void Enter(QWidget* w) {
        QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(w, &e);
    }
    static void Leave(QWidget* w) {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }

    QImage m_skin;
    std::unique_ptr<QWidget> m_parent;
};

}  // namespace

TEST_F(SkinButtonTest, EachStateDrawsItsPicture) {
    struct Case {
        const char* what;
        bool checkBox, checked, hovered, pressed, disabled;
        int state;
        QColor centre;
        const QRect* picture = &kCheckPicture;
    };
    const Case cases[] = {
        {"normal", false, false, false, false, false, 0, QColor("#f0f0f0")},
        {"hovered", false, false, true, false, false, 1, QColor("#e0e0f0")},
        {"pressed", false, false, true, true, false, 2, QColor("#d0d0f0")},
        {"disabled", false, false, false, false, true, 3, QColor("#808080"), &kLoginPicture},
        {"push button ignores a check", false, true, false, false, false, 0, QColor("#f0f0f0")},
        {"checked", true, true, false, false, false, 0, QColor("#20a020")},
        {"checked hovered", true, true, true, false, false, 1, QColor("#30b030")},
        {"checked pressed", true, true, true, true, false, 2, QColor("#40c040")},
        {"unchecked check box", true, false, false, false, false, 0, QColor("#f0f0f0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSkinButton* b = MakeButton(c.checkBox ? CSkinButton::kCheckBoxBit : 0);
        b->SetSkinImage(&m_skin, c.picture, false);
        EXPECT_EQ(b->size(), c.picture->size());
        b->SetCheck(c.checked, true);
        if (c.hovered) Enter(b);
        if (c.pressed) b->setDown(true);
        if (c.disabled) b->setEnabled(false);
        EXPECT_EQ(b->StateIndex(), c.state);
        EXPECT_TRUE(krtest::PixelIs(krtest::Render(b), kCentre.x(), kCentre.y(), c.centre, 0));
        delete b;
    }
}

// The check box's strip ends where the minimise picture starts: disabled,
// it shows its own normal picture, grey and faded, every pixel of it, and
// its caption faded.
TEST_F(SkinButtonTest, AStripWithoutADisabledPictureFadesTheNormalOne) {
    for (bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        CSkinButton* b = MakeButton(CSkinButton::kCheckBoxBit, "记住密码");
        b->SetSkinImage(&m_skin, &kCheckPicture, false);
        b->SetStatePictures(3);
        b->SetCheck(checked, true);
        const QImage normal = krtest::Render(b);
        b->setEnabled(false);
        const QImage faded = krtest::Render(b);
        int wrong = 0;
        for (int y = 0; y < kCheckPicture.height(); ++y)
            for (int x = 0; x < kCheckPicture.width(); ++x) {
                const QRgb n = normal.pixel(x, y), d = faded.pixel(x, y);
                const bool grey = std::abs(qRed(d) - qGreen(d)) <= 1 && std::abs(qGreen(d) - qBlue(d)) <= 1;
                const bool same = std::abs(qGray(d) - qGray(n)) <= 3;
                const bool weaker = qAlpha(d) > qAlpha(n) / 3 && qAlpha(d) < qAlpha(n);
                if (!grey || !same || !weaker) ++wrong;
            }
        EXPECT_EQ(wrong, 0);
        // The caption beside it: drawn, but lighter than the enabled one.
        auto ink = [](const QImage& img) {
            int sum = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = kCheckPicture.width(); x < img.width(); ++x) sum += qAlpha(img.pixel(x, y));
            return sum;
        };
        EXPECT_GT(ink(faded), 0);
        EXPECT_LT(ink(faded), ink(normal) * 3 / 4);
        delete b;
    }
}

TEST_F(SkinButtonTest, ClickTogglesACheckBoxAndADoubleClickTogglesItTwice) {
    CSkinButton* b = MakeButton(CSkinButton::kCheckBoxBit);
    b->SetSkinImage(&m_skin, &kCheckPicture, false);
    m_parent->show();
    QSignalSpy clicks(b, &QAbstractButton::clicked);
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_TRUE(b->GetCheck());
    // The system's sequence for a double click: down, up, double click, up.
    QTest::mouseClick(b, Qt::LeftButton);
    QTest::mouseDClick(b, Qt::LeftButton);
    QTest::mouseRelease(b, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 3);
    EXPECT_TRUE(b->GetCheck());

    // A push button has no check state.
    CSkinButton* push = MakeButton(CSkinButton::kDefPushButton);
    EXPECT_TRUE(push->IsDefault());
    QTest::mouseClick(push, Qt::LeftButton);
    EXPECT_FALSE(push->GetCheck());
    push->SetButtonStyle(0);
    EXPECT_FALSE(push->IsDefault());
}

TEST_F(SkinButtonTest, WithoutAPictureTheButtonIsItsCaption) {
    CSkinButton* b = MakeButton(0, "Remember me");
    const QFontMetricsF fm(CSkinButton::CaptionFont(false), b);
    const QRectF box =
        fm.boundingRect(QRectF(0, 0, 1000, 60), Qt::AlignLeft | Qt::TextWordWrap, "Remember me");
    EXPECT_EQ(b->width(), static_cast<int>(box.width() + 2.5));
    EXPECT_EQ(b->height(), static_cast<int>(box.height() + 0.5));

    // Beside a picture the caption adds its width and raises the height.
    b->SetSkinImage(&m_skin, &kCheckPicture, false);
    EXPECT_EQ(b->width(), kCheckPicture.width() + static_cast<int>(box.width() + 2.5));
    EXPECT_EQ(b->height(), std::max(kCheckPicture.height(), static_cast<int>(box.height() + 0.5)));

    // Only the caption is drawn: dark text, nothing else.
    b->SetSkinImage(nullptr, nullptr, false);
    const QImage img = krtest::Render(b);
    int text = 0, other = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qAlpha(p) == 0) continue;
            (qRed(p) < 128 && qGreen(p) < 128 && qBlue(p) < 128 ? text : other)++;
        }
    EXPECT_GT(text, 10);
    EXPECT_EQ(other, 0);
}

TEST_F(SkinButtonTest, AUrlButtonOpensWebUrlsOnlyAndIsALinkWhileHovered) {
    CSkinButton* b = MakeButton(0, "Advertisement");
    b->SetURL("https://ads.example.test/a?b=1 c", 0xFF2040C0u);
    m_parent->show();
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(b->IsCaptionUnderlined());
    const QImage plain = krtest::Render(b);
    Enter(b);
    EXPECT_TRUE(b->IsCaptionUnderlined());
    EXPECT_NE(krtest::Render(b), plain);
    Leave(b);
    EXPECT_FALSE(b->IsCaptionUnderlined());
    EXPECT_EQ(krtest::Render(b), plain);

    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(krtest::OpenerStandIn::Args(),
              (std::vector<std::string>{"1", "https://ads.example.test/a?b=1 c"}));

    for (const char* refused : {"file:///usr/bin/xterm", "/usr/bin/xterm", "--help"}) {
        krtest::OpenerStandIn::Reset();
        b->SetURL(refused, 0xFF2040C0u);
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_TRUE(krtest::OpenerStandIn::Args().empty()) << refused;
    }

    // Without a URL: plain black text, no hand, no underline.
    b->SetURL(nullptr, 0);
    EXPECT_NE(b->cursor().shape(), Qt::PointingHandCursor);
    Enter(b);
    EXPECT_FALSE(b->IsCaptionUnderlined());
}

TEST_F(SkinButtonTest, TooltipNeedsTextAndFollowsActivation) {
    CSkinButton* b = MakeButton(0, "Help");
    EXPECT_EQ(b->SetTooltipText(nullptr, true), 0);
    EXPECT_EQ(b->SetTooltipText("Opens the help", true), 1);
    EXPECT_EQ(b->toolTip(), "Opens the help");
    b->ActivateTooltip(false);
    EXPECT_TRUE(b->toolTip().isEmpty());
    b->ActivateTooltip(true);
    EXPECT_EQ(b->toolTip(), "Opens the help");
}
