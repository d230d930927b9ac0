#pragma once
// Top-level windows fit the screen: the whole window, frame included, lies
// inside the screen's available area (without panels) and is centred in it.
#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace krgui {

// The client geometry of a window that wants `client` inside a frame of
// `frame`: shrunk until the framed window fits `area`, and centred there.
QRect FitToArea(const QRect& area, QSize client, const QMargins& frame);

// The frame round the top-level `w`: the window manager's once known, else
// an estimate for a decorated window; none for a frameless one, or without
// a window system (offscreen).
QMargins WindowFrame(const QWidget* w);

// Sizes and places the top-level `w` by FitToArea on its screen (a fixed
// size shrinks too). When the window manager's frame turns out other than
// the one used, the window is fitted again with it.
void FitToScreen(QWidget* w);

}  // namespace krgui
