/*
 * Stores board pages as JPEG files and keeps the list of them twice, in m_entries and in the index
 * file. LoadIndex fills m_entries from the file, and lookups by position or by value then work on
 * memory alone. A new page goes through NewKey, WritePicture and AppendEntry in that order, so an
 * entry is added once its picture is in place. LoadIndex has to come before the first save,
 * because AppendEntry places an entry by the number of entries in memory.
 */
#include "NoteImageManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "KRByteOrder.h"
#include "KRClock.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "NoteUtility.h"
#include "VentrelInfoBase.h"
#include "WinUtility.h"

namespace {

constexpr char kMark[] = "KRDCIMINDEX";
constexpr size_t kHeaderBytes = 16;
constexpr size_t kEntryBytes = 8;
// The longest file name Linux takes, in bytes.
constexpr size_t kMaxNameBytes = 255;
// A title this long (in wide characters) or longer leaves no folder name.
constexpr qsizetype kMaxTitleChars = 259;

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; a negative value stands for a failed open and is left alone.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// pwrite may take fewer bytes than asked, so pointer, remainder and offset advance together until
// nothing is left. A call interrupted by a signal is repeated; a return of zero counts as failure,
// which keeps the loop from spinning.
bool WriteAll(int fd, const uint8_t* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended before n bytes came, so a short read fails as a whole.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
void CutUtf8(std::string* s, size_t max) {
    if (s->size() <= max) return;
    // Byte n is the first one dropped. While it is a continuation byte the cut moves back to the
    // lead byte, so the character goes as a whole: with max 255 and a three-byte character at 254
    // to 256, n falls to 254.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80) --n;
    s->resize(n);
}

}  // namespace

CNoteImageManager::CNoteImageManager(KRClock* clock) : m_pClock(clock ? clock : &KRSystemClock()) {}

std::string CNoteImageManager::RoomFolderName(uint32_t roomId, const std::string& title, const std::string& nick) {
    if (title.empty() || nick.empty()) {
        KRLOG("CNoteImageManager", 6, "szBaseName:%d szUserName:%d\n", static_cast<int>(title.size()),
              static_cast<int>(nick.size()));
        return std::string();
    }
    // QString counts UTF-16 units, not bytes: 100 characters of three bytes each count as 100
    // here, although title.size() is 300.
    if (QString::fromStdString(title).size() >= kMaxTitleChars) {
        KRLOG("CNoteImageManager", 6, "szBaseName To Long than MAX_PATH_LARGER : %s\n", title.c_str());
        return std::string();
    }
    // The id is printed signed, so 4294967295 gives "room-1_". The nick name stands last and is
    // therefore the first part that the cut to 255 bytes shortens.
    std::string name = "room" + std::to_string(static_cast<int32_t>(roomId)) + "_" + title + "_" + nick;
    ReplaceInvalidFileNameChars(name.data());
    CutUtf8(&name, kMaxNameBytes);
    return name;
}

std::string CNoteImageManager::FolderPath() const {
    std::string name;
    if (g_pVentrel)
        name = RoomFolderName(g_pVentrel->GetRoomId(), g_pVentrel->GetLessonTitle(), g_pVentrel->GetLoginUserNickName());
    else
        KRLOG("CNoteImageManager", 6, "szBaseName:%d szUserName:%d\n", 0, 0);
    return krplat::DataRoot() + "/DCIM/" + name;
}

std::string CNoteImageManager::IndexPath() const {
    return FolderPath() + "/KRIndex.ls";
}

std::string CNoteImageManager::PicturePath(int32_t key) const {
    return FolderPath() + "/BDIMG_" + std::to_string(key) + ".jpg";
}

// O_TRUNC empties whatever lies at the path, so LoadIndex moves a damaged file aside before it
// calls this. The list in memory is cleared along with the file.
int CNoteImageManager::CreateIndex(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        KRLOG("CNoteImageManager", 6, "CreateFileW is INVALID_HANDLE_VALUE\n");
        return 0;
    }
    uint8_t header[kHeaderBytes] = {};
    // The zeroed header already holds the byte after the mark and the count at offset 12, so these
    // 11 characters complete an index of no entries.
    std::memcpy(header, kMark, 11);
    m_entries.clear();
    return WriteAll(fd.get(), header, sizeof(header), 0) ? 1 : 0;
}

