/*
 * Runs the log-in window: it lays out a skinned, frameless dialog from two rectangle tables, fills
 * it with the accounts stored on this computer, and logs in by password, as a guest or through
 * another site's page. The constructor makes the controls; SetVentrel and the layout setters come
 * next, then CreateDlg places and fills everything. A click hides the buttons and starts a short
 * timer, whose handler does the log-in and passes the result to the application object. Log-ins
 * wait in nested event loops, so m_nBusy, m_bEnded and m_nPendingDone together hold back the
 * dialog's end until the wait has returned.
 */
#include "DialogLogin.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cstring>
#include <ctime>

#include "AdImageStatic.h"
#include "GradientProgressBar.h"
#include "KRDlgItem.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRScreenFit.h"
#include "KRSecretStore.h"
#include "KrWinApp.h"
#include "PictureStatic.h"
#include "RoomMember.h"
#include "SkinButton.h"
#include "VentrelInfoEducation.h"
#include "WebWait.h"

namespace {

// One row per button: `id` is the control id and the key into m_buttons, `layout` the index into
// both rectangle tables. An empty caption leaves the look to the picture, and a null tip sets
// none.
struct ButtonDef {
    int id;
    int layout;
    const char* caption;  // drawn over the picture (with one) or beside it
    unsigned style;
    const char* tip;
};

// The buttons with their layout elements; skinned pictures carry their own
// look, so only the log-in button, the check boxes and the texts have captions.
const ButtonDef kButtons[] = {
    {IDC_LOGIN_MIN, LAYOUT_MINIMIZE, "", 0, nullptr},
    {IDC_LOGIN_CLOSE, LAYOUT_CLOSE, "", 0, nullptr},
    {IDC_LOGIN_REGISTER, LAYOUT_REGISTER, "免费注册", 0, nullptr},
    {IDC_LOGIN_FORGET, LAYOUT_FORGET, "找回密码", 0, nullptr},
    {IDC_LOGIN_REMEMBER, LAYOUT_REMEMBER, "记住密码", CSkinButton::kCheckBoxBit, nullptr},
    {IDC_LOGIN_AUTO, LAYOUT_AUTO_LOGIN, "自动登录", CSkinButton::kCheckBoxBit, nullptr},
    {IDC_LOGIN_OK, LAYOUT_LOGIN, "登录", CSkinButton::kDefPushButton, "使用注册帐号登录"},
    {IDC_LOGIN_GUEST, LAYOUT_GUEST, "退出", 0, "无注册帐号，\r\n直接进入收看"},
    {IDC_LOGIN_PROGRESS_TEXT, LAYOUT_PROGRESS_TEXT, "进度条信息", 0, nullptr},
    {IDC_LOGIN_QQ, LAYOUT_QQ, "", 0, "以腾讯QQ帐号登录"},
    {IDC_LOGIN_SINA, LAYOUT_SINA, "", 0, "以新浪帐号登录"},
    {IDC_LOGIN_RENREN, LAYOUT_RENREN, "", 0, "以人人网帐号登录"},
};

QRect ToRect(const LoginDlgRect& i) {
    return QRect(i.x, i.y, i.cx, i.cy);
}

// A rectangle without a positive size cannot be cut from the skin, so such an element counts as
// having no picture.
bool HasSource(const LoginDlgRect& i) {
    return LayoutUsed(i) && i.cx > 0 && i.cy > 0;
}

}  // namespace

CDialogLogin::CDialogLogin(QWidget* parent)
    : KRWnd<QDialog>(parent), m_source(OstrelLoginSourceTable()), m_position(OstrelLoginPositionTable()) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Closing only hides the window; the object stays alive until its owner deletes it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    MakeControls();
}

CDialogLogin::~CDialogLogin() {
    // The focus handler reads members of this class. Qt would drop the connection only in the
    // QObject destructor, after the child widgets are gone, and a focus change during that
    // teardown would reach members already destroyed.
    QObject::disconnect(m_focusWatch);
    StopProgressThread();
}

// A ventrel that is not the education kind leaves m_pVentrel null, and then LoginWithRecord fails
// at once and WebServer is empty. The guest record and the JSON reader are taken from either kind.
void CDialogLogin::SetVentrel(CVentrelInfoBase* ventrel) {
    m_pVentrel = dynamic_cast<CVentrelInfoEducation*>(ventrel);
    m_pLoginMember = ventrel ? ventrel->GetGuestLoginInfo() : nullptr;
    m_pHttpJsonReader = ventrel ? ventrel->GetHttpJsonReader() : nullptr;
}

// Each non-null pointer must lead to kLoginDlgRects entries; a null one keeps the present table.
// PlaceControls reads the tables, so a change made after CreateDlg moves nothing until the next
// CreateDlg.
void CDialogLogin::SetLayout(const LoginDlgRect* source, const LoginDlgRect* position) {
    if (source) std::copy(source, source + kLoginDlgRects, m_source.begin());
    if (position) std::copy(position, position + kLoginDlgRects, m_position.begin());
}

void CDialogLogin::SetEditColors(COLORREF brush, COLORREF text) {
    m_brushColor = brush;
    m_textColor = text;
    ApplyEditColors();
}

