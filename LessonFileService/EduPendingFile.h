#pragma once
// Lesson files written under a temporary name and put in place whole, and
// the list of folders such files go to.

#include <cstdint>
#include <string>

// Copies [off, off+len) of `src` to `dst` at dstOff; false on any error.
bool CopyFileRange(int src, int64_t off, int64_t len, int dst, int64_t dstOff);

// A file written under a temporary name in the folder of `dest`
// (".NAME.XXXXXXXX.part", locked while open) and renamed over `dest` only
// when complete and on disk: a crash or a kill leaves at most the temporary
// file, never a partial lesson under the real name.
class PendingFile {
public:
    explicit PendingFile(std::string dest);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool Create();
    int Fd() const { return m_fd; }
    // Flushes the file to disk and renames it into place; false leaves no
    // file under either name.
    bool Commit();
    void Discard();

private:
    std::string m_dest;
    std::string m_temp;
    int m_fd = -1;
};

// The folders the service's temporary files go to are listed in `path`
// (empty: not listed), so that a later start can find what a killed run
// left.
void SetEduTempRegistry(const std::string& path);
// The folder of a path ("." without one, "/" for the root) and its last part.
std::string EduFolderOf(const std::string& path);
std::string EduBaseOf(const std::string& path);
// Whether `name` (no folder) is one of PendingFile's temporary names.
bool IsEduTempName(const std::string& name);
// Removes the temporary files in the listed folders that were modified
// before `beforeNs` (real time, nanoseconds since the epoch) and that no
// process holds; the number removed.
int RemoveStaleEduTemps(int64_t beforeNs);
