/*
 * Reads and writes INI files in two ways. KRIniFile loads a file into sections and entries that
 * keep their raw lines, changes them in memory and writes them back on Save, while CIniProfile
 * reads the file anew on each call and ignores case in names. Both write through
 * KRReplaceFileContents, which swaps in a finished temporary file. IniWriteString and ProfileWrite
 * hold a KRIniFileLock from the read to the write, so that two writers do not lose each other's
 * change. The logger's settings pass through the same helpers, registered during static
 * initialization.
 */
#include "KRIniFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRPlatform.h"

// ---------------------------------------------------------------------------
// File helpers

namespace {
// INI paths whose lock this thread holds: a nested lock of the same path
// (a shortcut's Save inside its own read-modify-write) must not wait for
// itself, as a second flock of one file in one process would.
thread_local std::vector<std::string> t_heldIniLocks;
}  // namespace

KRIniFileLock::KRIniFileLock(const char* iniPath) {
    if (!iniPath || !*iniPath) return;
    m_path = iniPath;
    // Paths are compared as text, so a nested lock has to spell the path the same way as the outer
    // one to be recognised.
    for (const std::string& held : t_heldIniLocks) {
        if (held == m_path) {
            m_nested = true;
            return;
        }
    }
    // The lock sits on a file of its own because the INI is replaced by rename: a lock on the old
    // file would not hold off a process that opens the new one.
    const std::string lockPath = m_path + ".lock";
    m_fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A lock that cannot be had is not reported; the caller goes on without it.
    if (m_fd < 0) return;
    // A signal can interrupt the wait, which is then simply taken up again; other errors give up.
    while (flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(m_fd);
            m_fd = -1;
            return;
        }
    }
    t_heldIniLocks.push_back(m_path);
}

KRIniFileLock::~KRIniFileLock() {
    // An object without a descriptor, such as a nested one, leaves the list entry and the lock to
    // the outer object.
    if (m_fd < 0) return;
    for (auto it = t_heldIniLocks.begin(); it != t_heldIniLocks.end(); ++it) {
        if (*it == m_path) {
            t_heldIniLocks.erase(it);
            break;
        }
    }
    close(m_fd);  // closing drops the lock
}

// The file a path names after following symbolic links, so that a link
// stays a link when its file is replaced. A dangling link gives the path it
// points to. Without a link, the path itself.
static std::string WriteTarget(const std::string& path) {
    std::string cur = path;
    // The limit ends a circle of links; the path reached by then is returned.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
        // Some file systems report size 0 for a link, hence the 255. readlink adds no terminating
        // zero, so the string below is built from the returned length.
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(cur.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0) return cur;
        std::string next(buf.data(), static_cast<size_t>(n));
        // A relative target counts from the link's own folder: /a/x.ini pointing to b/y.ini gives
        // /a/b/y.ini.
        if (next[0] != '/') {
            const size_t slash = cur.find_last_of('/');
            if (slash != std::string::npos) next = cur.substr(0, slash + 1) + next;
        }
        cur = next;
    }
    return cur;
}

// Writes the text to a temporary file, syncs it and renames it over the target, so a reader finds
// either the whole old text or the whole new one. On failure the old file stays and the temporary
// one is removed.
bool KRReplaceFileContents(const std::string& linkOrPath, const std::string& text) {
    if (linkOrPath.empty()) return false;
    const std::string path = WriteTarget(linkOrPath);
    // The temporary file lies in the target's folder because rename cannot cross file systems.
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // mkostemp creates the file with mode 0600, so the old file's permissions are carried over; a
    // new file gets 0644.
    fchmod(fd, stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    const bool ok = krplat::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    // The order of the tests matters: close runs even after a failed write, and rename runs only
    // when all before it succeeded.
    if (close(fd) != 0 || !ok || rename(name.data(), path.c_str()) != 0) {
        unlink(name.data());
        return false;
    }
    return true;
}

namespace {

bool HasLineBreak(const char* s) {
    return s && std::strpbrk(s, "\r\n") != nullptr;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Why a write of this text would not read back as written, or null when it
// would. `trimBoth`: the reader trims keys and values at both ends
// (CIniProfile); else only a key's front and a value's end (KRIniFile).
const char* IniTextFault(const char* section, const char* key, const char* value, bool trimBoth) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return "line break";
    // Such a key at the start of a line would read back as a section header.
    if (key && key[0] == '[') return "key starts with '['";
    const size_t nk = key ? std::strlen(key) : 0, nv = value ? std::strlen(value) : 0;
    if (nk && (IsBlank(key[0]) || (trimBoth && IsBlank(key[nk - 1])))) return "blank at the key's end";
    // For KRIniFile a blank at the value's front survives: "k= v" reads back as " v". CIniProfile
    // would trim it.
    if (nv && (IsBlank(value[nv - 1]) || (trimBoth && IsBlank(value[0])))) return "blank at the value's end";
    return nullptr;
}

}  // namespace

// Reads a whole text file as lines without their line ends. False when the
// file cannot be opened.
static bool ReadLines(const char* path, std::vector<std::string>& lines) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    // Line ends of both kinds are dropped, so whoever writes these lines back has to add them.
    while ((n = getline(&buf, &cap, f)) >= 0) {
        std::string s(buf, static_cast<size_t>(n));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        lines.push_back(std::move(s));
    }
    free(buf);
    fclose(f);
    return true;
}