void CDialogLogin::MakeControls() {
    for (const ButtonDef& d : kButtons) {
        auto* b = new CSkinButton(this);
        b->setText(QString::fromUtf8(d.caption));
        b->Attach(d.style);
        krgui::SetDlgCtrlID(b, d.id);
        m_buttons[d.id] = b;
        // The handler captures this copy of the id by value, since the loop's `d` is gone when a
        // click arrives.
        const int id = d.id;
        connect(b, &QAbstractButton::clicked, this, [this, id] {
            switch (id) {
                case IDC_LOGIN_OK:
                    OnLoginClicked();
                    break;
                case IDC_LOGIN_CLOSE:
                    OnCloseClicked();
                    break;
                case IDC_LOGIN_MIN:
                    showMinimized();
                    break;
                case IDC_LOGIN_REMEMBER:
                case IDC_LOGIN_AUTO:
                    OnCheckClicked(id);
                    break;
                case IDC_LOGIN_GUEST:
                    OnGuestClicked();
                    break;
                case IDC_LOGIN_QQ:
                case IDC_LOGIN_SINA:
                case IDC_LOGIN_RENREN:
                    OnExternalClicked(id);
                    break;
                default:
                    break;  // links open themselves
            }
        });
    }
    m_pAccount = new QComboBox(this);
    m_pAccount->setEditable(true);
    m_pAccount->setFrame(false);
    m_pAccount->setInsertPolicy(QComboBox::NoInsert);
    m_pAccount->setCompleter(nullptr);  // the dialog completes by itself
    m_pAccount->lineEdit()->setMaxLength(kNameChars);
    // Key presses go to the combo box's inner line edit, not to the box, so the filter has to sit
    // there.
    m_pAccount->lineEdit()->installEventFilter(this);
    krgui::SetDlgCtrlID(m_pAccount, IDC_LOGIN_ACCOUNT);
    // `activated` comes only from the user's choice, not from setCurrentIndex, so FillAccounts can
    // select rows without triggering OnAccountSelected.
    connect(m_pAccount, qOverload<int>(&QComboBox::activated), this, &CDialogLogin::OnAccountSelected);
    // `textEdited` is not emitted for text set by code, so the completion OnAccountEdited writes
    // into the field does not call it again.
    connect(m_pAccount->lineEdit(), &QLineEdit::textEdited, this, &CDialogLogin::OnAccountEdited);

    m_pPassword = new QLineEdit(this);
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pPassword->setMaxLength(kPasswordChars);
    m_pPassword->setFrame(false);
    krgui::SetDlgCtrlID(m_pPassword, IDC_LOGIN_PASSWORD);

    m_pProgress = new CGradientProgressBar(this);
    krgui::SetDlgCtrlID(m_pProgress, IDC_LOGIN_PROGRESS);
    m_pProgress->hide();

    m_pPortrait = new CPictureStatic(this);
    krgui::SetDlgCtrlID(m_pPortrait, IDC_LOGIN_PORTRAIT);

    // The advertisement stays hidden: nothing calls ShowAdList.
    m_pAd = new CAdImageStatic(this);
    krgui::SetDlgCtrlID(m_pAd, IDC_LOGIN_AD);
    m_pAd->hide();

    m_buttons[IDC_LOGIN_PROGRESS_TEXT]->hide();
    // The texts are not stops of the keyboard; the fields come first.
    m_buttons[IDC_LOGIN_PROGRESS_TEXT]->setFocusPolicy(Qt::NoFocus);
    // Each setTabOrder call links just one pair, so the chain is built by carrying the last widget
    // along.
    QWidget* previous = m_pPassword;
    setTabOrder(m_pAccount, m_pPassword);
    for (int id : {IDC_LOGIN_REMEMBER, IDC_LOGIN_AUTO, IDC_LOGIN_OK, IDC_LOGIN_GUEST, IDC_LOGIN_REGISTER,
                   IDC_LOGIN_FORGET, IDC_LOGIN_QQ, IDC_LOGIN_SINA, IDC_LOGIN_RENREN, IDC_LOGIN_MIN, IDC_LOGIN_CLOSE}) {
        setTabOrder(previous, m_buttons[id]);
        previous = m_buttons[id];
    }
    // The focused field's frame is drawn by the dialog.
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget* from, QWidget* to) {
        // Both widgets count: the one losing the focus must have its frame erased, the other needs
        // one drawn. Either is null when the focus enters or leaves the program.
        for (QWidget* w : {from, to})
            if (w && (w == m_pPassword || w == m_pAccount || w == m_pAccount->lineEdit())) update();
    });
    ApplyEditColors();
}

// Grows the field by 5 on the left and right and 3 above and below: a field at (100, 50) of 120 x
// 18 gets a frame at (95, 47) of 130 x 24.
QRect CDialogLogin::FieldFrame(const QWidget* field) const {
    return field->geometry().adjusted(-5, -3, 5, 3);
}

// With an account name already filled in, the password is the next thing to type.
void CDialogLogin::FocusFirstField() {
    QWidget* w = m_pAccount->currentText().isEmpty() ? static_cast<QWidget*>(m_pAccount) : m_pPassword;
    w->setFocus(Qt::OtherFocusReason);
}

void CDialogLogin::ApplyEditColors() {
    for (QWidget* w : {static_cast<QWidget*>(m_pAccount), static_cast<QWidget*>(m_pPassword)}) {
        if (!w) continue;
        QPalette pal = w->palette();
        // Background and text are each set for two palette roles, so the colours hold whether the
        // style paints a field with the Base or the Button pair.
        pal.setColor(QPalette::Base, ColorFromRef(m_brushColor));
        pal.setColor(QPalette::Button, ColorFromRef(m_brushColor));
        pal.setColor(QPalette::Text, ColorFromRef(m_textColor));
        pal.setColor(QPalette::ButtonText, ColorFromRef(m_textColor));
        w->setPalette(pal);
    }
    // The line edit inside the combo box is a widget of its own and gets the same palette
    // explicitly.
    if (m_pAccount) m_pAccount->lineEdit()->setPalette(m_pAccount->palette());
}

