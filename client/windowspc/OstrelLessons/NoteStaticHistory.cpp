// The board's clearing and its page history: stored pages shown, marked and
// saved again.
#include <QPainter>

#include "KREvent.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "NoteBoardNotice.h"
#include "NoteImageManager.h"
#include "NoteStatic.h"
#include "VentrelInfoBase.h"

namespace {

// Message box kinds and answers of the lesson object's boxes.
constexpr unsigned kYesNoCancel = 0x3, kYesNo = 0x4;
constexpr int kAnswerCancel = 2, kAnswerYes = 6;

}  // namespace

int CNoteStatic::AskUser(const char* text, const char* caption, unsigned type) {
    if (!g_pVentrel) return 0;
    // The box runs a nested event loop: the board takes no input meanwhile.
    setEnabled(false);
    const int answer = g_pVentrel->ShowMsgBox(text, caption, type);
    setEnabled(true);
    return answer;
}

void CNoteStatic::SendClearNotice(int32_t key) {
    if (!g_pVentrel) return;
    if (!SendBoardClearNotice(g_pVentrel->GetLoginUserUid(), g_pVentrel->GetRoomId(), key))
        KRLOG("CNoteStatic", 6, "the clear notice of page %d has no terminal to go through\n", key);
}

int CNoteStatic::SavePageToHistory() {
    CKRAutoLock lk(m_pPageLock);
    EnsureBoardPageSize();
    QImage picture(BOARD_PAGE_WIDTH, BOARD_PAGE_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    ComposePage(&picture, 1);
    return m_pImageManager->SaveNewPage(&picture);
}

int CNoteStatic::ClearWritingPad() {
    if (!m_bHistoryNeedShow) {
        if (SavePageToHistory()) {
            SendClearNotice(m_pImageManager->GetLastKey());
        } else {
            // The board is cleared all the same; the teacher is told.
            char* text = krgui::NewHeapText("黑板页面未能保存到历史记录中，清除的内容无法再翻看。");
            if (!PostSystemTextToMainWnd(text)) krgui::FreeHeapText(reinterpret_cast<LPARAM>(text));
        }
        m_textList.clear();
        {
            CKRAutoLock lk(m_pPageLock);
            if (m_pBackground) {
                QPainter p(&m_page);
                p.setCompositionMode(QPainter::CompositionMode_Source);
                p.setRenderHint(QPainter::SmoothPixmapTransform);
                p.drawImage(m_page.rect(), *m_pBackground);
            }
        }
        m_bRepaint = m_bTapeChanged = 1;
        update();
        return 1;
    }
    const int answer = AskUser("您现在正在观看曾经的截屏图像，您是要清空您在图像上做的标记吗？", "提示@10", kYesNo);
    if (answer != kAnswerYes) return 1;
    // The stored picture again, without the marks made on it.
    ShowHistoryPage(m_nHistoryIndex);
    m_bPageChanged = 0;
    return 1;
}

void CNoteStatic::LoadHistoryPicture(const QImage* stored) {
    CKRAutoLock hl(m_pHistoryLock);
    EnsureBoardPageSize();
    if (!m_pHistoryImage)
        m_pHistoryImage =
            std::make_unique<QImage>(BOARD_PAGE_WIDTH, BOARD_PAGE_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    m_pHistoryImage->fill(Qt::transparent);
    if (stored && !stored->isNull()) {
        QPainter p(m_pHistoryImage.get());
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(m_pHistoryImage->rect(), *stored);
    }
}

void CNoteStatic::ShowHistoryPage(int index) {
    m_bHistoryNeedShow = 1;
    m_nHistoryIndex = index;
    std::unique_ptr<QImage> stored(m_pImageManager->LoadPage(index));
    LoadHistoryPicture(stored.get());
    if (m_pTool) {
        m_pHistoryTextList = std::make_unique<NoteTextList>();
        m_pTool->SetTarget(m_pHistoryImage.get());
        if (m_pTextTool) m_pTextTool->SetTextList(m_pHistoryTextList.get());
    }
    m_bRepaint = m_bTapeChanged = 1;
    update();
}

void CNoteStatic::ShowLivePage() {
    m_bHistoryNeedShow = 0;
    m_nHistoryIndex = -1;
    if (m_pTool) {
        m_pTool->SetTarget(&m_page);
        if (m_pTextTool) m_pTextTool->SetTextList(&m_textList);
        m_pHistoryTextList.reset();
    }
    m_bRepaint = m_bTapeChanged = 1;
    update();
}

bool CNoteStatic::AskSaveHistoryChanges() {
    if (m_bHistoryNeedShow && m_bPageChanged) {
        const int answer = AskUser("该页内容进行过改动，是否保存更改？", "提示", kYesNoCancel);
        // A box that could not be shown answers 0: the marks must not go
        // unasked, so it counts as Cancel.
        if (answer == kAnswerCancel || answer == 0) return false;
        if (answer == kAnswerYes) SaveHistoryChanges();
    }
    m_bPageChanged = 0;
    return true;
}

void CNoteStatic::SaveHistoryChanges() {
    EnsureBoardPageSize();
    QImage picture(BOARD_PAGE_WIDTH, BOARD_PAGE_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        CKRAutoLock hl(m_pHistoryLock);
        if (m_pHistoryImage) p.drawImage(picture.rect(), *m_pHistoryImage);
        DrawTextItems(p, picture.size(), m_pHistoryTextList.get());
    }
    m_pImageManager->SavePageAt(m_nHistoryIndex, &picture);
    SendClearNotice(m_pImageManager->GetKeyAt(m_nHistoryIndex));
}

void CNoteStatic::OnHistoryPage(int command) {
    if (command < kHistoryFirst || command > kHistoryLive) return;
    EndEditing();
    if (!AskSaveHistoryChanges()) return;
    const int n = m_pImageManager->GetCount();
    const int i = m_nHistoryIndex;
    switch (command) {
        case kHistoryFirst:
            if (n > 0)
                ShowHistoryPage(0);
            else
                ShowLivePage();
            break;
        case kHistoryPrevious:
            if (n == 0)
                ShowLivePage();
            else if (i == 0)
                ShowHistoryPage(0);
            else if (static_cast<unsigned>(i) >= static_cast<unsigned>(n))  // the live page has -1
                ShowHistoryPage(n - 1);
            else
                ShowHistoryPage(i - 1);
            break;
        case kHistoryNext:
            if (n > 0 && static_cast<unsigned>(i) < static_cast<unsigned>(n - 1))
                ShowHistoryPage(i + 1);
            else
                ShowLivePage();
            break;
        default:
            ShowLivePage();
            break;
    }
}

QString CNoteStatic::HistoryLabelText() const {
    return QStringLiteral("第%1/%2张").arg(m_nHistoryIndex + 1).arg(m_pImageManager->GetCount());
}

QRect CNoteStatic::HistoryLabelRect(const QRect& client) {
    return QRect(client.x() + client.width() - 200, client.y() + 5, 150, 45);
}

void CNoteStatic::DrawHistoryLabel(QPainter& p) {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(16);
    p.save();
    p.setFont(font);
    p.setPen(QColor(255, 0, 0));
    p.drawText(HistoryLabelRect(rect()), Qt::AlignRight | Qt::AlignTop, HistoryLabelText());
    p.restore();
}
