#pragma once
// The advertisement picture: a rotating list of the web service's ad
// pictures, each shown for its display time, with an optional countdown in
// the top right corner, opening the ad's link when clicked. The stage shows
// one over a student's board; the login dialog holds a hidden one.
// GUI thread.

#include <QImage>
#include <QWidget>
#include <set>

#include "KRWindow.h"
#include "VentrelInfoBase.h"

class CAdImageStatic : public krgui::KRWnd<QWidget> {
public:
    enum : unsigned { ID_TIMER_ROTATE = 555, ID_TIMER_COUNTDOWN = 556 };

    explicit CAdImageStatic(QWidget* parent = nullptr);

    // False for a missing or empty list, which leaves the control as it
    // was. Else the list (the owner's) is shown from its first item on.
    bool SetAdItems(CVentrelInfoBase::ItemList* items, CVentrelInfoBase* owner);
    void SetCountdown(int seconds) { m_nCountdown = seconds; }
    // Starts the countdown (when one is set).
    void StartAd();
    void StopAd();

    int CurrentIndex() const { return m_nIndex; }
    // The period the rotation was last started with, 0 before.
    int RotationPeriod() const { return m_nRotationPeriod; }
    int RemainingSeconds() const { return m_nRemaining; }
    bool HasPicture() const { return !m_image.isNull(); }
    // Pictures decoded so far.
    int LoadCount() const { return m_nLoads; }

    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
    void OnTimer(unsigned id) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void Rotate();
    void StartRotation(int ms);
    // Asks the owner for the item's file, once per item of a list.
    void RequestFile(const std::shared_ptr<CRoomResItem>& item);
    bool IsLocal(const CRoomResItem* item, std::string* path) const;
    const CRoomResItem* Current() const;
    bool OverLink() const;

    CVentrelInfoBase* m_pOwner = nullptr;
    CVentrelInfoBase::ItemList* m_pItems = nullptr;
    int m_nIndex = -1;
    QImage m_image;
    bool m_bLinksEnabled = true;
    bool m_bStarted = false;
    bool m_bRotating = true;
    bool m_bHandShown = false;
    bool m_bSingleShown = false;
    int m_nCountdown = 0;
    int m_nRemaining = 0;
    unsigned m_nCountdownTimer = 0;
    int m_nRotationPeriod = 0;
    int m_nLoads = 0;
    std::set<const CRoomResItem*> m_requested;
};
