// The logger linked alone: no INI code hands it a store, so its defaults
// hold until a store is set; then settings are read and saved through it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "KRLog.h"

namespace {

std::map<std::string, std::string> g_values;
int g_reads = 0;

void Read(const char* const* keys, std::string* values, size_t count) {
    ++g_reads;
    for (size_t i = 0; i < count; ++i) {
        auto it = g_values.find(keys[i]);
        values[i] = it == g_values.end() ? "" : it->second;
    }
    // The INI code may log while it reads: that line passes with the values
    // so far instead of waiting for the read it is part of.
    KRLOG("store", 6, "read %d\n", g_reads);
}

void Write(const char* key, const char* value) {
    g_values[key] = value;
}

const KRLogSettingsStore kStore{&Read, &Write};

TEST(LogSettingsStore, DefaultsWithoutAStoreThenReadAndSavedThroughIt) {
    CKRLog log;
    EXPECT_EQ(log.Settings(), 30000u << 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log.ExecCommand(" -li 6"), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.Settings() & 0xF, 6u);
    EXPECT_TRUE(g_values.empty());  // nowhere to save yet

    g_values = {{"level", "3"}, {"LevelType", "1"}, {"OutType", "2"}, {"FileCacheSize", "9"},
                {"NetWorkIP", "127.0.0.7"}, {"LogfilePath", "/tmp/x.log"}};
    SetLogSettingsStore(&kStore);
    CKRLog fresh;
    // Read on first use, and only then.
    EXPECT_EQ(fresh.Settings(), (9u << 8) | (2u << 5) | 0x10 | 3);
    const int reads = g_reads;
    EXPECT_GE(reads, 1);
    EXPECT_EQ(fresh.Settings(), (9u << 8) | (2u << 5) | 0x10 | 3);
    EXPECT_EQ(g_reads, reads);
    EXPECT_EQ(fresh.NetworkTarget(), 0x7F000007u);
    EXPECT_STREQ(fresh.LogfilePath(), "/tmp/x.log");
    testing::internal::CaptureStdout();
    EXPECT_EQ(fresh.ExecCommand(" -ls 5 -s 12"), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_values["level"], "5");
    EXPECT_EQ(g_values["LevelType"], "1");
    EXPECT_EQ(g_values["FileCacheSize"], "12");
    fresh.Stop();
    EXPECT_EQ(g_values["OutType"], "2");
    EXPECT_EQ(g_values["LogfilePath"], "/tmp/x.log");
    SetLogSettingsStore(nullptr);
}

}  // namespace
