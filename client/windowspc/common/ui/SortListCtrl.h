#pragma once
// A list with full-row selection and grid lines that sorts by column with
// one of two compare functions, and shows per-cell tooltips through two
// callbacks.

#include <QString>
#include <QTreeWidget>
#include <functional>

class CSortListCtrl : public QTreeWidget {
    Q_OBJECT
public:
    static constexpr int kTipChars = 80;
    // Accepts (item, sub-item) for a tooltip.
    using TipFilter = std::function<bool(int item, int subItem)>;
    // Fills the text of (item, sub-item).
    using TipText = std::function<void(int item, int subItem, QString* text)>;
    // A compare function over two items' column texts: < 0, 0 or > 0.
    using Compare = int (*)(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column, bool ascending);

    explicit CSortListCtrl(QWidget* parent = nullptr);
    ~CSortListCtrl() override;

    // Takes over a dialog's list: full-row select, grid lines, tooltips.
    void Attach();
    void SetTooltipCallbacks(TipFilter filter, TipText text);

    // By the sort column's text.
    static int CompareByText(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column, bool ascending);
    // Column 0 as text ignoring case, column 1 as decimal numbers, any
    // other column equal.
    static int CompareByKind(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column, bool ascending);

    void SetSortColumn(int column) { m_nSortColumn = column; }
    void SetAscending(bool ascending) { m_bAscending = ascending; }
    int SortColumn() const { return m_nSortColumn; }
    bool IsAscending() const { return m_bAscending; }
    // Sorts the top-level items with `compare` (stable).
    void SortItems(Compare compare);

    // The tool id and text for a point of the viewport: id = sub-item +
    // item x 1000, -1 when nothing (or the filter refuses).
    int ToolHitTest(const QPoint& viewportPoint, QString* text) const;

protected:
    bool viewportEvent(QEvent* e) override;

private:
    bool m_bAscending = true;
    int m_nSortColumn = 0;
    TipFilter m_filter;
    TipText m_text;
};
