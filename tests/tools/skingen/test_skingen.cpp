// The skin generator refuses a table whose rectangles overlap within one
// file: the program cuts each picture whole, so a picture painted over
// another would show in the other's place. Only a part of an earlier
// picture may lie wholly inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "KRTestChild.h"
#include "KRTestTempIni.h"

namespace {

class SkinGen : public KRTempDirTest {
protected:
    SkinGen() : KRTempDirTest("kr_skingen_") {}

    // The exit code of the generator painting `rows` flat into the folder.
    int Run(const std::string& rows) {
        const std::string table = dir + "/table.txt";
        std::ofstream(table) << "# file name x y width height colour look\n" << rows;
        std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0",
                                        "XDG_RUNTIME_DIR=" + dir + "/run", "HOME=" + dir};
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        return KRRunCapture({KR_SKINGEN, "--flat", table, dir + "/out"}, envp.data(), std::chrono::seconds(30), true)
            .exitCode;
    }
};

}  // namespace

TEST_F(SkinGen, RectanglesOfOneFileMustNotOverlap) {
    struct Case {
        const char* what;
        const char* rows;
        int exitCode;
    } cases[] = {
        {"side by side", "a.png one 0 0 10 10 #101010 panel\na.png two 10 0 10 10 #202020 panel\n", 0},
        {"one column over", "a.png one 0 0 10 10 #101010 panel\na.png two 9 0 10 10 #202020 panel\n", 1},
        {"one row over", "a.png one 0 0 10 10 #101010 panel\na.png two 5 9 10 10 #202020 panel\n", 1},
        // A part named on an earlier picture (the board's interior on its frame band).
        {"inside an earlier one", "a.png one 0 0 10 10 #101010 panel\na.png two 2 2 4 4 #202020 panel\n", 0},
        {"around an earlier one", "a.png one 2 2 4 4 #101010 panel\na.png two 0 0 10 10 #202020 panel\n", 1},
        {"same place in two files", "a.png one 0 0 10 10 #101010 panel\nb.png two 0 0 10 10 #202020 panel\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.rows), c.exitCode) << c.what;
}
