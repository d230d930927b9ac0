/*
 * Keeps converted documents in two places, as records in a register file and as live entries in
 * memory, and removes a document's page folder when its record is deleted. OpenRegister has to run
 * first: it sets the store folder, path and descriptor that additions and deletions work on, and
 * fills the list. Lookups and copies read the list alone. An addition goes into the list before
 * the file, so a register that can't be opened or written loses the entry for later sessions but
 * not for this one. The list holds absolute folders, the file relative ones where they lie below
 * DOCV, and the two folder helpers convert at that border.
 */
#include "NoteOfficeViewManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KRByteOrder.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "NoteDocimgUpdata.h"
#include "NoteUtility.h"
#include "VentrelInfoBase.h"
#include "WinUtility.h"

namespace {

const char* const kModule = "CNoteOfficeViewManager";

std::string DocvPrefix() { return krplat::DataRoot() + "/DOCV/"; }

// pread may return fewer bytes than asked, so the loop goes on from `done` until all n are there.
// End of file counts as failure, which callers use to notice a record that is cut short. The
// descriptor's own file position isn't used or moved.
bool ReadAt(int fd, void* buf, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, static_cast<uint8_t*>(buf) + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Same loop as ReadAt for writing. On false, a part of the bytes may already be in the file.
bool WriteAt(int fd, const void* buf, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pwrite(fd, static_cast<const uint8_t*>(buf) + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Places count from 0 and deleted records count too, so a place isn't an index into m_entries.
// Place 2 starts at 16 + 2 * 544 = 1104.
off_t RecordOffset(size_t index) {
    return static_cast<off_t>(kRegisterHeaderSize + index * kRegisterRecordSize);
}

// The header's record count, or false with a wrong mark or a short header.
bool ReadHeader(int fd, uint32_t* count) {
    uint8_t h[kRegisterHeaderSize];
    if (!ReadAt(fd, h, sizeof h, 0)) return false;
    // Compares the 11 visible characters; the zero after them in the file isn't checked. The count
    // follows at offset 12.
    if (memcmp(h, kRegisterMark, 11) != 0) return false;
    *count = krbo::GetLe32(h + 12);
    return true;
}

// Removes everything inside the open folder `dir` (closed here) without
// following a symbolic link; false when something stayed.
bool RemoveContents(int dir, const std::string& path, int depth) {
    // A successful fdopendir takes over the descriptor, so closedir below closes it. After a
    // failure it is still ours and has to be closed by hand; either way the caller must not close
    // it again.
    DIR* d = fdopendir(dir);
    if (!d) {
        KRLOG(kModule, 0, "Delete Index FindFirstFile Error, ErrCode:%d\n", errno);
        close(dir);
        return false;
    }
    bool ok = true;
    // Names are collected before anything is removed, because deleting entries while readdir walks
    // the same folder makes it unspecified what it still returns.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat st {};
        // With AT_SYMLINK_NOFOLLOW a link is seen as a link, not as the folder it points to, so it
        // ends in the plain unlinkat branch: the link goes and its target stays.
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Depth is bounded because each level keeps a folder open and uses stack. The top call
            // has depth 0, so a folder found at depth 16 isn't entered and makes the result false.
            // O_NOFOLLOW covers an entry that turns into a link between the fstatat and this open.
            const int sub = depth < 16 ? openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                       : -1;
            if (sub < 0 || !RemoveContents(sub, child, depth + 1) || unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0) {
                KRLOG(kModule, 0, "RemoteOfficeViewerFromIndex DeleteFile Error.Path:%s.ErrCode:%d\n", child.c_str(),
                      errno);
                // A failure is remembered but the loop goes on, so as much as possible is removed
                // before false is returned.
                ok = false;
            }
        } else if (unlinkat(dirfd(d), name.c_str(), 0) != 0) {
            KRLOG(kModule, 0, "RemoteOfficeViewerFromIndex DeleteFile Error.Path:%s.ErrCode:%d\n", child.c_str(), errno);
            ok = false;
        }
    }
    closedir(d);
    return ok;
}

}  // namespace

CNoteOfficeViewManager::~CNoteOfficeViewManager() { CloseFile(); }

// May be called repeatedly. The value -1 is the "no register" state that AddEntry and DeleteInFile
// test before they touch the file.
void CNoteOfficeViewManager::CloseFile() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

int CNoteOfficeViewManager::GetStoreFolderName(char* buffer, size_t size) const {
    const std::string title = g_pVentrel ? g_pVentrel->GetLessonTitle() : std::string();
    const std::string nick = g_pVentrel ? g_pVentrel->GetLoginUserNickName() : std::string();
    if (title.empty() || nick.empty()) {
        KRLOG("CNoteImageManager", 6, "szBaseName:%d, szUserName:%d\n", title.empty() ? 0 : 1, nick.empty() ? 0 : 1);
        return 0;
    }
    // A title that isn't empty proves g_pVentrel is set, so it needs no second test here. Room 7,
    // title "Art" and nick name "Li" give "room7_Art_Li".
    std::string name = "room" + std::to_string(g_pVentrel->GetRoomId()) + "_" + title + "_" + nick;
    // The + 1 is the terminating zero: a name of 511 bytes still fits a 512-byte buffer, one of
    // 512 doesn't.
    if (!buffer || name.size() + 1 > size) {
        KRLOG("CNoteImageManager", 6, "szBaseName To Long than MAX_PATH_LARGER : %s\n", name.c_str());
        return 0;
    }
    memcpy(buffer, name.c_str(), name.size() + 1);
    ReplaceInvalidFileNameChars(buffer);
    return static_cast<int>(title.size());
}

std::string CNoteOfficeViewManager::StoreFolder() const {
    char name[512] = {};
    std::string folder = krplat::DataRoot() + "/DOCV";
    // A name that is missing or too long for the buffer leaves `folder` at DOCV, so the caller
    // still gets a usable folder, shared by all such cases.
    if (GetStoreFolderName(name, sizeof name) > 0) folder += std::string("/") + name;
    CreateDirectoryPath(folder.c_str());
    return folder;
}

// StoreFolder runs first, so the folder gets created even when the buffer turns out to be too
// small. In that case the buffer keeps its old content.
void CNoteOfficeViewManager::GetStoreFolder(char* buffer, size_t size) const {
    const std::string folder = StoreFolder();
    if (!buffer || folder.size() + 1 > size) {
        KRLOG(kModule, 0, "Store Folder Buf Invalid,FolderName:%s\n", folder.c_str());
        return;
    }
    memcpy(buffer, folder.c_str(), folder.size() + 1);
}

std::string CNoteOfficeViewManager::MakeRelativeFolder(const std::string& folder) {
    const std::string prefix = DocvPrefix();
    // The prefix ends in a slash, so a sibling such as "DOCV2" doesn't match. The prefix alone,
    // with nothing after it, comes back unchanged, as does a folder elsewhere; this keeps the
    // result from being empty.
    if (folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0)
        return folder.substr(prefix.size());
    return folder;
}

// Undoes MakeRelativeFolder: "room7_Art_Li/3" gets the DOCV prefix again. An absolute path passes
// through, so calling it twice does no harm.
std::string CNoteOfficeViewManager::MakeAbsoluteFolder(const std::string& folder) {
    if (!folder.empty() && folder[0] == '/') return folder;
    return DocvPrefix() + folder;
}

bool CNoteOfficeViewManager::CreateFresh() {
    m_fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        KRLOG(kModule, 0, "Create Index File Error.ErrCode:%d\n", errno);
        return false;
    }
    uint8_t h[kRegisterHeaderSize] = {};
    // Twelve bytes are the mark's 11 characters and their zero. The last four bytes stay zero from
    // the initializer, which is a record count of 0.
    memcpy(h, kRegisterMark, 12);
    if (!WriteAt(m_fd, h, sizeof h, 0)) {
        KRLOG(kModule, 0, "Create Index File Error.ErrCode:%d\n", errno);
        CloseFile();
        return false;
    }
    return true;
}

