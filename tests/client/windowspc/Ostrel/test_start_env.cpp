// What the lesson client sets up around its application object: the browser
// engine's sandbox off only for root, with its warning, and Qt's own texts in
// Chinese.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>
#include <cstdlib>
#include <string>

#include "AppStartEnv.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"

// Runs the start-up helpers directly with chosen inputs, a user id, a locale or a folder, and
// checks what they return, print, log and leave in the process. The environment and the
// application's translators are shared by the whole process, so a test's effects can outlast it.
TEST(StartEnv, TheSandboxGoesOffForRootAloneWithOneWarning) {
    // A value inherited from the shell would fail the null check for uid 1000.
    unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    {
        KRStdoutLogCapture log(0x7Fu);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(TurnSandboxOffForRoot(1000));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(getenv("QTWEBENGINE_DISABLE_SANDBOX"), nullptr);
        EXPECT_EQ(log.Count("sandbox"), 0);
    }
    {
        KRStdoutLogCapture log(0x7Fu);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(TurnSandboxOffForRoot(0));
        // The whole captured text is compared, so a repeated warning fails too.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "running as root: the browser engine's sandbox is off for this run\n");
        ASSERT_NE(getenv("QTWEBENGINE_DISABLE_SANDBOX"), nullptr);
        EXPECT_STREQ(getenv("QTWEBENGINE_DISABLE_SANDBOX"), "1");
        EXPECT_TRUE(log.Has("Tavren", "sandbox is off"));
    }
    unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
}

TEST(StartEnv, QtSpeaksChineseTheSystemsKindOrSimplified) {
    // Singapore shares the simplified texts and Hong Kong the traditional ones; a system that
    // isn't Chinese gets zh_CN.
    const struct {
        const char* system;
        const char* want;
    } cases[] = {
        {"zh_CN", "zh_CN"}, {"zh_SG", "zh_CN"}, {"zh_TW", "zh_TW"}, {"zh_HK", "zh_TW"},
        {"en_US", "zh_CN"}, {"C", "zh_CN"},     {"de_DE", "zh_CN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QtTranslationLocale(QLocale(QString::fromLatin1(c.system))).toStdString(), c.want) << c.system;
}

using StartEnvGui = KRGuiTest;

TEST_F(StartEnvGui, QtsStandardButtonsReadLikeTheProgramsBoxes) {
    KRStdoutLogCapture log(0x7Fu);
    EXPECT_FALSE(LoadQtTranslations(QCoreApplication::instance(), QLocale::system(), "/nonexistent"));
    EXPECT_TRUE(log.Has("Tavren", "/nonexistent"));
    // An English locale still loads Chinese, as en_US maps to zh_CN above.
    ASSERT_TRUE(LoadQtTranslations(QCoreApplication::instance(), QLocale(QLocale::English)));
    // Without a matching translation, translate returns the source text "OK", so this proves the
    // translator is installed.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK").toStdString(), "确定");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), "取消");
}
