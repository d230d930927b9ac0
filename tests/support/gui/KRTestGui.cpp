#include "KRTestGui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtTest/QTest>
#include <cstdlib>

namespace {

QApplication* g_app = nullptr;
int g_argc = 1;
char g_arg0[] = "kr_gui_test";
char* g_argv[] = {g_arg0, nullptr};

QApplication* MakeApp() {
    if (!g_app) {
        // Offscreen: rendering, fonts and events without an X server.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        g_app = new QApplication(g_argc, g_argv);
    }
    return g_app;
}

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override { MakeApp(); }
    void TearDown() override {
        if (!g_app) return;
        // Widgets a test left for deleteLater() go before the application.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete g_app;
        g_app = nullptr;
    }
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

namespace krtest {

QApplication* GuiApp() {
    return MakeApp();
}

std::string SkinRoot() {
    return KR_TEST_SKIN_ROOT;
}
std::string SkinTable() {
    return KR_SKIN_TABLE;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

void ProcessQueued() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

bool ColorNear(QRgb a, QRgb b, int tol) {
    return std::abs(qRed(a) - qRed(b)) <= tol && std::abs(qGreen(a) - qGreen(b)) <= tol &&
           std::abs(qBlue(a) - qBlue(b)) <= tol && std::abs(qAlpha(a) - qAlpha(b)) <= tol;
}

static QString Argb(QRgb c) {
    return QStringLiteral("#%1").arg(c, 8, 16, QLatin1Char('0'));
}

::testing::AssertionResult PixelIs(const QImage& img, int x, int y, QColor want, int tol) {
    if (!img.valid(x, y))
        return ::testing::AssertionFailure() << "(" << x << "," << y << ") is outside the " << img.width()
                                             << "x" << img.height() << " image";
    const QRgb got = img.pixel(x, y);
    if (ColorNear(got, want.rgba(), tol)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << Argb(got).toStdString()
                                         << ", expected " << Argb(want.rgba()).toStdString();
}

::testing::AssertionResult AreaIs(const QImage& img, const QRect& area, QColor want, int tol) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            auto r = PixelIs(img, x, y, want, tol);
            if (!r) return r;
        }
    return ::testing::AssertionSuccess();
}

QImage Render(QWidget* w) {
    QImage img(w->size(), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    w->render(&img);
    return img;
}

ModalWatcher::ModalWatcher(int button, int dialogResult) : m_button(button), m_dialogResult(dialogResult) {
    GuiApp()->installEventFilter(this);
}

ModalWatcher::~ModalWatcher() {
    if (g_app) g_app->removeEventFilter(this);
}

bool ModalWatcher::WaitForBoxes(size_t n, std::chrono::milliseconds limit) {
    return WaitFor([&] { return m_seen.size() >= n; }, limit);
}

bool ModalWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) {
        auto* dlg = qobject_cast<QDialog*>(watched);
        if (dlg && dlg->isModal()) {
            ModalBox box{QString::fromLatin1(dlg->metaObject()->className()), dlg->windowTitle(), {}};
            if (auto* mb = qobject_cast<QMessageBox*>(dlg)) box.text = mb->text();
            m_seen.push_back(box);
            // Answered from the dialog's own loop, once exec() runs it.
            QPointer<QDialog> guard(dlg);
            QTimer::singleShot(0, this, [this, guard] {
                if (guard) Answer(guard);
            });
        }
    }
    return QObject::eventFilter(watched, event);
}

void ModalWatcher::Answer(QDialog* dlg) {
    if (auto* mb = qobject_cast<QMessageBox*>(dlg)) {
        QAbstractButton* b = nullptr;
        if (m_button) b = mb->button(static_cast<QMessageBox::StandardButton>(m_button));
        if (!b) b = mb->defaultButton();
        if (!b) b = mb->escapeButton();
        if (!b && !mb->buttons().isEmpty()) b = mb->buttons().first();
        if (b) {
            b->click();
            return;
        }
    }
    dlg->done(m_dialogResult);
}

}  // namespace krtest

void KRGuiTest::SetUp() {
    ASSERT_NE(krtest::GuiApp(), nullptr);
}
