#pragma once
// The test fixture of the lesson rig's cases: the rig's services in a
// folder of the case's own on the private X server, the X helper, and the
// window look-ups every case uses. KR_KEEP_RIG=1 keeps a failed case's
// folder (the programs' logs and pages, the services' output, the screen
// as the case ended); KR_KEEP_RIG=all keeps every case's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "KRLessonRig.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestX.h"

namespace krtest {

// Asked before the test program's first window: the rig's screen.
inline const bool kLessonRigX11 = RequestXServer("1366x768x24");

class LessonRigFixture : public ::testing::Test {
protected:
    // What the services need set before they start (rig.resourceExtra,
    // rig.programPages).
    virtual void PrepareServices() {}

    void SetUp() override {
        ASSERT_TRUE(kLessonRigX11);
        GuiApp();  // starts the private X server
        char tmpl[] = "/tmp/kr_rig_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        PrepareServices();
        ASSERT_TRUE(rig.StartServices(dir)) << rig.web.Output() << rig.msg.Output();
        ASSERT_TRUE(x.Ok());
    }
    void TearDown() override {
        const char* keep = std::getenv("KR_KEEP_RIG");
        const bool kept = keep && (HasFailure() || std::string(keep) == "all");
        // The screen while the programs still run.
        if (kept && QGuiApplication::primaryScreen())
            QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(dir + "/screen.png"));
        rig.clients.clear();
        if (kept) {
            // The services' output beside the programs' logs.
            for (auto [name, peer] :
                 {std::pair{"web", &rig.web}, std::pair{"msg", &rig.msg}, std::pair{"relay", &rig.relay}})
                std::ofstream(dir + "/" + name + ".out") << peer->Output();
            std::fprintf(stderr, "rig folder kept: %s\n", dir.c_str());
            return;
        }
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    // A mapped top-level window other than `other` whose title matches; 0
    // when none appeared within `limit`.
    uint32_t WaitWindow(const std::function<bool(const std::string&)>& match,
                        std::chrono::milliseconds limit = std::chrono::seconds(90), uint32_t other = 0) {
        uint32_t found = 0;
        rig.WaitUntil(
            [&] {
                for (uint32_t w : x.TopLevels())
                    if (w != other && x.IsMapped(w) && match(x.Title(w))) {
                        found = w;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    uint32_t WaitWindow(const std::function<bool(const std::string&)>& match, uint32_t other) {
        return WaitWindow(match, std::chrono::seconds(90), other);
    }
    static std::function<bool(const std::string&)> Is(const std::string& t) {
        return [t](const std::string& s) { return s == t; };
    }
    static std::function<bool(const std::string&)> Holds(const std::string& t) {
        return [t](const std::string& s) { return s.find(t) != std::string::npos; };
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string Err(const LessonRig::Client& c) const { return ReadFile(c.ErrPath()); }

    // Logs `account` in by typing into the login window, and tells the room
    // page of user `uid` to choose course 12.
    void LogInAndChoose(LessonRig::Client& c, const std::string& account, uint32_t uid) {
        const uint32_t login = WaitWindow(Is("QuorvelTavren登录"));
        ASSERT_NE(login, 0u) << Err(c);
        x.Click(login, 289, 88);
        x.Key('a', true);
        x.Type(account);
        x.Click(login, 299, 134);
        x.Type("123456");
        x.Key(kXkReturn);
        ASSERT_TRUE(rig.Push(uid, "room", "app:type:live;coursesId:12;"));
    }

    std::string dir;
    LessonRig rig;
    XSession x;
};

}  // namespace krtest
