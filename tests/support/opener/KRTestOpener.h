#pragma once
// A recording stand-in for xdg-open, first on the PATH: it writes the
// arguments it got and exits with a chosen code; while KR_OPENER_HOLD names
// a file that does not exist yet, it waits for that file before it exits. The opener is looked up once
// per process, so a test program installs it before the first URL is opened
// (SetUpTestSuite) and keeps it to the end.
//
//   static void SetUpTestSuite() { krtest::OpenerStandIn::Install(); }
//   static void TearDownTestSuite() { krtest::OpenerStandIn::Remove(); }
//   void SetUp() override { krtest::OpenerStandIn::Reset(); }

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KRTestFiles.h"

namespace krtest {

class OpenerStandIn {
public:
    static void Install() {
        char tmpl[] = "/tmp/kr_opener_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir() = tmpl;
        const std::string script = Dir() + "/xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\0' \"$#\" \"$@\" > \"$KR_OPENER_OUT\"\n"
                                 "while [ -n \"$KR_OPENER_HOLD\" ] && [ ! -e \"$KR_OPENER_HOLD\" ]; do\n"
                                 "  sleep 0.01\n"
                                 "done\n"
                                 "exit \"${KR_OPENER_EXIT:-0}\"\n";
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
        const char* path = getenv("PATH");
        setenv("PATH", (Dir() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        setenv("KR_OPENER_OUT", (Dir() + "/args").c_str(), 1);
        Reset();
    }
    static void Remove() {
        if (Dir().empty()) return;
        ASSERT_EQ(system(("rm -rf '" + Dir() + "'").c_str()), 0);
        Dir().clear();
    }
    // Forgets the last call; the next one exits with `exitCode`.
    static void Reset(int exitCode = 0) {
        unlink((Dir() + "/args").c_str());
        setenv("KR_OPENER_EXIT", std::to_string(exitCode).c_str(), 1);
        unsetenv("KR_OPENER_HOLD");
    }
    // The arguments of the last call, their count first; empty when the
    // stand-in did not run since the last Reset.
    static std::vector<std::string> Args() {
        const std::string all = ReadFile(Dir() + "/args");
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }

    // The stand-in's folder.
    static std::string& Dir() {
        static std::string dir;
        return dir;
    }
};

}  // namespace krtest
