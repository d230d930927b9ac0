/*
 * Cycles through a list of pictures and paints the current one stretched over the widget.
 * SetAdItems arms the first timer; each Rotate then moves the index on and either skips an item
 * whose file is not local or does not decode, or shows it and arms the next change. Missing files
 * are requested from the owner, and the rotation comes round to them later. StartAd begins a
 * separate one-second countdown that paintEvent lays over the picture, and StopAd ends both
 * timers. The mouse handlers use the index to find the link.
 */
#include "AdImageStatic.h"

#include <QFont>
#include <QMouseEvent>
#include <QPainter>

#include "HyperlinkLabel.h"
#include "KRLog.h"

namespace {
constexpr int kSkipMs = 10;          // a picture that is missing or does not decode
constexpr int kMinShowMs = 3000;     // each picture of a list of two or more
constexpr int kSingleWaitMs = 1000;  // a list's only picture, not there yet
}  // namespace

CAdImageStatic::CAdImageStatic(QWidget* parent) : krgui::KRWnd<QWidget>(parent) {
    // Move events have to arrive without a button held, or the hand cursor would not follow the
    // link.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

bool CAdImageStatic::SetAdItems(CVentrelInfoBase::ItemList* items, CVentrelInfoBase* owner) {
    if (!items || items->empty()) return false;
    KillTimer(ID_TIMER_ROTATE);
    m_nCountdownTimer = 0;
    // The list is kept by pointer, so it has to outlive its use here. Index -1 below makes the
    // first Rotate land on item 0.
    m_pItems = items;
    m_pOwner = owner;
    m_nIndex = -1;
    m_bSingleShown = false;
    m_requested.clear();
    if (!IsLocal(items->front().get(), nullptr)) RequestFile(items->front());
    StartRotation(kSkipMs);
    return true;
}

void CAdImageStatic::StartAd() {
    KillTimer(ID_TIMER_COUNTDOWN);
    m_nRemaining = m_nCountdown;
    if (m_nRemaining > 0) {
        SetTimer(ID_TIMER_COUNTDOWN, 1000);
        m_nCountdownTimer = ID_TIMER_COUNTDOWN;
    }
    // Rotation runs from SetAdItems; only a control that never rotated
    // would start here.
    if (!m_bRotating && !m_bStarted) Rotate();
    m_bStarted = true;
}

void CAdImageStatic::StopAd() {
    KillTimer(ID_TIMER_ROTATE);
    KillTimer(ID_TIMER_COUNTDOWN);
    m_bStarted = false;
    m_nCountdownTimer = 0;
    m_nRemaining = 0;
}

void CAdImageStatic::OnTimer(unsigned id) {
    if (id == ID_TIMER_ROTATE) {
        // The rotate timer works as a one-shot, since Rotate picks the length of the next period
        // itself.
        KillTimer(ID_TIMER_ROTATE);
        Rotate();
    } else if (id == ID_TIMER_COUNTDOWN) {
        if (--m_nRemaining <= 0) {
            m_nRemaining = 0;
            KillTimer(ID_TIMER_COUNTDOWN);
            m_nCountdownTimer = 0;
        }
        // Repaints just the countdown box, the same rectangle paintEvent fills; at 0 this also
        // wipes it.
        update(QRect(width() - 100, 10, 90, 20));
    }
}

void CAdImageStatic::StartRotation(int ms) {
    m_nRotationPeriod = ms;
    SetTimer(ID_TIMER_ROTATE, ms);
}

bool CAdImageStatic::IsLocal(const CRoomResItem* item, std::string* path) const {
    // The download thread changes the flag and the path: read under its lock.
    return m_pOwner && m_pOwner->GetItemLocalPath(item, path);
}

void CAdImageStatic::RequestFile(const std::shared_ptr<CRoomResItem>& item) {
    // insert reports false for an item asked for before, so one that stays missing is not queued
    // again on each pass of the list.
    if (!m_pOwner || !item || !m_requested.insert(item.get()).second) return;
    m_pOwner->AddDownloadMediaFileItem(item, false);
}

void CAdImageStatic::Rotate() {
    if (!m_pItems || m_pItems->empty()) return;
    const int n = static_cast<int>(m_pItems->size());
    // A single picture is shown once and kept, never decoded again.
    if (n == 1 && m_bSingleShown) return;
    // Wraps round: with 3 items, index 2 goes to 0, and a single item stays at 0.
    m_nIndex = (m_nIndex + 1) % n;
    const std::shared_ptr<CRoomResItem> item = (*m_pItems)[static_cast<size_t>(m_nIndex)];
    std::string path;
    if (!IsLocal(item.get(), &path)) {
        KRLOG("CAdImageStatic", 1, "ad %d is not in the cache yet: skipped\n", item ? item->id : 0);
        RequestFile(item);
        // With several items the next one is tried after 10 ms; a lone item has nothing to give
        // way to and is tried again after a second.
        StartRotation(n == 1 ? kSingleWaitMs : kSkipMs);
        return;
    }
    // Cache paths are below the data root.
    if (!path.empty() && path[0] != '/') path = CVentrelInfoBase::CacheRoot() + "/" + path;
    QImage image(QString::fromStdString(path));
    ++m_nLoads;
    if (image.isNull()) {
        KRLOG("CAdImageStatic", 1, "ad %d: %s does not decode: skipped\n", item->id, path.c_str());
        StartRotation(n == 1 ? kSingleWaitMs : kSkipMs);
        return;
    }
    m_image = std::move(image);
    // The countdown's timer repaints while it runs.
    if (!m_nCountdownTimer) update();
    if (n == 1) {
        m_bSingleShown = true;
        return;
    }
    // count is taken as seconds: 2 gives 2000 and is raised to 3000 ms, 5 gives 5000.
    int ms = item->count * 1000;
    if (ms < kMinShowMs) ms = kMinShowMs;
    // Asks for the following file now, so that the display time can serve for its download.
    const std::shared_ptr<CRoomResItem>& next = (*m_pItems)[static_cast<size_t>((m_nIndex + 1) % n)];
    if (!IsLocal(next.get(), nullptr)) RequestFile(next);
    StartRotation(ms);
}

const CRoomResItem* CAdImageStatic::Current() const {
    // Also covers a list that got shorter since the index was set.
    if (!m_pItems || m_nIndex < 0 || m_nIndex >= static_cast<int>(m_pItems->size())) return nullptr;
    return (*m_pItems)[static_cast<size_t>(m_nIndex)].get();
}

bool CAdImageStatic::OverLink() const {
    const CRoomResItem* item = Current();
    return m_bRotating && m_bLinksEnabled && item && !item->url.empty();
}

void CAdImageStatic::paintEvent(QPaintEvent*) {
    if (m_image.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_nRemaining <= 0) {
        p.drawImage(rect(), m_image);
        return;
    }
    // Picture and countdown are composed off screen and drawn in one go. A new QImage has
    // undefined content, so it is cleared first, which matters for pictures with transparent
    // parts.
    QImage buffer(size(), QImage::Format_ARGB32_Premultiplied);
    buffer.fill(Qt::transparent);
    {
        QPainter b(&buffer);
        b.setRenderHint(QPainter::SmoothPixmapTransform);
        b.setRenderHint(QPainter::TextAntialiasing);
        b.drawImage(buffer.rect(), m_image);
        const QRect box(width() - 100, 10, 90, 20);
        b.fillRect(box, QColor(0x64, 0x64, 0x64, 0xC8));
        QFont font(QStringLiteral("Arial"));
        font.setPointSize(8);
        b.setFont(font);
        b.setPen(QColor(0xD4, 0xD0, 0xC8));
        b.drawText(box, Qt::AlignCenter, QStringLiteral("广告还有 %1 秒").arg(m_nRemaining));
    }
    p.drawImage(0, 0, buffer);
}

void CAdImageStatic::mouseMoveEvent(QMouseEvent* e) {
    const bool over = OverLink();
    if (over && !m_bHandShown) {
        setCursor(Qt::PointingHandCursor);
        m_bHandShown = true;
    } else if (!over && m_bHandShown) {
        unsetCursor();
        m_bHandShown = false;
    }
    QWidget::mouseMoveEvent(e);
}

void CAdImageStatic::leaveEvent(QEvent* e) {
    if (m_bHandShown) {
        unsetCursor();
        m_bHandShown = false;
    }
    QWidget::leaveEvent(e);
}

void CAdImageStatic::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && OverLink()) {
        // OverLink has made sure that Current is not null.
        const std::string url = Current()->url;
        // Web, FTP and mail links only; anything else opens nothing.
        if (ShellOpenUrl(url.c_str(), 1) <= 32) KRLOG("CAdImageStatic", 1, "ad link not opened: %s\n", url.c_str());
    }
    QWidget::mouseReleaseEvent(e);
}
