#pragma once
// The account store: the user's remembered accounts in an INI-format file,
// "$XDG_CONFIG_HOME/Pellmark/<program>.krdb" (folder 0700, file 0600).
//
//   [Config]  LastLogin=User<n>
//   [User<n>] ID=<uid> Name=<log-in name> Portrait=<file> Cfg=<UserCfg struct>
//             Pwd=<48-byte record>: left by earlier versions only, see below
//
// n runs 1, 2, ... without gaps; an ID of 0 (or none) ends the list.
//
// A remembered password goes to the desktop secret store (KRSecretStore.h).
// Without one the account is remembered and its password is not: both
// remember flags are cleared. Earlier versions kept the password in `Pwd`,
// XORed with a key in a file beside the store, which anyone who can read the
// folder undoes; such a record is read once, moved into the secret store
// when one answers and deleted otherwise, and the key file goes with the
// last of them.
//
// Every function here may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// UserCfg flags.
enum : uint8_t {
    USERCFG_VIDEO_ALWAYS = 0x01,  // local video window always shown
    USERCFG_REMEMBER_PWD = 0x02,  // remember the password
    USERCFG_AUTO_LOGIN = 0x04,    // log in automatically
};

// The 6-byte settings of an account, stored little-endian in this order.
struct UserCfg {
    uint16_t wVideoCloseMinutes = 2;  // local video window closes after (1..999)
    uint8_t byMicGainStep = 4;        // microphone gain step (1..32)
    uint8_t byFlags = 0;              // USERCFG_*
    uint8_t byReserved[2] = {0, 0};
};
constexpr int kUserCfgBytes = 6;
void UserCfgToBytes(const UserCfg& cfg, unsigned char out[kUserCfgBytes]);
UserCfg UserCfgFromBytes(const unsigned char in[kUserCfgBytes]);

constexpr int kPasswordRecordBytes = 48;

struct LocalUserRecord {
    uint32_t dwUserId = 0;
    char szName[256] = {0};
    char szPortrait[48] = {0};
    char szPassword[48] = {0};  // plain, zero-terminated; empty when none is remembered
    UserCfg cfg;
    uint8_t byLastLogin = 0;  // 1 for the account LastLogin names
};

// The cached path, kept until ReleaseUserStorePath.
std::string GetUserStorePath();
void ReleaseUserStorePath();
// Path of the key file an earlier version kept beside the store.
std::string UserStoreKeyPath();

// The section "User<n>" whose ID is `uid`: true, and its name in `section`.
// When none, `section` gets the first free section name (the one whose ID
// read 0) and the result is false.
bool FindUserSection(const std::string& path, uint32_t uid, std::string* section);
// The account LastLogin names, when it exists (flagged as last log-in).
bool ReadLastLoginUser(LocalUserRecord* record);
// Every account in order; the one LastLogin names is flagged.
std::vector<LocalUserRecord> ReadAllLocalUsers();
// Reads one section into `record` (its password included when remembered).
bool ReadLocalUserSection(const std::string& path, const std::string& section, LocalUserRecord* record);
// Writes the account to its section (or the first free one). The password
// is kept only while the flags hold USERCFG_REMEMBER_PWD or
// USERCFG_AUTO_LOGIN and a secret service takes it; a set byLastLogin makes
// it the LastLogin.
bool SaveLocalUser(const LocalUserRecord& record);
bool ReadUserCfg(uint32_t uid, UserCfg* cfg);
bool WriteUserCfg(uint32_t uid, const UserCfg& cfg);
// Clears both remember flags and the password; false when the user has no section.
bool ClearUserSavedPassword(uint32_t uid);

// With ClearCache set, deletes the data root's "member/<id>" folders of
// accounts that are not remembered. Returns how many it deleted.
int ClearCacheByIniFileConfig();

// XORs `len` bytes of `src` (zeros when null) with the key, repeated: how
// the old records were scrambled.
void XorScramble(unsigned char* dst, const unsigned char* src, size_t len, const unsigned char* key,
                 size_t keyLen);