bool CDialogLogin::ShowAdList(int position) {
    if (!g_pVentrel) return false;
    if (!m_pAd->SetAdItems(g_pVentrel->GetAdList(position), g_pVentrel)) return false;
    m_pAd->StartAd();
    return true;
}

// Fails only when the skin picture cannot be loaded. The picture is kept after the first load, so
// a later call just lays out and refills the window.
bool CDialogLogin::CreateDlg() {
    if (m_skin.isNull()) {
        const std::string folder = m_strProgramPath.empty() ? krplat::ProgramFolder() : m_strProgramPath;
        m_skin = QImage(QString::fromStdString(folder + "/skin/default/login.png"))
                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (m_skin.isNull()) {
            KRLOG("CDialogLogin", 6, "no skin picture below %s\n", folder.c_str());
            return false;
        }
    }
    m_pAd->hide();
    const LoginDlgRect& bg = m_source[LAYOUT_BACKGROUND];
    // 434 x 278 stands in for a background rectangle whose width or height is not positive.
    setFixedSize(bg.cx > 0 ? bg.cx : 434, bg.cy > 0 ? bg.cy : 278);
    krgui::FitToScreen(this);

    setWindowTitle(QString::fromStdString(LoginDlgTitle(m_byKind)));
    // Must run before FillAccounts: it fills m_sourceRects, which ShowPortrait needs for the
    // default portrait, and sets m_bCanRemember, without which SetChecks ticks nothing.
    PlaceControls();
    m_pProgress->SetStartColour(0x9C661F);
    m_pProgress->SetEndColour(0xE1C36A);
    m_pProgress->SetBkColour(0xEEE6DC);
    m_pProgress->hide();

    const LoginDlgLinks links = LoginDlgLinksForKind(m_byKind, WebServer());
    m_buttons[IDC_LOGIN_REGISTER]->SetURL(links.registerUrl.c_str(), m_linkArgb);
    m_buttons[IDC_LOGIN_FORGET]->SetURL(links.forgetUrl.c_str(), m_linkArgb);

    FillAccounts();
    // SetProgressText shows the label and advances the step even for an empty text, so both are
    // put back right after it.
    SetProgressText("");
    m_nProgressStep = 0;
    m_buttons[IDC_LOGIN_PROGRESS_TEXT]->hide();
    if (!m_strAutoLoginError.empty()) {
        // Why the automatic log-in did not go through, under the password
        // field (the progress place is the check boxes') until the next try.
        SetProgressText(m_strAutoLoginError.c_str());
        m_nProgressStep = 0;
        CSkinButton* label = m_buttons[IDC_LOGIN_PROGRESS_TEXT];
        // Only the position in y changes, to 8 below the password field; OnLoginClicked moves the
        // label back to its table place. The text is then dropped, so the next CreateDlg does not
        // show it again.
        label->move(label->x(), m_pPassword->geometry().bottom() + 8);
        m_strAutoLoginError.clear();
    }
    FocusFirstField();
    return true;
}

void CDialogLogin::PlaceControls() {
    // Elements without a picture keep a null rectangle, which is the test used for them later. The
    // whole vector is filled before the loop below hands out pointers into it.
    m_sourceRects.assign(kLoginDlgRects, QRect());
    for (int i = 0; i < kLoginDlgRects; ++i)
        if (HasSource(m_source[static_cast<size_t>(i)]))
            m_sourceRects[static_cast<size_t>(i)] = ToRect(m_source[static_cast<size_t>(i)]);

    // Moves a control to its table place. An unused entry leaves the control as it is, and a
    // negative width changes the position but keeps the size.
    auto place = [this](QWidget* w, int layout) {
        const LoginDlgRect& p = m_position[static_cast<size_t>(layout)];
        if (!LayoutUsed(p)) return;
        if (p.cx < 0)
            w->move(p.x, p.y);
        else
            w->setGeometry(p.x, p.y, p.cx, p.cy);
    };
    for (const ButtonDef& d : kButtons) {
        CSkinButton* b = m_buttons[d.id];
        const QRect& src = m_sourceRects[static_cast<size_t>(d.layout)];
        // Pictured buttons centre their caption on the picture; a check box
        // has it beside its box.
        const bool onPicture = !src.isNull() && !(d.style & CSkinButton::kCheckBoxBit);
        b->SetSkinImage(src.isNull() ? nullptr : &m_skin, src.isNull() ? nullptr : &src, onPicture);
        b->SetStatePictures(
            LoginStatePictures(m_source, d.layout, (d.style & CSkinButton::kCheckBoxBit) ? 2 : 1));
        if (d.tip) b->SetTooltipText(d.tip, true);
        place(b, d.layout);
    }
    // Without a secret service a password is never remembered, so neither
    // box can be ticked; the tip says why.
    m_bCanRemember = krsecret::Available();
    if (!m_bCanRemember) {
        for (int id : {IDC_LOGIN_REMEMBER, IDC_LOGIN_AUTO}) {
            m_buttons[id]->SetCheck(false, true);
            m_buttons[id]->setEnabled(false);
            m_buttons[id]->SetTooltipText(kLoginNoSecretService, true);
        }
    }
    place(m_pPortrait, LAYOUT_PORTRAIT);
    place(m_pPassword, LAYOUT_PASSWORD);
    place(m_pProgress, LAYOUT_PROGRESS_BAR);
    place(m_pAd, LAYOUT_AD);
    // The table's height is the drop-down's; the field itself is 18 high.
    const LoginDlgRect& a = m_position[LAYOUT_ACCOUNT];
    if (LayoutUsed(a)) {
        m_pAccount->setGeometry(a.x, a.y, a.cx, 18);
        // The field's own row is taken off: a table height of 100 gives 100 / 18 - 1 = 4 visible
        // rows. Small heights still give one.
        m_pAccount->setMaxVisibleItems(std::max(1, a.cy / 18 - 1));
    }
}

