/*
 * Keeps one shared skin image in g_pBitmapWidget and cuts independent pictures out of it.
 * LoadSkinBitmap has to succeed before that image can be cut from.
 */
#include "KRSkin.h"

#include "KRLog.h"
#include "KRPlatform.h"

QImage* g_pBitmapWidget = nullptr;

bool LoadSkinBitmap(const std::string& programFolder) {
    // Freed before loading, so a failed reload leaves nullptr and not the old skin. Pointers to
    // the former image are invalid from here on.
    FreeSkinBitmap();
    const std::string folder = programFolder.empty() ? krplat::ProgramFolder() : programFolder;
    const std::string path = folder + "/skin/default/widget.png";
    QImage img(QString::fromStdString(path));
    if (img.isNull()) {
        KRLOG("Skin", 6, "cannot load the skin bitmap %s\n", path.c_str());
        return false;
    }
    g_pBitmapWidget = new QImage(img.convertToFormat(QImage::Format_ARGB32));
    return true;
}

void FreeSkinBitmap() {
    delete g_pBitmapWidget;
    g_pBitmapWidget = nullptr;
}

QImage* CutSkinPicture(const QImage* skin, int x, int y, int width, int height) {
    if (!skin || skin->isNull()) {
        KRLOG("Skin", 6, "g_pBitmapWidget is NULL\n");
        return nullptr;
    }
    const QRect area(x, y, width, height);
    // The rectangle may touch the edge: in a skin 100 wide, x = 90 with width 10 fits, width 11 is
    // refused.
    if (width <= 0 || height <= 0 || !skin->rect().contains(area)) {
        KRLOG("Skin", 6, "cannot cut (%d,%d,%d,%d) from the %dx%d skin\n", x, y, width, height, skin->width(),
              skin->height());
        return nullptr;
    }
    return new QImage(skin->copy(area).convertToFormat(QImage::Format_ARGB32));
}
