#pragma once
// A push button or check box drawn entirely by the program: four state
// pictures (normal, hovered, pressed, disabled) cut side by side from a skin
// image, a check box's checked set one picture height lower, and a caption
// in "Arial" 8 points. It can act as a link that opens its URL when clicked.
//
// The widget paints no background of its own: transparent parts of a state
// picture show the dialog under it.

#include <QAbstractButton>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QString>
#include <cstdint>
#include <string>

class CSkinButton : public QAbstractButton {
    Q_OBJECT
public:
    // Button style bits given to Attach and SetButtonStyle.
    static constexpr unsigned kDefPushButton = 1;  // button type: default push button
    static constexpr unsigned kCheckBoxBit = 2;    // any check-box type

    explicit CSkinButton(QWidget* parent = nullptr);
    ~CSkinButton() override;

    // Takes over a dialog button of `style`: check mode for a check box, the
    // default flag for a default push button; then sized without an image.
    void Attach(unsigned style);
    // A push (0) or default push (1) type updates the default flag.
    void SetButtonStyle(unsigned style);

    // `image` and `source` (the normal picture) are borrowed and must outlive
    // the button. Resizes the button to the picture plus its caption.
    void SetSkinImage(const QImage* image, const QRect* source, bool useTextRect);
    // 4 (the default) or 3 pictures side by side; see above.
    void SetStatePictures(int count);
    int StatePictures() const { return m_nStatePictures; }
    // Borrowed caption box, used with the text-rectangle flag.
    void SetTextRect(const QRectF* rect);
    // `argb` is 0xAARRGGBB.
    void SetTextStyle(bool handCursor, std::uint32_t argb, bool underlineOnHover);
    // A non-empty URL turns on the hand cursor, `argb` and underline on
    // hover; an empty or null one restores black text without either.
    void SetURL(const char* url, std::uint32_t argb);
    const std::string& GetURL() const { return m_url; }

    // Check mode only.
    void SetCheck(bool checked, bool redraw);
    bool GetCheck() const { return m_bChecked; }
    // The check message: 1 and 2 check, anything else unchecks; repaints.
    void SetCheckValue(int value);

    // 0 without text; otherwise sets the tip and (de)activates it, 1.
    int SetTooltipText(const char* text, bool activate);
    void ActivateTooltip(bool activate);
    // The next paint takes the dialog's pixels anew (they show through
    // transparent parts anyway): only repaints.
    void ResetBackground();

    // Of the source rectangle; without one, of the window.
    int GetImageWidth() const;
    int GetImageHeight() const;

    bool IsCheckMode() const { return m_bCheckMode; }
    bool IsDefault() const { return m_bDefault; }
    bool IsHovered() const { return m_bHovered; }
    bool IsCaptionUnderlined() const { return m_bUnderlineOnHover && m_bHovered; }
    // The state picture the next paint draws: 0 normal, 1 hovered, 2
    // pressed, 3 disabled; `checkedRow` set for the checked row.
    int StateIndex(bool* checkedRow = nullptr) const;

    // The caption font: "Arial" 8 points, underlined when asked.
    static QFont CaptionFont(bool underline);

protected:
    void paintEvent(QPaintEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool event(QEvent* e) override;

private:
    void OnClicked();
    void EndHover();
    void ApplyCursor();
    int PictureWidth() const;

    const QImage* m_pImage = nullptr;
    const QRect* m_pSource = nullptr;
    const QRectF* m_pTextRect = nullptr;
    bool m_bHandCursor = false;
    QString m_tip;
    bool m_bTipActive = false;
    bool m_bChecked = false;
    bool m_bHovered = false;
    bool m_bDefault = false;
    bool m_bCheckMode = false;
    bool m_bUnderlineOnHover = false;
    std::uint32_t m_textArgb = 0xFF000000u;
    std::string m_url;
    bool m_bUseTextRect = false;
    int m_nStatePictures = 4;
};
