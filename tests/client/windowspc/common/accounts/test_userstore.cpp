// The account store. Built twice: without any session bus, where accounts
// are remembered without their passwords, and (KR_WITH_KEYRING) with a
// private unlocked keyring, where passwords go to the secret service.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "AppConfig.h"
#include "KRIniFile.h"
#include "KRSecretStore.h"
#include "KRTestFiles.h"
#include "KRTestTempIni.h"
#include "UserStore.h"
#include "WinUtility.h"

#ifdef KR_WITH_KEYRING
#include "KRTestSecretService.h"
#endif

namespace fs = std::filesystem;

namespace {

#ifdef KR_WITH_KEYRING
// A compile-time constant rather than a macro, so most tests run in both builds and choose their
// expected value with it, for example the password with a keyring and "" without one.
constexpr bool kKeyring = true;

// The initialiser of a namespace-scope variable runs before main, so the keyring environment is
// registered before any test starts. googletest owns the object and deletes it; do not delete it
// through this pointer.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new KRKeyringEnvironment);
#else
constexpr bool kKeyring = false;
#endif

// Each test gets a directory of its own, and the environment variables set in SetUp put the
// account store and the member data inside it. Tests write accounts through the UserStore
// functions and then check them from two sides: through the UserStore readers, and through Value,
// Mode or krsecret::Lookup, which look at the file or the secret service directly.
class UserStoreTest : public KRTempIniTest {
protected:
    UserStoreTest() : KRTempIniTest("kr_store_") {}

    void SetUp() override {
        KRTempIniTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be asked
        // about here before `dir` is used.
        if (HasFatalFailure()) return;
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("TAVREN_DATA_ROOT", (dir + "/data").c_str(), 1);
        if (!kKeyring) {
            // A session bus can be found through this variable or through a socket in the runtime
            // directory, so both ways have to be closed.
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // holds no "bus"
        }
        // Stops the test when the secret service does not match the build, since the expectations
        // chosen by kKeyring would then be meaningless.
        ASSERT_EQ(kKeyring, krsecret::Available());
        // Asked for only after XDG_CONFIG_HOME is set, because the path lies below that directory.
        store = UserStoreFilePath();
    }
    void TearDown() override {
        unsetenv("TAVREN_DATA_ROOT");
        KRTempIniTest::TearDown();
    }

    // The portrait is derived from the ID, so 42 gives "p42.jpg" and a mix-up of two accounts
    // shows. snprintf cuts a text that is too long for its field and still terminates it. A test
    // that needs the last-login mark sets it on the returned record.
    static LocalUserRecord Account(uint32_t uid, const char* name, const char* password, uint8_t flags) {
        LocalUserRecord r;
        r.dwUserId = uid;
        snprintf(r.szName, sizeof(r.szName), "%s", name);
        snprintf(r.szPortrait, sizeof(r.szPortrait), "p%u.jpg", uid);
        snprintf(r.szPassword, sizeof(r.szPassword), "%s", password);
        r.cfg.byFlags = flags;
        return r;
    }
    // Reads the file itself, past UserStore and its conversions. A missing key and an empty value
    // both give "", so a test expecting "" accepts either. The buffer has ample room for the 98
    // characters of a Pwd record.
    std::string Value(const char* section, const char* key) {
        char buf[300];
        CIniProfile ini;
        ini.SetFile(store.c_str());
        ini.GetString(section, key, "", buf, sizeof(buf));
        return buf;
    }
    // The password UserStore reads for `uid`, through ReadAllLocalUsers.
    std::string ReadPassword(uint32_t uid) {
        for (const LocalUserRecord& r : ReadAllLocalUsers())
            if (r.dwUserId == uid) return r.szPassword;
        // Differs from "", which means that the account exists but has no password.
        return "<no account>";
    }
    // The 48 bytes of a section's Pwd, unscrambled with the key file.
    bool Unscramble(const char* section, unsigned char out[48]) {
        unsigned char rec[48];
        CIniProfile ini;
        ini.SetFile(store.c_str());
        if (!ini.GetStruct(section, "Pwd", rec, sizeof(rec))) return false;
        const std::string key = krtest::ReadFile(UserStoreKeyPath());
        if (key.size() != 16) return false;
        XorScramble(out, rec, 48, reinterpret_cast<const unsigned char*>(key.data()), 16);
        return true;
    }
    // Only the permission bits are kept, so the result can be compared with an octal mode. A path
    // that cannot be examined gives -1, which equals no mode.
    static int Mode(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }

