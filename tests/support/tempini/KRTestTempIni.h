#pragma once
// A test fixture with its own INI file: a fresh folder under /tmp, with
// TAVREN_INI naming `path` in it for the length of each test. The folder and
// all in it are removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "KRTestFiles.h"

class KRTempIniTest : public ::testing::Test {
protected:
    // `prefix` names the folder: /tmp/<prefix>XXXXXX.
    explicit KRTempIniTest(const char* prefix = "kr_ini_") : m_prefix(prefix) {}

    void SetUp() override {
        std::string tmpl = "/tmp/" + m_prefix + "XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir + "/t.ini";
        setenv("TAVREN_INI", path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAVREN_INI");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Replaces the INI file's bytes; reads them back.
    void Put(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string Get() { return krtest::ReadFile(path); }

    std::string dir, path;

private:
    std::string m_prefix;
};