// ---------------------------------------------------------------------------
// KRIniFile

int KRIniFile::Load(const char* path) {
    if (!path) {
        KRLOG("IniFile", 6, "Point is NULL!\n");
        return 1;
    }
    // An object loads once: when m_path is already set no file is opened and the call returns 1.
    FILE* f = m_path.empty() ? fopen(path, "rb") : nullptr;
    if (!f) {
        KRLOG("IniFile", 6, "param is invalid:%d\n", m_path.empty() ? errno : 0);
        return 1;
    }
    auto addEntry = [this](IniEntry&& entry) {
        // Entries ahead of the first header go into a section without one. Lookups skip it, but
        // Save writes it back in its place.
        if (m_sections.empty()) {
            IniSection lead;
            lead.hasHeader = false;
            m_sections.push_back(std::move(lead));
        }
        m_sections.back().entries.push_back(std::move(entry));
    };
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool first = true;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        // rawLine keeps the bytes as read for Save, including a byte-order mark and the line end;
        // raw is the copy cut down for parsing.
        std::string rawLine(buf, static_cast<size_t>(n));
        std::string raw = rawLine;
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
        if (first) {
            // A byte-order mark is not part of the first line's text.
            if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
            // The first line's ending decides which ending Save gives to the lines it builds
            // itself.
            if (rawLine.size() >= 2 && rawLine.compare(rawLine.size() - 2, 2, "\r\n") == 0)
                m_eol = "\r\n";
            else if (!rawLine.empty() && rawLine.back() == '\n')
                m_eol = "\n";
            first = false;
        }
        const bool bracket = !raw.empty() && raw[0] == '[';
        if (bracket) {
            // Text from ';' on is cut before the bracket is looked for. "[log] ; x" names the
            // section "log", while "[a;b]" has no closing bracket left and is kept below as a
            // plain line.
            std::string head = raw.substr(0, raw.find(';'));
            const size_t close = head.find(']');
            if (close != std::string::npos) {
                IniSection sec;
                sec.name = head.substr(1, close - 1);
                sec.raw = std::move(rawLine);
                m_sections.push_back(std::move(sec));
                continue;
            }
        }
        // Trims the line as a whole, so blanks around '=' stay: "  a = 1 " gives the key "a " and
        // the value " 1".
        size_t b = raw.find_first_not_of(" \t");
        if (b == std::string::npos) b = raw.size();
        size_t e = raw.size();
        while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t' || raw[e - 1] == '\r' || raw[e - 1] == '\n'))
            --e;
        const std::string text = raw.substr(b, e - b);
        IniEntry entry;
        const size_t eq = text.find('=');
        if (text.empty() || text[0] == ';' || bracket || eq == std::string::npos) {
            // Kept as it stands: another reader of the file may understand
            // what this one does not.
            if ((text.empty() || text[0] != ';') && !bracket)
                KRLOG("IniFile", 1, "entry is invalid:%s\n", text.c_str());
            // The flag covers blank lines, comments and lines this reader cannot parse; lookups
            // pass over them and Save writes them unchanged.
            entry.comment = true;
            entry.key = text;
        } else {
            entry.key = text.substr(0, eq);
            entry.value = text.substr(eq + 1);
        }
        entry.raw = std::move(rawLine);
        addEntry(std::move(entry));
    }
    free(buf);
    fclose(f);
    m_path = path;
    m_modified = false;
    return 0;
}

