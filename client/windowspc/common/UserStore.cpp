/*
 * Keeps the local users in an ini file: sections User1, User2 and so on, plus a Config entry
 * naming the last login. A store call makes a StoreUse for the path and the ini object, finds the
 * user's section and works on its fields. The first section without a usable ID ends the list, so
 * the numbering must have no gaps. Passwords go to the secret store when it takes them, otherwise
 * into the section, scrambled with a key from a separate file. The cached path and the last found
 * section are shared under g_storeLock. The same list decides which member folders the cache
 * clearing spares.
 */
#include "UserStore.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#include "AppConfig.h"
#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRIniFile.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRSecretStore.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyBytes = 16;

// Guards the cached store path and the last found section.
std::mutex g_storeLock;
std::string g_storePath;   // guarded by g_storeLock
std::string g_cachedPath;  // guarded by g_storeLock: the store of the pair below
uint32_t g_cachedUid = 0;  // guarded by g_storeLock
int g_cachedNumber = 0;    // guarded by g_storeLock

// Both the store and the key file carry this name, so a program file with another name has its own
// users and its own key.
std::string ProgramName() {
    return GetFileNamePart(GetModulePathWithExt("").c_str());
}

std::string SectionName(int n) {
    return "User" + std::to_string(n);
}

// Returns 0 for whatever is not a usable ID: a missing entry, text with no number in front, or a
// value beyond 32 bits such as 4294967296. Callers take 0 as the end of the list.
uint32_t ReadId(CIniProfile& ini, const std::string& section) {
    char text[32];
    ini.GetString(section.c_str(), "ID", "0", text, sizeof(text));
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || v > 0xFFFFFFFFul) return 0;
    return static_cast<uint32_t>(v);
}

// The user's key: read from the key file, or (with `create`) made once.
bool LoadKey(bool create, unsigned char key[kKeyBytes]) {
    const std::string path = UserStoreKeyPath();
    // Two passes: when the key is missing the first one makes it, and if another process links its
    // own key sooner, the second pass reads that one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kKeyBytes &&
                            read(fd, key, kKeyBytes) == static_cast<ssize_t>(kKeyBytes);
            close(fd);
            // An unusable file is reported, not replaced: a new key could not undo records written
            // with the old one.
            if (!ok) KRLOG("UserStore", 6, "key file %s is not usable\n", path.c_str());
            return ok;
        }
        if (errno != ENOENT || !create) return false;
        // Written whole under a temporary name, then linked into place: a
        // second process either wins the link or reads the finished file.
        std::string tmpl = path + ".XXXXXX";
        // The temporary file lies in the same folder as the key, as a hard link cannot cross file
        // systems.
        const int tfd = mkostemp(tmpl.data(), O_CLOEXEC);
        if (tfd < 0) return false;
        unsigned char fresh[kKeyBytes];
        const bool written = getrandom(fresh, sizeof(fresh), 0) == static_cast<ssize_t>(sizeof(fresh)) &&
                             fchmod(tfd, 0600) == 0 && krplat::WriteAll(tfd, fresh, sizeof(fresh)) &&
                             fsync(tfd) == 0;
        close(tfd);
        // link fails when the name already exists, where a rename would replace a key that is in
        // use.
        const bool linked = written && link(tmpl.c_str(), path.c_str()) == 0;
        // Saved before unlink can change errno.
        const int linkErr = errno;
        unlink(tmpl.c_str());
        if (linked) {
            memcpy(key, fresh, sizeof(fresh));
            return true;
        }
        if (!written || linkErr != EEXIST) return false;
    }
    return false;
}

// The program's own generator for the filler; the C library's stays alone.
unsigned char FillerByte() {
    // The range 30 to 229 leaves out the zero byte. Each thread has its own generator, so no lock
    // is needed.
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<unsigned char>(std::uniform_int_distribution<int>(30, 229)(gen));
}

