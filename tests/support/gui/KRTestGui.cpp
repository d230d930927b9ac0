/*
 * Gives GUI tests one shared QApplication, offscreen or on a private X server, with helpers to run
 * its event loop, compare pixels and answer modal dialogs. The application is made on first use
 * from file-level state, so an X server has to be requested before that. Closing takes the
 * application down before the server it is connected to. The modal watcher filters the
 * application's events and answers each dialog from a timer, so a blocking exec() in the tested
 * code returns.
 */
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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

QApplication* g_app = nullptr;
bool g_wantX = false;
const char* g_screen = "1280x1024x24";

// A private X server for the test program.
class Xvfb {
public:
    ~Xvfb() { Stop(); }

    // Starts Xvfb on a display it picks itself; true once it accepts clients.
    bool Start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // the display number comes here
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("/usr/bin/Xvfb"),
                        const_cast<char*>("-displayfd"),
                        const_cast<char*>("3"),
                        const_cast<char*>("-nolisten"),
                        const_cast<char*>("tcp"),
                        const_cast<char*>("-screen"),
                        const_cast<char*>("0"),
                        const_cast<char*>(g_screen),
                        nullptr};
        const int err = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, an Xvfb that dies early shows as end of file instead
        // of using up the timeout.
        close(fds[1]);
        if (err != 0) {
            m_pid = -1;
            close(fds[0]);
            return false;
        }
        // Xvfb writes the display number once it is ready.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // The number may arrive in pieces, so the newline marks its end. The 20 s bound applies to
        // each poll, not to the whole wait.
        while (number.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
            char buf[16];
            const ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            Stop();
            return false;
        }
        // An output of "7" and a newline becomes the display ":7".
        number.erase(number.find('\n'));
        display = ":" + number;
        return true;
    }
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    std::string display;

private:
    pid_t m_pid = -1;
};
Xvfb* g_xvfb = nullptr;
// QApplication takes argc by reference and needs it and argv for its whole life, hence static
// storage.
int g_argc = 1;
char g_arg0[] = "kr_gui_test";
char* g_argv[] = {g_arg0, nullptr};

QApplication* MakeApp() {
    if (!g_app) {
        if (g_wantX) {
            g_xvfb = new Xvfb;
            if (!g_xvfb->Start()) {
                std::fprintf(stderr, "cannot start Xvfb\n");
                std::abort();
            }
            // Overwrites the caller's DISPLAY and platform, since the test must reach the private
            // server; the offscreen branch below keeps a platform that is already set.
            setenv("DISPLAY", g_xvfb->display.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            // No GLX: the tests draw nothing through OpenGL, and the GL driver
            // Qt would load is unloaded at exit with blocks the leak checker
            // cannot name.
            setenv("QT_XCB_GL_INTEGRATION", "none", 0);
        } else {
            // Offscreen: rendering, fonts and events without an X server.
            setenv("QT_QPA_PLATFORM", "offscreen", 0);
        }
        g_app = new QApplication(g_argc, g_argv);
    }
    return g_app;
}

// The application goes first because its xcb connection needs a live server. Both pointers are
// reset, so a second call does nothing and a later MakeApp() starts afresh.
void CloseApp() {
    if (g_app) {
        // Widgets a test left for deleteLater() go before the application.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete g_app;
        g_app = nullptr;
    }
    delete g_xvfb;
    g_xvfb = nullptr;
}

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override { MakeApp(); }
    void TearDown() override { CloseApp(); }
};

// Registered during static initialisation, so linking this file in is enough. GoogleTest takes
// ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

namespace krtest {

QApplication* GuiApp() {
    return MakeApp();
}

void CloseGui() {
    CloseApp();
}

// Just records the wish, so it has no effect once the application exists. The pointer is kept, not
// the text, so `screen` must stay valid until then. The constant true lets a static variable's
// initialiser make the call.
bool RequestXServer(const char* screen) {
    g_wantX = true;
    g_screen = screen;
    return true;
}

std::string SkinRoot() {
    return KR_TEST_SKIN_ROOT;
}
std::string FinishedSkinRoot() {
    return KR_TEST_FINISHED_SKIN_ROOT;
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

// The bound is inclusive: with a tolerance of 6, channel values 250 and 244 match, 250 and 243 do
// not.
bool ColorNear(QRgb a, QRgb b, int tol) {
    return std::abs(qRed(a) - qRed(b)) <= tol && std::abs(qGreen(a) - qGreen(b)) <= tol &&
           std::abs(qBlue(a) - qBlue(b)) <= tol && std::abs(qAlpha(a) - qAlpha(b)) <= tol;
}

static QString Argb(QRgb c) {
    // Padded to eight hex digits, alpha first, so a fully transparent red reads #00ff0000.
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
    // QRect's bottom() and right() are the last row and column inside it, hence <=. An empty
    // rectangle has no pixels to check and succeeds.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            auto r = PixelIs(img, x, y, want, tol);
            if (!r) return r;
        }
    return ::testing::AssertionSuccess();
}

QImage Render(QWidget* w) {
    QImage img(w->size(), QImage::Format_ARGB32);
    // A new QImage holds uninitialised memory; what the widget leaves unpainted must read as
    // transparent.
    img.fill(Qt::transparent);
    w->render(&img);
    return img;
}

ModalWatcher::ModalWatcher(int button, int dialogResult) : m_button(button), m_dialogResult(dialogResult) {
    // A filter on the application sees the events of every object in the main thread, so dialogs
    // need not be known beforehand.
    GuiApp()->installEventFilter(this);
}

ModalWatcher::~ModalWatcher() {
    // The application may have been closed before the watcher.
    if (g_app) g_app->removeEventFilter(this);
}

bool ModalWatcher::WaitForBoxes(size_t n, std::chrono::milliseconds limit) {
    // Counts from the watcher's construction, not from this call: after one box, waiting for the
    // next takes n = 2.
    return WaitFor([&] { return m_seen.size() >= n; }, limit);
}

bool ModalWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) {
        auto* dlg = qobject_cast<QDialog*>(watched);
        // A dialog shown again after being hidden is recorded and answered again.
        if (dlg && dlg->isModal()) {
            ModalBox box{QString::fromLatin1(dlg->metaObject()->className()), dlg->windowTitle(), {}};
            if (auto* mb = qobject_cast<QMessageBox*>(dlg)) box.text = mb->text();
            m_seen.push_back(box);
            // Answered from the dialog's own loop, once exec() runs it.
            QPointer<QDialog> guard(dlg);
            // Show arrives before exec() has entered its loop, so an answer given here would come
            // too early. The timer is dropped if the watcher dies, and the guard turns null if the
            // dialog does.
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
        // Falls through in order: the requested button, the default, the escape button, then the
        // first one. With 0, or a button the box lacks, the search starts at the default.
        if (m_button) b = mb->button(static_cast<QMessageBox::StandardButton>(m_button));
        if (!b) b = mb->defaultButton();
        if (!b) b = mb->escapeButton();
        if (!b && !mb->buttons().isEmpty()) b = mb->buttons().first();
        if (b) {
            // A real click emits the button's signals and sets the box's result as a user's would.
            b->click();
            return;
        }
    }
    // Also reached by a message box that has no buttons at all.
    dlg->done(m_dialogResult);
}

}  // namespace krtest

void KRGuiTest::SetUp() {
    ASSERT_NE(krtest::GuiApp(), nullptr);
}
