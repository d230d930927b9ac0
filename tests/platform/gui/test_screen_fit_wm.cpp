// A decorated window fits the screen with the frame a real window manager
// gives it. The manager frames the window only after it is shown and keeps
// the client where it is, so the fit must notice the frame late: a room
// window fitted with no frame would put its title bar above the screen.
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KRScreenFit.h"
#include "KRTestChild.h"
#include "KRTestGui.h"
#include "KRTestTempIni.h"

extern char** environ;

static const bool kX11 = krtest::RequestXServer("1366x768x24");

namespace {

class ScreenFitWm : public KRTempDirTest {
protected:
    ScreenFitWm() : KRTempDirTest("kr_fit_wm_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        ASSERT_TRUE(kX11);
        krtest::GuiApp();
        // The manager says it runs by making a file once it has started;
        // its cache and settings stay in the test's folder.
        const std::string ready = dir + "/wm-ready";
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_CACHE_HOME=", 15) != 0 &&
                std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0)
                m_env.emplace_back(*e);
        m_env.push_back("HOME=" + dir);
        m_env.push_back("XDG_CACHE_HOME=" + dir + "/cache");
        m_env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
        for (std::string& v : m_env) m_envp.push_back(v.data());
        m_envp.push_back(nullptr);
        ASSERT_TRUE(m_wm.Start({"/usr/bin/openbox", "--sm-disable", "--startup", "/usr/bin/touch " + ready},
                               m_envp.data(), "/dev/null", "/dev/null"));
        struct stat st {};
        ASSERT_TRUE(krtest::WaitFor([&] { return stat(ready.c_str(), &st) == 0; }, std::chrono::seconds(20)));
    }
    void TearDown() override {
        m_wm.Kill(SIGTERM);
        m_wm.Wait(std::chrono::seconds(10));
        KRTempDirTest::TearDown();
    }

    std::vector<std::string> m_env;
    std::vector<char*> m_envp;
    KRChildProcess m_wm;
};

}  // namespace

TEST_F(ScreenFitWm, TheRoomWindowIsWholeOnTheScreenWithItsFrame) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // A main window the manager places where it is asked (a dialog it may
    // move, and a move would fit it again anyway).
    QDialog w(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    w.setMinimumSize(852, 540);
    w.resize(1030, 750);
    krgui::FitToScreen(&w);
    w.show();
    ASSERT_TRUE(krtest::WaitFor([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }));
    // Framed by the manager: its title bar and border.
    ASSERT_TRUE(krtest::WaitFor([&] { return krgui::WindowFrame(&w).top() > 0; }, std::chrono::seconds(10)));
    ASSERT_TRUE(krtest::WaitFor([&] { return area.contains(w.frameGeometry()); }, std::chrono::seconds(10)))
        << "frame " << w.frameGeometry().x() << "," << w.frameGeometry().y() << " "
        << w.frameGeometry().width() << "x" << w.frameGeometry().height();
    EXPECT_EQ(w.size(), QSize(1030, 768 - krgui::WindowFrame(&w).top() - krgui::WindowFrame(&w).bottom()));
    EXPECT_LE(std::abs(w.frameGeometry().center().x() - area.center().x()), 1);
}
