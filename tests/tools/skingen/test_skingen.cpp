// The skin generator refuses a table whose rectangles overlap within one
// file: the program cuts each picture whole, so a picture painted over
// another would show in the other's place. Only a part of an earlier
// picture may lie wholly inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <QImage>

#include "KRTestChild.h"
#include "KRTestTempIni.h"

namespace {

class SkinGen : public KRTempDirTest {
protected:
    SkinGen() : KRTempDirTest("kr_skingen_") {}

    // The exit code of the generator painting `rows` into the folder, flat
    // or in the finished looks.
    int Run(const std::string& rows, bool flat = true) {
        const std::string table = dir + "/table.txt";
        std::ofstream(table) << "# file name x y width height colour look\n" << rows;
        std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0",
                                        "XDG_RUNTIME_DIR=" + dir + "/run", "HOME=" + dir};
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv = {KR_SKINGEN};
        if (flat)
            argv.push_back("--flat");
        else
            argv.insert(argv.end(), {"--icons", KR_ICON_THEME_DIR});
        argv.insert(argv.end(), {table, dir + "/out"});
        return KRRunCapture(argv, envp.data(), std::chrono::seconds(30), true).exitCode;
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

// A labelled face carries its caption in white, and leaves its first LEFT
// pixels to the control's own caption.
TEST_F(SkinGen, LabelledFaceKeepsItsLeftPixelsFree) {
    ASSERT_EQ(Run("a.png chat 0 0 76 20 #101010 label:chat-message-new-symbolic:消息:0:24\n", false), 0);
    const QImage img(QString::fromStdString(dir + "/out/a.png"));
    ASSERT_FALSE(img.isNull());
    const auto whiteIn = [&](int x0, int x1) {
        int n = 0;
        for (int y = 3; y < 17; ++y)
            for (int x = x0; x < x1; ++x)
                if (QColor(img.pixel(x, y)).lightness() > 235) ++n;
        return n;
    };
    EXPECT_EQ(whiteIn(3, 24), 0);
    EXPECT_GT(whiteIn(24, 74), 20);

    const char* bad[] = {"label:chat-message-new-symbolic:x:0:76", "label:chat-message-new-symbolic:x:0:4:off",
                         "label:no-such-icon:x:0", "label:chat-message-new-symbolic:x:7"};
    for (const char* look : bad)
        EXPECT_NE(Run(std::string("a.png chat 0 0 76 20 #101010 ") + look + "\n", false), 0) << look;
}