// Chooses the row to show in this order: the account named by AutoLoginNamed, the first one marked
// as last logged in, then the first in the list. With no accounts the fields are left as they are
// and the default portrait appears.
void CDialogLogin::FillAccounts() {
    m_accounts = ReadAllLocalUsers();
    m_pAccount->clear();
    int selected = -1, wanted = -1;
    const QString wantedName = QString::fromStdString(m_strWantedName);
    for (size_t i = 0; i < m_accounts.size(); ++i) {
        if (!m_accounts[i].szName[0]) continue;
        // The item's data is the index into m_accounts. Records without a name are skipped, so row
        // and index can differ: if record 0 is nameless, row 0 carries 1.
        m_pAccount->addItem(QString::fromUtf8(m_accounts[i].szName), static_cast<int>(i));
        if (selected < 0 && m_accounts[i].byLastLogin) selected = m_pAccount->count() - 1;
        if (wanted < 0 && !wantedName.isEmpty() &&
            QString::fromUtf8(m_accounts[i].szName).compare(wantedName, Qt::CaseInsensitive) == 0)
            wanted = m_pAccount->count() - 1;
    }
    if (!wantedName.isEmpty() && wanted < 0) {
        // A web page's account this computer does not know: its name alone,
        // never the fields of another account.
        m_pAccount->setCurrentIndex(-1);
        m_pAccount->setEditText(wantedName);
        m_pPassword->clear();
        SetChecks({});
        ShowPortrait(nullptr);
        return;
    }
    if (wanted >= 0) selected = wanted;
    if (selected < 0 && m_pAccount->count() > 0) selected = 0;
    if (selected >= 0) {
        m_pAccount->setCurrentIndex(selected);
        // Selecting a row by code does not emit `activated`, so the account's fields have to be
        // filled by this call.
        ShowAccount(m_pAccount->itemData(selected).toInt(), true);
    } else {
        m_pAccount->setCurrentIndex(-1);
        ShowPortrait(nullptr);
    }
}

// `index` counts in m_accounts, not in the combo box. Out of range it does nothing, which also
// covers the -1 carried by rows from InsertTypedName.
void CDialogLogin::ShowAccount(int index, bool fillPassword) {
    if (index < 0 || index >= static_cast<int>(m_accounts.size())) return;
    const LocalUserRecord& a = m_accounts[static_cast<size_t>(index)];
    const bool remember = (a.cfg.byFlags & USERCFG_REMEMBER_PWD) != 0;
    // Without the remember flag the field is emptied, so the password of the account shown before
    // does not stay under the new name.
    if (fillPassword) m_pPassword->setText(remember ? QString::fromUtf8(a.szPassword) : QString());
    m_bRememberForAuto = false;
    SetChecks({remember, (a.cfg.byFlags & USERCFG_AUTO_LOGIN) != 0, false});
    ShowPortrait(&a);
}

// Tries the account's own picture, then the portrait element of the skin, then a logo file from
// the program folder. A null account starts at the second.
void CDialogLogin::ShowPortrait(const LocalUserRecord* account) {
    if (account && account->szPortrait[0]) {
        const std::string file = PortraitFile(krplat::DataRoot(), account->dwUserId, account->szPortrait);
        // The picture is loaded once as a test, so a missing or unreadable file falls through to
        // the default instead of leaving the portrait blank.
        if (!file.empty() && !QImage(QString::fromStdString(file)).isNull()) {
            m_pPortrait->SetImageFile(file.c_str());
            return;
        }
    }
    // m_sourceRects is empty until PlaceControls has run; the null rectangle then leads on to the
    // logo file.
    const QRect& def = m_sourceRects.empty() ? QRect() : m_sourceRects[LAYOUT_PORTRAIT];
    if (!def.isNull()) {
        m_pPortrait->SetSkinImage(&m_skin, def);
        return;
    }
    const std::string folder = m_strProgramPath.empty() ? krplat::ProgramFolder() : m_strProgramPath;
    m_pPortrait->SetImageFile(
        (folder + (m_byKind == 3 ? "/skin/default/logo_education.jpg" : "/skin/default/logo.jpg")).c_str());
}

void CDialogLogin::OnAccountSelected(int comboIndex) {
    bool ok = false;
    const int index = m_pAccount->itemData(comboIndex).toInt(&ok);
    if (ok) ShowAccount(index, true);
}

// Runs after each edit by the user. eventFilter has seen the key press first and left m_bBackspace
// for this call, which uses it up, so that CompleteAccount can treat a deletion differently from
// typing.
void CDialogLogin::OnAccountEdited(const QString& text) {
    const bool backspace = m_bBackspace;
    m_bBackspace = false;
    const AccountCompletion c = CompleteAccount(m_accounts, text, backspace);
    if (c.text != text) {
        m_pAccount->setEditText(c.text);
        // Setting the text clears any selection, so this must follow it. The next character typed
        // replaces the selected part.
        m_pAccount->lineEdit()->setSelection(c.selStart, c.selLength);
    }
    // The typed name no longer stands for the account shown, so its password and ticks must go.
    // The portrait changes only when the name matches a known account exactly.
    if (c.clearFields) {
        m_pPassword->clear();
        m_bRememberForAuto = false;
        SetChecks({});
        if (c.index >= 0 && c.exact) ShowPortrait(&m_accounts[static_cast<size_t>(c.index)]);
        return;
    }
    if (c.index >= 0) ShowAccount(c.index, true);
}