    std::string store;
};

}  // namespace

TEST_F(UserStoreTest, CfgIsPinnedAndThePwdRecordMustBeWhole) {
    LocalUserRecord r = Account(5, "alice", "", 0);
    // Start from the type's own defaults: the expected text pins every byte of the record, not
    // just the flags.
    r.cfg = UserCfg{};
    r.cfg.byFlags = USERCFG_VIDEO_ALWAYS;
    ASSERT_TRUE(SaveLocalUser(r));
    // Six bytes as hex digits, then their sum as a seventh: 02+00+04+01+00+00 = 07. Only the
    // fourth byte follows byFlags, so the second text has 06 there and the sum becomes 0C.
    EXPECT_EQ(
        "020004010000"
        "07",
        Value("User1", "Cfg"));
    r.cfg.byFlags = USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN;
    ASSERT_TRUE(WriteUserCfg(5, r.cfg));
    EXPECT_EQ(
        "020004060000"
        "0C",
        Value("User1", "Cfg"));
}

// Records an earlier version scrambled into the store with a key file beside
// it: read once, moved into the secret service when there is one, deleted
// otherwise; an unreadable one is deleted either way. The key file goes with
// the last record.
TEST_F(UserStoreTest, OldScrambledRecordsMoveOrGo) {
    // Sixteen different bytes, A0 to AF, so unscrambling with a wrong key position cannot give the
    // right text.
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
    // Makes the text of an old record by storing it under a scratch section, reading it back and
    // deleting the key again. For "hunter2", bytes 0 to 6 are the password, byte 7 is the NUL and
    // bytes 8 to 47 are filled with 77, so a reader that does not stop at the NUL returns rubbish.
    auto oldRecord = [&](const char* password) {
        unsigned char plain[48] = {0};
        snprintf(reinterpret_cast<char*>(plain), sizeof(plain), "%s", password);
        for (size_t i = strlen(password) + 1; i < 48; ++i) plain[i] = 77;
        unsigned char rec[48];
        XorScramble(rec, plain, 48, key, 16);
        CIniProfile ini;
        ini.SetFile(store.c_str());
        ini.WriteStruct("Tmp", "Pwd", rec, 48);
        const std::string text = Value("Tmp", "Pwd");
        ini.DeleteKey("Tmp", "Pwd");
        return text;
    };
    const std::string whole = oldRecord("hunter2");
    // 48 bytes make 96 hex digits, and the checksum adds two.
    ASSERT_EQ(98u, whole.size());
    std::string badSum = whole;
    // Changes the last checksum digit to one that is sure to differ and leaves the 48 data bytes
    // intact, so only the sum can give the record away.
    badSum[97] = badSum[97] == '0' ? '1' : '0';
    const uint8_t both = USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN;
    // The unreadable records have 97 characters, 99 characters, and the right 98 with a wrong sum.
    // All three must end the same way.
    const struct {
        const char* what;
        std::string record;
        bool readable;
    } cases[] = {
        {"whole", whole, true},
        {"cut short", whole.substr(0, 97), false},
        {"one too many", whole + "0", false},
        {"bad sum", badSum, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Secrets live outside the store file, so the one moved by the "whole" case would
        // otherwise be found by the cases after it.
        krsecret::Clear(store, 5);
        // Saved without password or flags, which only claims the sections User1 and User2. The
        // flags and the old records are put in afterwards, past SaveLocalUser. Later rounds find
        // the same two sections again.
        ASSERT_TRUE(SaveLocalUser(Account(5, "alice", "", 0)));
        ASSERT_TRUE(SaveLocalUser(Account(6, "bert", "", 0)));
        UserCfg cfg;
        cfg.byFlags = both;
        ASSERT_TRUE(WriteUserCfg(5, cfg));
        ASSERT_TRUE(WriteUserCfg(6, cfg));
        // Each round ends with the key file gone, so it is written anew. The temporary stream
        // closes at the end of the statement, so the file is complete before anything reads it.
        std::ofstream(UserStoreKeyPath(), std::ios::binary).write(reinterpret_cast<char*>(key), 16);
        CIniProfile ini;
        ini.SetFile(store.c_str());
        ASSERT_TRUE(ini.WriteString("User1", "Pwd", c.record.c_str()));
        ASSERT_TRUE(ini.WriteString("User2", "Pwd", whole.c_str()));

        const bool moved = kKeyring && c.readable;
        LocalUserRecord r;
        // This read also changes the store: it removes User1's old record and, if it could be
        // moved, leaves the password in the secret service.
        ASSERT_TRUE(ReadLocalUserSection(store, "User1", &r));
        EXPECT_STREQ(moved ? "hunter2" : "", r.szPassword);
        EXPECT_EQ("", Value("User1", "Pwd"));
        ASSERT_TRUE(ReadUserCfg(5, &cfg));
        // When the password is lost, both remember flags must go too, or the account would claim a
        // password that nobody holds.
        EXPECT_EQ(moved ? both : 0, cfg.byFlags);
        std::string secret;
        EXPECT_EQ(moved, krsecret::Lookup(store, 5, &secret));
        if (moved) {
            EXPECT_EQ("hunter2", secret);
        }
        // Bert's record still needs the key.
        EXPECT_TRUE(fs::exists(UserStoreKeyPath()));

        // Read again, from the secret service or not at all; bert's record
        // moves too and the key file goes.
        EXPECT_EQ(moved ? "hunter2" : "", ReadPassword(5));
        EXPECT_EQ(kKeyring ? "hunter2" : "", ReadPassword(6));
        EXPECT_EQ("", Value("User2", "Pwd"));
        EXPECT_FALSE(fs::exists(UserStoreKeyPath()));
        // Bert must start the next round without a stored secret; otherwise his password could be
        // read even if his record had not been moved.
        krsecret::Clear(store, 6);
    }
}

TEST_F(UserStoreTest, LongestPasswordRoundTrips) {
    // 4 + 42 + 1 characters; with the NUL they fill the 48 bytes of an old record exactly. The
    // distinct "Z" at the end shows a cut by a single character.
    const std::string pw = "Aa1!" + std::string(42, 'x') + "Z";  // 47 characters
    ASSERT_EQ(47u, pw.size());
    ASSERT_TRUE(SaveLocalUser(Account(11, "bob", pw.c_str(), USERCFG_REMEMBER_PWD)));
    EXPECT_EQ(kKeyring ? pw : "", ReadPassword(11));
    EXPECT_EQ("", Value("User1", "Pwd"));
    if (kKeyring) {
        std::string secret;
        EXPECT_TRUE(krsecret::Lookup(store, 11, &secret));
        EXPECT_EQ(pw, secret);
    }
}

#ifndef KR_WITH_KEYRING
// Without a secret service nothing can hide a password: the account stays,
// the password is kept nowhere and neither remember box stays ticked.
TEST_F(UserStoreTest, WithoutASecretServiceTheAccountStaysAndThePasswordGoes) {
    LocalUserRecord r =
        Account(3, "carol", "secret-pw", USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN | USERCFG_VIDEO_ALWAYS);
    // Needed for ReadLastLoginUser to find the account below.
    r.byLastLogin = 1;
    ASSERT_TRUE(SaveLocalUser(r));
    LocalUserRecord last;
    ASSERT_TRUE(ReadLastLoginUser(&last));
    EXPECT_EQ(3u, last.dwUserId);
    EXPECT_STREQ("carol", last.szName);
    EXPECT_STREQ("", last.szPassword);
    EXPECT_EQ(USERCFG_VIDEO_ALWAYS, last.cfg.byFlags);
    EXPECT_EQ("", Value("User1", "Pwd"));
    EXPECT_FALSE(fs::exists(UserStoreKeyPath()));
    // Searches the raw file, so the password is noticed under whatever key or section it might
    // have been written.
    EXPECT_EQ(std::string::npos, krtest::ReadFile(store).find("secret-pw"));
    EXPECT_EQ(0600, Mode(store));
    EXPECT_EQ(0700, Mode(dir + "/config/Pellmark"));
}
#endif

TEST_F(UserStoreTest, StoreIsMadePrivateEvenWhenItWasNot) {
    fs::create_directories(dir + "/config/Pellmark");
    std::ofstream(store) << "[Config]\n";
    // The mode a new file gets depends on the umask, so it is set explicitly. Saving has to
    // tighten a file that already exists, not just create new ones privately.
    chmod(store.c_str(), 0644);
    ASSERT_TRUE(SaveLocalUser(Account(8, "dan", "pw", USERCFG_REMEMBER_PWD)));
    EXPECT_EQ(0600, Mode(store));
}

TEST_F(UserStoreTest, SectionsAreFilledWithoutGaps) {
    ASSERT_TRUE(SaveLocalUser(Account(100, "a", "", 0)));
    ASSERT_TRUE(SaveLocalUser(Account(200, "b", "", 0)));
    // A known ID is updated in its own section: the name in User1 changes and no third section is
    // taken.
    LocalUserRecord again = Account(100, "a2", "", 0);
    ASSERT_TRUE(SaveLocalUser(again));
    EXPECT_EQ("a2", Value("User1", "Name"));
    EXPECT_EQ("p100.jpg", Value("User1", "Portrait"));
    EXPECT_EQ("200", Value("User2", "ID"));
    std::string section;
    EXPECT_TRUE(FindUserSection(store, 200, &section));
    EXPECT_EQ("User2", section);
    // On a miss the result is false, but `section` still receives the first free one, which is
    // where a new account would go.
    EXPECT_FALSE(FindUserSection(store, 300, &section));
    EXPECT_EQ("User3", section);

    // An ID of 0 ends the list: User3 is hidden and User2 is taken next.
    ASSERT_TRUE(SaveLocalUser(Account(300, "c", "", 0)));
    CIniProfile ini;
    ini.SetFile(store.c_str());
    ini.WriteString("User2", "ID", "0");
    const auto users = ReadAllLocalUsers();
    ASSERT_EQ(1u, users.size());
    EXPECT_EQ(100u, users[0].dwUserId);
    // User3 still holds the ID 300, but the search stops at User2, so 300 counts as unknown and
    // User2 as free.
    EXPECT_FALSE(FindUserSection(store, 300, &section));
    EXPECT_EQ("User2", section);
    ASSERT_TRUE(SaveLocalUser(Account(400, "d", "", 0)));
    EXPECT_EQ("400", Value("User2", "ID"));
    EXPECT_EQ("d", Value("User2", "Name"));
    // A cached section that no longer holds its user is looked up again.
    ini.WriteString("User1", "ID", "999");
    EXPECT_FALSE(FindUserSection(store, 100, &section));
    // An ID of 0 is the end mark of the list, so no account may carry it.
    EXPECT_FALSE(SaveLocalUser(Account(0, "zero", "", 0)));
}

// Either remember flag alone is enough to keep the password; VIDEO_ALWAYS has no say in it.
TEST_F(UserStoreTest, FlagsDecideWhetherThePasswordStays) {
    struct Case {
        uint8_t flags;
        bool kept;
    };
    const Case cases[] = {{USERCFG_REMEMBER_PWD, true},
                          {USERCFG_AUTO_LOGIN, true},
                          {USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN, true},
                          {USERCFG_VIDEO_ALWAYS, false},
                          {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        // Stores the password afresh in every round, so that its removal by the next save can be
        // seen. That save passes the same password again, which leaves the flags as the only
        // difference.
        ASSERT_TRUE(SaveLocalUser(Account(21, "erin", "pw21", USERCFG_REMEMBER_PWD)));
        ASSERT_EQ(kKeyring ? "pw21" : "", ReadPassword(21));
        ASSERT_TRUE(SaveLocalUser(Account(21, "erin", "pw21", c.flags)));
        // && binds tighter than ?:, so the password is expected only when the flags keep it and
        // there is a keyring.
        EXPECT_EQ(c.kept && kKeyring ? "pw21" : "", ReadPassword(21));
        if (!c.kept) {
            EXPECT_EQ("", Value("User1", "Pwd"));
            std::string secret;
            EXPECT_FALSE(krsecret::Lookup(store, 21, &secret));
        }
    }
}

TEST_F(UserStoreTest, ClearingTheSavedPassword) {
    LocalUserRecord r =
        Account(31, "fay", "pw31", USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN | USERCFG_VIDEO_ALWAYS);
    // A setting outside the flags, to show that clearing edits the configuration instead of
    // resetting it.
    r.cfg.wVideoCloseMinutes = 9;
    ASSERT_TRUE(SaveLocalUser(r));
    EXPECT_FALSE(ClearUserSavedPassword(32));
    // Succeeds in both builds, although without a keyring the save had already dropped the
    // password and both remember flags. Only an unknown ID, such as 32, gives false.
    ASSERT_TRUE(ClearUserSavedPassword(31));
    UserCfg cfg;
    ASSERT_TRUE(ReadUserCfg(31, &cfg));
    EXPECT_EQ(USERCFG_VIDEO_ALWAYS, cfg.byFlags);
    EXPECT_EQ(9, cfg.wVideoCloseMinutes);
    EXPECT_EQ("", Value("User1", "Pwd"));
    EXPECT_EQ("", ReadPassword(31));
    EXPECT_FALSE(ReadUserCfg(32, &cfg));
    EXPECT_FALSE(WriteUserCfg(32, cfg));
}

TEST_F(UserStoreTest, LastLoginIsMarked) {
    LocalUserRecord none;
    EXPECT_FALSE(ReadLastLoginUser(&none));
    ASSERT_TRUE(SaveLocalUser(Account(41, "gil", "", 0)));
    LocalUserRecord last = Account(42, "hal", "pw42", USERCFG_REMEMBER_PWD);
    // The middle one of three accounts is marked, so picking simply the first or the last would
    // fail.
    last.byLastLogin = 1;
    ASSERT_TRUE(SaveLocalUser(last));
    // Saving another account without the mark must not take it away from hal.
    ASSERT_TRUE(SaveLocalUser(Account(43, "ida", "", 0)));
    // The mark is kept once, as a section name, and byLastLogin of each record is derived from it
    // when reading.
    EXPECT_EQ("User2", Value("Config", "LastLogin"));
    const auto users = ReadAllLocalUsers();
    ASSERT_EQ(3u, users.size());
    EXPECT_EQ(0, users[0].byLastLogin);
    EXPECT_EQ(1, users[1].byLastLogin);
    EXPECT_EQ(0, users[2].byLastLogin);
    LocalUserRecord r;
    ASSERT_TRUE(ReadLastLoginUser(&r));
    EXPECT_EQ(42u, r.dwUserId);
    EXPECT_STREQ("hal", r.szName);
    EXPECT_STREQ(kKeyring ? "pw42" : "", r.szPassword);
    EXPECT_STREQ("p42.jpg", r.szPortrait);
    EXPECT_EQ(1, r.byLastLogin);
}

TEST_F(UserStoreTest, CacheClearingKeepsRememberedAccountsAndNeverFollowsLinks) {
    const fs::path member = fs::path(dir) / "data" / "member";
    // 1 belongs to no remembered account, while 2 and 3 are saved below. "0", "abc" and ".x" are
    // not account IDs and have to survive.
    for (const char* name : {"1", "2", "3", "0", "abc", ".x"}) {
        fs::create_directories(member / name);
        std::ofstream(member / name / "pic.jpg") << "x";
    }
    const fs::path outside = fs::path(dir) / "outside";
    fs::create_directories(outside / "deep");
    std::ofstream(outside / "deep" / "keep.txt") << "keep";
    // The link is named like an unremembered account, so it is due for removal. Only the link
    // itself may go, never what it points to.
    fs::create_directory_symlink(outside, member / "7");
    ASSERT_TRUE(SaveLocalUser(Account(2, "two", "", 0)));
    ASSERT_TRUE(SaveLocalUser(Account(3, "three", "", 0)));

    Put("[Config]\nClearCache=0\n");
    EXPECT_EQ(0, ClearCacheByIniFileConfig());
    EXPECT_TRUE(fs::exists(member / "1"));
    EXPECT_TRUE(fs::is_symlink(member / "7"));

    Put("[Config]\nClearCache=1\n");
    // Counts directory "1" and link "7".
    EXPECT_EQ(2, ClearCacheByIniFileConfig());
    EXPECT_FALSE(fs::exists(member / "1"));
    // symlink_status looks at the link itself; a plain exists would follow it to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(member / "7")));
    for (const char* name : {"2", "3", "0", "abc", ".x"})
        EXPECT_TRUE(fs::exists(member / name / "pic.jpg")) << name;
    EXPECT_EQ("keep", krtest::ReadFile((outside / "deep" / "keep.txt").string()));
}
