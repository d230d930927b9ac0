#pragma once
// File operations below one folder that cannot leave it: every name is a
// confined relative name (see ConfineName), every step goes through a
// descriptor of the folder, and no symbolic link is followed on the way.

#include <string>

namespace krupdate {

class ConfinedFolder {
public:
    explicit ConfinedFolder(const std::string& path);
    ~ConfinedFolder();
    ConfinedFolder(const ConfinedFolder&) = delete;
    ConfinedFolder& operator=(const ConfinedFolder&) = delete;

    bool Valid() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }

    // A regular file (not a link) of that name.
    bool IsFile(const std::string& rel) const;
    // Creates the folders that `rel`'s parent needs.
    bool MakeParents(const std::string& rel) const;
    bool Unlink(const std::string& rel) const;
    // Renames within the folder; an existing `to` is replaced in one step.
    bool Rename(const std::string& from, const std::string& to) const;
    // Moves `srcRel` of `src` over `targetRel` here in one step, so a reader
    // sees the old or the new file whole. The file keeps the replaced file's
    // mode; a new one gets 0755 when it starts with the ELF magic or "#!",
    // else 0644. Both folders must lie on one file system.
    bool InstallFrom(const ConfinedFolder& src, const std::string& srcRel, const std::string& targetRel) const;
    // The lower-case hex SHA-256 of the regular file `rel` (not a link);
    // empty when it cannot be read.
    std::string Sha256(const std::string& rel) const;
    // Removes the sub-folder `leaf` with everything in it; true when it is
    // gone (also when it never existed).
    bool RemoveTree(const std::string& leaf) const;
    // Creates the sub-folder `leaf` (mode 0700); true when it exists as one.
    bool MakeDir(const std::string& leaf) const;

    // The last operation failed because a name reached outside: refused by
    // the name itself, or a folder on its way is a symbolic link.
    bool LastRefused() const { return m_refused; }

private:
    // The folder holding `rel`, opened without following links (-1 on
    // failure; the caller closes it), and the last part of the name.
    int OpenParent(const std::string& rel, bool create, std::string& leaf) const;

    std::string m_path;
    int m_fd = -1;
    mutable bool m_refused = false;
};

}  // namespace krupdate