// Returns 0 when the file was written or nothing had changed, 1 when there is no path or the write
// failed.
int KRIniFile::Save(const char* path) {
    if (!m_modified) return 0;
    const std::string target = path ? std::string(path) : m_path;
    if (target.empty()) return 1;
    std::string text;
    auto line = [&text, this](const std::string& l, bool asRead) {
        // A last line without its line end gets one when more follows.
        if (!text.empty() && text.back() != '\n') text += m_eol;
        text += l;
        if (!asRead) text += m_eol;
    };
    for (const IniSection& s : m_sections) {
        if (s.hasHeader) {
            // A raw line means unchanged since loading and is written as it was read; without one
            // the text is built from name, key and value.
            if (!s.raw.empty())
                line(s.raw, true);
            else
                line("[" + s.name + "]", false);
        }
        for (const IniEntry& e : s.entries) {
            if (!e.raw.empty()) {
                line(e.raw, true);
            } else if (e.comment) {
                line(e.key, false);
            } else {
                // A key read from an indented line that begins with '['
                // would read back as a section header; the reader drops the
                // leading blank again.
                line((!e.key.empty() && e.key[0] == '[' ? " " : "") + e.key + "=" + e.value, false);
            }
        }
    }
    // Covers just the replacement. A caller that needs load, change and save to be one step must
    // hold the lock itself, as IniWriteString does; this one is then nested.
    KRIniFileLock lock(target.c_str());
    if (!KRReplaceFileContents(target, text)) {
        KRLOG("IniFile", 6, "fIniFile:%s open failed!\n", target.c_str());
        return 1;
    }
    m_modified = false;
    return 0;
}

// Names match case-sensitively, and sections of the same name are searched one after the other
// until one has the key. The pointer leads into the loaded entries, so it must not be kept across
// a write or delete.
const std::string* KRIniFile::Find(const char* section, const char* key) const {
    if (!section || !key) return nullptr;
    for (const IniSection& s : m_sections) {
        if (!s.hasHeader || s.name != section) continue;
        for (const IniEntry& e : s.entries)
            if (!e.comment && e.key == key) return &e.value;
    }
    return nullptr;
}

// Writes and deletes go to this first section, although Find also looks in later ones of the same
// name. A key added here therefore hides the same key further down.
IniSection* KRIniFile::FirstSection(const char* section) {
    for (IniSection& s : m_sections)
        if (s.hasHeader && s.name == section) return &s;
    return nullptr;
}

// Returns the length of the text in the buffer. For a missing key the result is 0 and for an empty
// value the buffer is left as it is, so callers zero it first.
int KRIniFile::KRGetProfileString(const char* section, const char* key, char* buf, int size) {
    const std::string* v = Find(section, key);
    if (!v || !buf || size <= 0) return 0;
    if (!v->empty()) {
        size_t n = v->size();
        if (n > static_cast<size_t>(size - 1)) {
            KRLOG("IniFile", 6, "buff is not long enough when call KRGetProfileString:%s!\n", v->c_str());
            // A value that is too long is cut to leave a byte for the zero: size 4 turns "abcdef"
            // into "abc".
            n = static_cast<size_t>(size - 1);
        }
        std::memcpy(buf, v->data(), n);
        buf[n] = 0;
    }
    return static_cast<int>(strnlen(buf, static_cast<size_t>(size)));
}

int KRIniFile::KRGetProfileInt(const char* section, const char* key, int def) {
    const std::string* v = Find(section, key);
    // The default stands in just for a missing key; a value that does not start with a number
    // gives 0.
    return v ? atoi(v->c_str()) : def;
}

float KRIniFile::KRGetProfileFloat(const char* section, const char* key, float def) {
    const std::string* v = Find(section, key);
    return v ? static_cast<float>(atof(v->c_str())) : def;
}

