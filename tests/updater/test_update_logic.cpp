// The updater's decisions without a window: command line, URL, version
// list, comparison, script lines and the confined file operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ConfinedFolder.h"
#include "UpdateLogic.h"
#include "UpdateTrust.h"
#include "UpdateTestKit.h"

using namespace krupdate;

namespace {

// Calls the updater's functions directly, mostly with tables of inputs and expected results. The
// parsing tests follow the course of an update: arguments and URL, the server's and the local
// list, the comparison of both in PlanUpdate, then the script lines. The ConfinedFolder tests move
// real files between a work folder and a program folder, and the UpdateTrust tests cover keys,
// digests and signatures, including lists made by the updsign tool. No test depends on another,
// but several reuse one output variable over successive calls to show that old contents are
// replaced.
struct ArgCase {
    std::vector<std::string> tokens;
    bool ok;
    std::string app, url, link, param;
    bool quiet, force;
    std::string suffix;
};

TEST(UpdaterArgs, Table) {
    const std::string u = "http://h/upd";
    // The force rows show that one character behind the word is skipped and the rest is the
    // suffix: ":s" gives "s", "XY" gives "Y" and ":" gives an empty suffix. A program name without
    // a URL is refused, and a switch does not count as the URL.
    const ArgCase cases[] = {
        {{"Tavren", u, "/quiet", "/force:vnEduStage", "/param", "a", "b"}, true, "Tavren", u, "", "a b", true, true,
         "vnEduStage"},
        {{"Tavren", u, "/force"}, true, "Tavren", u, "", "", false, true, ""},
        {{"Tavren", u, "/force:"}, true, "Tavren", u, "", "", false, true, ""},
        {{"Tavren", u, "/forceXY"}, true, "Tavren", u, "", "", false, true, "Y"},
        {{"Tavren", u, "/FORCE:s"}, true, "Tavren", u, "", "", false, true, "s"},
        {{"Tavren", u, "/QUIET"}, true, "Tavren", u, "", "", true, false, ""},
        // A longer word is no switch: it stays as the download link.
        {{"Tavren", u, "/quietX"}, true, "Tavren", u, "/quietX", "", false, false, ""},
        {{"Tavren", u, "http://link", "/param"}, true, "Tavren", u, "http://link", "", false, false, ""},
        // Behind "/param" everything is text handed back.
        {{"Tavren", u, "/param", "/force", "/quiet", "x"}, true, "Tavren", u, "", "/force /quiet x", false, false,
         ""},
        {{"Tavren"}, false, "", "", "", "", false, false, ""},
        {{}, false, "", "", "", "", false, false, ""},
        {{"Tavren", "/quiet"}, false, "", "", "", "", false, false, ""},
    };
    for (const ArgCase& c : cases) {
        std::string all;
        for (const auto& t : c.tokens) all += t + " ";
        SCOPED_TRACE(all);
        UpdaterArgs a;
        ASSERT_EQ(ParseUpdaterArgs(c.tokens, a), c.ok);
        // After a refused command line the fields have no promised content, so they are not
        // compared.
        if (!c.ok) continue;
        EXPECT_EQ(a.appExe, c.app);
        EXPECT_EQ(a.url, c.url);
        EXPECT_EQ(a.downloadLink, c.link);
        EXPECT_EQ(a.param, c.param);
        EXPECT_EQ(a.quiet, c.quiet);
        EXPECT_EQ(a.force, c.force);
        EXPECT_EQ(a.eventSuffix, c.suffix);
    }
    UpdaterArgs a;
    // The joined param would read "x y /force" and lose where one argument ends. paramTokens keeps
    // "x y" as a single argument, which a restart needs to hand back the same list.
    ASSERT_TRUE(ParseUpdaterArgs({"Tavren", u, "/param", "x y", "/force"}, a));
    EXPECT_EQ(a.paramTokens, (std::vector<std::string>{"x y", "/force"}));
}

// A last path part such as "list.txt" becomes the list's name, while "upd" counts as a folder and
// gets a closing slash. The dots of a bare host name do not make it a file, and a URL without a
// scheme is split the same way.
TEST(UpdaterArgs, UrlSplit) {
    struct {
        const char* url;
        const char* base;
        const char* name;
    } cases[] = {
        {"http://h:1/upd", "http://h:1/upd/", "version.ini"},
        {"http://h:1/upd/", "http://h:1/upd/", "version.ini"},
        {"http://h:1/upd/list.txt", "http://h:1/upd/", "list.txt"},
        {"https://h.example.com", "https://h.example.com/", "version.ini"},
        {"h/upd", "h/upd/", "version.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // name goes in holding the default, which has to come out unchanged when the URL names no
        // list.
        std::string base, name = "version.ini";
        SplitUpdateUrl(c.url, base, name);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(name, c.name);
    }
}

// Thirteen lines give eight entries: the three headers, the blank line and the line without '='
// add none. Names end at the last '=', so "lib/a=b.so=7" is version 7 of "lib/a=b.so". Lines
// before the version header count as script lines, as do those below "[Script1]", while "[Other]"
// does not start a script part. Duplicate names stay as separate entries.
TEST(VersionList, ServerCopy) {
    const std::string text =
        "early=5\r\n"
        "[Version:2.1.0.5]\r\n"
        "Tavren=1005\r\n"
        "\r\n"
        "no equals sign\r\n"
        "[Other]\r\n"
        "lib/a=b.so=7 notCheckExist\r\n"
        "big=268435461\r\n"
        "neg=-1\r\n"
        "words=abc\r\n"
        "Tavren=1006\n"
        "[Script1]\n"
        "del old.txt=3\n";
    std::vector<std::shared_ptr<UpdateEntry>> e;
    std::string version;
    ParseServerList(text, e, version);
    EXPECT_EQ(version, "2.1.0.5");
    // The loop below indexes want by the size of e, so a wrong count has to stop the test here.
    ASSERT_EQ(e.size(), 8u);
    struct {
        const char* name;
        uint32_t version;
        bool script, check;
    } want[] = {
        {"early", 5, true, true},          {"Tavren", 1005, false, true},
        {"lib/a=b.so", 7, false, false},   {"big", 5, false, true},  // 0x10000005 in 28 bits
        {"neg", 0x0FFFFFFF, false, true}, {"words", 0, false, true},
        {"Tavren", 1006, false, true},     {"del old.txt", 3, true, true},
    };
    for (size_t i = 0; i < e.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(e[i]->name, want[i].name);
        // Versions keep their low 28 bits: -1 has all bits set and becomes 0x0FFFFFFF. Text that
        // is no number counts as 0.
        EXPECT_EQ(e[i]->version, want[i].version);
        EXPECT_EQ(e[i]->bScript, want[i].script);
        EXPECT_EQ(e[i]->bCheckExist, want[i].check);
        EXPECT_FALSE(e[i]->bPlanned);
    }
    // Only "[Version" before the last ':' carries a version.
    ParseServerList("[VERSION:3.0]\n", e, version);
    EXPECT_EQ(version, "3.0");
    // version still holds "3.0" from the call before, so the empty result shows that parsing
    // clears it.
    ParseServerList("[Versions:3.0]\n", e, version);
    EXPECT_EQ(version, "");
}

// The local list is a map, so of two lines with the same name the later one wins: a=1 and then a=2
// leaves 2, and four lines give three keys. A script line is stored under its whole text, which is
// how PlanUpdate can tell that it has already run. The caption fills a short version up to four
// parts with zeros.
TEST(VersionList, LocalCopyAndCaption) {
    std::map<std::string, uint32_t> t;
    std::string header;
    ParseLocalList("[Version:1.1.12.3]\na=1\nb=268435461\na=2\n[Script]\ndel x=4\n", t, header);
    EXPECT_EQ(header, "1.1.12.3");
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t["a"], 2u);
    EXPECT_EQ(t["b"], 5u);  // masked like the server side
    EXPECT_EQ(t["del x"], 4u);
    EXPECT_EQ(VersionCaption("1.1.12.3"), "V1.1.12.3");
    EXPECT_EQ(VersionCaption("2.1"), "V2.1.0.0");
    EXPECT_EQ(VersionCaption(""), "V0.0.0.0");
}

// An entry is planned when its version differs from the local one in either direction, or when
// there is no local one. With equal versions a file is still planned if it is absent, unless the
// entry says notCheckExist. "Masked" loses its top bit, 268436461 - 268435456 = 1005, and so
// equals the local version.
TEST(VersionList, PlanUpdate) {
    std::vector<std::shared_ptr<UpdateEntry>> server;
    std::string v;
    ParseServerList(
        "[Version:2]\n"
        "Same=1005\n"        // equal, present
        "Missing=1005\n"     // equal, absent
        "NoCheck=1005 notCheckExist\n"
        "Higher=1006\n"
        "Lower=1004\n"
        "Masked=268436461\n"  // 0x10000000 + 1005 against a local 1005 | 0x10000000
        "New=1\n"
        "Twice=1\n"
        "Twice=2\n"
        "[Script]\n"
        "del a=1\n"
        "del b=2\n",
        server, v);
    const std::map<std::string, uint32_t> local{{"Same", 1005},   {"Missing", 1005}, {"NoCheck", 1005},
                                                {"Higher", 1005}, {"Lower", 1005},   {"Masked", 1005},
                                                {"Twice", 1},     {"del a", 1}};
    // Stands in for the look at the disk. NoCheck is reported absent too, so its missing from the
    // plan proves that the flag counts.
    auto planned = PlanUpdate(server, local, [](const std::string& n) { return n != "Missing" && n != "NoCheck"; });
    std::vector<std::string> names;
    for (const auto& e : planned) names.push_back(e->name);
    // The plan keeps the server's order. Of the two "Twice" entries the first equals the local 1
    // and only the second, with version 2, is planned.
    EXPECT_EQ(names, (std::vector<std::string>{"Missing", "Higher", "Lower", "New", "Twice", "del b"}));
    EXPECT_TRUE(server[1]->bPlanned);
    EXPECT_FALSE(server[0]->bPlanned);
    EXPECT_EQ(planned[0].get(), server[1].get());  // the same records

    // The first entry may name the main program only as a plain file name.
    EXPECT_EQ(ServerAppExe(server), "Same");
    ParseServerList("[Version:2]\nbin/Tavren=1\n", server, v);
    EXPECT_EQ(ServerAppExe(server), "");
    // The first entry is now a script line, so no program name results, even though a plain Tavren
    // entry follows.
    ParseServerList("del x=1\n[Version:2]\nTavren=1\n", server, v);
    EXPECT_EQ(ServerAppExe(server), "");
}

// The last blank decides where a name begins: "DEL  two blanks.txt" names "blanks.txt", and a
// rename takes the last word as the new name and all before it as the old one, inner blanks
// included. Backslashes count as slashes when a name is checked. refused separates a well-known
// command with a forbidden name from a line that is incomplete or unknown.
TEST(ScriptLines, ParseAndConfine) {
    struct {
        const char* line;
        bool ok;
        ScriptLine::Kind kind;
        const char* a;
        const char* b;
        bool refused;
    } cases[] = {
        {"del old.txt", true, ScriptLine::kDel, "old.txt", "", false},
        {"DEL  two blanks.txt", true, ScriptLine::kDel, "blanks.txt", "", false},
        {"del sub\\x.dll", true, ScriptLine::kDel, "sub/x.dll", "", false},
        {"ReName my file.txt new.txt", true, ScriptLine::kRename, "my file.txt", "new.txt", false},
        {"rename   a.txt    b.txt", true, ScriptLine::kRename, "a.txt", "b.txt", false},
        {"del", false, ScriptLine::kNone, "", "", false},
        {"renameonly", false, ScriptLine::kNone, "", "", false},
        {"copy a b", false, ScriptLine::kNone, "", "", false},
        {"del ../outside", false, ScriptLine::kNone, "", "", true},
        {"del /etc/passwd", false, ScriptLine::kNone, "", "", true},
        {"del \\etc\\passwd", false, ScriptLine::kNone, "", "", true},
        {"rename a.txt ..\\b.txt", false, ScriptLine::kNone, "", "", true},
        {"rename a//b c", false, ScriptLine::kNone, "", "", true},
        {"del a/./b", false, ScriptLine::kNone, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ScriptLine s;
        EXPECT_EQ(ParseScriptLine(c.line, s), c.ok);
        EXPECT_EQ(s.refused, c.refused);
        if (!c.ok) continue;
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.oldName, c.a);
        EXPECT_EQ(s.newName, c.b);
    }
    std::string out;
    // The explicit length keeps the NUL and the "b" in the string; a plain literal would end at
    // "a", which is an acceptable name.
    EXPECT_FALSE(ConfineName(std::string("a\0b", 3), out));
    EXPECT_FALSE(ConfineName("", out));
    EXPECT_TRUE(ConfineName("lib\\x\\y.so", out));
    EXPECT_EQ(out, "lib/x/y.so");
}

// The flag puts the three rename arguments in front, ahead of the handed-back ones. "/updated" is
// added at the end only when there are arguments to hand back, so the first two calls do not get
// it.
TEST(UpdaterArgs, RestartArguments) {
    EXPECT_EQ(RestartArgs(false, {}), std::vector<std::string>{});
    EXPECT_EQ(RestartArgs(true, {}), (std::vector<std::string>{"rename", "KRUpdate_upg", "KRUpdate"}));
    EXPECT_EQ(RestartArgs(true, {"quorveltavren:user=a;ec=1", "x"}),
              (std::vector<std::string>{"rename", "KRUpdate_upg", "KRUpdate", "quorveltavren:user=a;ec=1", "x",
                                        "/updated"}));
}

// prog is the confined folder and prog/_upd the work folder that files are installed from. outside
// lies next to prog and holds a file that must survive each attempt to reach it.
class ConfinedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a literal.
        char t[] = "/tmp/kr_upd_folder_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        root = t;
        ASSERT_EQ(mkdir((root + "/prog").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/prog/_upd").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/outside").c_str(), 0700), 0);
        Write(root + "/outside/keep.txt", "keep");
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
    static void Write(const std::string& p, const std::string& s) { updtest::WriteFile(p, s); }
    static std::string Read(const std::string& p) { return updtest::ReadFile(p); }
    // Gives the permission bits, including set-id and sticky, or -1 when the path cannot be read,
    // which matches no expected mode.
    static int Mode(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    std::string root;
};

