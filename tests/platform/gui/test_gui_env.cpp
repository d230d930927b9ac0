// What every GUI test relies on: fonts the controls ask for, the fixture's
// pixel checks and its watcher for modal boxes.
#include <QFontDatabase>
#include <QFontInfo>
#include <QMessageBox>
#include <QPainter>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>

#include "KRTestGui.h"

using GuiEnv = KRGuiTest;

namespace {

// True when every glyph that lays out `text` in `font` (fallback fonts
// included) is a real glyph, not the missing-glyph box.
bool HasAllGlyphs(const QFont& font, const QString& text) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int glyphs = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 index : run.glyphIndexes()) {
            if (index == 0) return false;
            ++glyphs;
        }
    }
    return glyphs == text.size();
}

}  // namespace

TEST_F(GuiEnv, ArialResolvesToItsMetricCompatibleStandIn) {
    QFont arial(QStringLiteral("Arial"));
    arial.setPointSize(8);
    EXPECT_EQ(QFontInfo(arial).family(), QStringLiteral("Liberation Sans"));
    EXPECT_TRUE(HasAllGlyphs(arial, QStringLiteral("Log in")));
}

TEST_F(GuiEnv, ChineseCaptionHasNoMissingGlyph) {
    QFont arial(QStringLiteral("Arial"));
    EXPECT_TRUE(HasAllGlyphs(arial, QString::fromUtf8("记住密码 自动登录 找回密码")));
}

TEST_F(GuiEnv, PixelChecksSeeWhatAWidgetPaints) {
    class Painted : public QWidget {
    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.fillRect(rect(), QColor(10, 20, 30));
            p.fillRect(QRect(5, 5, 10, 10), QColor(200, 100, 50));
        }
    } w;
    w.resize(40, 30);
    const QImage img = krtest::Render(&w);
    EXPECT_TRUE(krtest::PixelIs(img, 0, 0, QColor(10, 20, 30)));
    EXPECT_TRUE(krtest::AreaIs(img, QRect(5, 5, 10, 10), QColor(200, 100, 50)));
    EXPECT_FALSE(krtest::PixelIs(img, 15, 15, QColor(200, 100, 50)));
    EXPECT_FALSE(krtest::PixelIs(img, 40, 0, QColor(10, 20, 30)));  // outside
}

TEST_F(GuiEnv, ModalBoxesAreAnsweredAndRecorded) {
    krtest::ModalWatcher watcher(QMessageBox::No);
    const int first = QMessageBox::question(nullptr, QStringLiteral("Sorry"), QStringLiteral("Again?"),
                                            QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(first, QMessageBox::No);
    // A box opened later from a queued call is seen too.
    int second = -1;
    QTimer::singleShot(0, [&] {
        second = QMessageBox::information(nullptr, QStringLiteral("Note"), QStringLiteral("Done."));
    });
    ASSERT_TRUE(watcher.WaitForBoxes(2));
    ASSERT_TRUE(krtest::WaitFor([&] { return second != -1; }));
    EXPECT_EQ(second, QMessageBox::Ok);
    ASSERT_EQ(watcher.Seen().size(), 2u);
    EXPECT_EQ(watcher.Seen()[0].title, QStringLiteral("Sorry"));
    EXPECT_EQ(watcher.Seen()[0].text, QStringLiteral("Again?"));
    EXPECT_EQ(watcher.Seen()[1].text, QStringLiteral("Done."));
}
