#pragma once
// What the document tests share: flat page pictures (one colour, an
// optional black marker square) and three fake document servers on
// loopback (the web server and two office-cache servers), each with its own
// store and request record, with short retry pauses and the data root in
// the test's folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <memory>
#include <string>

#include "FakeWeb.h"
#include "KRTiming.h"
#include "NoteDocimgUpdata.h"

namespace doctest {

// A JPEG of one colour; with `marker` a black square at (70, 10) to (90, 30).
inline void WriteFlatPage(const std::string& file, int w, int h, QColor c, bool marker = false, int quality = 95) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    if (marker)
        for (int y = 10; y < 30 && y < h; ++y)
            for (int x = 70; x < 90 && x < w; ++x) img.setPixel(x, y, qRgb(0, 0, 0));
    ASSERT_TRUE(img.save(QString::fromStdString(file), "JPEG", quality)) << file;
}

// "%04d.jpg" of a page.
inline std::string PageName(int page) {
    char name[16];
    snprintf(name, sizeof name, "/%04d.jpg", page);
    return name;
}

class DocServers {
public:
    // Stores below `dir`, the data root `dir`/data; `stallMs` is the
    // transfers' stall limit.
    void Start(const std::string& dir, int stallMs) {
        saved = KRGetTiming();
        KRTimingProfile t = saved;
        t.docServerGapMs = 1;
        t.docRetryPauseMs = 20;
        t.webConnectMs = 3000;
        t.webStallMs = stallMs;
        KRSetTiming(t);
        setenv("TAVREN_DATA_ROOT", (dir + "/data").c_str(), 1);
        std::filesystem::create_directories(dir + "/data");
        for (int i = 0; i < 3; ++i) {
            const int port = web[i].AddListener();
            ASSERT_GT(port, 0);
            host[i] = "127.0.0.1:" + std::to_string(port);
            web[i].EnableDocuments(dir + "/store" + std::to_string(i));
        }
        started = true;
    }
    void Stop() {
        if (!started) return;
        for (auto& w : web) w.Stop();
        unsetenv("TAVREN_DATA_ROOT");
        KRSetTiming(saved);
        started = false;
    }
    // An exchange on the web server with `cacheIps` ("|"-separated).
    std::unique_ptr<CNoteDocimgUpdata> Exchange(const std::string& cacheIps, uint32_t room, uint32_t teacher,
                                                uint32_t login, const std::string& digest = std::string()) const {
        DocExchangeContext c;
        c.officeCacheIps = cacheIps;
        c.roomId = room;
        c.teacherUid = teacher;
        c.loginUid = login;
        c.pswDigest = digest;
        return std::make_unique<CNoteDocimgUpdata>(CHttpJsonReader(host[0].c_str()), c);
    }
    std::string BothCaches() const { return host[1] + "|" + host[2]; }

    fakeweb::FakeWeb web[3];
    std::string host[3];

private:
    KRTimingProfile saved;
    bool started = false;
};

}  // namespace doctest
