// The board's texts, shapes and floating pictures: the text box and the
// movable text panels of text mode, the shape overlay of shape mode, and
// the pictures that float over the page until they are released into it.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include "KREvent.h"
#include "KRLog.h"
#include "KRWndMessages.h"
#include "NoteDialogMove.h"
#include "NoteGraphStatic.h"
#include "NoteGraphicsEdit.h"
#include "NoteIllustrationStatic.h"
#include "NoteStatic.h"
#include "NoteStaticButton.h"
#include "NoteUtility.h"
#include "VentrelInfoBase.h"

namespace {

constexpr int kMinTextBox = 50;
constexpr unsigned kYesNo = 0x4;
constexpr int kAnswerYes = 6;
constexpr int kTextPixelSize = 16;

}  // namespace

const QImage& CNoteStatic::ShownPage() const {
    return m_bHistoryNeedShow && m_pHistoryImage ? *m_pHistoryImage : m_page;
}

// Mouse ------------------------------------------------------------------------------

// The button's own points go to the pen path too, so that a stroke runs
// from where the button went down to where it came up: a busy window
// system merges the moves in between, and a quick stroke would otherwise
// start at the first merged move, or be a dot.
void CNoteStatic::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const unsigned keys = NoteKeyFlags(e->buttons(), e->modifiers());
    m_pTablet->OnMouseInput(keys, e->globalPosition().toPoint());
    OnLButtonDown(keys, e->position().toPoint());
}

void CNoteStatic::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const unsigned keys = NoteKeyFlags(e->buttons(), e->modifiers());
    m_pTablet->OnMouseInput(keys, e->globalPosition().toPoint());
    OnLButtonUp(keys, e->position().toPoint());
}

void CNoteStatic::OnLButtonDown(unsigned, QPoint point) {
    switch (m_nMode) {
        case kModeText:
            CommitTextPanels();
            PickTextsAt(point);
            if (!m_movePanels.empty()) {
                m_nMode = kModeTextMove;
                m_ptDragStart = QPoint(-1, -1);
            } else {
                m_ptDragStart = point;
                m_bDrag = 0;
                CloseTextBox();
                m_bPageChanged = 1;
            }
            break;
        case kModeTextMove:
            CommitTextPanels();
            break;
        case kModeShape:
            m_bDrag = 0;
            m_ptDragStart = point;
            CloseGraph();
            break;
        default:
            break;
    }
    AskReleasePictures();
}

void CNoteStatic::OnLButtonUp(unsigned keys, QPoint) {
    if (keys == MK_CONTROL || !m_bDrag) return;
    if (m_nMode == kModeText && m_pTextBox) {
        const QSize box = m_pTextBox->size();
        if (box.width() >= kMinTextBox || box.height() >= kMinTextBox) {
            m_bRepaint = m_bTapeChanged = 1;
            m_pTextBox->setFocus();
            m_ptDragStart = QPoint(-1, -1);
        } else {
            update(m_pTextBox->geometry().adjusted(-4, -4, 4, 4));
            delete m_pTextBox;
            m_pTextBox = nullptr;
        }
    }
    if (m_nMode == kModeShape && m_pGraph) m_ptDragStart = QPoint(-1, -1);
}

// Text box and movable text panels ------------------------------------------------

void CNoteStatic::TextDragTo(QPoint point) {
    const QRect r(QPoint(std::min(m_ptDragStart.x(), point.x()), std::min(m_ptDragStart.y(), point.y())),
                  QSize(std::abs(point.x() - m_ptDragStart.x()), std::abs(point.y() - m_ptDragStart.y())));
    if (r.width() < kMinTextBox && r.height() < kMinTextBox) return;
    if (m_pTextBox) {
        m_bDrag = 1;
        KRLOG("CGraphicsEdit", 0, "WindowRECT(l:%d,t:%d,r:%d,b:%d)\n", r.left(), r.top(),
              r.left() + r.width(), r.top() + r.height());
        const QRect old = m_pTextBox->geometry();
        m_pTextBox->setGeometry(r);
        update(old.united(r).adjusted(-4, -4, 4, 4));
        return;
    }
    m_bDrag = 0;
    m_pTextBox = new CGraphicsEdit(this);
    m_pTextBox->setGeometry(r);
    m_pTextBox->show();
    m_pTextBox->setFocus();
    update(r.adjusted(-4, -4, 4, 4));
}

