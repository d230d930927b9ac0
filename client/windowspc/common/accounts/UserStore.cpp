/*
 * Keeps the local accounts in an ini file as sections User1, User2 and so on, where the first
 * section with an ID of 0 ends the list. Functions that work by user id open the file through
 * StoreUse and locate the section with FindUserSection. Passwords go to krsecret under the store
 * path and user id, and the flags in Cfg say whether one is remembered. Reading a section can also
 * write, because an old password record is moved or deleted on the way. The same account list
 * decides which numbered folders the cache cleanup spares.
 */
#include "UserStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "AppConfig.h"
#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRIniFile.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRSecretStore.h"
#include "WinUtility.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyBytes = 16;

// Guards the cached store path and the last found section.
std::mutex g_storeLock;
std::string g_storePath;   // guarded by g_storeLock
std::string g_cachedPath;  // guarded by g_storeLock: the store of the pair below
uint32_t g_cachedUid = 0;  // guarded by g_storeLock
int g_cachedNumber = 0;    // guarded by g_storeLock

std::string ProgramName() {
    return GetFileNamePart(GetModulePathWithExt("").c_str());
}

std::string SectionName(int n) {
    return "User" + std::to_string(n);
}

// Returns 0 for a missing ID, for text that does not start with a number and for a value beyond 32
// bits: 4294967295 is accepted, 4294967296 gives 0. Callers take 0 as the end of the list.
uint32_t ReadId(CIniProfile& ini, const std::string& section) {
    char text[32];
    ini.GetString(section.c_str(), "ID", "0", text, sizeof(text));
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || v > 0xFFFFFFFFul) return 0;
    return static_cast<uint32_t>(v);
}

