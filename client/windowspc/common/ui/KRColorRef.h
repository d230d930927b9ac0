#pragma once
// Colours handed in as Windows colour values (0x00BBGGRR), turned into RGB
// where they enter a control.

#include <QColor>
#include <cstdint>

using COLORREF = std::uint32_t;

constexpr COLORREF KRRGB(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

inline QColor ColorFromRef(COLORREF c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}
