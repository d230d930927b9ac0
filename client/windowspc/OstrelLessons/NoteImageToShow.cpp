/*
 * Shows a document of numbered page pictures as one tall column of equal slots, in which m_uSeek
 * is the row at the top of the view. InitPageImageCountAndPath sets the folder, page count and
 * slot size that the other methods rely on. Pages are loaded into m_pages on demand, and
 * GetPaintBitmap composes the visible band from them. Strokes and erasures change the page in
 * memory and patch the band, while the files keep the unmarked pages. Code that changes a page
 * must also drop or patch m_band and m_current, which hold or share its pixels.
 */
#include "NoteImageToShow.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "KRLog.h"
#include "NoteDocumentList.h"

namespace {

const char kModule[] = "CNoteImageToShow";
constexpr QImage::Format kFormat = QImage::Format_ARGB32_Premultiplied;

// A JPEG holds its end mark in its last KiB: inside the entropy-coded data
// 0xFF is always followed by 0x00 or a restart mark, so a cut file has none.
bool JpegLooksWhole(const QByteArray& bytes) {
    // Data that does not start like a JPEG passes here and is left to the decoder to judge.
    if (bytes.size() < 2 || uint8_t(bytes[0]) != 0xFF || uint8_t(bytes[1]) != 0xD8) return true;
    // Searching the tail alone keeps the end mark of an embedded thumbnail, far ahead in a large
    // file, from counting as the picture's own. A file under 1024 bytes is searched whole.
    const qsizetype from = std::max<qsizetype>(0, bytes.size() - 1024);
    return bytes.indexOf(QByteArrayView("\xFF\xD9", 2), from) >= 0;
}

QImage WhiteImage(int w, int h) {
    QImage img(w, h, kFormat);
    img.fill(Qt::white);
    return img;
}

// Rounds down rather than towards zero, so a row above the column does not land on page 0: with d
// = 1000, row -5 gives page -1.
int64_t FloorDiv(double v, int64_t d) { return static_cast<int64_t>(std::floor(v / static_cast<double>(d))); }

}  // namespace

// The lower bounds keep zero out of the divisions by the view's width and height. The ratio limits
// BandHeight to four page widths: 100 x 400 is accepted, 100 x 401 is not.
bool TeacherViewSizeAccepted(int64_t width, int64_t height) {
    return width >= 1 && width <= kMaxTeacherViewSide && height >= 1 && height <= kMaxTeacherViewSide &&
           height <= 4 * width;
}

// Checks run from cheap to costly: file size, end mark, dimensions, then the decoding itself.
// `*out` is written on success alone, so a caller's picture survives a failure.
bool ReadPagePicture(const std::string& file, QImage* out) {
    QFile f(QString::fromStdString(file));
    if (!f.open(QIODevice::ReadOnly)) return false;
    // Pages are far below this; a larger file is no page of ours.
    if (f.size() > 64 * 1024 * 1024) {
        KRLOG(kModule, 6, "Page picture refused: %lld bytes.%s\n", static_cast<long long>(f.size()), file.c_str());
        return false;
    }
    QByteArray bytes = f.readAll();
    if (!JpegLooksWhole(bytes)) {
        KRLOG(kModule, 6, "Page picture cut short.%s\n", file.c_str());
        return false;
    }
    QBuffer buf(&bytes);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf);
    // Asked before read, so that an oversized picture is normally refused before memory for its
    // pixels is taken.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return false;
    if (size.width() > kMaxPageSide || size.height() > kMaxPageSide) {
        KRLOG(kModule, 6, "Page picture refused: %dx%d is beyond the limit.%s\n", size.width(), size.height(),
              file.c_str());
        return false;
    }
    QImage img;
    if (!reader.read(&img) || img.isNull() || img.width() <= 0 || img.height() <= 0) return false;
    // In place where the layout allows it (opaque pages: only the format changes).
    img.convertTo(kFormat);
    *out = std::move(img);
    return true;
}

CNoteImageToShow::CNoteImageToShow() = default;

CNoteImageToShow::~CNoteImageToShow() = default;

// Pages count from zero and are padded to at least four digits: page 7 is "0007.jpg", page 12345
// would be "12345.jpg". An empty folder gets no slash, which would otherwise point to the root.
std::string CNoteImageToShow::PageFile(int page) const {
    char name[32];
    snprintf(name, sizeof name, "%04d.jpg", page);
    return m_folder + (m_folder.empty() || m_folder.back() == '/' ? "" : "/") + name;
}

