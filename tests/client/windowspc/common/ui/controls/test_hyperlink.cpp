// The hyperlink label opens web URLs only, is visited only when its URL was
// opened, keeps its underline by mode, and sizes itself by its alignment.
// ShellOpenUrl keeps its "above 32 when opened" answer.
#include <QEnterEvent>
#include <QFontMetrics>
#include <QTest>
#include <memory>

#include "HyperlinkLabel.h"
#include "KRTestGui.h"
#include "KRTestOpener.h"

namespace {

// One opener stand-in for this whole program (the opener is found once).
class OpenerEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this once, before the first test. The opener's recorded arguments are then
    // shared by the whole program, which is why the tests call Reset before they check them.
    void SetUp() override { krtest::OpenerStandIn::Install(); }
    void TearDown() override { krtest::OpenerStandIn::Remove(); }
};
[[maybe_unused]] ::testing::Environment* const kOpener =
    ::testing::AddGlobalTestEnvironment(new OpenerEnvironment);

// The label starts at x 100, y 50 and is 200 by 30, so its right edge is at 300, its middle at 200
// and its vertical middle at 65. The auto-size test computes its rectangles from these numbers.
class HyperlinkTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        krtest::OpenerStandIn::Reset();
        parent = std::make_unique<QWidget>();
        parent->resize(400, 200);
        label = new CHyperlinkLabel(parent.get());
        label->setGeometry(100, 50, 200, 30);
        label->SetText("Register now");
    }
    // sendEvent delivers at once, so the event can live on the stack and the hover state can be
    // checked on the next line, without moving the real mouse.
    void Enter() {
        QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(label, &e);
    }
    void Leave() {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(label, &e);
    }
    std::unique_ptr<QWidget> parent;
    // Owned by parent as its Qt child, so it must not be deleted here.
    CHyperlinkLabel* label = nullptr;
};

}  // namespace

TEST_F(HyperlinkTest, AClickOpensTheUrlAndMarksTheLinkVisited) {
    label->SetURL("http://www.example.test/reg?u=1&v=2");
    label->Attach();
    parent->show();
    EXPECT_EQ(label->toolTip(), "http://www.example.test/reg?u=1&v=2");
    EXPECT_EQ(label->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(label->TextColour(), QColor(0, 0, 238));
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(krtest::OpenerStandIn::Args(),
              (std::vector<std::string>{"1", "http://www.example.test/reg?u=1&v=2"}));
    EXPECT_TRUE(label->GetVisited());
    EXPECT_EQ(label->TextColour(), QColor(85, 26, 139));
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(label), 0, 0, label->palette().color(QPalette::Button), 0));

    // The browser flag ends in the same opener.
    krtest::OpenerStandIn::Reset();
    label->SetURL("https://www.example.test/", "Our site", true);
    EXPECT_EQ(label->toolTip(), "Our site");
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(krtest::OpenerStandIn::Args(), (std::vector<std::string>{"1", "https://www.example.test/"}));
}

TEST_F(HyperlinkTest, ARefusedOrFailedOpenLeavesItUnvisited) {
    label->Attach();
    parent->show();
    for (const char* url : {"file:///usr/bin/xterm", "/usr/bin/xterm", "javascript:alert(1)"}) {
        krtest::OpenerStandIn::Reset();
        label->SetURL(url);
        QTest::mouseClick(label, Qt::LeftButton);
        EXPECT_FALSE(label->GetVisited()) << url;
        EXPECT_TRUE(krtest::OpenerStandIn::Args().empty()) << url;
    }
    // Here the opener does run, as its two arguments show, but it ends in failure and the link
    // must stay unvisited. The two checks together tell this case from a refused URL.
    krtest::OpenerStandIn::Reset(3);
    label->SetURL("http://www.example.test/");
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(krtest::OpenerStandIn::Args().size(), 2u);
    EXPECT_FALSE(label->GetVisited());

    // Without a URL nothing opens, and the click counts.
    krtest::OpenerStandIn::Reset();
    label->SetURL("");
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_TRUE(label->GetVisited());
    EXPECT_TRUE(krtest::OpenerStandIn::Args().empty());
}