TEST_F(ConfinedFolderTest, LinksOutAreNotFollowed) {
    const std::string prog = root + "/prog";
    ASSERT_EQ(symlink((root + "/outside").c_str(), (prog + "/link").c_str()), 0);
    // A real source file makes sure that the install further down fails because of its target and
    // not for want of something to move.
    Write(prog + "/_upd/keep.txt", "new");
    ConfinedFolder folder(prog);
    ConfinedFolder work(prog + "/_upd");
    EXPECT_FALSE(folder.Unlink("link/keep.txt"));
    EXPECT_TRUE(folder.LastRefused());
    EXPECT_FALSE(folder.Unlink("missing.txt"));
    // LastRefused speaks of the latest call: a file that is simply missing is an ordinary failure
    // and sets it back to false.
    EXPECT_FALSE(folder.LastRefused());
    EXPECT_FALSE(folder.Rename("link/keep.txt", "got.txt"));
    EXPECT_FALSE(folder.IsFile("link/keep.txt"));
    EXPECT_FALSE(folder.InstallFrom(work, "keep.txt", "link/keep.txt"));
    EXPECT_FALSE(folder.Unlink("../outside/keep.txt"));
    EXPECT_EQ(Read(root + "/outside/keep.txt"), "keep");
    // The link itself lies inside and may go.
    EXPECT_TRUE(folder.Unlink("link"));
    EXPECT_EQ(Read(root + "/outside/keep.txt"), "keep");
}