// Decodes the whole picture rather than its header alone, so a size is reported just for a page
// that can really be shown. On failure the size is 0 x 0.
bool CNoteImageToShow::ReadPageSize(const std::string& file, QSize* size) const {
    QImage img;
    if (!ReadPagePicture(file, &img)) {
        *size = QSize(0, 0);
        return false;
    }
    *size = img.size();
    return true;
}

int CNoteImageToShow::InitPageImageCountAndPath(const OFFICE_SYNC_PARAM* record, const std::string& folder) {
    if (!record) {
        KRLOG(kModule, 6, "InitPageImageCountAndPath pOfficeViewStart Is NULL\n");
        return 0;
    }
    // Both checks on the record come before the first assignment, so a refused record leaves the
    // document shown so far untouched.
    if (record->nPageCount < 0 || record->nPageCount > kMaxDocumentPages) {
        KRLOG(kModule, 6, "InitPageImageCountAndPath page count refused:%d\n", record->nPageCount);
        return 0;
    }
    m_folder = folder;
    m_EmfCounte = static_cast<uint32_t>(record->nPageCount);
    m_uGsidLow = record->uGSIDLow;
    m_uGsidHigh = record->uGSIDHigh;
    m_nDisplayMode = record->nDisplayMode;
    // The result is not looked at: a refused size leaves the previous teacher view in force.
    SetTeacherViewSize(record->uTeacherViewWidth, record->uTeacherViewHeight);
    // The cached pictures are known by page number or seek, and the next document uses the same
    // numbers again. Without this reset, pages of the previous document would appear in the new
    // one.
    m_pages.clear();
    m_band = QImage();
    m_keySeek = -1;
    DropCurrentCopy();
    m_unmarkedPage = -1;
    m_unmarked = QImage();

    QSize size;
    if (!ReadPageSize(PageFile(0), &size)) {
        KRLOG(kModule, 6, "Load Bitmap Error.First Img Path:%s\n", PageFile(0).c_str());
        // The second page may give the slot size when the first is unreadable. With fewer than two
        // pages the call still succeeds with a 0 x 0 slot, and EnsurePageSize tries page 0 again
        // later.
        if (m_EmfCounte > 1 && !ReadPageSize(PageFile(1), &size)) {
            KRLOG(kModule, 6, "Load Bitmap Error.Second Img Path:%s\n", PageFile(1).c_str());
            return 0;
        }
    }
    m_uSimplePageWidth = static_cast<uint32_t>(size.width());
    m_uSimplePageLenght = static_cast<uint32_t>(size.height());

    m_uSeek = 0;
    // Pages 0 and 1 start out as already reported, so ReportVisiblePages sends no entry notice for
    // them at the beginning. The same two pages are loaded ahead below.
    m_uFirstReported = 0;
    m_uLastReported = 1;
    for (int p = 0; p < 2 && p < static_cast<int>(m_EmfCounte); ++p) PagePicture(p);
    return 1;
}

void CNoteImageToShow::GetTeacherViewSize(uint32_t* width, uint32_t* height) const {
    if (width) *width = m_uTeacherViewWidth;
    if (height) *height = m_uTeacherViewHeight;
}

bool CNoteImageToShow::SetTeacherViewSize(int64_t width, int64_t height) {
    if (!TeacherViewSizeAccepted(width, height)) {
        KRLOG(kModule, 6, "Teacher view size refused:(%lld, %lld)\n", static_cast<long long>(width),
              static_cast<long long>(height));
        return false;
    }
    m_uTeacherViewWidth = static_cast<uint32_t>(width);
    m_uTeacherViewHeight = static_cast<uint32_t>(height);
    return true;
}

void CNoteImageToShow::SetLocalViewSize(uint32_t width, uint32_t height) {
    m_uLocalViewWidth = width;
    m_uLocalViewHeight = height;
}

// Methods that divide by the page height call this or test the height first. A failed reload
// leaves the sizes at zero, so the file is read again on the next call.
bool CNoteImageToShow::EnsurePageSize() {
    if (m_uSimplePageWidth != 0 && m_uSimplePageLenght != 0) return true;
    KRLOG(kModule, 0, "Page Param is Zero.Reload Image.\n");
    QSize size;
    if (!ReadPageSize(PageFile(0), &size)) return false;
    m_uSimplePageWidth = static_cast<uint32_t>(size.width());
    m_uSimplePageLenght = static_cast<uint32_t>(size.height());
    return true;
}