bool CDialogLogin::eventFilter(QObject* watched, QEvent* e) {
    if (m_pAccount && watched == m_pAccount->lineEdit() && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        // Assigned on every key press, so any other key takes back an earlier deletion mark.
        m_bBackspace = key == Qt::Key_Backspace || key == Qt::Key_Delete;
        // Enter in the account field logs in (the open list takes it itself).
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !m_pAccount->view()->isVisible()) {
            OnLoginClicked();
            // Consuming the event keeps Enter from also reaching keyPressEvent, which would start
            // the log-in a second time.
            return true;
        }
    }
    return KRWnd<QDialog>::eventFilter(watched, e);
}

// The third value is not a box: m_bRememberForAuto is carried along so that the click rules can
// take it into account.
LoginChecks CDialogLogin::Checks() const {
    return {m_buttons.at(IDC_LOGIN_REMEMBER)->GetCheck(), m_buttons.at(IDC_LOGIN_AUTO)->GetCheck(),
            m_bRememberForAuto};
}

// Both ticks are masked by m_bCanRemember, so no stored flag or click rule can set them when
// passwords cannot be kept. The note in m_bRememberForAuto is stored unmasked.
void CDialogLogin::SetChecks(const LoginChecks& s) {
    m_buttons[IDC_LOGIN_REMEMBER]->SetCheck(s.remember && m_bCanRemember, true);
    m_buttons[IDC_LOGIN_AUTO]->SetCheck(s.autoLogin && m_bCanRemember, true);
    m_bRememberForAuto = s.rememberedForAuto;
}

void CDialogLogin::OnCheckClicked(int id) {
    // The button has toggled itself already.
    const LoginChecks now = Checks();
    // The two boxes depend on each other, so one click may change both; the rules work on the
    // state after the click and SetChecks applies their answer.
    SetChecks(id == IDC_LOGIN_AUTO ? AfterAutoLoginClick(now) : AfterRememberClick(now));
    if (m_pAccount->currentIndex() < 0) InsertTypedName();
}

void CDialogLogin::InsertTypedName() {
    const QString typed = m_pAccount->currentText();
    // MatchFixedString ignores case, so a name differing only in case from a listed one adds no
    // second row.
    if (typed.isEmpty() || m_pAccount->findText(typed, Qt::MatchFixedString) >= 0) return;
    const int top = 0;
    // The -1 marks a row with no stored account behind it; choosing it later leaves password and
    // ticks alone.
    m_pAccount->insertItem(top, typed, -1);
    m_pAccount->setCurrentIndex(top);
}

void CDialogLogin::ShowBox(const char* text) {
    KRShowPlainMessageBox(text, kLoginBoxTitle, KR_MB_OK | KR_MB_PLAINTEXT, this);
}

// First half of a log-in: checks the input, locks the window and leaves the request to
// kTimerLogin. Reached from the button and from Enter in either field.
void CDialogLogin::OnLoginClicked() {
    CSkinButton* login = m_buttons[IDC_LOGIN_OK];
    // A hidden button means a log-in is already under way or its failure is still on show. m_nBusy
    // alone would miss the time between the click and the timer, when it is still 0.
    if (login->isHidden() || m_nBusy > 0 || m_bEnded) return;
    const std::string name = m_pAccount->currentText().toStdString();
    const std::string password = m_pPassword->text().left(kPasswordChars).toStdString();
    if (const char* error = LoginInputError(name, password)) {
        ShowBox(error);
        return;
    }
    // Remembered so that RestoreButtons does not bring out a guest button that was hidden before.
    m_bGuestWasShown = !m_buttons[IDC_LOGIN_GUEST]->isHidden();
    for (int id : {IDC_LOGIN_OK, IDC_LOGIN_GUEST, IDC_LOGIN_AUTO, IDC_LOGIN_REMEMBER}) m_buttons[id]->hide();
    // What is typed during the log-in would not be what is being checked.
    m_pAccount->setEnabled(false);
    m_pPassword->setEnabled(false);
    const LoginDlgRect& at = m_position[LAYOUT_PROGRESS_TEXT];
    if (LayoutUsed(at)) m_buttons[IDC_LOGIN_PROGRESS_TEXT]->move(at.x, at.y);
    m_buttons[IDC_LOGIN_PROGRESS_TEXT]->show();
    // The delay gives the event loop a turn to paint the changed controls before RunLogin starts.
    SetTimer(kTimerLogin, 100);
}

void CDialogLogin::OnTimer(unsigned id) {
    switch (id) {
        case kTimerLogin:
            // The one-shot timers are stopped before their work. RunLogin waits in an event loop,
            // where a timer still running would fire again and start a second log-in.
            KillTimer(kTimerLogin);
            RunLogin();
            break;
        case kTimerGuest:
            KillTimer(kTimerGuest);
            RunGuest();
            break;
        case kTimerRestore:
            KillTimer(kTimerRestore);
            SetProgressText("");
            // Must come before setFocus: it enables the password field, and a disabled widget
            // cannot take the focus.
            RestoreButtons();
            // Most failures are a mistyped password: typing replaces it.
            m_pPassword->setFocus(Qt::OtherFocusReason);
            m_pPassword->selectAll();
            break;
        case kTimerProgress: {
            int lower = 0, upper = 0;
            m_pProgress->GetRange(&lower, &upper);
            const int pos = m_pProgress->GetPos();
            // Between two steps the bar creeps one unit per tick and stops 5 short of the next
            // step: after the first text it stands at 100 with m_nProgressStep 2, so it creeps to
            // 195 and waits there. Near the end of the range the timer stops itself.
            if (pos >= upper - 5) {
                KillTimer(kTimerProgress);
            } else if (pos < m_nProgressStep * 100 - 5) {
                m_pProgress->SetPos(pos + 1);
            }
            break;
        }
        default:
            break;
    }
}

