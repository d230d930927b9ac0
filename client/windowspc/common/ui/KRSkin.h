#pragma once
// The one skin bitmap of the controls and the cutting of pictures from it.

#include <QImage>
#include <string>

// "skin/default/widget.png" below the program folder as ARGB, loaded at
// start-up; controls only read it and cut pictures from it. nullptr when the
// skin is missing. GUI thread only.
extern QImage* g_pBitmapWidget;

// Loads g_pBitmapWidget from "skin/default/widget.png" below `programFolder`
// (empty: the running program's folder). False, a log line and no bitmap when
// the file is missing or unreadable.
bool LoadSkinBitmap(const std::string& programFolder = std::string());
// Deletes g_pBitmapWidget (shut-down).
void FreeSkinBitmap();

// A new ARGB copy of the rectangle of `skin`, owned by the caller. nullptr and
// a log line when there is no skin or the rectangle does not lie inside it.
QImage* CutSkinPicture(const QImage* skin, int x, int y, int width, int height);
