#pragma once
// The window-less model of one converted document on screen: the folder of
// its page pictures ("%04d.jpg" from 0000), the page slot, the place of a
// view in the column of stacked pages (the seek, in page pixels from the
// top of page 0), the pages in memory with the teacher's marks drawn into
// them, and the pictures composed for painting.
//
// Stacked display (mode 0) shows a band of the column that starts at the
// seek and is L = page width x teacher view height / teacher view width
// rows high. Slide display (mode 1) keeps the seek at the top of a page.
//
// Pictures are 32-bit premultiplied ARGB. A picture the model hands out
// stays owned by the model and valid until its next call. One thread only:
// the thread of the view that holds the model.

#include <QImage>
#include <QRect>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KRWndMessages.h"
#include "NoteDocimgUpdata.h"
#include "NoteGsid.h"
#include "NoteOfficeSync.h"

// One page in memory.
struct PageImageEntry {
    int32_t nPage = 0;
    int32_t bAnnotated = 0;      // carries marks: stays in memory
    int32_t bUploadPending = 0;  // marks added since the last upload
    QImage picture;              // the page slot's size, marks drawn in
};

// A page picture with a longer side is refused before it is decoded (the
// converter makes pages of 1400 pixels on their longer side).
inline constexpr int kMaxPageSide = 4096;
// Teacher view sizes: both sides 1 to this, the height at most 4 widths.
inline constexpr int64_t kMaxTeacherViewSide = 16384;

// True for a teacher view size a model takes.
bool TeacherViewSizeAccepted(int64_t width, int64_t height);

// Reads a page picture: the size first (a side above kMaxPageSide, no size,
// or a JPEG cut short refuse it), then the pixels as premultiplied ARGB.
bool ReadPagePicture(const std::string& file, QImage* out);

class CNoteImageToShow {
public:
    // Page notices (WM_NOTE_PAGE_OUT, WM_NOTE_PAGE_IN) with the page's entry,
    // or null when the page has none; the entry stays the model's.
    using PageListener = std::function<void(UINT message, int page, PageImageEntry* entry)>;

    CNoteImageToShow();
    virtual ~CNoteImageToShow();
    CNoteImageToShow(const CNoteImageToShow&) = delete;
    CNoteImageToShow& operator=(const CNoteImageToShow&) = delete;

    // Page count, id, display mode and teacher view size from the record, the
    // page size from the folder's first page. 1 on success, 0 on failure
    // (no record, a page count outside 0 to kMaxDocumentPages, no page size
    // while more than one page). A teacher view size out of bounds is
    // refused and left as it was.
    int InitPageImageCountAndPath(const OFFICE_SYNC_PARAM* record, const std::string& folder);

    void SetPageListener(PageListener listener) { m_listener = std::move(listener); }

    GSID GetGsid() const { return GSID{m_uGsidLow, m_uGsidHigh}; }
    int GetDisplayMode() const { return m_nDisplayMode; }
    void SetDisplayMode(int mode) { m_nDisplayMode = mode; }
    void GetTeacherViewSize(uint32_t* width, uint32_t* height) const;
    // False (and logged) when refused; the size stays as it was.
    bool SetTeacherViewSize(int64_t width, int64_t height);
    void SetLocalViewSize(uint32_t width, uint32_t height);
    uint32_t GetSeek() const { return m_uSeek; }
    void SetSeek(uint32_t seek) { m_uSeek = seek; }
    uint32_t GetPageCount() const { return m_EmfCounte; }
    uint32_t GetPageWidth() const { return m_uSimplePageWidth; }
    uint32_t GetPageHeight() const { return m_uSimplePageLenght; }
    uint32_t GetPenColor() const { return m_uPenColor; }
    void SetPenColor(uint32_t argb) { m_uPenColor = argb; }
    uint32_t GetFirstReportedPage() const { return m_uFirstReported; }
    uint32_t GetLastReportedPage() const { return m_uLastReported; }
    const std::string& GetFolder() const { return m_folder; }

    // Page motion; true when the seek changed.
    bool NextPage();
    bool PrevPage();
    bool ScrollByWheel(int delta);
    bool DragBy(int fromRow, int toRow);

    // The rectangle (0, 0, w, h) in which a page is shown inside `in`.
    int GetWholePageDisplaySeek(const QRect* in, QRect* out);
    // The page at the seek, with its marks; null without one.
    const QImage* GetCurrentPageBitmap();
    // The band for stacked display; null without one.
    const QImage* GetPaintBitmap();
    // The unmarked page of `seek` stretched over `target` (cleared white
    // first); 0 without a target or page.
    int DrawPageToBitmap(uint64_t seek, QImage* target);

    // Strokes in teacher-view coordinates.
    void DrawChalkLine(double x1, double y1, double x2, double y2);
    void DrawEraserBitmapLine(double x1, double y1, double x2, double y2);
    // Reloads the visible pages from disk and clears their flags.
    void ClearMarks();

    // The page notices after scrolling, dragging or a slide turn.
    void ReportVisiblePages();
    // The page notices after a jump to a page chosen in the page strip.
    void ReportVisiblePagesAfterJump();

    // Annotated pages of the page cache: each becomes its page's entry
    // (annotated, nothing pending).
    void ApplyAnnotatedPages(const CachePageRecord* records, size_t count);

    // The page's file fitted into the page slot (caller owns it); null when
    // it cannot be read.
    std::unique_ptr<QImage> LoadPageFileFromDesk(int page);
    // The page's entry picture, loaded into a new entry when missing.
    QImage* PagePicture(int page);
    PageImageEntry* FindEntry(int page);
    size_t EntryCount() const { return m_pages.size(); }

private:
    PageImageEntry* InsertSequenceValue(int page, QImage picture);
    // Re-reads the page size from page 0 when it is zero; false when still zero.
    bool EnsurePageSize();
    bool ReadPageSize(const std::string& file, QSize* size) const;
    std::string PageFile(int page) const;
    int64_t BandHeight() const;
    void Notify(UINT message, int page);
    void DropCurrentCopy() { m_current = QImage(); }
    void DrawSegmentOnPage(int page, QPointF a, QPointF b);
    void CopyPageRowsToBand(int page, const QRect& rect);

    // Cache keys of the composed band.
    int64_t m_keySeek = -1;
    uint32_t m_keyTeacherWidth = 0;
    uint32_t m_keyTeacherHeight = 0;
    QImage m_band;
    int64_t m_currentSeek = -1;  // the page m_current was taken for
    QImage m_current;            // shares the entry's pixels

    std::string m_folder;
    uint32_t m_uGsidLow = 0;
    uint32_t m_uGsidHigh = 0;
    int m_nDisplayMode = 0;
    uint32_t m_uSeek = 0;
    uint32_t m_EmfCounte = 0;
    uint32_t m_uSimplePageWidth = 0;
    uint32_t m_uSimplePageLenght = 0;
    uint32_t m_uTeacherViewWidth = 0;
    uint32_t m_uTeacherViewHeight = 0;
    uint32_t m_uLocalViewWidth = 0;
    uint32_t m_uLocalViewHeight = 0;
    float m_fPageWidth = 0;
    float m_fBandHeight = 0;
    std::vector<std::unique_ptr<PageImageEntry>> m_pages;
    uint32_t m_uPenColor = kOfficeDefaultPenColor;
    int m_unmarkedPage = -1;
    QImage m_unmarked;
    uint32_t m_uFirstReported = 0;
    uint32_t m_uLastReported = 0;
    PageListener m_listener;
};