// Length of `text` cut to at most `max` bytes at a whole UTF-8 character.
size_t CutUtf8(const char* text, size_t max) {
    // Looks one byte past max, just enough to tell a text that fits from one that must be cut.
    size_t n = strnlen(text, max + 1);
    if (n <= max) return n;
    // Steps back over continuation bytes. With max 3 and the bytes 61 62 C3 A9, index 3 holds A9,
    // so the cut moves to 2 and the two-byte character is dropped whole.
    n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The size must be at least 1. No more than size bytes of src are looked at, so a source field of
// that size needs no terminator.
void CopyText(char* dst, size_t size, const char* src) {
    const size_t n = CutUtf8(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool WritePwdRecord(CIniProfile& ini, const std::string& section, const char* password) {
    unsigned char key[kKeyBytes];
    if (!LoadKey(true, key)) {
        KRLOG("UserStore", 6, "no key file for the password of %s\n", section.c_str());
        return false;
    }
    unsigned char plain[kPasswordRecordBytes];
    const size_t n = CutUtf8(password, kPasswordRecordBytes - 1);
    memcpy(plain, password, n);
    plain[n] = 0;
    // The record is stored at its full length, so without this the bytes behind the terminator
    // would be leftover stack contents.
    for (size_t i = n + 1; i < sizeof(plain); ++i) plain[i] = FillerByte();
    unsigned char record[kPasswordRecordBytes];
    XorScramble(record, plain, sizeof(record), key, sizeof(key));
    memset(plain, 0, sizeof(plain));
    memset(key, 0, sizeof(key));
    return ini.WriteStruct(section.c_str(), "Pwd", record, sizeof(record)) != 0;
}

// Leaves out untouched when it returns false. LoadKey is told not to create a key, since a fresh
// one could not undo an existing record.
bool ReadPwdRecord(CIniProfile& ini, const std::string& section, char* out, size_t size) {
    char text[129];
    ini.GetString(section.c_str(), "Pwd", "", text, sizeof(text));
    // The stored text must be two characters for each byte plus two more; a record of another
    // length is refused before decoding.
    if (strlen(text) != kPasswordRecordBytes * 2 + 2) return false;
    unsigned char record[kPasswordRecordBytes];
    if (!ini.GetStruct(section.c_str(), "Pwd", record, sizeof(record))) return false;
    unsigned char key[kKeyBytes];
    if (!LoadKey(false, key)) return false;
    // The extra byte guarantees a terminator even when the decoded record contains no zero.
    unsigned char plain[kPasswordRecordBytes + 1];
    XorScramble(plain, record, kPasswordRecordBytes, key, sizeof(key));
    plain[kPasswordRecordBytes] = 0;
    CopyText(out, size, reinterpret_cast<const char*>(plain));
    memset(plain, 0, sizeof(plain));
    memset(key, 0, sizeof(key));
    return true;
}

// The Pwd entry is deleted when the secret store has taken the password, and also when the new
// record cannot be written, so the section does not keep an older password.
void SavePassword(CIniProfile& ini, const std::string& path, const std::string& section,
                  const LocalUserRecord& r) {
    char password[kPasswordRecordBytes];
    CopyText(password, sizeof(password), r.szPassword);
    if (krsecret::Available() &&
        krsecret::Store(path, r.dwUserId, std::string("Tavren account ") + r.szName, password)) {
        ini.DeleteKey(section.c_str(), "Pwd");
    } else if (!WritePwdRecord(ini, section, password)) {
        ini.DeleteKey(section.c_str(), "Pwd");
    }
    memset(password, 0, sizeof(password));
}

void ForgetPassword(CIniProfile& ini, const std::string& path, const std::string& section, uint32_t uid) {
    ini.DeleteKey(section.c_str(), "Pwd");
    if (krsecret::Available()) krsecret::Clear(path, uid);
}

// Releases the store path when a store function ends.
struct StoreUse {
    // The path is copied, so a release by another call running at the same time does not disturb
    // this one.
    StoreUse() : path(GetUserStorePath()) { ini.SetFile(path.c_str()); }
    ~StoreUse() { ReleaseUserStorePath(); }
    StoreUse(const StoreUse&) = delete;
    StoreUse& operator=(const StoreUse&) = delete;
    std::string path;
    CIniProfile ini;
};

// Returns 12 for "User12" and 0 when no last login is recorded; 0 matches no section, as the
// numbers start at 1.
int LastLoginNumber(CIniProfile& ini) {
    char last[12];
    ini.GetString("Config", "LastLogin", "", last, sizeof(last));
    if (strncmp(last, "User", 4) != 0) return 0;
    return atoi(last + 4);
}

}  // namespace

// Laid out byte by byte, so the stored form does not depend on struct padding or on the machine's
// byte order: 300 minutes becomes 2C 01. UserCfgFromBytes reads the same positions, so the two
// must change together.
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

// XOR undoes itself, so the same call with the same key both scrambles and restores. The key
// repeats: with 16 key bytes, the byte at index 17 is combined with key[1]. A null src counts as
// zeros, and a key length of 0 copies src unchanged.
void XorScramble(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* key,
                 size_t keyLen) {
    if (!dst) return;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char s = src ? src[i] : 0;
        dst[i] = keyLen ? static_cast<unsigned char>(s ^ key[i % keyLen]) : s;
    }
}

std::string UserStoreFilePath() {
    const std::string dir = krplat::ConfigHome() + "/Pellmark";
    krplat::MakeDirs(dir);
    const std::string path = dir + "/" + ProgramName() + ".krdb";
    // Made private before anything is written; writes keep the mode.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st;
        // The mode passed to open counts only for a new file, so an existing one is changed here.
        // The mask drops the file type bits: 0100644 becomes 0644, which differs from 0600.
        if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) fchmod(fd, 0600);
        close(fd);
    }
    return path;
}

