/*
 * Paints a background, a head picture and a tile repeated to the right edge, with the pictures
 * loaded by number from a folder shared by all instances. Changing the folder affects later
 * SetBitmaps calls only; pictures already loaded stay.
 */
#include "TiledStatic.h"

#include <QPainter>
#include <mutex>

#include "KRPlatform.h"

namespace {
// Guards g_folder, which ResourceFolder returns by value so that no reference outlives the lock.
std::mutex g_folderLock;
std::string g_folder;
}  // namespace

CTiledStatic::CTiledStatic(QWidget* parent) : QWidget(parent) {}

CTiledStatic::~CTiledStatic() = default;

void CTiledStatic::SetResourceFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(g_folderLock);
    g_folder = folder;
}

std::string CTiledStatic::ResourceFolder() {
    std::lock_guard<std::mutex> lk(g_folderLock);
    return g_folder.empty() ? krplat::ProgramFolder() + "/res" : g_folder;
}

QImage CTiledStatic::LoadResourceBitmap(int id) {
    // An id of 0 or less means no picture, so SetBitmaps can clear a head or tile with 0.
    if (id <= 0) return QImage();
    const std::string base = ResourceFolder() + "/" + std::to_string(id);
    QImage img(QString::fromStdString(base + ".png"));
    if (img.isNull()) img = QImage(QString::fromStdString(base + ".bmp"));
    return img;
}

void CTiledStatic::Attach() {
    setWindowTitle(QString());
    setProperty("text", QString());
    raise();
}

void CTiledStatic::SetBitmaps(COLORREF background, int headId, int tileId) {
    m_back = ColorFromRef(background);
    m_head = LoadResourceBitmap(headId);
    m_tile = LoadResourceBitmap(tileId);
    update();
}

void CTiledStatic::SetOffset(int offset) {
    if (offset < 0) return;
    m_nOffset = offset;
    update();
}

int CTiledStatic::GetHeight() const {
    // The tile's height does not count: offset 4 with a head 20 high gives 24, whatever the tile.
    return m_nOffset + (m_head.isNull() ? 0 : m_head.height());
}

void CTiledStatic::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), m_back);
    int x = 0;
    if (!m_head.isNull()) {
        p.drawImage(0, m_nOffset, m_head);
        x = m_head.width();
    }
    // Without this a tile of no width would never advance x in the loop below.
    if (m_tile.isNull() || m_tile.width() <= 0) return;
    for (; x < width(); x += m_tile.width()) p.drawImage(x, m_nOffset, m_tile);
}