// Drops the previous room's descriptor and list before anything can fail, so no early return
// leaves old entries behind. A return of 0 can mean an empty register, a new one, or none at all;
// in the last case m_fd is -1 and additions stay in memory.
int CNoteOfficeViewManager::OpenRegister() {
    CloseFile();
    m_entries.clear();
    m_store = StoreFolder();
    m_path = m_store + "/" + kRegisterFileName;

    m_fd = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        CreateFresh();
        return 0;
    }
    struct stat st {};
    uint32_t count = 0;
    if (fstat(m_fd, &st) != 0 || !ReadHeader(m_fd, &count)) {
        KRLOG(kModule, 0, "File Header Invalid.FileName:%s\n", m_path.c_str());
        CloseFile();
        if (unlink(m_path.c_str()) != 0) return 0;
        CreateFresh();
        return 0;
    }
    // Only what the header counts and the file holds.
    const size_t whole = (static_cast<size_t>(st.st_size) - kRegisterHeaderSize) / kRegisterRecordSize;
    // Takes the smaller of the header's claim and what fits into the file. A file of 1200 bytes
    // has (1200 - 16) / 544 = 2 whole records, so a count of 5 is read as 2. This also bounds the
    // buffer below by the real file size.
    const size_t n = count < whole ? count : whole;
    std::vector<uint8_t> bytes(kRegisterHeaderSize + n * kRegisterRecordSize);
    // When the records can't be read, just the header part is kept, and parsing then finds no
    // whole record and yields an empty list.
    if (!ReadAt(m_fd, bytes.data(), bytes.size(), 0)) bytes.resize(kRegisterHeaderSize);
    // Corrects the count in the memory copy alone; the header on disk changes with the next
    // appended record.
    krbo::PutLe32(bytes.data() + 12, static_cast<uint32_t>(n));
    std::vector<OfficeIndexRecord> records;
    ParseIndexFile(bytes, &records);
    for (OfficeIndexRecord& r : records) {
        if (r.deleted != 0) continue;
        r.folder = MakeAbsoluteFolder(r.folder);
        m_entries.push_back(std::move(r));
    }
    return static_cast<int>(m_entries.size());
}