// Second half of a log-in. The record is built from the controls as they stand now; they were
// locked by OnLoginClicked, so the values are those it checked.
void CDialogLogin::RunLogin() {
    StartProgress(10);
    SetProgressText(kLoginProgressRunning);
    LocalUserRecord record;
    record.byLastLogin = 1;
    record.cfg.byFlags =
        static_cast<uint8_t>((m_buttons[IDC_LOGIN_REMEMBER]->GetCheck() ? USERCFG_REMEMBER_PWD : 0) |
                             (m_buttons[IDC_LOGIN_AUTO]->GetCheck() ? USERCFG_AUTO_LOGIN : 0));
    // snprintf always ends the text within the record's field, and the "%s" keeps a percent sign
    // in the name from being read as a format.
    snprintf(record.szName, sizeof record.szName, "%s",
             m_pAccount->currentText().left(kNameChars).toUtf8().constData());
    snprintf(record.szPassword, sizeof record.szPassword, "%s",
             m_pPassword->text().left(kPasswordChars).toUtf8().constData());
    // The log-in waits in a nested event loop: an end asked for meanwhile
    // waits until it has returned.
    ++m_nBusy;
    const bool ok = LoginWithRecord(&record, true);
    // True means the dialog has ended during the wait and may already be deleted, so nothing of it
    // may be touched after this.
    if (EndBusy()) return;
    if (ok) {
        SetProgressText(kLoginProgressDone);
        // Success only reports; the dialog does not end itself here, and the buttons stay hidden.
        Report(1);
        return;
    }
    m_nProgressStep = 0;
    // The reason stands alone until the buttons come back.
    StopProgressThread();
    m_pProgress->hide();
    ++m_nFailures;
    if (m_nFailures < kMaxFailures) {
        // LoginWithRecord has put the reason into the label; it stays readable for 2.5 seconds
        // before the buttons return.
        SetTimer(kTimerRestore, 2500);
        return;
    }
    // The message box counts as a wait too, so a done() called while it is open is held back in
    // the same way.
    ++m_nBusy;
    ShowBox(kLoginThreeFailures);
    if (EndBusy()) return;
    if (g_pKrApp) g_pKrApp->SetLoginLimitReached();
    // Reported before done, so the result is already set when the dialog ends.
    Report(0);
    done(0);
}

// Fills in a guest identity locally and reports success. Nothing waits here, so m_nBusy is not
// needed.
void CDialogLogin::RunGuest() {
    StartProgress(9);
    SetProgressText(kLoginProgressRunning);
    if (m_pLoginMember) {
        m_pLoginMember->dwLoginTime = static_cast<uint32_t>(time(nullptr));
        m_pLoginMember->sceneGuest.unUid = 0;
        m_pLoginMember->sceneGuest.byType = 9;
        m_pLoginMember->sceneGuest.bySeatGuestPosi = 255;
        m_pLoginMember->SetNickName("游客");
    }
    // Kind 0 would ask the web root with a built-in guest credential; that
    // request is not made.
    SetProgressText(kLoginProgressDone);
    Report(1);
}

void CDialogLogin::OnGuestClicked() {
    if (m_nBusy > 0 || m_bEnded) return;
    m_bGuestWasShown = !m_buttons[IDC_LOGIN_GUEST]->isHidden();
    for (int id : {IDC_LOGIN_OK, IDC_LOGIN_GUEST, IDC_LOGIN_AUTO, IDC_LOGIN_REMEMBER}) m_buttons[id]->hide();
    m_buttons[IDC_LOGIN_PROGRESS_TEXT]->show();
    // Deferred like a password log-in, so the hidden buttons are painted before RunGuest starts.
    SetTimer(kTimerGuest, 100);
}

// Logs in with `record`; `save` also stores the account. On failure the reason goes to
// m_strLastError and to the progress label, which exists even before CreateDlg, so the automatic
// log-ins can use this as well.
bool CDialogLogin::LoginWithRecord(LocalUserRecord* record, bool save) {
    if (!record || !m_pVentrel) return false;
    WebLoginResult result;
    const bool ok = m_pVentrel->LoginToWeb(record, &result);
    if (ok) {
        if (!save) return true;
        // Read only after LoginToWeb has succeeded. Without a login member the id stays 0, and
        // then no stored settings are looked up.
        record->dwUserId = m_pLoginMember ? m_pLoginMember->sceneGuest.unUid : 0;
        UserCfg stored;
        const bool hasStored = record->dwUserId != 0 && ReadUserCfg(record->dwUserId, &stored);
        // Settings kept from earlier are merged with the ticks of this log-in instead of being
        // overwritten by a fresh record.
        record->cfg = MergeUserCfg(hasStored ? &stored : nullptr, record->cfg.byFlags);
        // Failing to store the account does not undo the log-in; it is only logged.
        if (!SaveLocalUser(*record)) KRLOG("CDialogLogin", 3, "the account could not be remembered\n");
        return true;
    }
    // A login time of 0 marks the member as not logged in, in case an earlier attempt had set it.
    if (m_pLoginMember) m_pLoginMember->dwLoginTime = 0;
    m_strLastError = LoginFailureText(result.unMessageId, result.strErrorText);
    SetProgressText(m_strLastError.c_str());
    return false;
}