// Returns 1 when the text is refused and 0 otherwise, also for a null section or key, where
// nothing is written. The change stays in memory until Save.
int KRIniFile::KRWriteProfileString(const char* section, const char* key, const char* value) {
    if (!section || !key) return 0;
    const char* val = value ? value : "";
    if (const char* why = IniTextFault(section, key, val, false)) {
        KRLOG("IniFile", 6, "refused to write [%s] %s: %s\n", section, key, why);
        return 1;
    }
    IniSection* s = FirstSection(section);
    if (!s) {
        IniSection ns;
        ns.name = section;
        m_sections.push_back(std::move(ns));
        s = &m_sections.back();
    }
    for (IniEntry& e : s->entries) {
        if (e.comment || e.key != key) continue;
        // An equal value leaves m_modified alone, so Save does not rewrite the file for nothing.
        // Clearing raw makes Save build the line from the new value.
        if (e.value != val) {
            e.value = val;
            e.raw.clear();
            m_modified = true;
        }
        return 0;
    }
    // A new key goes after the section's last entry, ahead of the lines
    // that follow it (comments, blanks), and never past a header this
    // reader could not name: another reader sees a section start there.
    size_t end = s->entries.size();
    for (size_t i = 0; i < s->entries.size(); ++i) {
        const IniEntry& e = s->entries[i];
        if (e.comment && !e.key.empty() && e.key[0] == '[') {
            end = i;
            break;
        }
    }
    // For two keys followed by a blank line and a comment, end is 4 and pos steps back to 2, right
    // behind the second key. A section of nothing but comments brings pos to 0, and the key then
    // goes after them.
    size_t pos = end;
    while (pos > 0 && s->entries[pos - 1].comment) --pos;
    if (pos == 0) pos = end;
    IniEntry e;
    e.key = key;
    e.value = val;
    s->entries.insert(s->entries.begin() + static_cast<long>(pos), std::move(e));
    m_modified = true;
    return 0;
}

int KRIniFile::KRWriteProfileInt(const char* section, const char* key, int value) {
    char t[16];
    snprintf(t, sizeof(t), "%d", value);
    return KRWriteProfileString(section, key, t);
}

int KRIniFile::KRWriteProfileFloat(const char* section, const char* key, float value) {
    char t[64];
    snprintf(t, sizeof(t), "%f", static_cast<double>(value));
    return KRWriteProfileString(section, key, t);
}

// Removes the first section of that name with its comments; a later one of the same name stays.
void KRIniFile::DeleteSection(const char* section) {
    if (!section) return;
    for (auto it = m_sections.begin(); it != m_sections.end(); ++it) {
        if (it->hasHeader && it->name == section) {
            m_sections.erase(it);
            m_modified = true;
            return;
        }
    }
}

