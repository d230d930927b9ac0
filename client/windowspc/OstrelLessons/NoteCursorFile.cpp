#include "NoteCursorFile.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <cstring>

#include "KRByteOrder.h"
#include "KRLog.h"
#include "KRPlatform.h"

namespace {

bool Tag(std::span<const uint8_t> b, size_t at, const char* tag) {
    return at + 4 <= b.size() && std::memcmp(b.data() + at, tag, 4) == 0;
}

// The ".cur" (or ".ico") bytes of one frame: the first image with its hot
// spot from the directory entry.
bool DecodeIconDirectory(std::span<const uint8_t> b, NoteCursorFile* out) {
    // ICONDIR: reserved 0, type 1 (icon) or 2 (cursor), count; then 16-byte
    // entries whose planes and bit count are the hot spot of a cursor.
    if (b.size() < 6 + 16) return false;
    const uint16_t reserved = krbo::GetLe16(b.data()), type = krbo::GetLe16(b.data() + 2),
                   count = krbo::GetLe16(b.data() + 4);
    if (reserved != 0 || (type != 1 && type != 2) || count == 0) return false;
    if (b.size() < 6 + size_t{16} * count) return false;
    const uint8_t* e = b.data() + 6;
    const uint32_t bytesInRes = krbo::GetLe32(e + 8), offset = krbo::GetLe32(e + 12);
    if (offset > b.size() || bytesInRes > b.size() - offset) return false;
    QByteArray data(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
    QBuffer buf(&data);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf, "ICO");
    QImage img = reader.read();
    if (img.isNull()) return false;
    out->picture = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    out->hotSpot = type == 2 ? QPoint(krbo::GetLe16(e + 4), krbo::GetLe16(e + 6)) : QPoint(0, 0);
    return true;
}

// The first "icon" chunk of a RIFF "ACON" file, looked for at the top level
// and inside "LIST" "fram"; every length checked against its container.
std::span<const uint8_t> FirstIconChunk(std::span<const uint8_t> b) {
    if (b.size() < 12 || !Tag(b, 0, "RIFF") || !Tag(b, 8, "ACON")) return {};
    const uint32_t riffLen = krbo::GetLe32(b.data() + 4);
    if (riffLen < 4 || riffLen > b.size() - 8) return {};
    std::span<const uint8_t> body = b.subspan(12, riffLen - 4);
    bool sawHeader = false;
    for (int depth = 0; depth < 2; ++depth) {
        std::span<const uint8_t> list;
        size_t at = 0;
        while (at + 8 <= body.size()) {
            const uint32_t len = krbo::GetLe32(body.data() + at + 4);
            if (len > body.size() - at - 8) return {};  // a chunk past its container
            std::span<const uint8_t> data = body.subspan(at + 8, len);
            if (Tag(body, at, "anih")) sawHeader = len >= 36;
            if (Tag(body, at, "icon")) return sawHeader || depth > 0 ? data : std::span<const uint8_t>{};
            if (Tag(body, at, "LIST") && len >= 4 && Tag(data, 0, "fram") && list.empty()) list = data.subspan(4);
            at += 8 + len + (len & 1);
        }
        if (list.empty() || !sawHeader) return {};
        body = list;
    }
    return {};
}

}  // namespace

QCursor NoteCursorFile::Cursor() const {
    if (!Loaded()) return QCursor(Qt::ArrowCursor);
    return QCursor(QPixmap::fromImage(picture), hotSpot.x(), hotSpot.y());
}

bool DecodeCursorBytes(std::span<const uint8_t> bytes, NoteCursorFile* out) {
    *out = NoteCursorFile{};
    if (bytes.size() >= 4 && Tag(bytes, 0, "RIFF")) {
        const std::span<const uint8_t> icon = FirstIconChunk(bytes);
        if (icon.empty() || !DecodeIconDirectory(icon, out)) {
            *out = NoteCursorFile{};
            return false;
        }
        return true;
    }
    if (!DecodeIconDirectory(bytes, out)) {
        *out = NoteCursorFile{};
        return false;
    }
    return true;
}

NoteCursorFile LoadCursorFile(const std::string& path) {
    NoteCursorFile c;
    QFile f(QString::fromStdString(path));
    // Cursor files are small; anything larger is not one of ours.
    constexpr qint64 kMaxBytes = 1 << 20;
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxBytes) {
        KRLOG("NoteCursor", 6, "cursor file %s cannot be read\n", path.c_str());
        return c;
    }
    const QByteArray all = f.readAll();
    if (!DecodeCursorBytes({reinterpret_cast<const uint8_t*>(all.constData()), static_cast<size_t>(all.size())}, &c))
        KRLOG("NoteCursor", 6, "cursor file %s is damaged\n", path.c_str());
    return c;
}

namespace {
std::string g_skinFileRoot;  // GUI thread
}  // namespace

void SetSkinFileRoot(const std::string& root) {
    g_skinFileRoot = root;
}

std::string SkinFilePath(const char* name) {
    return (g_skinFileRoot.empty() ? krplat::ProgramFolder() : g_skinFileRoot) + "/skin/default/" + name;
}