// Tries the last account without showing the window. It needs both flags and a stored name and
// password; otherwise it returns false with no error text. After a refused log-in the reason is
// kept for CreateDlg to show.
bool CDialogLogin::AutoLoginLast(int* result) {
    if (result) *result = 0;
    m_strWantedName.clear();
    m_strAutoLoginError.clear();
    LocalUserRecord record;
    if (!ReadLastLoginUser(&record)) return false;
    const uint8_t both = USERCFG_AUTO_LOGIN | USERCFG_REMEMBER_PWD;
    if ((record.cfg.byFlags & both) != both || !record.szName[0] || !record.szPassword[0]) return false;
    if (!LoginWithRecord(&record, false)) {
        m_strAutoLoginError = m_strLastError;
        return false;
    }
    if (result) *result = 1;
    return true;
}

// Unlike AutoLoginLast this asks only for the remember flag, since the caller has named the
// account. Matching records without a usable password are passed over, and the first one that is
// tried decides the result.
bool CDialogLogin::AutoLoginNamed(int* result, const char* name) {
    if (result) *result = 0;
    m_strWantedName.clear();
    m_strAutoLoginError.clear();
    if (!name || !*name) return false;
    // The window, if it comes, shows this account.
    m_strWantedName = name;
    const QString wanted = QString::fromUtf8(name);
    for (LocalUserRecord& record : ReadAllLocalUsers()) {
        if (QString::fromUtf8(record.szName).compare(wanted, Qt::CaseInsensitive) != 0) continue;
        if (!(record.cfg.byFlags & USERCFG_REMEMBER_PWD) || !record.szPassword[0]) continue;
        if (!LoginWithRecord(&record, false)) {
            m_strAutoLoginError = m_strLastError;
            return false;
        }
        if (result) *result = 1;
        return true;
    }
    return false;
}

// Two waits follow one another: the other site's page, then the log-in with the text it delivered.
// Each has its own m_nBusy count and its own check for an end in between.
void CDialogLogin::OnExternalClicked(int id) {
    if (m_nBusy > 0 || m_bEnded || !g_pKrApp) return;
    m_strExternalText.clear();
    // Opens the only period in which SetExternalLoginText accepts a text.
    m_bExternalOpen = true;
    ++m_nBusy;
    const int answer = g_pKrApp->ExternalAccountLogin(id);
    m_bExternalOpen = false;
    // Taken out of the member before EndBusy, after which the dialog may be gone. The clear is
    // needed since a moved-from string has no defined content.
    const std::string text = std::move(m_strExternalText);
    m_strExternalText.clear();
    // EndBusy stands first so that it runs whatever the answer was; behind another condition it
    // could be skipped and m_nBusy would stay raised.
    if (EndBusy() || answer <= 0 || text.empty()) return;
    LocalUserRecord record;
    WebLoginResult result;
    // Only a pointer is stored, so `text` must live until LoginToWeb has returned.
    result.pszLoginJson = text.c_str();
    ++m_nBusy;
    const bool ok = m_pVentrel && m_pVentrel->LoginToWeb(&record, &result);
    if (EndBusy()) return;
    for (int b : {IDC_LOGIN_OK, IDC_LOGIN_GUEST, IDC_LOGIN_AUTO, IDC_LOGIN_REMEMBER})
        m_buttons[b]->setVisible(!ok);
    m_buttons[IDC_LOGIN_PROGRESS_TEXT]->show();
    if (ok) {
        SetProgressText(kLoginProgressDone);
        Report(1);
    } else {
        if (m_pLoginMember) m_pLoginMember->dwLoginTime = 0;
        SetProgressText(kLoginProgressFailed);
    }
}

// Closes one wait and carries out an end that came meanwhile. If done(0) arrives with m_nBusy at
// 1, it stores 0 in m_nPendingDone; here the count falls to 0, the base class's done(0) runs and
// true comes back. With waits nested, the inner one returns m_bEnded and leaves the pending end to
// the outer. On true the caller must return at once.
bool CDialogLogin::EndBusy() {
    --m_nBusy;
    if (m_nBusy > 0 || m_nPendingDone < 0) return m_bEnded;
    const int r = m_nPendingDone;
    // Reset to -1, meaning none pending, before the base call, so that a nested call cannot end
    // the dialog twice.
    m_nPendingDone = -1;
    KRWnd<QDialog>::done(r);
    return true;
}

// Takes the text only while OnExternalClicked waits; a second text replaces the first.
void CDialogLogin::SetExternalLoginText(const std::string& text) {
    if (text.empty()) return;
    if (!m_bExternalOpen) {
        KRLOG("CDialogLogin", 3, "a log-in text arrived while no other site's page is open; dropped\n");
        return;
    }
    m_strExternalText = text;
}

void CDialogLogin::Report(int result) {
    if (g_pKrApp) g_pKrApp->SetLoginResult(result);
}

// Unlike the log-in buttons this works during a wait: done() then hides the window and postpones
// the real end.
void CDialogLogin::OnCloseClicked() {
    if (m_bEnded) return;
    Report(0);
    done(0);
}

// Each step is 100 units wide. Starting at step 1 makes the first SetProgressText jump the bar to
// 100.
void CDialogLogin::StartProgress(int steps) {
    m_nProgressStep = 1;
    m_pProgress->SetRange(0, steps * 100);
    m_pProgress->SetPos(0);
    SetTimer(kTimerProgress, 50);
    m_pProgress->show();
}

// Finishes the current step: the bar jumps to its end, the text appears and the next step begins.
// The label is shown even for an empty text, so callers that want it hidden must hide it
// afterwards.
void CDialogLogin::SetProgressText(const char* text) {
    m_pProgress->SetPos(m_nProgressStep * 100);
    CSkinButton* label = m_buttons[IDC_LOGIN_PROGRESS_TEXT];
    label->setText(QString::fromUtf8(text ? text : ""));
    label->show();
    label->update();
    ++m_nProgressStep;
}

