// The install step writes a valid desktop entry, registers it for the
// "quorveltavren:" scheme, and a link opened by xdg-open reaches the
// program as one argument.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "KRTestTempIni.h"

namespace fs = std::filesystem;

namespace {

// A program of the PATH by its absolute path; empty when missing.
std::string OnPath(const std::string& name) {
    const char* path = getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        const std::string candidate = all.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

class DesktopEntry : public KRTempDirTest {
protected:
    DesktopEntry() : KRTempDirTest("kr_desktop_") {}

    // Runs a program with a private desktop: its own XDG folders, a display
    // name (xdg-open only checks that one is set), nothing of a desktop
    // environment.
    KRChildRun Run(std::vector<std::string> argv) {
        const std::vector<std::string> vars = {
            "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + dir,
            "DISPLAY=:199",
            "XDG_DATA_HOME=" + dir + "/data",
            "XDG_CONFIG_HOME=" + dir + "/config",
            "KR_UPDATER_OUT=" + dir + "/argv",
        };
        std::vector<char*> env;
        for (const std::string& v : vars) env.push_back(const_cast<char*>(v.c_str()));
        env.push_back(nullptr);
        return KRRunCapture(argv, env.data(), std::chrono::seconds(30), false);
    }
    std::string Install(const std::string& folder) {
        fs::create_directories(folder);
        fs::copy_file(KR_FAKE_UPDATER, folder + "/Tavren");
        EXPECT_EQ(0, Run({OnPath("bash"), KR_INSTALL_SCRIPT, folder}).exitCode);
        return dir + "/data/applications/tavren.desktop";
    }
};

}  // namespace

TEST_F(DesktopEntry, RegisteredEntryStartsTheProgramWithTheLink) {
    const std::string entry = Install(dir + "/prog");
    const KRChildRun valid = Run({OnPath("desktop-file-validate"), entry});
    EXPECT_EQ(0, valid.exitCode) << valid.output;
    EXPECT_NE(std::string::npos, krtest::ReadFile(entry).find("Exec=" + dir + "/prog/Tavren %u\n"));

    const KRChildRun query = Run({OnPath("xdg-mime"), "query", "default", "x-scheme-handler/quorveltavren"});
    EXPECT_EQ("tavren.desktop\n", query.output);

    const std::string url = "quorveltavren:user=a;coursesid=1";
    const KRChildRun open = Run({OnPath("xdg-open"), url});
    EXPECT_EQ(0, open.exitCode) << open.output;
    const std::string args = krtest::ReadFile(dir + "/argv");
    EXPECT_EQ(dir + "/prog/Tavren" + std::string(1, '\0') + url + std::string(1, '\0'), args);
}

TEST_F(DesktopEntry, AFolderWithQuotesAndBlanksIsQuotedForTheEntry) {
    const std::string folder = dir + "/a \"b$c%d\\e&";
    const std::string entry = Install(folder);
    const KRChildRun valid = Run({OnPath("desktop-file-validate"), entry});
    EXPECT_EQ(0, valid.exitCode) << valid.output;
    EXPECT_NE(std::string::npos,
              krtest::ReadFile(entry).find("Exec=\"" + dir + "/a \\\\\"b\\\\$c%%d\\\\\\\\e&/Tavren\" %u\n"));
}