// In the default mode the underline shows only under the mouse; mode 1 keeps it on, and mode 0
// keeps it off even while hovered.
TEST_F(HyperlinkTest, UnderlineFollowsItsMode) {
    label->SetURL("http://www.example.test/");
    label->Attach();
    EXPECT_FALSE(label->CurrentFont().underline());
    Enter();
    EXPECT_TRUE(label->CurrentFont().underline());
    EXPECT_EQ(label->TextColour(), QColor(255, 0, 0));
    Leave();
    EXPECT_FALSE(label->CurrentFont().underline());

    label->SetUnderline(1);
    EXPECT_TRUE(label->CurrentFont().underline());
    // Leaving must restore the mode's own underline and not simply switch it off, so a full enter
    // and leave is played in mode 1.
    Enter();
    Leave();
    EXPECT_TRUE(label->CurrentFont().underline());

    label->SetUnderline(0);
    Enter();
    EXPECT_FALSE(label->CurrentFont().underline());
}

TEST_F(HyperlinkTest, AutoSizeKeepsTheEdgeOfItsAlignment) {
    label->SetURL("http://www.example.test/");
    QFont underlined = label->font();
    underlined.setUnderline(true);
    const QSize text = QFontMetrics(underlined).size(Qt::TextSingleLine, "Register now");
    // For a text 80 wide and 16 high, centring gives a left edge of 200 - 40 = 160, right
    // alignment 300 - 80 = 220, and vertical centring a top of 65 - 8 = 57.
    struct Case {
        Qt::Alignment align;
        QRect want;
    } cases[] = {
        {Qt::AlignLeft, QRect(100, 50, text.width(), text.height())},
        {Qt::AlignHCenter, QRect(200 - text.width() / 2, 50, text.width(), text.height())},
        {Qt::AlignRight, QRect(300 - text.width(), 50, text.width(), text.height())},
        {Qt::AlignLeft | Qt::AlignVCenter, QRect(100, 65 - text.height() / 2, text.width(), text.height())},
    };
    for (const Case& c : cases) {
        // Auto-size goes off before the rectangle is restored and on again only after the
        // alignment is set, so each case starts from the same box and not from the fitted one of
        // the case before.
        label->SetAutoSize(false);
        label->setGeometry(100, 50, 200, 30);
        label->SetAlignment(c.align);
        label->Attach();
        label->SetAutoSize(true);
        EXPECT_EQ(label->geometry(), c.want) << static_cast<int>(c.align);
    }
}

TEST(ShellOpenUrl, AnswersAbove32OnlyWhenOpened) {
    krtest::OpenerStandIn::Reset();
    EXPECT_GT(ShellOpenUrl("http://www.example.test/ad", 3), 32);
    EXPECT_EQ(krtest::OpenerStandIn::Args(), (std::vector<std::string>{"1", "http://www.example.test/ad"}));
    for (const char* url : {"", "file:///bin/sh", "C:\\Windows\\notepad.exe"}) {
        krtest::OpenerStandIn::Reset();
        EXPECT_LE(ShellOpenUrl(url, 3), 32) << url;
        EXPECT_TRUE(krtest::OpenerStandIn::Args().empty()) << url;
    }
    // Reset(1) makes the opener fail: even an acceptable URL then answers 32 or less.
    krtest::OpenerStandIn::Reset(1);
    EXPECT_LE(ShellOpenUrl("http://www.example.test/ad", 3), 32);
}

TEST_F(HyperlinkTest, ColoursComeInAsWindowsValues) {
    // A Windows colour holds red in its lowest byte, so 0x00563412 is red 0x12, green 0x34, blue
    // 0x56. With kSystemColour the hover colour comes from the palette's highlight.
    label->SetColours(0x00563412u, KRRGB(4, 5, 6), CHyperlinkLabel::kSystemColour);
    EXPECT_EQ(label->GetLinkColour(), QColor(0x12, 0x34, 0x56));
    EXPECT_EQ(label->GetVisitedColour(), QColor(4, 5, 6));
    EXPECT_EQ(label->GetHoverColour(), label->palette().color(QPalette::Highlight));
}
