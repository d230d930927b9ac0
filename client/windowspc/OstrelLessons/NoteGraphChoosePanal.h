#pragma once
// Thumbnail strips: a vertical strip of entry buttons, 140 x 70 in slots 90
// pixels apart, that scrolls by wheel and by dragging and asks its owner
// for the pictures of the entries in view. The page strip of a document
// view has one entry per page, keyed by the page's seek.
//
// Messages to the notify window (sent, on the GUI thread):
//   WM_NOTE_SELECT_ITEM    id high, id low: the entry was picked
//   WM_NOTE_OFFICE_CLOSE   id high, id low: "关闭" was chosen on the entry
//   WM_NOTE_GET_THUMBNAIL / WM_NOTE_PAGE_THUMBNAIL
//                          pointer to the id (GSID: low, high), pointer to a
//                          QImage (ARGB) of the entry's size to draw into

#include <QImage>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "KRWindow.h"
#include "NoteGsid.h"
#include "NoteStaticButton.h"

class QMenu;

// A caption as an entry shows it: under 8 characters whole, else the
// first 7 and "...". Characters, not bytes or UTF-16 units.
QString NoteEntryCaption(const QString& text);

// The eight state pictures of an entry from its thumbnail: unchecked
// normal plain, hover blue frame, pressed red frame, disabled plain; every
// checked state red.
std::vector<QImage> NoteEntryStateImages(const QImage& picture);

class CNoteFileItemButton : public CNoteStaticButton {
    Q_OBJECT
public:
    // The id of the open button of the document list.
    static constexpr uint64_t kOpenButtonId = ~0ULL;
    static constexpr int kCaptionBand = 20;

    CNoteFileItemButton(HWND notify, uint32_t idLow, uint32_t idHigh);
    ~CNoteFileItemButton() override;

    bool Create(const QString& text, unsigned style, const QRect& rect, QWidget* parent, int id) override;

    uint64_t GetItemId() const { return GSID{m_idLow, m_idHigh}.Value(); }
    void SetClickable(int clickable) { m_bClickable = clickable; }
    int IsClickable() const { return m_bClickable; }
    void DisableMenu() { m_bMenu = 0; }
    int IsLoaded() const { return m_bLoaded; }
    void SetLoaded(int loaded) { m_bLoaded = loaded; }
    // Drops the eight state pictures; the entry is no longer loaded.
    void FreeStateImages();
    // Builds the state pictures from a thumbnail.
    void SetEntryPicture(const QImage& picture);

    void OnLButtonUp(unsigned keyFlags, QPoint point) override;
    void OnRButtonUp(QPoint point);
    // Menu item 0 ("关闭"); returns 1.
    int OnCommand(int item);
    // The open menu, while one is shown.
    QMenu* OpenMenu() const { return m_menu; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    int m_bLoaded = 0;
    HWND m_notify;
    QMenu* m_menu = nullptr;  // a child; shown at a right-button release
    uint32_t m_idLow;
    uint32_t m_idHigh;
    int m_bClickable = 1;
    int m_bMenu = 1;
};

class CNoteGraphChoosePanal : public krgui::KRWnd<QWidget> {
public:
    static constexpr int kSlot = 90;
    static constexpr int kEntryW = 140, kEntryH = 70, kEntryX = 10;
    static constexpr int kFirstChildId = 256;
    enum Kind { kPageStrip = 0, kDocumentList = 1 };

    explicit CNoteGraphChoosePanal(int kind);
    ~CNoteGraphChoosePanal() override;

    void SetNotifyWnd(HWND hwnd) { m_notify = hwnd; }
    // 1, or 0 when the entry cannot be made.
    int AddEntry(uint32_t idLow, uint32_t idHigh, const QString& caption);
    void RemoveEntry(uint32_t idLow, uint32_t idHigh);
    void UncheckAll();
    void CheckOnly(uint32_t idLow, uint32_t idHigh);
    void SetItemPicture(uint32_t idLow, uint32_t idHigh, const QImage& picture);
    void RefreshVisibleThumbnails();
    // 0 without entries.
    int RefreshAllThumbnails();

    // Moves the entries down by d (up for a negative d), within the strip.
    void ScrollBy(int d);
    int GetScroll() const { return m_nScroll; }
    size_t EntryCount() const { return m_entries.size(); }
    CNoteFileItemButton* Entry(size_t i) const { return m_entries[i].get(); }
    CNoteFileItemButton* FindEntry(uint64_t id) const;
    // Entry i (from 1) in the strip's client coordinates.
    QRect SlotRect(int i) const;

    void OnMouseMove(unsigned keyFlags, QPoint point);
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void Relayout();
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

    int m_nScroll = 0;
    HWND m_notify = 0;
    int m_nKind;
    std::vector<std::unique_ptr<CNoteFileItemButton>> m_entries;
    QPoint m_lastPoint{0, 0};
};

class CNotePageListPanel : public CNoteGraphChoosePanal {
public:
    CNotePageListPanel() : CNoteGraphChoosePanal(kPageStrip) {}
    // An entry keyed by the page's seek; pages have no menu.
    int AddPage(uint32_t seekLow, uint32_t seekHigh, const QString& caption);
};