void CNoteStatic::CloseTextBox() {
    if (!m_pTextBox) return;
    CGraphicsEdit* box = m_pTextBox;
    m_pTextBox = nullptr;
    box->Commit(m_pTextTool.get());
    update(box->geometry().adjusted(-4, -4, 4, 4));
    delete box;
}

QImage CNoteStatic::MakeTextImage(const CNoteTextItem* item) {
    QImage img(size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    if (!item || img.isNull()) return img;
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_pBackground) {
        // The page shown: the history picture while a stored page is shown.
        CKRAutoLock lk(m_pPageLock);
        CKRAutoLock hl(m_pHistoryLock);
        p.drawImage(img.rect(), ShownPage());
    }
    QRect r = rect();
    item->ScaleRect(&r);
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(kTextPixelSize);
    p.setFont(font);
    p.setPen(Qt::white);
    QRect unused;
    const char16_t* text = item->GetRect(&unused);
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::fromUtf16(text ? text : u""));
    return img;
}

void CNoteStatic::PickTextsAt(QPoint point) {
    NoteTextList* list = m_bHistoryNeedShow ? m_pHistoryTextList.get() : &m_textList;
    if (!list) return;
    for (const auto& item : *list) {
        KRLOG("CNoteStatic", 0, "(*oo)=0x%p , GetTextAVisable(%d) , bHistoryNeedShow=%d\n",
              static_cast<void*>(item.get()), item->GetTextAVisable() ? 1 : 0, m_bHistoryNeedShow);
        if (!item->GetTextAVisable()) continue;
        QRect r = rect();
        item->ScaleRect(&r);
        if (!r.contains(point)) continue;
        const QImage picture = MakeTextImage(item.get()).copy(r);
        auto* panel = new CNoteDialogMove(picture, this);
        panel->setGeometry(r);
        panel->SetTextItem(item.get());
        panel->show();
        m_movePanels.push_back(panel);
    }
}

void CNoteStatic::CommitTextPanels() {
    for (CNoteDialogMove* panel : m_movePanels) {
        if (CNoteTextItem* item = panel->GetTextItem()) {
            item->SetRects(panel->geometry(), rect());
            item->SetTextAVisable(panel->IsShown() != 0);
            KRLOG("CNoteStatic", 0, "(*oo) = 0x%p , SetTextAVisable(%d)\n", static_cast<void*>(item),
                  panel->IsShown());
        }
        delete panel;
        m_bPageChanged = 1;
    }
    m_movePanels.clear();
    m_bRepaint = m_bTapeChanged = 1;
    update();
    m_nMode = kModeText;
}

void CNoteStatic::OnTextPanelClosed() {
    m_bRepaint = m_bTapeChanged = 1;
    update();
    bool shown = false;
    for (CNoteDialogMove* panel : m_movePanels) shown = shown || panel->IsShown();
    m_nMode = shown ? kModeTextMove : kModeText;
}

LRESULT CNoteStatic::GetPageArea(const QRect* area, QImage* target) {
    if (!area || !target || target->isNull()) return 0;
    const QRect client = rect();
    if (client.width() <= 0 || client.height() <= 0) return 0;
    CKRAutoLock lk(m_pPageLock);
    CKRAutoLock hl(m_pHistoryLock);
    const QImage& page = ShownPage();
    const int l = area->left() * page.width() / client.width(),
              t = area->top() * page.height() / client.height();
    const int r = (area->left() + area->width()) * page.width() / client.width();
    const int b = (area->top() + area->height()) * page.height() / client.height();
    QPainter p(target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target->rect(), page, QRect(l, t, r - l, b - t));
    return 1;
}