// All or nothing: a buffer that is too small gets no entries at all. An empty list with a valid
// buffer counts as success.
int CNoteOfficeViewManager::CopyEntries(OfficeIndexRecord* buffer, size_t capacity) const {
    if (!buffer || capacity < m_entries.size()) return 0;
    for (size_t i = 0; i < m_entries.size(); ++i) buffer[i] = m_entries[i];
    return 1;
}

// `out` may be null when the caller just wants to know whether the name is listed. The folder
// handed out is absolute.
int CNoteOfficeViewManager::FindEntryByName(const char* path, OfficeIndexRecord* out) const {
    if (!path) return 0;
    for (const OfficeIndexRecord& r : m_entries) {
        if (r.name == path) {
            if (out) *out = r;
            return 1;
        }
    }
    return 0;
}

// An id or name that is already listed isn't looked for, so adding twice gives two records, and
// DeleteEntry takes them away one at a time.
bool CNoteOfficeViewManager::AddEntry(uint32_t idLow, uint32_t idHigh, const char* name, const char* folder,
                                      int pageCount, int presentation) {
    if (!name || !folder || pageCount == 0) return false;
    OfficeIndexRecord r;
    r.id = GSID{idLow, idHigh};
    r.name = name;
    r.folder = MakeRelativeFolder(folder);
    r.pageCount = pageCount;
    r.presentation = presentation;
    uint8_t bytes[kRegisterRecordSize];
    // Encoding comes before the list is touched, so a path that doesn't fit is refused without
    // leaving an entry in memory that the file could never hold. The folder is encoded in its
    // relative form, which is what has to fit the field.
    if (!EncodeIndexRecord(r, bytes)) {
        KRLOG(kModule, 0, "Add Index Path Too Long.Name:%s, Folder:%s\n", name, folder);
        return false;
    }
    r.folder = MakeAbsoluteFolder(r.folder);
    m_entries.push_back(r);
    // From here on the entry is in the list, so file trouble is logged and the result is still
    // true.
    if (m_fd < 0) {
        KRLOG(kModule, 0, "Found Handle Error\n");
        return true;
    }
    uint32_t count = 0;
    if (!ReadHeader(m_fd, &count)) {
        KRLOG(kModule, 0, "Index Header Error\n");
        return true;
    }
    // The first deleted place, else the end of the whole records.
    size_t at = 0;
    bool reuse = false;
    uint8_t rec[kRegisterRecordSize];
    // Stops at a place to reuse, at the count, or at the first place that can't be read. With a
    // count of 5 but 2 whole records in the file, `at` ends at 2, so no gap is left.
    for (; at < count && ReadAt(m_fd, rec, sizeof rec, RecordOffset(at)); ++at) {
        if (krbo::GetLe32(rec + regrec::kDeleted) == 1) {
            reuse = true;
            break;
        }
    }
    if (!WriteAt(m_fd, bytes, sizeof bytes, RecordOffset(at))) {
        KRLOG(kModule, 0, "Add Index WriteFile Error.ErrCode:%d\n", errno);
        return true;
    }
    // The count is written after the record, so an interruption between the two leaves an
    // uncounted record instead of a counted one with no content. A reused place was counted
    // already. In the example above the count becomes 3.
    if (!reuse) {
        uint8_t n[4];
        krbo::PutLe32(n, static_cast<uint32_t>(at + 1));
        WriteAt(m_fd, n, sizeof n, 12);
    }
    return true;
}