std::string UserStoreKeyPath() {
    return krplat::ConfigHome() + "/Pellmark/" + ProgramName() + ".key";
}

// The first use after a release works the path out again, and with it creates the file if it is
// missing.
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

// Returns false with section set to the first free name when uid is not found; SaveLocalUser puts
// a new user there. With IDs in User1, User2 and User4 the search stops at User3, so User3 is the
// free name and User4 is not reached. A uid of 0 is never found, because 0 ends the search.
bool FindUserSection(const std::string& path, uint32_t uid, std::string* section) {
    CIniProfile ini;
    ini.SetFile(path.c_str());
    if (uid != 0) {
        int cached = 0;
        {
            std::lock_guard<std::mutex> lock(g_storeLock);
            // Only the number is taken under the lock; the file is read after the lock is
            // released.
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

// The record is overwritten even when the section has no usable ID and the result is false.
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
    // The secret store is asked only when a flag says that a password was kept. Otherwise, or when
    // it has nothing to give, the Pwd entry of the section is tried.
    if ((r.cfg.byFlags & (USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN)) && krsecret::Available() &&
        krsecret::Lookup(path, r.dwUserId, &secret)) {
        CopyText(r.szPassword, sizeof(r.szPassword), secret.c_str());
        std::fill(secret.begin(), secret.end(), '\0');
    } else {
        ReadPwdRecord(ini, section, r.szPassword, sizeof(r.szPassword));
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
    if (ReadId(use.ini, last) == 0) return false;
    if (!ReadLocalUserSection(use.path, last, record)) return false;
    record->byLastLogin = 1;
    return true;
}

// Goes through the sections in number order up to the first without a usable ID, so at most one
// record gets byLastLogin.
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
    // Found or not, section now names the place to write: the user's own section or the first free
    // one.
    FindUserSection(use.path, record.dwUserId, &section);
    const char* s = section.c_str();
    char id[16];
    snprintf(id, sizeof(id), "%u", record.dwUserId);
    char name[sizeof(record.szName)];
    char portrait[sizeof(record.szPortrait)];
    CopyText(name, sizeof(name), record.szName);
    CopyText(portrait, sizeof(portrait), record.szPortrait);
    unsigned char cfg[kUserCfgBytes];
    UserCfgToBytes(record.cfg, cfg);
    // The chain stops at the first failed write, and the password and LastLogin are then left as
    // they were.
    bool ok = use.ini.WriteString(s, "ID", id) && use.ini.WriteString(s, "Name", name) &&
              use.ini.WriteString(s, "Portrait", portrait) && use.ini.WriteStruct(s, "Cfg", cfg, sizeof(cfg));
    if (ok) {
        // Either flag keeps the password, as an automatic login needs it too. A password that
        // cannot be stored does not change the result.
        if (record.cfg.byFlags & (USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN))
            SavePassword(use.ini, use.path, section, record);
        else
            ForgetPassword(use.ini, use.path, section, record.dwUserId);
        if (record.byLastLogin) ok = use.ini.WriteString("Config", "LastLogin", s) != 0;
    }
    if (!ok) KRLOG("UserStore", 6, "SaveLocalUser %u failed\n", record.dwUserId);
    return ok;
}

// A null cfg only asks whether the user exists. Settings that cannot be read come back as the
// defaults of UserCfg.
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

bool WriteUserCfg(uint32_t uid, const UserCfg& cfg) {
    StoreUse use;
    std::string section;
    if (!FindUserSection(use.path, uid, &section)) return false;
    unsigned char bytes[kUserCfgBytes];
    UserCfgToBytes(cfg, bytes);
    return use.ini.WriteStruct(section.c_str(), "Cfg", bytes, sizeof(bytes)) != 0;
}

bool ClearUserSavedPassword(uint32_t uid) {
    StoreUse use;
    std::string section;
    if (!FindUserSection(use.path, uid, &section)) return false;
    unsigned char bytes[kUserCfgBytes];
    UserCfg cfg;
    if (use.ini.GetStruct(section.c_str(), "Cfg", bytes, sizeof(bytes))) cfg = UserCfgFromBytes(bytes);
    // Both flags go together, because ReadLocalUserSection asks the secret store when either one
    // is set.
    cfg.byFlags = static_cast<uint8_t>(cfg.byFlags & ~(USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN));
    UserCfgToBytes(cfg, bytes);
    use.ini.WriteStruct(section.c_str(), "Cfg", bytes, sizeof(bytes));
    ForgetPassword(use.ini, use.path, section, uid);
    return true;
}

int ClearCacheByIniFileConfig() {
    int clearCache = 0;
    GetClearCacheSaveLogConfig(&clearCache, nullptr, nullptr);
    if (clearCache == 0) return 0;
    const fs::path member = fs::path(krplat::DataRoot()) / "member";
    // Folders named by a non-zero user id; links to folders count too and
    // are removed as links.
    std::map<uint32_t, std::vector<fs::path>> folders;
    std::error_code ec;
    // An error ends the scan, so without a member folder nothing is collected and the result is 0.
    for (fs::directory_iterator it(member, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // strtoul would also accept a sign or leading blanks, so names with anything but digits
        // are passed over first.
        if (name.empty() || name[0] == '.' || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        errno = 0;
        const unsigned long id = strtoul(name.c_str(), nullptr, 10);
        if (id == 0 || errno != 0 || id > 0xFFFFFFFFul) continue;
        std::error_code dirEc;
        if (!it->is_directory(dirEc)) continue;
        // Each ID holds a list, as folders named 7 and 007 give the same number.
        folders[static_cast<uint32_t>(id)].push_back(it->path());
    }
    {
        StoreUse use;
        for (int n = 1;; ++n) {
            const uint32_t id = ReadId(use.ini, SectionName(n));
            if (id == 0) break;
            // Users in the store drop out of the map, so what remains are folders of IDs not
            // listed there. Deleting starts only after the scan, so the directory iterator does
            // not walk a folder that is changing.
            folders.erase(id);
        }
    }
    int deleted = 0;
    for (const auto& [id, paths] : folders) {
        for (const fs::path& p : paths) {
            std::error_code rmEc;
            // A folder that cannot be removed is logged and the loop goes on; the result counts
            // removed folders, not the files in them.
            fs::remove_all(p, rmEc);
            if (rmEc)
                KRLOG("UserStore", 6, "删除%s失败. %d\n", p.c_str(), rmEc.value());
            else
                ++deleted;
        }
    }
    return deleted;
}
