/*
 * Works on files below one open folder by walking a relative name part by part, each openat
 * starting from the descriptor of the folder before it. OpenParent does that walk and hands back
 * the parent's descriptor with the last part of the name; the operations on relative names act on
 * that pair and then close the descriptor. RemoveTree and MakeDir take a single plain name instead
 * and use the root descriptor directly. OpenParent also resets the refusal flag, so the flag must
 * be read before the next operation that walks a name.
 */
#include "ConfinedFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "UpdateLogic.h"
#include "UpdateTrust.h"

namespace krupdate {

namespace {

// O_NOFOLLOW covers only the last part of a path, which is enough here because these flags are
// used with one part per openat.
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties the folder behind dirFd; removing the folder itself and closing dirFd stay with the
// caller. The depth limit bounds both the recursion and the descriptors held open, one per level.
bool RemoveAllIn(int dirFd, int depth) {
    if (depth > 64) return false;
    // closedir also closes the descriptor it was given, so the walk gets a duplicate and dirFd
    // stays usable for the deletions below.
    const int walkFd = dup(dirFd);
    if (walkFd < 0) return false;
    DIR* d = fdopendir(walkFd);
    if (!d) {
        close(walkFd);
        return false;
    }
    // Names are collected first, so no entry is deleted while readdir is still walking the folder.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    bool ok = true;
    for (const std::string& n : names) {
        struct stat st;
        if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dirFd, n.c_str(), kDirFlags);
            if (sub < 0) {
                ok = false;
                continue;
            }
            ok = RemoveAllIn(sub, depth + 1) && ok;
            close(sub);
            if (unlinkat(dirFd, n.c_str(), AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(dirFd, n.c_str(), 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

ConfinedFolder::ConfinedFolder(const std::string& path) : m_path(path) {
    // No O_NOFOLLOW here: the root path itself may be a link, and only what lies below it is
    // checked.
    m_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ConfinedFolder::~ConfinedFolder() {
    if (m_fd >= 0) close(m_fd);
}

int ConfinedFolder::OpenParent(const std::string& rel, bool create, std::string& leaf) const {
    std::string name;
    m_refused = false;
    if (m_fd < 0) return -1;
    if (!ConfineName(rel, name)) {
        m_refused = true;
        return -1;
    }
    int fd = dup(m_fd);
    size_t at = 0;
    // For "a/b/c.txt" this opens "a", then "b" below it, and returns the descriptor of "b" with
    // leaf "c.txt". A failed open arrives as fd -1 on the next pass and ends the walk.
    for (;;) {
        if (fd < 0) return -1;
        const size_t slash = name.find('/', at);
        if (slash == std::string::npos) {
            leaf = name.substr(at);
            return fd;
        }
        const std::string part = name.substr(at, slash - at);
        int next = openat(fd, part.c_str(), kDirFlags);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means the folder appeared since the first try; the second open still rejects
            // it if it is a link or a file.
            if (mkdirat(fd, part.c_str(), 0755) == 0 || errno == EEXIST) next = openat(fd, part.c_str(), kDirFlags);
        }
        struct stat st;
        // The failed open alone does not tell a link from a missing folder or a plain file, and
        // only a link counts as refused.
        if (next < 0 && fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            m_refused = true;
        close(fd);
        fd = next;
        at = slash + 1;
    }
}

bool ConfinedFolder::IsFile(const std::string& rel) const {
    std::string leaf;
    const int p = OpenParent(rel, false, leaf);
    if (p < 0) return false;
    struct stat st;
    const bool ok = fstatat(p, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    close(p);
    return ok;
}

bool ConfinedFolder::MakeParents(const std::string& rel) const {
    std::string leaf;
    const int p = OpenParent(rel, true, leaf);
    if (p < 0) return false;
    close(p);
    return true;
}

bool ConfinedFolder::Unlink(const std::string& rel) const {
    std::string leaf;
    const int p = OpenParent(rel, false, leaf);
    if (p < 0) return false;
    const bool ok = unlinkat(p, leaf.c_str(), 0) == 0;
    close(p);
    return ok;
}

bool ConfinedFolder::Rename(const std::string& from, const std::string& to) const {
    std::string a, b;
    const int pa = OpenParent(from, false, a);
    // Returning before the second walk keeps a refusal of `from` from being reset.
    if (pa < 0) return false;
    const int pb = OpenParent(to, false, b);
    bool ok = false;
    if (pb >= 0) {
        ok = renameat(pa, a.c_str(), pb, b.c_str()) == 0;
        close(pb);
    }
    close(pa);
    return ok;
}

bool ConfinedFolder::InstallFrom(const ConfinedFolder& src, const std::string& srcRel,
                                 const std::string& targetRel) const {
    std::string s, t;
    const int ps = src.OpenParent(srcRel, false, s);
    if (ps < 0) return false;
    const int pt = OpenParent(targetRel, true, t);
    bool ok = false;
    if (pt >= 0) {
        const int f = openat(ps, s.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (f >= 0 && fstat(f, &st) == 0 && S_ISREG(st.st_mode)) {
            mode_t mode;
            struct stat old;
            if (fstatat(pt, t.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
                mode = old.st_mode & 07777;
            } else {
                unsigned char head[4] = {0, 0, 0, 0};
                const ssize_t n = pread(f, head, sizeof(head), 0);
                const bool elf = n >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
                const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
                mode = elf || script ? 0755 : 0644;
            }
            // Mode and contents are settled on the source before the rename, so the target name
            // never shows a file with the wrong mode or with data not yet synced.
            ok = fchmod(f, mode) == 0 && fsync(f) == 0 && renameat(ps, s.c_str(), pt, t.c_str()) == 0;
        }
        if (f >= 0) close(f);
        close(pt);
    }
    close(ps);
    return ok;
}

std::string ConfinedFolder::Sha256(const std::string& rel) const {
    std::string leaf;
    const int p = OpenParent(rel, false, leaf);
    if (p < 0) return std::string();
    const int f = openat(p, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(p);
    if (f < 0) return std::string();
    struct stat st;
    // The type is checked on the open descriptor, so the file tested is the file hashed.
    const std::string digest = fstat(f, &st) == 0 && S_ISREG(st.st_mode) ? Sha256OfFd(f) : std::string();
    close(f);
    return digest;
}

bool ConfinedFolder::RemoveTree(const std::string& leaf) const {
    if (m_fd < 0 || !IsPlainName(leaf)) return false;
    struct stat st;
    if (fstatat(m_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(m_fd, leaf.c_str(), 0) == 0;
    const int sub = openat(m_fd, leaf.c_str(), kDirFlags);
    if (sub < 0) return false;
    // The result can be ignored: removing a folder that still has entries fails below.
    RemoveAllIn(sub, 0);
    close(sub);
    return unlinkat(m_fd, leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool ConfinedFolder::MakeDir(const std::string& leaf) const {
    if (m_fd < 0 || !IsPlainName(leaf)) return false;
    if (mkdirat(m_fd, leaf.c_str(), 0700) == 0) return true;
    struct stat st;
    return errno == EEXIST && fstatat(m_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace krupdate