void CNoteOfficeViewManager::DeleteInFile(GSID id) {
    uint32_t count = 0;
    if (m_fd < 0 || !ReadHeader(m_fd, &count)) return;
    uint8_t rec[kRegisterRecordSize];
    for (size_t i = 0; i < count && ReadAt(m_fd, rec, sizeof rec, RecordOffset(i)); ++i) {
        // Only a live record: deleting an already deleted one would leave
        // a later record of the same id live in the file.
        const OfficeIndexRecord r = DecodeIndexRecord(rec);
        if (!(r.id == id) || r.deleted != 0) continue;
        uint8_t flag[4];
        krbo::PutLe32(flag, 1);
        // Just the four flag bytes change, for place 2 at 1104 + 532 = 1636; id and paths stay
        // readable until the place is reused.
        if (!WriteAt(m_fd, flag, sizeof flag, RecordOffset(i) + static_cast<off_t>(regrec::kDeleted))) {
            KRLOG(kModule, 0, "Delete Index But WriteFile Error.ErrCode:%d\n", errno);
            return;
        }
        // The flag is set first, so a removal that fails halfway can't leave a live record
        // pointing at a half-empty folder. The folder comes from the file record, and one outside
        // m_store is refused while its record stays deleted.
        RemoteOfficeViewerFromIndex(m_store, MakeAbsoluteFolder(r.folder));
        return;
    }
}

// List, file and web side are handled independently: an id missing from the list is still looked
// for in the file.
void CNoteOfficeViewManager::DeleteEntry(uint32_t idLow, uint32_t idHigh) {
    const GSID id{idLow, idHigh};
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->id == id) {
            m_entries.erase(it);
            break;
        }
    }
    DeleteInFile(id);
    // The web side keeps the teacher's pages too.
    if (g_pVentrel && g_pVentrel->GetLoginUserType() == 1 && g_DocumentUpdate)
        g_DocumentUpdate->DeleteTempFileByGSID(g_pVentrel->GetRoomId(), id);
}

bool CNoteOfficeViewManager::RemoteOfficeViewerFromIndex(const std::string& store, const std::string& folder) {
    // The part below the store folder, one plain name per step.
    std::string rest;
    // The slash test keeps store ".../room1" from accepting ".../room10/x", which has the same
    // beginning. The length test comes before it, so the index is valid and something follows the
    // slash.
    if (store.empty() || store[0] != '/' || folder.size() <= store.size() + 1 ||
        folder.compare(0, store.size(), store) != 0 || folder[store.size()] != '/') {
        KRLOG(kModule, 0, "RemoteOfficeViewerFromIndex Refused.Path:%s\n", folder.c_str());
        return false;
    }
    rest = folder.substr(store.size() + 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::vector<std::string> parts;
    // Every step is checked before anything is opened. "a/b" gives two parts; "a//b", "a/../b" and
    // a rest that was nothing but slashes are refused, the last because it leaves one empty part.
    for (size_t start = 0; start <= rest.size();) {
        const size_t end = rest.find('/', start);
        const std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") {
            KRLOG(kModule, 0, "RemoteOfficeViewerFromIndex Refused.Path:%s\n", folder.c_str());
            return false;
        }
        parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }

    int parent = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return false;
    // Walks down to the folder that holds the last part, since unlinkat needs that parent to
    // remove the emptied folder by name. Working from open descriptors means a path component
    // swapped later doesn't redirect the removal.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = openat(parent, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(parent);
        if (next < 0) {
            KRLOG(kModule, 0, "RemoteOfficeViewerFromIndex Refused.Path:%s\n", folder.c_str());
            return false;
        }
        parent = next;
    }
    const int dir = openat(parent, parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        KRLOG(kModule, 0, "RemoteOfficeViewerFromIndex Refused.Path:%s\n", folder.c_str());
        close(parent);
        return false;
    }
    // RemoveContents closes `dir` on all its paths, so only `parent` is left to close here.
    bool ok = RemoveContents(dir, folder, 0);
    if (ok && unlinkat(parent, parts.back().c_str(), AT_REMOVEDIR) != 0) {
        KRLOG(kModule, 0, "RemoteOfficeViewerFromIndex DeleteFile Error.Path:%s.ErrCode:%d\n", folder.c_str(), errno);
        ok = false;
    }
    close(parent);
    return ok;
}
