#pragma once
// A small window with the details of a guest of the lesson: a read-only
// text and a link "了解更多…" to the guest's page. The stage opens it with
// ShowGuestInfo; nothing in the program calls that yet.

#include <QDialog>
#include <string>

class CHyperlinkLabel;
class QPlainTextEdit;

// What the window shows of a guest.
class CLessonGuest {
public:
    virtual ~CLessonGuest() = default;
    virtual std::string GetName() const = 0;
    // Puts the guest's details into `text`.
    virtual void FillDetails(std::string* text) const = 0;
    // The address of the guest's page.
    virtual std::string GetPageUrl() const = 0;
};

class CDialogGuestInfo : public QDialog {
    Q_OBJECT
public:
    explicit CDialogGuestInfo(QWidget* parent = nullptr);
    ~CDialogGuestInfo() override;

    // Not owned; it must outlive the window or be replaced first.
    void SetGuest(const CLessonGuest* guest) { m_pGuest = guest; }
    // Caption, text and link from the guest; nothing without one.
    void Refresh();

    QPlainTextEdit* Edit() const { return m_edit; }
    CHyperlinkLabel* Link() const { return m_link; }
    const std::string& Text() const { return m_strText; }

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void PlaceLink();

    QPlainTextEdit* m_edit;
    std::string m_strText;
    CHyperlinkLabel* m_link;
    const CLessonGuest* m_pGuest = nullptr;
};