// A replaced file hands its mode on to the new one. A new file gets 0755 when it is a program or
// script and 0644 otherwise; the name "elf" gives no hint, so there the first bytes decide.
TEST_F(ConfinedFolderTest, InstallKeepsOrGivesExecBits) {
    const std::string prog = root + "/prog";
    ConfinedFolder folder(prog);
    ConfinedFolder work(prog + "/_upd");
    Write(prog + "/tool", "old");
    ASSERT_EQ(chmod((prog + "/tool").c_str(), 0750), 0);
    // The literal for the elf row is split because 'E' is a hex digit and would otherwise be read
    // as part of "\x7f". Its length of 6 is the four magic bytes and two more.
    const struct {
        const char* name;
        std::string body;
        int mode;
    } cases[] = {
        {"tool", "new", 0750},  // the replaced file's mode
        {"elf", std::string("\x7f" "ELF\x02\x01", 6), 0755},
        {"sub/dir/run.sh", "#!/bin/sh\n", 0755},
        {"data.txt", "text", 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes sub/dir in the work folder only, so InstallFrom has to create the same folders on
        // the program side.
        ASSERT_TRUE(work.MakeParents(c.name));
        Write(prog + "/_upd/" + c.name, c.body);
        ASSERT_TRUE(folder.InstallFrom(work, c.name, c.name));
        EXPECT_EQ(Read(prog + "/" + c.name), c.body);
        EXPECT_EQ(Mode(prog + "/" + c.name), c.mode);
        // The source is gone afterwards: an install moves the file and does not copy it.
        EXPECT_FALSE(work.IsFile(c.name));
    }
    // A missing source leaves the target as it was.
    EXPECT_FALSE(folder.InstallFrom(work, "tool", "tool"));
    EXPECT_EQ(Read(prog + "/tool"), "new");
}

// Each body is one letter repeated over 1 MiB, so a read that catches a partly written or mixed
// file equals neither of them. Passing needs the target to be replaced in one step, as a rename
// does, and not written in place.
TEST_F(ConfinedFolderTest, ReaderSeesOldOrNewWhole) {
    const std::string prog = root + "/prog";
    const std::string oldBody(1 << 20, 'o'), newBody(1 << 20, 'n');
    Write(prog + "/big.dat", oldBody);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string s = Read(prog + "/big.dat");
            if (s != oldBody && s != newBody) ++mixed;
            ++reads;
        }
    });
    ConfinedFolder folder(prog);
    ConfinedFolder work(prog + "/_upd");
    for (int i = 0; i < 20; ++i) {
        // Even rounds install the new body and odd ones the old. As the file starts out old, every
        // round really changes its content.
        Write(prog + "/_upd/big.dat", i % 2 ? oldBody : newBody);
        ASSERT_TRUE(folder.InstallFrom(work, "big.dat", "big.dat"));
    }
    // The reader loops until this is set, so it must come before join, which would otherwise wait
    // forever.
    stop = true;
    reader.join();
    // Without at least one read the check for mixed contents would pass while proving nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}