QString CDialogLogin::ProgressText() const {
    return m_buttons.at(IDC_LOGIN_PROGRESS_TEXT)->text();
}

// There is no thread behind this: the bar is moved by kTimerProgress alone, and stopping it means
// stopping that timer.
void CDialogLogin::StopProgressThread() {
    KillTimer(kTimerProgress);
}

// Undoes what OnLoginClicked hid and disabled. The step is reset last, since the SetProgressText
// call before this one has raised it.
void CDialogLogin::RestoreButtons() {
    for (int id : {IDC_LOGIN_OK, IDC_LOGIN_AUTO, IDC_LOGIN_REMEMBER}) m_buttons[id]->show();
    if (m_bGuestWasShown) m_buttons[IDC_LOGIN_GUEST]->show();
    m_pAccount->setEnabled(true);
    m_pPassword->setEnabled(true);
    StopProgressThread();
    m_pProgress->hide();
    m_buttons[IDC_LOGIN_PROGRESS_TEXT]->hide();
    m_nProgressStep = 0;
}

// Looks up with find, as operator[] would insert an empty entry for an unknown id; such an id
// gives null.
CSkinButton* CDialogLogin::Button(int id) const {
    const auto it = m_buttons.find(id);
    return it == m_buttons.end() ? nullptr : it->second;
}

void CDialogLogin::paintEvent(QPaintEvent*) {
    if (m_skin.isNull()) return;
    QPainter p(this);
    p.drawImage(QPoint(0, 0), m_skin, ToRect(m_source[LAYOUT_BACKGROUND]));
    // The field with the keyboard focus gets a frame of the focus colour.
    QWidget* focused = focusWidget();
    // In an editable combo box the focus can lie on the inner line edit, while the frame belongs
    // around the whole box.
    if (focused == m_pAccount->lineEdit()) focused = m_pAccount;
    if (focused && (focused == m_pAccount || focused == m_pPassword) && focused->isVisible()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(kFocusArgb), 1.5));
        p.setBrush(Qt::NoBrush);
        // The half-unit inset puts the line on pixel centres: a 130 x 24 frame at (95, 47) is
        // drawn as 129 x 23 at (95.5, 47.5).
        p.drawRoundedRect(QRectF(FieldFrame(focused)).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
}

// The window has no title bar, so its top 30 pixels serve as one. windowHandle is null until the
// native window exists, and then the press is handled normally.
void CDialogLogin::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && e->position().y() < 30 && windowHandle()) {
        windowHandle()->startSystemMove();
        return;
    }
    KRWnd<QDialog>::mousePressEvent(e);
}

// Both keys are taken from QDialog, which would click its default button on Enter and reject the
// dialog on Escape, ending it without a Report.
void CDialogLogin::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            OnLoginClicked();
            return;
        case Qt::Key_Escape:
            return;  // only the close button gives up
        default:
            KRWnd<QDialog>::keyPressEvent(e);
    }
}

void CDialogLogin::closeEvent(QCloseEvent* e) {
    StopProgressThread();
    // A hidden dialog has been ended or never shown, so done is not called again for it. During a
    // wait done only hides the window and keeps the result for EndBusy.
    if (isVisible()) done(QDialog::Accepted);
    e->accept();
}

void CDialogLogin::done(int result) {
    // Set before anything else, so clicks that still arrive are ignored by the handlers.
    m_bEnded = true;
    StopProgressThread();
    if (m_nBusy > 0) {
        // Ended inside a nested wait of this dialog: hidden now, ended (and
        // possibly deleted by its owner) once the wait has returned, which
        // a running web request no longer holds up.
        m_nPendingDone = result;
        hide();
        CWebWait::CancelAll();
        return;
    }
    KRWnd<QDialog>::done(result);
}

std::string CDialogLogin::WebServer() const {
    return m_pVentrel ? m_pVentrel->GetWebServer() : std::string();
}

// To be called before CreateDlg, which uses the tables for placing and the link colour for its
// links.
void OstrelPrepareLoginDlgLayout(CDialogLogin* dlg) {
    if (!dlg) return;
    dlg->SetLayout(OstrelLoginSourceTable().data(), OstrelLoginPositionTable().data());
    dlg->SetLinkColor(0xff676768u);
    // COLORREF holds red in the lowest byte, so 0x686767 is red 67, green 67, blue 68 in hex: the
    // same grey as the ARGB link colour 0xff676768.
    dlg->SetEditColors(KRRGB(255, 255, 255), 0x686767);
}

// To be called after CreateDlg, whose links by kind it replaces with Ostrel's own; the other way
// round they would be overwritten.
void OstrelLoginDlgCreated(CDialogLogin* dlg) {
    if (!dlg) return;
    // Hidden before any log-in, so m_bGuestWasShown becomes false and RestoreButtons keeps the
    // button hidden after a failure.
    dlg->Button(IDC_LOGIN_GUEST)->hide();
    dlg->Button(IDC_LOGIN_PROGRESS_TEXT)->SetTextStyle(false, dlg->GetLinkColor(), false);
    // White on the log-in button's face.
    dlg->Button(IDC_LOGIN_OK)->SetTextStyle(false, 0xffffffffu, false);
    const LoginDlgLinks links = OstrelLoginDlgLinks(dlg->WebServer());
    CSkinButton* reg = dlg->Button(IDC_LOGIN_REGISTER);
    CSkinButton* forget = dlg->Button(IDC_LOGIN_FORGET);
    reg->setText("注册新账号");
    forget->setText("忘记密码");
    reg->SetURL(links.registerUrl.c_str(), dlg->GetLinkColor());
    forget->SetURL(links.forgetUrl.c_str(), dlg->GetLinkColor());
}