// The height in page rows that has the teacher view's proportions at full page width: a page 800
// wide and a view of 1000 x 500 give 400. The division truncates, so a very flat view can yield 0,
// which GetPaintBitmap refuses.
int64_t CNoteImageToShow::BandHeight() const {
    if (m_uTeacherViewWidth == 0) return 0;
    return int64_t(m_uSimplePageWidth) * m_uTeacherViewHeight / m_uTeacherViewWidth;
}

// Reads from disk each time and bypasses m_pages, so the result carries no marks. The eraser and
// ClearMarks depend on that.
std::unique_ptr<QImage> CNoteImageToShow::LoadPageFileFromDesk(int page) {
    const std::string file = PageFile(page);
    KRLOG(kModule, 0, "LoadPageFileFromDesk:%s\n", file.c_str());
    QImage img;
    if (!ReadPagePicture(file, &img)) return nullptr;
    const int w = static_cast<int>(m_uSimplePageWidth), h = static_cast<int>(m_uSimplePageLenght);
    if (w == 0 || h == 0 || img.size() == QSize(w, h)) return std::make_unique<QImage>(std::move(img));
    // A page of another shape (a landscape page in a portrait document) is
    // fitted into the slot, centred on white, so that marks and bands agree.
    auto slot = std::make_unique<QImage>(WhiteImage(w, h));
    // For a slot of 600 x 800, a page of 800 x 600 becomes 600 x 450 and is drawn from row (800 -
    // 450) / 2 = 175.
    const QSize fitted = img.size().scaled(w, h, Qt::KeepAspectRatio);
    QPainter p(slot.get());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect((w - fitted.width()) / 2, (h - fitted.height()) / 2, fitted.width(), fitted.height()), img);
    return slot;
}

PageImageEntry* CNoteImageToShow::FindEntry(int page) {
    for (auto& e : m_pages)
        if (e->nPage == page) return e.get();
    return nullptr;
}

// Appends without looking for an entry of the same page, so callers ask FindEntry first. The
// entries are in loading order, not page order.
PageImageEntry* CNoteImageToShow::InsertSequenceValue(int page, QImage picture) {
    if (picture.isNull() || picture.width() == 0 || picture.height() == 0) {
        KRLOG(kModule, 6, "InsertSequenceValue pBitmap is Empty\n");
        return nullptr;
    }
    // Held by pointer, so the addresses given out by FindEntry and PagePicture stay valid when
    // m_pages grows. They end when the entry is erased, as ScrollByWheel does.
    auto e = std::make_unique<PageImageEntry>();
    e->nPage = page;
    e->picture = std::move(picture);
    m_pages.push_back(std::move(e));
    return m_pages.back().get();
}

// Returns the entry's own picture, not a copy, so drawing into it marks the cached page. A page
// outside the document or an unreadable file gives null.
QImage* CNoteImageToShow::PagePicture(int page) {
    if (PageImageEntry* e = FindEntry(page)) return &e->picture;
    if (page >= 0 && static_cast<uint32_t>(page) < m_EmfCounte) {
        if (auto img = LoadPageFileFromDesk(page)) {
            if (PageImageEntry* e = InsertSequenceValue(page, std::move(*img))) return &e->picture;
        }
    }
    KRLOG(kModule, 6, "get specify page image error.(%d, %u)\n", page, m_EmfCounte);
    return nullptr;
}

// Motion -------------------------------------------------------------------------------

bool CNoteImageToShow::NextPage() {
    const uint32_t h = m_uSimplePageLenght;
    if (h == 0 || m_uSeek / h + 1 >= m_EmfCounte) return false;
    // Goes to the top of the next page, not one page height on: with h = 1000, seek 1500 becomes
    // 2000.
    m_uSeek = h * (m_uSeek / h + 1);
    return true;
}

bool CNoteImageToShow::PrevPage() {
    const uint32_t h = m_uSimplePageLenght;
    if (h == 0 || m_uSeek / h == 0) return false;
    // Goes to the top of the page before the current one: with h = 1000, seek 1500 lies on page 1
    // and becomes 0, not 1000.
    m_uSeek = h * (m_uSeek / h - 1);
    return true;
}