// Ed25519 against the published test vectors (RFC 8032, 7.1, tests 1 and 2),
// and what breaks a signature.
TEST(UpdateTrust, ListSignatures) {
    PublicKey pk1, pk2;
    ASSERT_TRUE(ParseHexKey("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", pk1.data(), 32));
    ASSERT_TRUE(ParseHexKey("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", pk2.data(), 32));
    const std::string sig1 =
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
    const std::string sig2 =
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
    const std::string msg2("\x72", 1);
    SecretSeed seed1;
    ASSERT_TRUE(ParseHexKey("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed1.data(), 32));
    PublicKey derived;
    ASSERT_TRUE(PublicKeyOf(seed1, derived));
    EXPECT_EQ(derived, pk1);
    // Ed25519 signatures are deterministic, so the result can be compared with a fixed text and
    // not just verified.
    EXPECT_EQ(SignList("", seed1), sig1);

    std::string upper = sig2;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    std::string flipped = sig2;
    // Swaps one digit for another valid one, here 'd' for '0', so the text still parses and the
    // failure comes from the signature check itself.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    // 126 digits are 63 of the 64 bytes, so "cut short" fails on length. Adding "zz" brings back
    // the full 128 characters, which leaves the bad digits as the reason. Case and surrounding
    // blanks do not matter.
    const struct {
        const char* what;
        std::string message, sig;
        const PublicKey* key;
        bool ok;
    } cases[] = {
        {"vector 1", "", sig1, &pk1, true},
        {"vector 2, upper case between blanks", msg2, "  " + upper + "\r\n", &pk2, true},
        {"other message", "\x73", sig2, &pk2, false},
        {"other key", msg2, sig2, &pk1, false},
        {"one digit changed", msg2, flipped, &pk2, false},
        {"cut short", msg2, sig2.substr(0, 126), &pk2, false},
        {"not hex", msg2, sig2.substr(0, 126) + "zz", &pk2, false},
        {"empty", msg2, "", &pk2, false},
    };
    for (const auto& c : cases) EXPECT_EQ(VerifyListSignature(c.message, c.sig, *c.key), c.ok) << c.what;
}

TEST(UpdateTrust, DigestsAndKeys) {
    const std::string d = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // "abc"
    EXPECT_EQ(Sha256Hex("abc"), d);
    // The digest has to be a separate word with the lower-case prefix "sha256:" and exactly 64
    // digits; 63 or 65 give an empty result. Other words may stand before or after it.
    const struct {
        std::string value;
        std::string digest;
    } cases[] = {
        {"2 sha256:" + d, d},
        {"2 notCheckExist sha256:" + d + " x", d},
        {"2 SHA256:" + d, ""},
        {"2 sha256:" + d.substr(0, 63), ""},
        {"2 sha256:" + d + "0", ""},
        {"2", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ValueDigest(c.value), c.digest) << c.value;
    std::vector<std::shared_ptr<UpdateEntry>> entries;
    std::string version;
    ParseServerList("[Version:2]\nTavren=2 sha256:" + d + "\n", entries, version);
    ASSERT_EQ(entries.size(), 1u);
    // The digest shares the value with the version, and the number in front must still be read as
    // 2.
    EXPECT_EQ(entries[0]->version, 2u);
    EXPECT_EQ(entries[0]->sha256, d);

    const std::string dir = updtest::MakeTempDir("upd_key");
    PublicKey key;
    const struct {
        const char* what;
        std::string text;
        bool ok;
    } keys[] = {
        {"test key", std::string(updtest::kTestPublicHex) + "\n", true},
        {"the placeholder", std::string(64, '0') + "\n", false},
        {"too short", std::string(updtest::kTestPublicHex).substr(2), false},
    };
    for (const auto& k : keys) {
        updtest::WriteFile(dir + "/k.pub", k.text);
        EXPECT_EQ(ReadPublicKey(dir + "/k.pub", key), k.ok) << k.what;
    }
    // An absent key file fails just like an unusable one, so a caller handles both the same way.
    EXPECT_FALSE(ReadPublicKey(dir + "/none.pub", key));
    updtest::RemoveTree(dir);
}

// The deployment's tool: a key pair, then a list signed with digests that
// the updater's own check accepts.
TEST(UpdateTrust, SigningToolMakesListsTheUpdaterTakes) {
    const std::string dir = updtest::MakeTempDir("upd_sign");
    const std::string tool = std::string(std::getenv("KR_BIN_DIR")) + "/updsign";
    ASSERT_EQ(std::system(("'" + tool + "' keygen '" + dir + "/s.key' '" + dir + "/p.pub'").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((dir + "/s.key").c_str(), &st), 0);
    // The secret key must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    updtest::WriteFile(dir + "/srv/Tavren", "main");
    updtest::WriteFile(dir + "/srv/lib/b.so", "lib");
    // b.so starts with a digest that does not fit its content, so the result shows that signing
    // replaces an old digest and does not add a second one. The backslash name has to lead to
    // lib/b.so on disk. Script lines name no served file and stay without a digest, and the CRLF
    // line ends are kept.
    updtest::WriteFile(dir + "/srv/version.ini",
                       "[Version:2]\r\nTavren=2\r\nlib\\b.so=3 sha256:" + std::string(64, 'a') +
                           "\r\n[Script]\r\ndel x=1\r\n");
    ASSERT_EQ(std::system(("'" + tool + "' sign '" + dir + "/s.key' '" + dir + "/srv/version.ini'").c_str()), 0);
    const std::string list = updtest::ReadFile(dir + "/srv/version.ini");
    EXPECT_EQ(list, "[Version:2]\r\nTavren=2 sha256:" + updtest::Sha256Hex("main") + "\r\nlib\\b.so=3 sha256:" +
                        updtest::Sha256Hex("lib") + "\r\n[Script]\r\ndel x=1\r\n");
    PublicKey key;
    ASSERT_TRUE(ReadPublicKey(dir + "/p.pub", key));
    // The signature lies beside the list as version.ini.sig and covers the text with the digests
    // already filled in, so the list has to be read again after signing.
    EXPECT_TRUE(VerifyListSignature(list, updtest::ReadFile(dir + "/srv/version.ini.sig"), key));
    // A file the list names must be there to be signed.
    updtest::WriteFile(dir + "/srv/version.ini", "[Version:3]\nmissing.txt=1\n");
    // The tool reports the failure through a non-zero exit code; its error text is expected here
    // and kept out of the test output.
    EXPECT_NE(std::system(("'" + tool + "' sign '" + dir + "/s.key' '" + dir + "/srv/version.ini' 2>/dev/null").c_str()),
              0);
    updtest::RemoveTree(dir);
}

}  // namespace
