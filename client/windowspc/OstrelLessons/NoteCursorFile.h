#pragma once
// Cursor files of the skin: one-frame animated cursors (".ani", a RIFF
// "ACON" container) and plain cursors (".cur"). The first frame is decoded
// with its hot spot; the same ARGB picture is what tape images draw where
// the cursor is.

#include <QCursor>
#include <QImage>
#include <QPoint>
#include <cstdint>
#include <span>
#include <string>

struct NoteCursorFile {
    QImage picture;  // ARGB32 premultiplied; null when the file was not read
    QPoint hotSpot;
    bool Loaded() const { return !picture.isNull(); }
    // The picture with its hot spot, or the arrow when nothing was read.
    QCursor Cursor() const;
};

// Decodes the bytes of a ".ani" or ".cur" file. Every chunk length is checked
// against the bytes given; nothing is read past them. False and a null
// picture when the bytes are not a cursor this reader takes.
bool DecodeCursorBytes(std::span<const uint8_t> bytes, NoteCursorFile* out);
// Reads the file at `path`. A missing, cut or damaged file gives a null
// picture (so the arrow) and one log line.
NoteCursorFile LoadCursorFile(const std::string& path);
// "<skin root>/skin/default/<name>"; the skin root is the program folder
// unless SetSkinFileRoot named another (tests read their generated skin).
std::string SkinFilePath(const char* name);
void SetSkinFileRoot(const std::string& root);