bool CNoteImageToShow::ScrollByWheel(int delta) {
    // A positive delta moves towards the start of the document.
    const int64_t next = int64_t(m_uSeek) - delta;
    const int64_t column = int64_t(m_uSimplePageLenght) * m_EmfCounte;
    bool moved = false;
    // A step past either end is refused whole, not shortened. With three pages of 1000 rows and a
    // band of 400, 2599 is the last seek accepted, as 2600 + 400 is no longer below 3000.
    if (next >= 0 && column > next + BandHeight()) {
        moved = next != m_uSeek;
        m_uSeek = static_cast<uint32_t>(next);
    }
    if (m_uSimplePageLenght == 0) return moved;
    const int64_t first = m_uSeek / m_uSimplePageLenght;
    const int64_t last = (int64_t(m_uSeek) + m_uTeacherViewHeight) / m_uSimplePageLenght;
    // Pages out of view are dropped to save memory and load again from their files. Annotated ones
    // stay, because their marks are not in those files.
    std::erase_if(m_pages, [&](const std::unique_ptr<PageImageEntry>& e) {
        return (e->nPage < first || e->nPage > last) && !e->bAnnotated;
    });
    return moved;
}

bool CNoteImageToShow::DragBy(int fromRow, int toRow) {
    if (fromRow == toRow) return false;
    // The content follows the pointer: a drag from row 300 up to row 250 moves the seek 50 rows
    // down the document. The limits are those of ScrollByWheel.
    const int64_t next = int64_t(m_uSeek) + fromRow - toRow;
    const int64_t column = int64_t(m_uSimplePageLenght) * m_EmfCounte;
    if (next < 0 || column <= next + BandHeight()) return false;
    m_uSeek = static_cast<uint32_t>(next);
    return true;
}

// Pictures -----------------------------------------------------------------------------

int CNoteImageToShow::GetWholePageDisplaySeek(const QRect* in, QRect* out) {
    if (!in || !out) {
        KRLOG(kModule, 6, "GetWholePageDisplaySeek Param is NULL (%d, %d)\n", in ? 1 : 0, out ? 1 : 0);
        return 0;
    }
    EnsurePageSize();
    const int64_t W = in->width(), H = in->height();
    const int64_t pw = m_uSimplePageWidth, ph = m_uSimplePageLenght;
    if (pw > 0 && ph > 0) {
        if (W < pw) {
            // Fitted by width first: a page of 800 x 1200 in a 400 x 900 area gets 400 * 1200 /
            // 800 = 600 rows. If that were taller than the area, the fit by height below would
            // apply.
            const int64_t fh = W * ph / pw;
            if (fh <= H && fh > 0) {
                *out = QRect(0, 0, static_cast<int>(W), static_cast<int>(fh));
                return 1;
            }
        }
        if (H < ph) {
            const int64_t fw = pw * H / ph;
            if (fw <= W && fw > 0) {
                *out = QRect(0, 0, static_cast<int>(fw), static_cast<int>(H));
                return 1;
            }
        }
    }
    *out = QRect(0, 0, static_cast<int>(W), static_cast<int>(H));
    return 1;
}

const QImage* CNoteImageToShow::GetCurrentPageBitmap() {
    if (!EnsurePageSize()) {
        KRLOG(kModule, 6, "GetCurrentPageBitmap but m_uSimplePageLenght is zero or width is zero(%u, %u)\n",
              m_uSimplePageWidth, m_uSimplePageLenght);
        return nullptr;
    }
    // The copy is kept per seek, not per page, so scrolling within a page fetches it again; that
    // costs little, since the pixels are shared.
    if (m_currentSeek == m_uSeek && !m_current.isNull()) return &m_current;
    const int page = static_cast<int>(m_uSeek / m_uSimplePageLenght);
    QImage* pic = PagePicture(page);
    if (!pic) {
        KRLOG(kModule, 6, "page clone error.[%d/%u]\n", page, m_EmfCounte);
        DropCurrentCopy();
        return nullptr;
    }
    // Shares the entry's pixels; dropped before the entry is drawn into.
    m_current = *pic;
    m_currentSeek = m_uSeek;
    return &m_current;
}