// The key an earlier version kept beside the store to scramble passwords
// with; read only to move its records out.
bool LoadOldKey(unsigned char key[kKeyBytes]) {
    // O_NOFOLLOW refuses a link in place of the key file, and the checks below accept only a
    // regular file of exactly 16 bytes. On false the contents of key must not be used.
    const int fd = open(UserStoreKeyPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kKeyBytes &&
                    read(fd, key, kKeyBytes) == static_cast<ssize_t>(kKeyBytes);
    close(fd);
    return ok;
}

// Length of `text` cut to at most `max` bytes at a whole UTF-8 character.
size_t CutUtf8(const char* text, size_t max) {
    size_t n = strnlen(text, max + 1);
    if (n <= max) return n;
    // text[n] is the first byte to be dropped; while it is a continuation byte the cut would split
    // a character, so it moves back. With the bytes 61 C3 A9 and max 2, text[2] is A9, so n
    // becomes 1; text[1] is C3, so the result is 1.
    n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// size must be at least 1, since size - 1 would wrap at 0. Bytes after the terminator are left as
// they were.
void CopyText(char* dst, size_t size, const char* src) {
    const size_t n = CutUtf8(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// An old scrambled record, unscrambled with the old key file.
bool ReadOldPwdRecord(CIniProfile& ini, const std::string& section, char* out, size_t size) {
    char text[129];
    ini.GetString(section.c_str(), "Pwd", "", text, sizeof(text));
    if (strlen(text) != kPasswordRecordBytes * 2 + 2) return false;
    unsigned char record[kPasswordRecordBytes];
    if (!ini.GetStruct(section.c_str(), "Pwd", record, sizeof(record))) return false;
    unsigned char key[kKeyBytes];
    if (!LoadOldKey(key)) return false;
    // One byte larger than the record, so a password that fills it still gets a terminator before
    // CopyText reads it as a string.
    unsigned char plain[kPasswordRecordBytes + 1];
    XorScramble(plain, record, kPasswordRecordBytes, key, sizeof(key));
    plain[kPasswordRecordBytes] = 0;
    CopyText(out, size, reinterpret_cast<const char*>(plain));
    memset(plain, 0, sizeof(plain));
    memset(key, 0, sizeof(key));
    return true;
}

// True when the password went to the secret service. Without one the
// password is not kept anywhere: a key beside the store would hide nothing.
bool SavePassword(CIniProfile& ini, const std::string& path, const std::string& section,
                  const LocalUserRecord& r) {
    ini.DeleteKey(section.c_str(), "Pwd");
    char password[kPasswordRecordBytes];
    CopyText(password, sizeof(password), r.szPassword);
    const bool stored =
        krsecret::Available() &&
        krsecret::Store(path, r.dwUserId, std::string("Tavren account ") + r.szName, password);
    memset(password, 0, sizeof(password));
    if (!stored)
        KRLOG("UserStore", 3, "no secret service: the password of %s is not remembered\n", section.c_str());
    return stored;
}

// True while some account still holds a record of the old scrambled kind.
bool AnyOldPwdRecord(CIniProfile& ini) {
    for (int n = 1;; ++n) {
        const std::string name = SectionName(n);
        if (ReadId(ini, name) == 0) return false;
        char pwd[8];
        ini.GetString(name.c_str(), "Pwd", "", pwd, sizeof(pwd));
        if (pwd[0]) return true;
    }
}

// A record an earlier version scrambled into the store is read this once:
// it moves into the secret service when one answers, and is deleted
// otherwise (the account then no longer remembers its password). The old
// key file goes with the last such record. True, with the password in
// `r`, when it moved.
bool MoveOldPwdRecord(CIniProfile& ini, const std::string& path, const std::string& section,
                      LocalUserRecord* r) {
    char probe[8];
    ini.GetString(section.c_str(), "Pwd", "", probe, sizeof(probe));
    if (!probe[0]) return false;
    char password[kPasswordRecordBytes];
    password[0] = 0;
    const bool read = ReadOldPwdRecord(ini, section, password, sizeof(password)) && password[0];
    const bool wanted = (r->cfg.byFlags & (USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN)) != 0;
    // The tests run in this order so that the service is contacted only for a password that was
    // read and is still wanted.
    const bool moved =
        read && wanted && krsecret::Available() &&
        krsecret::Store(path, r->dwUserId, std::string("Tavren account ") + r->szName, password);
    // Deleted after the attempt whatever its outcome, so the next read finds no Pwd and returns at
    // the probe above.
    ini.DeleteKey(section.c_str(), "Pwd");
    if (moved) {
        CopyText(r->szPassword, sizeof(r->szPassword), password);
        KRLOG("UserStore", 3, "the password of %s moved into the secret service\n", section.c_str());
    } else {
        // With no password left, both flags are cleared in r and in the file. ReadLocalUserSection
        // relies on the change in r: it then skips its lookup.
        r->cfg.byFlags = static_cast<uint8_t>(r->cfg.byFlags & ~(USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN));
        unsigned char cfg[kUserCfgBytes];
        UserCfgToBytes(r->cfg, cfg);
        ini.WriteStruct(section.c_str(), "Cfg", cfg, sizeof(cfg));
        const char* why = !read     ? "unreadable"
                          : !wanted ? "not to be remembered"
                                    : "no secret service took it";
        KRLOG("UserStore", 3, "the old password record of %s was deleted: %s\n", section.c_str(), why);
    }
    memset(password, 0, sizeof(password));
    // Runs after the deletion, or this section's own record would keep the key file in place.
    if (!AnyOldPwdRecord(ini)) unlink(UserStoreKeyPath().c_str());
    return moved;
}

void ForgetPassword(CIniProfile& ini, const std::string& path, const std::string& section, uint32_t uid) {
    ini.DeleteKey(section.c_str(), "Pwd");
    if (krsecret::Available()) krsecret::Clear(path, uid);
}

// Releases the store path when a store function ends.
struct StoreUse {
    StoreUse() : path(GetUserStorePath()) { ini.SetFile(path.c_str()); }
    ~StoreUse() { ReleaseUserStorePath(); }
    StoreUse(const StoreUse&) = delete;
    StoreUse& operator=(const StoreUse&) = delete;
    std::string path;
    CIniProfile ini;
};

// Gives the number behind User in LastLogin, so User12 gives 12. A result of 0 means none, as
// sections count from 1.
int LastLoginNumber(CIniProfile& ini) {
    char last[12];
    ini.GetString("Config", "LastLogin", "", last, sizeof(last));
    if (strncmp(last, "User", 4) != 0) return 0;
    return atoi(last + 4);
}

}  // namespace

// Fixed layout of the stored settings: the minutes in bytes 0 and 1, then the gain step, the flags
// and two reserved bytes. UserCfgFromBytes must mirror any change. Going through bytes keeps the
// file independent of the struct's padding.
void UserCfgToBytes(const UserCfg& cfg, unsigned char out[kUserCfgBytes]) {
    krbo::PutLe16(out, cfg.wVideoCloseMinutes);
    out[2] = cfg.byMicGainStep;
    out[3] = cfg.byFlags;
    out[4] = cfg.byReserved[0];
    out[5] = cfg.byReserved[1];
}

UserCfg UserCfgFromBytes(const unsigned char in[kUserCfgBytes]) {
    UserCfg cfg;
    cfg.wVideoCloseMinutes = krbo::GetLe16(in);
    cfg.byMicGainStep = in[2];
    cfg.byFlags = in[3];
    cfg.byReserved[0] = in[4];
    cfg.byReserved[1] = in[5];
    return cfg;
}

// XOR undoes itself, so the same call scrambles and unscrambles: 0x41 with key byte 0x0F gives
// 0x4E, and 0x4E with 0x0F gives 0x41. The key repeats, so with 16 key bytes dst[16] uses key[0]
// again. A null src counts as zeros, and an empty key copies src unchanged, avoiding a remainder
// by zero.
void XorScramble(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* key,
                 size_t keyLen) {
    if (!dst) return;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char s = src ? src[i] : 0;
        dst[i] = keyLen ? static_cast<unsigned char>(s ^ key[i % keyLen]) : s;
    }
}


std::string UserStoreKeyPath() {
    return krplat::ConfigHome() + "/Pellmark/" + ProgramName() + ".key";
}

std::string GetUserStorePath() {
    std::lock_guard<std::mutex> lock(g_storeLock);
    if (g_storePath.empty()) g_storePath = UserStoreFilePath();
    return g_storePath;
}

void ReleaseUserStorePath() {
    // Every write already reached the file; only the cached path goes.
    std::lock_guard<std::mutex> lock(g_storeLock);
    g_storePath.clear();
}

// When the account has no section, returns false with the first free name, which SaveLocalUser
// uses for a new account. With ID 7 in User1, 9 in User2 and no User3, uid 9 gives User2 and true,
// while uid 5 gives User3 and false. A uid of 0 is never found, because the test for the end of
// the list comes first.
bool FindUserSection(const std::string& path, uint32_t uid, std::string* section) {
    CIniProfile ini;
    ini.SetFile(path.c_str());
    if (uid != 0) {
        int cached = 0;
        {
            std::lock_guard<std::mutex> lock(g_storeLock);
            if (g_cachedUid == uid && g_cachedPath == path) cached = g_cachedNumber;
        }
        // The file may have changed since; one read confirms the pair.
        if (cached > 0 && ReadId(ini, SectionName(cached)) == uid) {
            if (section) *section = SectionName(cached);
            return true;
        }
    }
    for (int n = 1;; ++n) {
        const std::string name = SectionName(n);
        const uint32_t id = ReadId(ini, name);
        if (id == 0) {
            if (section) *section = name;
            return false;
        }
        if (id == uid) {
            std::lock_guard<std::mutex> lock(g_storeLock);
            g_cachedPath = path;
            g_cachedUid = uid;
            g_cachedNumber = n;
            if (section) *section = name;
            return true;
        }
    }
}

// Fills record even when the section has no ID; only the result then tells that it is not an
// account. byLastLogin is left for the callers to set.
bool ReadLocalUserSection(const std::string& path, const std::string& section, LocalUserRecord* record) {
    if (!record) return false;
    CIniProfile ini;
    ini.SetFile(path.c_str());
    LocalUserRecord r;
    r.dwUserId = ReadId(ini, section);
    ini.GetString(section.c_str(), "Name", "", r.szName, sizeof(r.szName));
    ini.GetString(section.c_str(), "Portrait", "", r.szPortrait, sizeof(r.szPortrait));
    unsigned char cfg[kUserCfgBytes];
    if (ini.GetStruct(section.c_str(), "Cfg", cfg, sizeof(cfg))) r.cfg = UserCfgFromBytes(cfg);
    std::string secret;
    // Must come before the lookup: it may supply the password itself or clear the flags that the
    // next condition tests.
    if (MoveOldPwdRecord(ini, path, section, &r)) {
        // moved: the password came with it
    } else if ((r.cfg.byFlags & (USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN)) && krsecret::Available() &&
               krsecret::Lookup(path, r.dwUserId, &secret)) {
        CopyText(r.szPassword, sizeof(r.szPassword), secret.c_str());
        std::fill(secret.begin(), secret.end(), '\0');
    }
    *record = r;
    memset(r.szPassword, 0, sizeof(r.szPassword));
    return record->dwUserId != 0;
}

bool ReadLastLoginUser(LocalUserRecord* record) {
    if (!record) return false;
    StoreUse use;
    char last[12];
    use.ini.GetString("Config", "LastLogin", "", last, sizeof(last));
    if (strncmp(last, "User", 4) != 0) return false;
    // Checked first so that record stays untouched when LastLogin names a section without a usable
    // ID.
    if (ReadId(use.ini, last) == 0) return false;
    if (!ReadLocalUserSection(use.path, last, record)) return false;
    record->byLastLogin = 1;
    return true;
}

std::vector<LocalUserRecord> ReadAllLocalUsers() {
    std::vector<LocalUserRecord> users;
    StoreUse use;
    const int last = LastLoginNumber(use.ini);
    for (int n = 1;; ++n) {
        const std::string name = SectionName(n);
        if (ReadId(use.ini, name) == 0) break;
        LocalUserRecord r;
        ReadLocalUserSection(use.path, name, &r);
        r.byLastLogin = n == last ? 1 : 0;
        users.push_back(r);
        memset(r.szPassword, 0, sizeof(r.szPassword));
    }
    return users;
}

bool SaveLocalUser(const LocalUserRecord& record) {
    if (record.dwUserId == 0) return false;  // an ID of 0 would end the list
    StoreUse use;
    std::string section;
    // The result is not needed: section names either the existing account or the first free place.
    FindUserSection(use.path, record.dwUserId, &section);
    const char* s = section.c_str();
    char id[16];
    snprintf(id, sizeof(id), "%u", record.dwUserId);
    char name[sizeof(record.szName)];
    char portrait[sizeof(record.szPortrait)];
    CopyText(name, sizeof(name), record.szName);
    CopyText(portrait, sizeof(portrait), record.szPortrait);
    unsigned char cfg[kUserCfgBytes];
    UserCfg kept = record.cfg;
    const uint8_t remember = USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN;
    // The password is handled before Cfg is written, because the flags to be saved depend on
    // whether the service took it. szPassword must be filled in whenever a flag is set, since it
    // replaces the stored one.
    if (kept.byFlags & remember) {
        // Without a place for the password, neither box stays ticked.
        if (!SavePassword(use.ini, use.path, section, record))
            kept.byFlags = static_cast<uint8_t>(kept.byFlags & ~remember);
    } else {
        ForgetPassword(use.ini, use.path, section, record.dwUserId);
    }
    UserCfgToBytes(kept, cfg);
    // The chain stops at the first failed write, and LastLogin is changed only after the whole
    // section was written.
    bool ok = use.ini.WriteString(s, "ID", id) && use.ini.WriteString(s, "Name", name) &&
              use.ini.WriteString(s, "Portrait", portrait) && use.ini.WriteStruct(s, "Cfg", cfg, sizeof(cfg));
    if (ok && record.byLastLogin) ok = use.ini.WriteString("Config", "LastLogin", s) != 0;
    // Both branches above deleted this section's Pwd, which may have been the last one that needed
    // the key file.
    if (!AnyOldPwdRecord(use.ini)) unlink(UserStoreKeyPath().c_str());
    if (!ok) KRLOG("UserStore", 6, "SaveLocalUser %u failed\n", record.dwUserId);
    return ok;
}

// A null cfg only asks whether the account exists. Without a stored Cfg the caller gets a default
// UserCfg.
bool ReadUserCfg(uint32_t uid, UserCfg* cfg) {
    StoreUse use;
    std::string section;
    if (!FindUserSection(use.path, uid, &section)) return false;
    unsigned char bytes[kUserCfgBytes];
    if (cfg)
        *cfg = use.ini.GetStruct(section.c_str(), "Cfg", bytes, sizeof(bytes)) ? UserCfgFromBytes(bytes)
                                                                               : UserCfg();
    return true;
}

// Replaces all of Cfg, flags included, but leaves the password in the secret service alone;
// ClearUserSavedPassword is the call that removes it.
bool WriteUserCfg(uint32_t uid, const UserCfg& cfg) {
    StoreUse use;
    std::string section;
    if (!FindUserSection(use.path, uid, &section)) return false;
    unsigned char bytes[kUserCfgBytes];
    UserCfgToBytes(cfg, bytes);
    return use.ini.WriteStruct(section.c_str(), "Cfg", bytes, sizeof(bytes)) != 0;
}

// Clears only the two password flags and keeps the other settings, starting from a default UserCfg
// when none is stored. True means that the account was found.
bool ClearUserSavedPassword(uint32_t uid) {
    StoreUse use;
    std::string section;
    if (!FindUserSection(use.path, uid, &section)) return false;
    unsigned char bytes[kUserCfgBytes];
    UserCfg cfg;
    if (use.ini.GetStruct(section.c_str(), "Cfg", bytes, sizeof(bytes))) cfg = UserCfgFromBytes(bytes);
    cfg.byFlags = static_cast<uint8_t>(cfg.byFlags & ~(USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN));
    UserCfgToBytes(cfg, bytes);
    use.ini.WriteStruct(section.c_str(), "Cfg", bytes, sizeof(bytes));
    ForgetPassword(use.ini, use.path, section, uid);
    return true;
}

// Deletes the numbered folders under member whose id is not in the store's list, and returns how
// many went. With folders 7, 007 and 9 and only account 7 in the store, 7 and 007 share one map
// entry that is erased, 9 is deleted and the result is 1. With no accounts in the store, none is
// spared.
int ClearCacheByIniFileConfig() {
    int clearCache = 0;
    GetClearCacheSaveLogConfig(&clearCache, nullptr, nullptr);
    if (clearCache == 0) return 0;
    const fs::path member = fs::path(krplat::DataRoot()) / "member";
    // Folders named by a non-zero user id; links to folders count too and
    // are removed as links.
    std::map<uint32_t, std::vector<fs::path>> folders;
    std::error_code ec;
    // The error_code forms end the loop instead of throwing, so a missing member folder leaves the
    // map empty. Deletion starts only after the listing is complete.
    for (fs::directory_iterator it(member, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        errno = 0;
        const unsigned long id = strtoul(name.c_str(), nullptr, 10);
        if (id == 0 || errno != 0 || id > 0xFFFFFFFFul) continue;
        std::error_code dirEc;
        if (!it->is_directory(dirEc)) continue;
        folders[static_cast<uint32_t>(id)].push_back(it->path());
    }
    {
        StoreUse use;
        for (int n = 1;; ++n) {
            const uint32_t id = ReadId(use.ini, SectionName(n));
            if (id == 0) break;
            folders.erase(id);
        }
    }
    int deleted = 0;
    for (const auto& [id, paths] : folders) {
        for (const fs::path& p : paths) {
            std::error_code rmEc;
            fs::remove_all(p, rmEc);
            if (rmEc)
                KRLOG("UserStore", 6, "删除%s失败. %d\n", p.c_str(), rmEc.value());
            else
                ++deleted;
        }
    }
    return deleted;
}
