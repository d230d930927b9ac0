/*
 * A flat list that sorts its rows with a caller's compare function and shows a tooltip per cell.
 * SortItems feeds the stored column and direction to the compare function, so both must be set
 * before it is called. Tooltip events on the viewport go through ToolHitTest, which asks the
 * filter first and the text callback second.
 */
#include "SortListCtrl.h"

#include <QHelpEvent>
#include <QToolTip>
#include <algorithm>
#include <vector>

CSortListCtrl::CSortListCtrl(QWidget* parent) : QTreeWidget(parent) {
    setRootIsDecorated(false);
}

CSortListCtrl::~CSortListCtrl() = default;

void CSortListCtrl::Attach() {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    // Grid lines between the cells.
    setStyleSheet("QTreeView::item { border-right: 1px solid #d0d0d0; border-bottom: 1px solid #d0d0d0; }");
    setMouseTracking(true);
}

void CSortListCtrl::SetTooltipCallbacks(TipFilter filter, TipText text) {
    m_filter = std::move(filter);
    m_text = std::move(text);
}

int CSortListCtrl::CompareByText(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column, bool ascending) {
    const int r = QString::compare(a->text(column), b->text(column), Qt::CaseSensitive);
    // Reduced to -1, 0 or 1, so negating it for descending order is exact.
    const int s = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return ascending ? s : -s;
}

int CSortListCtrl::CompareByKind(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column, bool ascending) {
    int s = 0;
    if (column == 0) {
        const int r = QString::compare(a->text(0), b->text(0), Qt::CaseInsensitive);
        s = r < 0 ? -1 : (r > 0 ? 1 : 0);
    } else if (column == 1) {
        // Text that is no number converts to 0 and so sorts together with real zeros.
        const long long x = a->text(1).trimmed().toLongLong(), y = b->text(1).trimmed().toLongLong();
        s = x < y ? -1 : (x > y ? 1 : 0);
    }
    return ascending ? s : -s;
}

void CSortListCtrl::SortItems(Compare compare) {
    // Taking an item out passes its ownership to this vector until addTopLevelItem hands it back.
    std::vector<QTreeWidgetItem*> items;
    while (topLevelItemCount() > 0) items.push_back(takeTopLevelItem(0));
    const int column = m_nSortColumn;
    const bool asc = m_bAscending;
    // Descending order comes from the negated result, not from reversing, so equal rows keep their
    // earlier order both ways.
    std::stable_sort(items.begin(), items.end(), [&](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
        return compare(a, b, column, asc) < 0;
    });
    for (QTreeWidgetItem* it : items) addTopLevelItem(it);
}

int CSortListCtrl::ToolHitTest(const QPoint& pt, QString* text) const {
    const QModelIndex idx = indexAt(pt);
    if (!idx.isValid() || idx.parent().isValid()) return -1;
    const int item = idx.row(), sub = idx.column();
    // Without a filter every cell is accepted.
    if (m_filter && !m_filter(item, sub)) return -1;
    if (text) {
        QString t;
        if (m_text) m_text(item, sub, &t);
        *text = t.left(kTipChars);
    }
    // Row 2, column 3 gives 2003; ids stay distinct while there are fewer than 1000 columns.
    return sub + item * 1000;
}

bool CSortListCtrl::viewportEvent(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* he = static_cast<QHelpEvent*>(e);
        QString text;
        if (ToolHitTest(he->pos(), &text) >= 0 && !text.isEmpty())
            QToolTip::showText(he->globalPos(), text, viewport());
        else
            QToolTip::hideText();
        // Handled even without a text, so the base class does not show a tip of its own.
        return true;
    }
    return QTreeWidget::viewportEvent(e);
}
