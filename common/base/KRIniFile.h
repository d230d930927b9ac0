#pragma once
// INI configuration files: KRIniFile (the library's own reader and writer,
// exact-case lookups) and CIniProfile (private-profile style: sections and
// keys without regard to case, checksummed structs).
//
// Both rewrite a file through a temporary file, fsync and rename, and hold
// an flock on "<file>.lock" around read-modify-write, so that two processes
// updating one file do not lose each other's changes.

#include <string>
#include <vector>

struct IniEntry {
    // A line Load did not read as an entry (comment, blank, junk, a header
    // it cannot name): kept in `raw` and written back as it stands. A
    // comment also keeps its trimmed text (";..." included) in `key`.
    bool comment = false;
    std::string key;
    std::string value;
    // The line as read, line end included; empty once the entry changed.
    std::string raw;
};

struct IniSection {
    std::string name;
    // False only for the lines before the first section header: written
    // first by Save, never found by a lookup.
    bool hasHeader = true;
    // The header line as read, line end included; empty for a new section.
    std::string raw;
    std::vector<IniEntry> entries;
};

// An exclusive lock of one INI file for a read-modify-write, released when
// destroyed. Locks nothing when the lock file cannot be made. A thread that
// already holds the lock of that path takes it again without waiting.
class KRIniFileLock {
public:
    explicit KRIniFileLock(const char* iniPath);
    ~KRIniFileLock();
    KRIniFileLock(const KRIniFileLock&) = delete;
    KRIniFileLock& operator=(const KRIniFileLock&) = delete;
    bool Locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    bool m_nested = false;
    std::string m_path;
};

// Writes `text` to `path` through a temporary file beside it, fsync and
// rename; keeps the mode of an existing file. A symbolic link is written
// through: the file it points to is replaced, the link stays. False when it
// cannot.
bool KRReplaceFileContents(const std::string& path, const std::string& text);

class KRIniFile {
public:
    KRIniFile() = default;
    ~KRIniFile() = default;
    KRIniFile(const KRIniFile&) = delete;
    KRIniFile& operator=(const KRIniFile&) = delete;

    int Load(const char* path);
    // Takes the file's lock (KRIniFileLock) while it writes.
    int Save(const char* path = nullptr);

    int KRGetProfileString(const char* section, const char* key, char* buf, int size);
    int KRGetProfileInt(const char* section, const char* key, int def);
    float KRGetProfileFloat(const char* section, const char* key, float def);
    // 0 when stored (or unchanged); 1, with a log line, for text that would
    // not read back as written: a line break in the section, key or value,
    // a key that starts with '[' or a blank, a value that ends in a blank.
    int KRWriteProfileString(const char* section, const char* key, const char* value);
    int KRWriteProfileInt(const char* section, const char* key, int value);
    int KRWriteProfileFloat(const char* section, const char* key, float value);
    void DeleteSection(const char* section);
    void DeleteKey(const char* section, const char* key);

    bool IsModified() const { return m_modified; }
    const std::string& Path() const { return m_path; }
    const std::vector<IniSection>& Sections() const { return m_sections; }

private:
    const std::string* Find(const char* section, const char* key) const;
    IniSection* FirstSection(const char* section);

    std::vector<IniSection> m_sections;
    std::string m_path;
    // Line end for lines written new: the file's own, CR LF for a new file.
    std::string m_eol = "\r\n";
    bool m_modified = false;
};

// The program's own INI file. TAVREN_INI names it outright (tests); else it
// sits in the data root as "<executable name>.ini" when the program folder
// is writable or TAVREN_DATA_ROOT is set, else in $XDG_CONFIG_HOME/Tavren,
// seeded from the default INI beside the program on first use.
std::string GetProgramIniPath();

// One read or one write on the program's own INI file. The writes refuse
// what KRWriteProfileString refuses (result 1).
int IniWriteString(const char* section, const char* key, const char* value);
int IniWriteInt(const char* section, const char* key, int value);
// `buf` holds at least 64 bytes. 1 when a non-empty value was found.
int IniReadString(const char* section, const char* key, char* buf, const char* def);
int IniReadInt(const char* section, const char* key, int* out, int def);

// Private-profile access to one file: sections and keys compared without
// regard to case, values trimmed and stripped of enclosing quotes.
class CIniProfile {
public:
    CIniProfile() = default;
    void SetFile(const char* path);
    CIniProfile& File(const char* path) {
        SetFile(path);
        return *this;
    }
    const char* GetFile() const { return m_path; }

    // Nothing is cached: every call reads the file, so there is nothing to
    // flush. Kept for callers that flush after writing.
    void Flush() {}

    // With a null key fills the buffer with every key of the section (each
    // zero-terminated, a second zero after the last); with a null section,
    // with every section name.
    char* GetString(const char* section, const char* key, const char* def, char* buf, int size);
    // 0, with a log line, for a section, key or value holding a line break,
    // a key that starts with '[', and a key or value with blanks at either
    // end (reading trims them).
    int WriteString(const char* section, const char* key, const char* value);
    int GetInt(const char* section, const char* key, int def);
    int WriteInt(const char* section, const char* key, int value);
    // Hex bytes followed by a one-byte checksum (sum of the bytes mod 256).
    // GetStruct fails on a missing key, a length other than `size`, bad hex
    // or a wrong checksum.
    int GetStruct(const char* section, const char* key, void* buf, int size);
    int WriteStruct(const char* section, const char* key, const void* buf, int size);
    int DeleteSection(const char* section);
    int DeleteKey(const char* section, const char* key);

private:
    char m_path[260] = {0};
};
