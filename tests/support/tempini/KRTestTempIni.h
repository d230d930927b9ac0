#pragma once
// Test fixtures with a fresh folder under /tmp for each test, removed with
// all in it afterwards. The runtime folder (XDG_RUNTIME_DIR: lock files,
// named mutexes) is "run" in that folder for the length of the test, so
// that nothing the test locks stays behind. KRTempIniTest also points
// TAVREN_INI at an INI file (`path`) in that folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "KRTestFiles.h"

class KRTempDirTest : public ::testing::Test {
protected:
    // `prefix` names the folder: /tmp/<prefix>XXXXXX.
    explicit KRTempDirTest(const char* prefix) : m_prefix(prefix) {}

    void SetUp() override {
        std::string tmpl = "/tmp/" + m_prefix + "XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        m_hadRuntime = runtime != nullptr;
        m_oldRuntime = runtime ? runtime : "";
        ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    }
    void TearDown() override {
        // Back first: nothing made after the test goes into the removed folder.
        if (m_hadRuntime)
            setenv("XDG_RUNTIME_DIR", m_oldRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string dir;

private:
    std::string m_prefix;
    bool m_hadRuntime = false;
    std::string m_oldRuntime;
};

class KRTempIniTest : public KRTempDirTest {
protected:
    explicit KRTempIniTest(const char* prefix = "kr_ini_") : KRTempDirTest(prefix) {}

    void SetUp() override {
        KRTempDirTest::SetUp();
        if (HasFatalFailure()) return;
        path = dir + "/t.ini";
        setenv("TAVREN_INI", path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAVREN_INI");
        KRTempDirTest::TearDown();
    }
    // Replaces the INI file's bytes; reads them back.
    void Put(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string Get() { return krtest::ReadFile(path); }

    std::string path;
};
