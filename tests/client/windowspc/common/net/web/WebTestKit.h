#pragma once
// A fake web service on loopback, a temporary folder with the application's
// log file in it, and web timing fit for tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "AppLogFile.h"
#include "FakeWeb.h"
#include "KRTestFiles.h"
#include "KRTestTempIni.h"
#include "KRTiming.h"
#include "LogFile.h"

class WebTest : public KRTempDirTest {
protected:
    WebTest() : KRTempDirTest("kr_web_") {}

    void SetUp() override {
        KRTempDirTest::SetUp();
        if (HasFatalFailure()) return;
        // Requests go straight to the fake, whatever proxy the machine names.
        for (const char* v :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        m_saved = KRGetTiming();
        KRTimingProfile t = m_saved;
        t.webConnectMs = 5000;
        t.webStallMs = 5000;
        KRSetTiming(t);
        port = web.AddListener();
        ASSERT_GT(port, 0);
        server = "127.0.0.1:" + std::to_string(port);
        logPath = dir + "/app.log";
        m_log = std::make_unique<CLogFile>(logPath.c_str(), false);
        g_pLogFile = m_log.get();
    }
    void TearDown() override {
        web.Stop();
        g_pLogFile = nullptr;
        m_log.reset();
        KRSetTiming(m_saved);
        KRTempDirTest::TearDown();
    }
    void SetStallMs(int ms) {
        KRTimingProfile t = KRGetTiming();
        t.webStallMs = ms;
        KRSetTiming(t);
    }
    std::string LogText() const { return krtest::ReadFile(logPath); }
    std::string Url(const std::string& path) const { return "http://" + server + path; }

    fakeweb::FakeWeb web;
    int port = 0;
    std::string server;
    std::string logPath;

private:
    KRTimingProfile m_saved;
    std::unique_ptr<CLogFile> m_log;
};
