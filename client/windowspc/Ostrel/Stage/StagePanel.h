#pragma once
// The stage's HTML panels and its chat window, as the stage sees them: a
// widget, a navigation, and a page bridge that holds the page's document
// once it has loaded. The program makes browser views; tests make plain
// widgets whose bridges record every call (no browser engine needed).

#include <QVariant>
#include <QWidget>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "PageScript.h"

class CStagePanel {
public:
    // ok: the page's function ran.
    using Done = std::function<void(bool ok)>;

    virtual ~CStagePanel() = default;
    virtual QWidget* Widget() = 0;
    virtual void Navigate(const std::string& url) = 0;
    // The bridge holds the page's document: calls can go out.
    virtual bool HasDocument() const = 0;
    // False without a document; else the call went out and `done` learns
    // how it ended.
    virtual bool Call(const std::string& function, const std::vector<std::string>& args, Done done = nullptr) = 0;
    // The same, with the script's result for `done`.
    using Result = std::function<void(bool ok, const QVariant& result)>;
    virtual bool CallForResult(const std::string& function, const std::vector<std::string>& args, Result done) {
        return Call(function, args, [done = std::move(done)](bool ok) {
            if (done) done(ok, QVariant());
        });
    }
    // Hands the lines to "dispMsgVBArray"; the list is emptied and its
    // lines freed whatever happens.
    virtual bool DispMsgVBArray(std::list<ChatLine*>& lines, Done done) = 0;

    // The bridge lets go of its document (until the next one loads).
    virtual void DropDocument() {}

    // Told when the panel's top document has loaded and the bridge took it.
    std::function<void()> onDocumentComplete;
    // Told of a link clicked in the panel's page or one of its frames; true
    // cancels the navigation.
    std::function<bool(const std::string& url)> onLinkClicked;
};

class CStagePanelFactory {
public:
    virtual ~CStagePanelFactory() = default;
    // One of the stage's four panels (control id 1127, 1129, 1163 or 1172).
    virtual std::unique_ptr<CStagePanel> NewPanel(QWidget* parent, int controlId) = 0;
    // The chat window (a child of `parent`, docked) showing `url`. Its page
    // reports "msgPageLoadOk" to the parent as WM_HTML_MSG.
    virtual std::unique_ptr<CStagePanel> NewChatWindow(QWidget* parent, const std::string& url) = 0;
};

// The program's factory: browser views and the pop-up web dialog.
CStagePanelFactory& ProgramStagePanelFactory();