// Returns the band owned by this object, which later calls may reuse or replace. It can also move
// m_uSeek, so code that needs the final position must read it after this call.
const QImage* CNoteImageToShow::GetPaintBitmap() {
    if (m_uTeacherViewWidth == 0 || m_uTeacherViewHeight == 0) {
        KRLOG(kModule, 1, "show image teacher area is null[%u, %u]\n", m_uTeacherViewWidth, m_uTeacherViewHeight);
        return nullptr;
    }
    if (!EnsurePageSize() || m_EmfCounte == 0) {
        KRLOG(kModule, 1, "show image page image area is null[%u, %u]\n", m_uSimplePageWidth, m_uSimplePageLenght);
        return nullptr;
    }
    // The band is reused while seek and teacher view match. Methods that replace page pictures set
    // m_keySeek to -1, which no seek equals.
    if (m_keySeek == m_uSeek && m_keyTeacherWidth == m_uTeacherViewWidth &&
        m_keyTeacherHeight == m_uTeacherViewHeight && !m_band.isNull())
        return &m_band;

    const int w = static_cast<int>(m_uSimplePageWidth);
    const int64_t h = m_uSimplePageLenght;
    const int64_t L = BandHeight();
    if (L <= 0) {
        KRLOG(kModule, 1, "show image band is empty[%u, %u]\n", m_uTeacherViewWidth, m_uTeacherViewHeight);
        return nullptr;
    }
    const int64_t column = h * m_EmfCounte;
    if (column < L) {
        // The whole document is shorter than the band: shown from its top.
        m_uSeek = 0;
    } else if (int64_t(m_uSeek) + L > column) {
        // Pulls the band back to end with the last page: 3000 rows, a band of 400 and a seek of
        // 2800 give 2600.
        m_uSeek = static_cast<uint32_t>(column - L);
    }
    const int64_t s = m_uSeek;
    const int64_t end = std::min(s + L, column);
    const int firstPage = static_cast<int>(s / h);
    // `end` is exclusive, hence the minus one: a band over rows 600 to 999 has end = 1000 and must
    // not load page 1.
    const int lastPage = static_cast<int>((end - 1) / h);

    // Composed straight from the page rows the band covers, into the last
    // band's pixels when it has the size (no new 2.7 MB for every drag step).
    QImage band;
    // isDetached makes sure nobody else shares these pixels; otherwise painting would first copy
    // them and the reuse would gain nothing.
    if (m_band.size() == QSize(w, static_cast<int>(L)) && m_band.isDetached()) band = std::move(m_band);
    else band = QImage(w, static_cast<int>(L), kFormat);
    m_band = QImage();
    // The rows below a short document are painted white, because a new or reused band holds
    // arbitrary or old pixels there.
    if (end - s < L) {
        QPainter p(&band);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(QRect(0, static_cast<int>(end - s), w, static_cast<int>(L - (end - s))), Qt::white);
    }
    {
        QPainter p(&band);
        // Source mode overwrites instead of blending, so nothing of the band's former content
        // shows through.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        for (int page = firstPage; page <= lastPage; ++page) {
            const QImage* pic = PagePicture(page);
            if (!pic) {
                KRLOG(kModule, 6, "Page Image Load Error.Seq:%d\n", page);
                m_band = QImage();
                m_keySeek = -1;
                return nullptr;
            }
            // With h = 1000 and a band over rows 900 to 1299, page 0 gives its rows 900 to 999 at
            // the band's top, and page 1 gives its rows 0 to 299 from band row 100 on.
            const int64_t top = page * h;
            const int64_t from = std::max(s, top), to = std::min(end, top + h);
            p.drawImage(QPoint(0, static_cast<int>(from - s)), *pic,
                        QRect(0, static_cast<int>(from - top), w, static_cast<int>(to - from)));
        }
    }
    m_band = std::move(band);
    // Stored after the seek was limited above, so the key names the rows really composed.
    m_keySeek = m_uSeek;
    m_keyTeacherWidth = m_uTeacherViewWidth;
    m_keyTeacherHeight = m_uTeacherViewHeight;
    m_fPageWidth = static_cast<float>(w);
    m_fBandHeight = static_cast<float>(L);
    return &m_band;
}

