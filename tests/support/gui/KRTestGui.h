#pragma once
// GUI tests: the test program's one QApplication on Qt's offscreen platform
// (no display needed; QT_QPA_PLATFORM, when set, wins), waits that run the
// event loop with a bound, pixel checks with a tolerance, and a watcher that
// answers and records modal boxes.
//
// A test that touches widgets derives its fixture from KRGuiTest (or calls
// krtest::GuiApp() first). The application is made before the first test and
// deleted after the last, on the main thread.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

class QApplication;
class QDialog;
class QWidget;

namespace krtest {

// The QApplication of this test program, made on first use.
QApplication* GuiApp();

// For a test program that needs a real X server (window stacking, positions):
// call it during static initialisation, before main, e.g.
//   static const bool kX11 = krtest::RequestXServer();
// The program's QApplication then runs on xcb against a private Xvfb on a
// free display, started before the first test and stopped after the last.
// `screen` is its screen, "WIDTHxHEIGHTxDEPTH".
bool RequestXServer(const char* screen = "1280x1024x24");
// Deletes the application and stops the private Xvfb: for programs without
// GoogleTest's environment (benchmarks), whose main calls it at the end.
void CloseGui();

// Runs the GUI thread's event loop until `done` holds or `limit` has passed;
// returns `done()`.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// Runs the events already queued (and those they queue) once.
void ProcessQueued();

// Each of red, green, blue and alpha within `tol` of each other.
bool ColorNear(QRgb a, QRgb b, int tol = 6);
// The pixel at (x, y) of `img` is `want` within `tol`; the message names both.
::testing::AssertionResult PixelIs(const QImage& img, int x, int y, QColor want, int tol = 6);
// Every pixel of the rectangle is `want` within `tol`.
::testing::AssertionResult AreaIs(const QImage& img, const QRect& area, QColor want, int tol = 6);
// The widget painted into an ARGB image of its size (it needs no display).
QImage Render(QWidget* w);

// The folder that holds the tests' placeholder "skin/default" (painted flat by
// the build from the skin table, one colour per picture; real artwork never
// changes it), the one that holds a copy of the program's finished-looking
// placeholder skin, and the table.
std::string SkinRoot();
std::string FinishedSkinRoot();
std::string SkinTable();

// A modal dialog seen by a ModalWatcher.
struct ModalBox {
    QString className;
    QString title;
    QString text;  // a message box's text, else empty
};

// While it lives, every modal dialog that is shown is recorded and answered:
// a message box by clicking `button` (a QMessageBox::StandardButton; 0 takes
// its default or escape button), any other dialog by done(`dialogResult`).
class ModalWatcher : public QObject {
    Q_OBJECT
public:
    explicit ModalWatcher(int button = 0, int dialogResult = 0);
    ~ModalWatcher() override;

    const std::vector<ModalBox>& Seen() const { return m_seen; }
    // Waits (running the event loop) until `n` boxes have been seen.
    bool WaitForBoxes(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Answer(QDialog* dlg);

    int m_button;
    int m_dialogResult;
    std::vector<ModalBox> m_seen;
};

}  // namespace krtest

class KRGuiTest : public ::testing::Test {
protected:
    void SetUp() override;
};