// Shape overlay ----------------------------------------------------------------------

void CNoteStatic::ShapeDragTo(QPoint point) {
    m_bPageChanged = 1;
    m_bDrag = 1;
    if (!m_pGraph) {
        m_bDrag = 0;
        m_pGraph = new CNoteGraphStatic(&m_pTool, this);
        m_pGraph->setGeometry(QRect());
        m_pGraph->show();
        m_pGraph->SetColor(m_penColor);
        return;
    }
    QRect r;
    m_pGraph->SetPoints(&m_ptDragStart, &point, &r, m_nGraphType);
    r &= rect();
    const QRect old = m_pGraph->geometry();
    m_pGraph->setGeometry(r);
    update(old.united(r));
}

void CNoteStatic::CloseGraph() {
    if (!m_pGraph) return;
    CNoteGraphStatic* graph = m_pGraph;
    m_pGraph = nullptr;
    graph->Burn();
    m_bRepaint = m_bTapeChanged = 1;
    update(graph->geometry());
    delete graph;
}

// Floating pictures -----------------------------------------------------------------

int CNoteStatic::InsertIllustrationFile(const QString& path) {
    KRLOG("CNoteStatic", 0, "Blackbroad Init Illustration\n");
    if (path.isEmpty()) {
        KRLOG("CNoteStatic", 0, "FilePath Is nul\n");
        return -1;
    }
    krgui::SendMessage(GetSafeHwnd(), WM_NOTE_PICTURE_ACTIVATE, 0, 0);
    auto* picture = new CNoteIllustrationStatic(&m_pTool, this);
    picture->LoadFile(path);
    picture->show();
    picture->SetNoticeWindow(ParentHwnd());
    picture->SetActive(1);
    m_illustrations.push_back(picture);
    m_bRepaint = m_bTapeChanged = 1;
    return static_cast<int>(m_illustrations.size()) - 1;
}

int CNoteStatic::InsertIllustrationBitmap(const QImage* image) {
    if (!image || image->isNull()) {
        KRLOG("CNoteStatic", 0, "FilePath Is nul\n");
        return -1;
    }
    auto* picture = new CNoteIllustrationStatic(&m_pTool, this);
    picture->LoadBitmap(image);
    picture->show();
    m_illustrations.push_back(picture);
    m_bRepaint = m_bTapeChanged = 1;
    return static_cast<int>(m_illustrations.size()) - 1;
}

void CNoteStatic::OnPictureActivate(HWND hwnd) {
    CNoteIllustrationStatic* found = nullptr;
    for (CNoteIllustrationStatic* picture : m_illustrations) {
        picture->SetActive(0);
        if (hwnd && picture->GetSafeHwnd() == hwnd) found = picture;
    }
    if (!found) return;
    std::erase(m_illustrations, found);
    m_illustrations.push_back(found);
}

void CNoteStatic::AskReleasePictures() {
    bool visible = false;
    for (CNoteIllustrationStatic* picture : m_illustrations) visible = visible || !picture->isHidden();
    if (!visible) return;
    if (AskUser("释放插图控制后，所有图片将无法移动，是否确定执行该操作？", "释放插图", kYesNo) != kAnswerYes)
        return;
    // Each picture goes into the page shown through the current tool; with
    // no tool they are dropped.
    for (CNoteIllustrationStatic* picture : m_illustrations) {
        picture->Release();
        delete picture;
    }
    m_illustrations.clear();
    m_bRepaint = m_bTapeChanged = 1;
    update();
}

void CNoteStatic::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData() && e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void CNoteStatic::dropEvent(QDropEvent* e) {
    const QPoint at = e->position().toPoint();
    for (const QUrl& url : e->mimeData()->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (!IsImageFileName(path.toUtf8().constData())) continue;
        const int index = InsertIllustrationFile(path);
        if (index >= 0) m_illustrations[static_cast<size_t>(index)]->move(at);
    }
    e->acceptProposedAction();
}