int CNoteImageToShow::DrawPageToBitmap(uint64_t seek, QImage* target) {
    if (!target || target->isNull()) return 0;
    // Filled before the checks, so a target is left white rather than with old content when the
    // page cannot be drawn.
    target->fill(Qt::white);
    if (!EnsurePageSize()) return 0;
    const uint64_t page = seek / m_uSimplePageLenght;
    if (page >= m_EmfCounte) return 0;
    auto img = LoadPageFileFromDesk(static_cast<int>(page));
    if (!img) return 0;
    QPainter p(target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Stretched to the target without keeping the proportions. The page comes from its file, so
    // marks made in memory are not in it.
    p.drawImage(target->rect(), *img);
    return 1;
}

// Strokes ------------------------------------------------------------------------------

void CNoteImageToShow::DrawSegmentOnPage(int page, QPointF a, QPointF b) {
    if (page < 0 || static_cast<uint32_t>(page) >= m_EmfCounte) return;
    // If m_current still shared the pixels, the painter would copy the whole page first and
    // m_current would go on showing it without the stroke.
    if (m_currentSeek >= 0 && m_currentSeek / m_uSimplePageLenght == static_cast<uint32_t>(page)) DropCurrentCopy();
    if (!PagePicture(page)) return;
    PageImageEntry* e = FindEntry(page);
    {
        // The inner block ends the painter before the pixels are read for the band.
        QPainter p(&e->picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(m_uPenColor), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(a, b);
    }
    e->bAnnotated = 1;
    e->bUploadPending = 1;
    // The band shows the page's own pixels: the stroke's rectangle is copied
    // over, so that the mark shows without a new composition.
    const QRect touched = QRectF(a, b).normalized().toAlignedRect().adjusted(-3, -3, 3, 3);
    CopyPageRowsToBand(page, touched);
}

void CNoteImageToShow::CopyPageRowsToBand(int page, const QRect& rect) {
    if (m_band.isNull() || m_keySeek < 0) return;
    const PageImageEntry* e = FindEntry(page);
    // Rows are copied byte for byte, which needs equal widths and the same 4-byte pixel format on
    // both sides.
    if (!e || e->picture.width() != m_band.width()) return;
    const QImage* pic = &e->picture;
    const QRect r = rect.intersected(pic->rect());
    const int64_t top = int64_t(page) * m_uSimplePageLenght;
    const size_t bytes = size_t(r.width()) * 4;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        // Counted from the seek the band was composed for, as m_uSeek may have moved since. With h
        // = 1000 and a key of 900, row 20 of page 1 is band row 120.
        const int64_t row = top + y - m_keySeek;
        if (row < 0 || row >= m_band.height()) continue;
        memcpy(m_band.scanLine(static_cast<int>(row)) + r.left() * 4, pic->constScanLine(y) + r.left() * 4, bytes);
    }
}

void CNoteImageToShow::DrawChalkLine(double x1, double y1, double x2, double y2) {
    // An end at exactly 0, 0 is taken as no point, and the line is left out.
    if ((x1 == 0 && y1 == 0) || (x2 == 0 && y2 == 0) || m_uTeacherViewWidth == 0 || m_uTeacherViewHeight == 0)
        return;
    if (!EnsurePageSize()) return;
    const double tw = m_uTeacherViewWidth;
    const double w = m_uSimplePageWidth;
    const int64_t h = m_uSimplePageLenght;
    // One factor serves both axes, so the stroke keeps its shape. With w = 800 and tw = 400 it is
    // 2: a point at y = 50 under a seek of 950 falls on row 1050, which is row 50 of page 1 when h
    // = 1000.
    const double X1 = x1 * w / tw, X2 = x2 * w / tw;
    const double Y1 = m_uSeek + y1 * w / tw, Y2 = m_uSeek + y2 * w / tw;
    const int64_t p1 = FloorDiv(Y1, h), p2 = FloorDiv(Y2, h);
    if (p1 == p2) {
        const double top = double(p1 * h);
        DrawSegmentOnPage(static_cast<int>(p1), QPointF(X1, Y1 - top), QPointF(X2, Y2 - top));
        return;
    }
    // Cut at every page boundary it crosses, the crossing interpolated and
    // rounded to the nearest pixel.
    const int step = p2 > p1 ? 1 : -1;
    QPointF from(X1, Y1);
    for (int64_t page = p1; page != p2; page += step) {
        const double boundary = double(step > 0 ? (page + 1) * h : page * h);
        // The ends lie on different pages here, so Y2 - Y1 is not zero.
        const double xc = std::round(X1 + (X2 - X1) * (boundary - Y1) / (Y2 - Y1));
        const double top = double(page * h);
        const double edge = step > 0 ? double(h - 1) : 0.0;
        // With h = 1000, a line from (100, 900) to (300, 1100) crosses row 1000 at x = 200. Page 0
        // gets (100, 900) to (200, 999), and page 1 gets (200, 0) to (300, 100).
        DrawSegmentOnPage(static_cast<int>(page), QPointF(from.x(), from.y() - top), QPointF(xc, edge));
        const double nextTop = double((page + step) * h);
        // Going down, the rest starts on the next page's first row; going up, on the last row of
        // the page above.
        from = QPointF(xc, step > 0 ? nextTop : nextTop + double(h - 1));
    }
    const double top = double(p2 * h);
    DrawSegmentOnPage(static_cast<int>(p2), QPointF(from.x(), from.y() - top), QPointF(X2, Y2 - top));
}

// Erasing copies the rectangle spanned by the two ends back from the unmarked page, into the
// cached page and into the band. The page is not reloaded as a whole, so marks outside the
// rectangle stay.
void CNoteImageToShow::DrawEraserBitmapLine(double x1, double y1, double x2, double y2) {
    if ((x1 == 0 && y1 == 0) || (x2 == 0 && y2 == 0) || m_uTeacherViewWidth == 0 || m_uTeacherViewHeight == 0)
        return;
    if (m_uSimplePageWidth == 0 || m_uSimplePageLenght == 0) return;
    const double tw = m_uTeacherViewWidth, th = m_uTeacherViewHeight;
    // Uses the height of the last composed band, and works it out anew when none has been composed
    // yet.
    double L = m_fBandHeight;
    if (L == 0) L = double(BandHeight());
    const int64_t h = m_uSimplePageLenght;
    // Both ends in page rows; a stroke across a page boundary does nothing.
    const double Y1 = m_uSeek + y1 * L / th, Y2 = m_uSeek + y2 * L / th;
    const int64_t page = FloorDiv(Y1, h);
    if (FloorDiv(Y2, h) != page) return;
    if (m_uLocalViewWidth == 0 || m_uLocalViewHeight == 0) {
        KRLOG(kModule, 6, "DrawEraserBitmapLine CliengRect Empty\n");
        return;
    }
    if (page < 0 || page >= m_EmfCounte) return;
    const double w = m_uSimplePageWidth;
    const double top = double(page * h);
    const int left = static_cast<int>(std::min(x1, x2) * w / tw);
    const int right = static_cast<int>(std::max(x1, x2) * w / tw);
    const int upper = static_cast<int>(std::min(Y1, Y2) - top);
    const int lower = static_cast<int>(std::max(Y1, Y2) - top);
    // At least 5 x 5 pixels, so that a tiny or exactly level movement still erases something:
    // columns 20 to 22 become 5 wide.
    const QRect rect(left, upper, std::max(5, right - left), std::max(5, lower - upper));

    // The unmarked page is kept between calls, so a long erasing movement reads the file once. One
    // page is held at a time.
    if (m_unmarkedPage != page || m_unmarked.isNull()) {
        auto img = LoadPageFileFromDesk(static_cast<int>(page));
        if (!img) return;
        m_unmarked = std::move(*img);
        m_unmarkedPage = static_cast<int>(page);
    }
    if (m_currentSeek >= 0 && m_currentSeek / h == page) DropCurrentCopy();
    QImage* pic = PagePicture(static_cast<int>(page));
    if (!pic) return;
    {
        QPainter p(pic);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        // Source and target rectangles are the same, so the pixels go back to their places without
        // scaling.
        p.drawImage(rect, m_unmarked, rect);
    }
    if (!m_band.isNull()) {
        // Band rows are page rows from the seek on.
        const QRect inBand = rect.translated(0, static_cast<int>(top - m_uSeek));
        QPainter p(&m_band);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(inBand, m_unmarked, rect);
    }
}

// Works on the pages in view that are in memory; marks on pages further away stay. The band's key
// is dropped at the end, so the next paint composes it anew.
void CNoteImageToShow::ClearMarks() {
    if (!EnsurePageSize()) return;
    const int64_t first = m_uSeek / m_uSimplePageLenght;
    const int64_t last = (int64_t(m_uSeek) + m_uTeacherViewHeight) / m_uSimplePageLenght;
    DropCurrentCopy();
    for (auto& e : m_pages) {
        if (e->nPage < first || e->nPage > last) continue;
        if (auto img = LoadPageFileFromDesk(e->nPage)) e->picture = std::move(*img);
        e->bAnnotated = 0;
        e->bUploadPending = 0;
    }
    m_keySeek = -1;
}

void CNoteImageToShow::ApplyAnnotatedPages(const CachePageRecord* records, size_t count) {
    if (!records) return;
    EnsurePageSize();
    const QSize slot(static_cast<int>(m_uSimplePageWidth), static_cast<int>(m_uSimplePageLenght));
    for (size_t i = 0; i < count; ++i) {
        const CachePageRecord& r = records[i];
        if (!r.picture || r.picture->isNull()) continue;
        // A record of another document or beyond the page count is skipped, and the remaining
        // records are still taken.
        if (r.id != GetGsid() || r.nSeq < 0 || static_cast<uint32_t>(r.nSeq) >= m_EmfCounte) {
            KRLOG(kModule, 1, "Annotated page not of this document.[%s, %d]\n", GsidText(r.id).c_str(), r.nSeq);
            continue;
        }
        QImage pic = r.picture->convertToFormat(kFormat);
        // The picture must have the slot's size, because strokes, band composition and row copies
        // all count in slot pixels.
        if (!slot.isEmpty() && pic.size() != slot)
            pic = pic.scaled(slot, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        PageImageEntry* e = FindEntry(r.nSeq);
        // convertToFormat may return the same shared pixels, so copy gives the entry its own,
        // independent of the caller's picture.
        if (!e) e = InsertSequenceValue(r.nSeq, pic.copy());
        else e->picture = pic.copy();
        if (!e) continue;
        // Marked as annotated so that ScrollByWheel keeps the page. Unlike after a stroke drawn
        // here, bUploadPending stays off.
        e->bAnnotated = 1;
        e->bUploadPending = 0;
    }
    DropCurrentCopy();
    m_keySeek = -1;
}

// Page notices -------------------------------------------------------------------------

void CNoteImageToShow::Notify(UINT message, int page) {
    // The entry is looked up, not loaded, so the listener gets null for a page that is not in
    // memory.
    if (m_listener) m_listener(message, page, FindEntry(page));
}

// Compares the pages now in view with those last reported and sends the differences: going from
// pages 0 and 1 to pages 1 and 2 reports page 0 as out and page 2 as in.
void CNoteImageToShow::ReportVisiblePages() {
    if (m_uSimplePageLenght == 0) return;
    const int64_t first = m_uSeek / m_uSimplePageLenght;
    const int64_t last = (int64_t(m_uSeek) + m_uTeacherViewHeight) / m_uSimplePageLenght;
    // Widened to signed 64 bits, because `first - 1` is -1 on the first page and must end the loop
    // rather than wrap round.
    const int64_t f0 = m_uFirstReported, l0 = m_uLastReported;
    for (int64_t p = f0; p <= first - 1; ++p) Notify(WM_NOTE_PAGE_OUT, static_cast<int>(p));
    for (int64_t p = last; p >= l0 + 1; --p) Notify(WM_NOTE_PAGE_IN, static_cast<int>(p));
    for (int64_t p = l0; p >= last + 1; --p) Notify(WM_NOTE_PAGE_OUT, static_cast<int>(p));
    for (int64_t p = first; p <= f0 - 1; ++p) Notify(WM_NOTE_PAGE_IN, static_cast<int>(p));
    m_uFirstReported = static_cast<uint32_t>(first);
    m_uLastReported = static_cast<uint32_t>(last);
}

void CNoteImageToShow::ReportVisiblePagesAfterJump() {
    if (m_uSimplePageLenght == 0) return;
    const int64_t first = m_uSeek / m_uSimplePageLenght;
    const int64_t last = (int64_t(m_uSeek) + m_uTeacherViewHeight) / m_uSimplePageLenght;
    const int64_t f0 = m_uFirstReported, l0 = m_uLastReported;
    // Both helpers take inclusive ends and do nothing when a is greater than b, so the branches
    // below need no tests for empty ranges.
    auto out = [&](int64_t a, int64_t b) {
        for (int64_t p = a; p <= b; ++p) Notify(WM_NOTE_PAGE_OUT, static_cast<int>(p));
    };
    auto in = [&](int64_t a, int64_t b) {
        for (int64_t p = a; p <= b; ++p) Notify(WM_NOTE_PAGE_IN, static_cast<int>(p));
    };
    // The branch depends on how the new range lies to the reported one. Going back from pages 2 to
    // 5 to pages 1 to 4 takes the third branch, which reports page 4 as out and page 1 as in.
    if (first > f0 && first < l0) {
        out(f0, first - 1);
        in(l0, last - 1);
    } else if (first > f0) {
        out(f0, l0);
        in(first, last - 1);
    } else if (f0 < last) {
        out(last, l0 - 1);
        in(first, f0 - 1);
    } else {
        out(f0, l0);
        in(first, last - 1);
    }
    m_uFirstReported = static_cast<uint32_t>(first);
    m_uLastReported = static_cast<uint32_t>(last);
}