int CNoteImageManager::LoadIndex() {
    const std::string folder = FolderPath();
    std::error_code ec;
    // An existing folder counts as success.
    if (!CreateDirectoryPath(folder.c_str()) && !std::filesystem::is_directory(folder, ec))
        KRLOG("CNoteImageManager", 6, "Ret = %d\n", errno);
    const std::string path = IndexPath();
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only a missing file leads to a new index. After another error, such as refused access,
        // the existing history must not be truncated, so the call fails instead.
        if (errno == ENOENT) return CreateIndex(path);
        KRLOG("CNoteImageManager", 6, "hIndexFile is INVALID_HANDLE_VALUE\n");
        return 0;
    }
    uint8_t header[kHeaderBytes] = {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || static_cast<size_t>(st.st_size) < kHeaderBytes ||
        !ReadAll(fd.get(), header, kHeaderBytes, 0) || std::memcmp(header, kMark, 11) != 0) {
        KRLOG("CNoteImageManager", 6,
              "memcmp(IndexHeader.HII_IndexMark, __INDEX_HEADER_BYTE__, strlen(__INDEX_HEADER_BYTE__)) != 0\n");
        // Kept for whoever wants to look at it; history goes on in a fresh index.
        std::string aside;
        // Tries ".damaged", then ".damaged.2", ".damaged.3" and so on, and stops at the first free
        // name, because rename would replace an earlier kept copy.
        for (int n = 1; n < 1000; ++n) {
            aside = path + ".damaged" + (n > 1 ? "." + std::to_string(n) : std::string());
            if (!std::filesystem::exists(aside, ec)) break;
        }
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            KRLOG("CNoteImageManager", 6, "the damaged index cannot be moved aside: %s\n", std::strerror(errno));
            return 0;
        }
        KRLOG("CNoteImageManager", 6, "the damaged index was kept as %s\n", aside.c_str());
        return CreateIndex(path);
    }
    // Only whole entries the file holds, whatever the count says.
    const uint32_t count = krbo::GetLe32(header + 12);
    // The division drops a torn entry at the end. A file of 45 bytes holds (45 - 16) / 8 = 3 whole
    // entries: a count of 5 reads 3 of them, a count of 2 reads 2.
    const size_t held = (static_cast<size_t>(st.st_size) - kHeaderBytes) / kEntryBytes;
    const size_t n = std::min<size_t>(count, held);
    std::vector<uint8_t> bytes(n * kEntryBytes);
    if (n && !ReadAll(fd.get(), bytes.data(), bytes.size(), kHeaderBytes)) {
        KRLOG("CNoteImageManager", 6, "ReadFile return FALSE\n");
        return 0;
    }
    // Cleared this late so that a failed read above leaves the list in memory as it was.
    m_entries.clear();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = bytes.data() + i * kEntryBytes;
        m_entries.push_back({static_cast<int32_t>(krbo::GetLe32(e)), static_cast<int32_t>(krbo::GetLe32(e + 4))});
    }
    return 1;
}

bool CNoteImageManager::AppendEntry(int32_t value, int32_t key) {
    const std::string path = IndexPath();
    int raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) {
        // When LoadIndex has to create the file it also empties m_entries, so the position worked
        // out below fits the new file.
        if (LoadIndex()) raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    Fd fd(raw);
    if (fd.get() < 0) {
        KRLOG("CNoteImageManager", 6, "hIndexFile is INVALID_HANDLE_VALUE\n");
        return false;
    }
    // The entry goes behind the entries read, and the count says how many
    // there are: a count or a tail damaged before never shifts what follows.
    const size_t n = m_entries.size();
    uint8_t e[kEntryBytes];
    krbo::PutLe32(e, static_cast<uint32_t>(value));
    krbo::PutLe32(e + 4, static_cast<uint32_t>(key));
    // The entry is written before the count. With three entries it goes to offset 16 + 3 * 8 = 40,
    // and then the count becomes 4; if the second write fails, the old count still leaves the new
    // bytes out.
    if (!WriteAll(fd.get(), e, sizeof(e), static_cast<off_t>(kHeaderBytes + n * kEntryBytes))) {
        KRLOG("CNoteImageManager", 6, "WriteFile return FALSE\n");
        return false;
    }
    uint8_t c[4];
    krbo::PutLe32(c, static_cast<uint32_t>(n + 1));
    if (!WriteAll(fd.get(), c, sizeof(c), 12)) {
        KRLOG("CNoteImageManager", 6, "WriteFile return FALSE\n");
        return false;
    }
    // Added after both writes succeeded, so the next attempt after a failure uses the same offset
    // again.
    m_entries.push_back({value, key});
    return true;
}