void KRIniFile::DeleteKey(const char* section, const char* key) {
    if (!section || !key) return;
    IniSection* s = FirstSection(section);
    if (!s) return;
    for (auto it = s->entries.begin(); it != s->entries.end(); ++it) {
        if (!it->comment && it->key == key) {
            s->entries.erase(it);
            m_modified = true;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The program's own INI file

static bool CopyFileIfMissing(const std::string& from, const std::string& to) {
    // An existing target counts as success and is left alone, so settings already changed there
    // are not overwritten.
    if (access(to.c_str(), F_OK) == 0) return true;
    std::vector<std::string> lines;
    if (!ReadLines(from.c_str(), lines)) return false;
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    return KRReplaceFileContents(to, text);
}

// Picks the path in a fixed order: the one set in the environment, the data root if set, beside
// the program if that folder is writable, else the user's configuration folder. Asked anew on each
// call, so a changed environment takes effect at once.
std::string GetProgramIniPath() {
    const char* o = getenv("TAVREN_INI");
    if (o && *o) return o;
    const std::string besideProgram = GetModulePathWithExt(".ini");
    const std::string name = GetFileNamePart(besideProgram.c_str());
    const char* dataRoot = getenv("TAVREN_DATA_ROOT");
    if (dataRoot && *dataRoot) return krplat::DataRoot() + "/" + name;
    if (access(krplat::ProgramFolder().c_str(), W_OK) == 0) return besideProgram;
    const std::string dir = krplat::ConfigHome() + "/Tavren";
    krplat::MakeDirs(dir);
    const std::string path = dir + "/" + name;
    // The result does not matter: without a file to copy the path is still the right one, and the
    // first write creates it.
    CopyFileIfMissing(besideProgram, path);
    return path;
}

int IniWriteString(const char* section, const char* key, const char* value) {
    const std::string path = GetProgramIniPath();
    // Held across load and save, so that another process taking the same lock cannot write in
    // between and have its change overwritten.
    KRIniFileLock lock(path.c_str());
    KRIniFile ini;
    // A failed load is accepted: for a missing file the object stays empty, and Save, given the
    // path explicitly, creates it.
    ini.Load(path.c_str());
    if (ini.KRWriteProfileString(section, key, value) != 0) return 1;
    return ini.Save(path.c_str());
}

int IniWriteInt(const char* section, const char* key, int value) {
    char t[16];
    snprintf(t, sizeof(t), "%d", value);
    return IniWriteString(section, key, t);
}

int IniReadString(const char* section, const char* key, char* buf, const char* def) {
    if (!buf) return 0;
    // The size is fixed: the caller's buffer must hold 64 bytes, and longer values are cut to 63
    // characters.
    std::memset(buf, 0, 64);
    const std::string path = GetProgramIniPath();
    KRIniFile ini;
    ini.Load(path.c_str());
    ini.KRGetProfileString(section, key, buf, 64);
    // An empty value counts as missing, so it gives the default and the result 0.
    if (buf[0]) return 1;
    if (def) snprintf(buf, 64, "%s", def);
    return 0;
}

// Returns 1 when the file supplied the value and 0 when the default was used. Text that is no
// number counts as supplied and gives 0.
int IniReadInt(const char* section, const char* key, int* out, int def) {
    char buf[64] = {0};
    const std::string path = GetProgramIniPath();
    KRIniFile ini;
    ini.Load(path.c_str());
    ini.KRGetProfileString(section, key, buf, 64);
    if (buf[0]) {
        if (out) *out = atoi(buf);
        return 1;
    }
    if (out) *out = def;
    return 0;
}

// ---------------------------------------------------------------------------
// CIniProfile

namespace {

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A section header's name, or false when the line is not one.
bool SectionName(const std::string& line, std::string& name) {
    // The byte-order mark of a file's first line is not part of its text.
    const std::string t = Trim(line.compare(0, 3, "\xEF\xBB\xBF") == 0 ? line.substr(3) : line);
    if (t.empty() || t[0] != '[') return false;
    // A missing closing bracket is accepted here: "[log" names the section "log", while KRIniFile
    // keeps such a line as plain text.
    const size_t close = t.find(']');
    name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

// A key line's key and value, or false for comments and other lines.
bool KeyLine(const std::string& line, std::string& key, std::string& value) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    // One pair of matching quotes is removed after the trimming, so quotes can protect blanks: the
    // value "' a '" yields " a ".
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return true;
}

bool SameText(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Line range of the first section of that name: [header, end). False when
// there is none.
bool FindSection(const std::vector<std::string>& lines, const char* section, size_t& head, size_t& end) {
    std::string name;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!SectionName(lines[i], name) || !SameText(name, section)) continue;
        // The range ends at the next header or at the end of the file, so comments and blank lines
        // ahead of that header belong to this section.
        head = i;
        end = i + 1;
        while (end < lines.size() && !SectionName(lines[end], name)) ++end;
        return true;
    }
    return false;
}

// Searches just the first section of that name. The value counts only when the result is true;
// otherwise it may hold that of the last key line passed.
bool FindValue(const char* path, const char* section, const char* key, std::string& value) {
    std::vector<std::string> lines;
    size_t head, end;
    if (!ReadLines(path, lines) || !FindSection(lines, section, head, end)) return false;
    std::string k;
    for (size_t i = head + 1; i < end; ++i)
        if (KeyLine(lines[i], k, value) && SameText(k, key)) return true;
    return false;
}

bool WriteLines(const char* path, const std::vector<std::string>& lines) {
    // Every line gets "\r\n", so a CIniProfile write turns a file with plain "\n" ends over to
    // these.
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    return KRReplaceFileContents(path, text);
}

// Sets (value non-null) or removes (value null) a key; removes the whole
// section when key is null.
int ProfileWrite(const char* path, const char* section, const char* key, const char* value) {
    if (!path[0] || !section) return 0;
    KRIniFileLock lock(path);
    std::vector<std::string> lines;
    // A file that is not there gives no lines, and setting a value then creates it.
    ReadLines(path, lines);
    size_t head = 0, end = 0;
    const bool found = FindSection(lines, section, head, end);
    if (!key) {
        // Removing what is not there counts as success and leaves the file untouched.
        if (!found) return 1;
        lines.erase(lines.begin() + static_cast<long>(head), lines.begin() + static_cast<long>(end));
        return WriteLines(path, lines) ? 1 : 0;
    }
    if (!found) {
        if (!value) return 1;
        lines.push_back(std::string("[") + section + "]");
        lines.push_back(std::string(key) + "=" + value);
        return WriteLines(path, lines) ? 1 : 0;
    }
    std::string k, v;
    // Starts at the header, so in a section without keys the new line goes right below it;
    // otherwise it follows the last key, ahead of trailing comments and blanks.
    size_t lastKey = head;
    for (size_t i = head + 1; i < end; ++i) {
        if (!KeyLine(lines[i], k, v)) continue;
        lastKey = i;
        // The first match is replaced or removed and the search ends; the line written takes the
        // caller's spelling of the key.
        if (!SameText(k, key)) continue;
        if (value)
            lines[i] = std::string(key) + "=" + value;
        else
            lines.erase(lines.begin() + static_cast<long>(i));
        return WriteLines(path, lines) ? 1 : 0;
    }
    if (!value) return 1;
    lines.insert(lines.begin() + static_cast<long>(lastKey + 1), std::string(key) + "=" + value);
    return WriteLines(path, lines) ? 1 : 0;
}

// Copies zero-terminated names into buf with a second zero after the last;
// cut lists end with two zeros and report size - 2.
int CopyList(const std::vector<std::string>& names, char* buf, int size) {
    if (size < 2) {
        if (size == 1) buf[0] = 0;
        return 0;
    }
    size_t pos = 0;
    // One byte is held back for the second zero.
    const size_t room = static_cast<size_t>(size) - 1;
    for (const std::string& n : names) {
        // With "ab" and "cd" and size 6, room is 5: "ab" takes three bytes, of "cd" just "c" fits,
        // two zeros follow and the result is 4. With size 7 both fit and the result is 6.
        if (pos + n.size() + 1 > room) {
            const size_t take = room > pos + 1 ? room - pos - 1 : 0;
            std::memcpy(buf + pos, n.data(), take);
            pos += take;
            buf[pos] = 0;
            buf[size - 1] = 0;
            return size - 2;
        }
        std::memcpy(buf + pos, n.c_str(), n.size() + 1);
        pos += n.size() + 1;
    }
    buf[pos] = 0;
    return static_cast<int>(pos);
}

}  // namespace

void CIniProfile::SetFile(const char* path) {
    if (!path) {
        m_path[0] = 0;
        return;
    }
    // strncpy writes no zero when the path fills the buffer, so the next line sets it; a longer
    // path is cut.
    strncpy(m_path, path, sizeof(m_path));
    m_path[sizeof(m_path) - 1] = 0;
}

char* CIniProfile::GetString(const char* section, const char* key, const char* def, char* buf, int size) {
    if (!buf || size <= 0) return buf;
    std::memset(buf, 0, static_cast<size_t>(size));
    std::vector<std::string> names;
    // A null section asks for the names of all sections, a null key for the key names of one
    // section; both come back as a list in CopyList's form.
    if (!section || !key) {
        std::vector<std::string> lines;
        ReadLines(m_path, lines);
        std::string name, k, v;
        if (!section) {
            for (const std::string& l : lines)
                if (SectionName(l, name)) names.push_back(name);
        } else {
            size_t head, end;
            if (FindSection(lines, section, head, end))
                for (size_t i = head + 1; i < end; ++i)
                    if (KeyLine(lines[i], k, v)) names.push_back(k);
        }
        CopyList(names, buf, size);
        return buf;
    }
    std::string value;
    // The default is trimmed like a value read from the file.
    if (!FindValue(m_path, section, key, value)) value = Trim(def ? def : "");
    snprintf(buf, static_cast<size_t>(size), "%s", value.c_str());
    return buf;
}

// Returns 1 on success and 0 on failure, the reverse of KRIniFile's writers. A null value removes
// the key and a null key removes the section.
int CIniProfile::WriteString(const char* section, const char* key, const char* value) {
    if (!section && !key && !value) return 1;
    if (const char* why = IniTextFault(section, key, value, true)) {
        KRLOG("IniFile", 6, "refused to write [%s] %s: %s\n", section ? section : "", key ? key : "", why);
        return 0;
    }
    return ProfileWrite(m_path, section, key, value);
}

int CIniProfile::GetInt(const char* section, const char* key, int def) {
    std::string value;
    if (!section || !key || !FindValue(m_path, section, key, value)) return def;
    return atoi(value.c_str());
}

int CIniProfile::WriteInt(const char* section, const char* key, int value) {
    char t[32];
    snprintf(t, sizeof(t), "%d", value);
    return WriteString(section, key, t);
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads bytes stored as hex digits with a checksum byte at the end. The buffer is written after
// all checks have passed, so on a result of 0 it is unchanged.
int CIniProfile::GetStruct(const char* section, const char* key, void* buf, int size) {
    std::string value;
    if (!section || !key || !buf || size < 0 || !FindValue(m_path, section, key, value)) return 0;
    // Two digits per byte plus two for the checksum: a struct of 3 bytes needs exactly 8
    // characters.
    if (value.size() != static_cast<size_t>(size) * 2 + 2) return 0;
    std::vector<unsigned char> bytes(static_cast<size_t>(size) + 1);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int hi = HexDigit(value[2 * i]), lo = HexDigit(value[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    unsigned sum = 0;
    for (int i = 0; i < size; ++i) sum += bytes[static_cast<size_t>(i)];
    // The checksum is the low byte of the sum of the data bytes, the same value WriteStruct
    // appends.
    if ((sum & 0xFF) != bytes[static_cast<size_t>(size)]) return 0;
    std::memcpy(buf, bytes.data(), static_cast<size_t>(size));
    return 1;
}

int CIniProfile::WriteStruct(const char* section, const char* key, const void* buf, int size) {
    if (!section || !key) return 0;
    // A null buffer removes the key.
    if (!buf) return WriteString(section, key, nullptr);
    if (size < 0) return 0;
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    std::string text;
    unsigned sum = 0;
    for (int i = 0; i < size; ++i) {
        text += kHex[p[i] >> 4];
        text += kHex[p[i] & 15];
        sum += p[i];
    }
    // The bytes 10 and FF sum to 10F in hex, whose low byte 0F is appended, giving "10FF0F".
    text += kHex[(sum >> 4) & 15];
    text += kHex[sum & 15];
    return WriteString(section, key, text.c_str());
}

int CIniProfile::DeleteSection(const char* section) {
    return WriteString(section, nullptr, nullptr);
}

int CIniProfile::DeleteKey(const char* section, const char* key) {
    // Needed because WriteString takes a null key as an order to remove the whole section.
    if (!key) return 0;
    return WriteString(section, key, nullptr);
}

// The logger sits below this code and reads and saves its settings, section
// "log" of the program's INI, through this store. The base library's link
// interface names the anchor, so every program that links it has the store
// in place before main.
namespace {

void ReadLogSettings(const char* const* keys, std::string* values, size_t count) {
    const std::string path = GetProgramIniPath();
    KRIniFile ini;
    // A missing file gives the defaults without a complaint (a fresh
    // install has none yet).
    if (access(path.c_str(), F_OK) == 0) ini.Load(path.c_str());
    for (size_t i = 0; i < count; ++i) {
        // Zeroed for each key because KRGetProfileString leaves the buffer alone when the key is
        // missing; the value is then an empty string, and longer ones are cut to 255 characters.
        char b[256] = {0};
        ini.KRGetProfileString("log", keys[i], b, sizeof(b));
        values[i] = b;
    }
}

void WriteLogSetting(const char* key, const char* value) {
    IniWriteString("log", key, value);
}

// Registered by address, so it has to exist for the whole run of the program; as a namespace-scope
// constant it does.
constexpr KRLogSettingsStore kLogSettingsStore{&ReadLogSettings, &WriteLogSetting};

}  // namespace

extern "C" {
// A const at namespace scope has internal linkage in C++; this declaration makes the name visible
// to the linker, which has to find it as the anchor.
extern const bool kr_ini_log_settings;
// The comma expression registers the store as a side effect of initializing the flag; the flag's
// own value carries no information.
const bool kr_ini_log_settings = (SetLogSettingsStore(&kLogSettingsStore), true);
}