int32_t CNoteImageManager::NewKey() const {
    // Narrowed to 32 bits, the tick can be negative or repeat an earlier key, and two pages may be
    // saved within one millisecond. The loop therefore steps on until neither an entry nor a
    // picture file uses the key.
    int32_t key = static_cast<int32_t>(m_pClock->NowMs());
    std::error_code ec;
    for (;;) {
        bool used = key == 0;  // 0 stands for "no key"
        for (const Entry& e : m_entries) used = used || e.key == key;
        if (!used && !std::filesystem::exists(PicturePath(key), ec)) return key;
        // Stepping as unsigned avoids signed overflow: 2147483647 goes on to -2147483648.
        key = static_cast<int32_t>(static_cast<uint32_t>(key) + 1u);
    }
}

bool CNoteImageManager::WritePicture(int32_t key, const QImage* picture) const {
    if (!picture || picture->isNull()) {
        KRLOG("CNoteImageManager", 6, "Img is NULL\n");
        return false;
    }
    std::string format;
    if (!FindImageEncoder("image/jpeg", &format)) {
        KRLOG("CNoteImageManager", 6, "no JPEG encoder\n");
        return false;
    }
    // Written beside and renamed over: a crash never leaves half a picture.
    const std::string path = PicturePath(key), tmp = path + ".part";
    // The format is passed by name because the ending ".part" tells Qt nothing about it.
    if (!picture->save(QString::fromStdString(tmp), format.c_str())) {
        KRLOG("CNoteImageManager", 6, "the picture %s cannot be written\n", tmp.c_str());
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        KRLOG("CNoteImageManager", 6, "the picture %s cannot be renamed: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

int CNoteImageManager::SaveNewPage(const QImage* picture) {
    const int32_t key = NewKey();
    if (!WritePicture(key, picture)) return 0;
    // The new entry's value is the count before it is added, which is its zero-based position.
    return AppendEntry(static_cast<int32_t>(m_entries.size()), key) ? 1 : 0;
}

int CNoteImageManager::SavePageAt(int index, const QImage* picture) {
    if (index >= 0 && index < GetCount()) WritePicture(m_entries[static_cast<size_t>(index)].key, picture);
    return 1;
}

int CNoteImageManager::SavePageForValue(int32_t value, const QImage* picture) {
    if (!picture) return 0;
    // Zero can mean "not found" because NewKey does not hand it out.
    if (const int32_t key = FindKeyByValue(value)) {
        WritePicture(key, picture);
        return 1;
    }
    const int32_t key = NewKey();
    if (WritePicture(key, picture)) AppendEntry(value, key);
    return 1;
}

QImage* CNoteImageManager::LoadPage(int index) const {
    if (index < 0 || index >= GetCount()) return nullptr;
    auto* img = new QImage(QString::fromStdString(PicturePath(m_entries[static_cast<size_t>(index)].key)));
    if (img->isNull()) KRLOG("CNoteImageManager", 6, "the picture of page %d cannot be read\n", index);
    return img;
}

int32_t CNoteImageManager::FindKeyByValue(int32_t value) const {
    // Searched from the back, so that of several entries with the same value the newest wins.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        if (it->value == value) return it->key;
    return 0;
}

int32_t CNoteImageManager::GetKeyAt(int index) const {
    return index >= 0 && index < GetCount() ? m_entries[static_cast<size_t>(index)].key : 0;
}

int32_t CNoteImageManager::GetLastKey() const {
    return m_entries.empty() ? 0 : m_entries.back().key;
}
