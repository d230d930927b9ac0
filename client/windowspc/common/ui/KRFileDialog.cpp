/*
 * Collects the files selected in Qt's own file dialog, in the order the user picked them. Hook
 * connects the list's selection model to OnFileNameChange, which reads the selected rows, works
 * out their folder and lets UpdateFileDialogItems merge them into m_items. GetSelectedPaths and
 * GetSelectedNames then build their strings from m_items, so they reflect the last selection
 * change handled. Two free functions at the end read a file's time and size and don't touch the
 * dialog.
 */
#include "KRFileDialog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QFileInfo>
#include <QFileSystemModel>
#include <QListView>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

// The user's order survives because held items keep their place and newcomers go to the end. With
// b, a held and a, b, c selected in list order, the result is b, a, c. Items are matched by full
// path, so those of another folder are dropped even when the names agree. An empty selection
// empties the list.
void UpdateFileDialogItems(std::vector<KRFileDialogItem>* items, const std::string& folder,
                           const std::vector<std::string>& selected,
                           const std::function<bool(const std::string& path)>& isDir) {
    // nKeep is a mark for this one pass: cleared here, set for each item found again, and whatever
    // still has 0 is erased below.
    for (KRFileDialogItem& item : *items) item.nKeep = 0;
    std::vector<KRFileDialogItem> added;
    for (const std::string& name : selected) {
        std::string path = folder;
        // Adds the separator only where it is missing, so the root folder "/" gives "/a.edu" and
        // not "//a.edu". The path is also the key of the search below.
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        // Without an isDir function no name is taken for a folder.
        if (isDir && isDir(path)) continue;
        auto held = std::find_if(items->begin(), items->end(),
                                 [&](const KRFileDialogItem& item) { return item.strFullPath == path; });
        if (held != items->end()) {
            held->nKeep = 1;
            continue;
        }
        KRFileDialogItem item;
        item.nKeep = 1;
        item.strFullPath = path;
        item.strName = name;
        added.push_back(std::move(item));
    }
    items->erase(
        std::remove_if(items->begin(), items->end(), [](const KRFileDialogItem& i) { return i.nKeep == 0; }),
        items->end());
    for (KRFileDialogItem& item : added) items->push_back(std::move(item));
}

namespace {

// "Lesson files (*.edu)|*.edu|All files (*)|*||" as Qt name filters.
QStringList NameFilters(const char* filter) {
    // The string is read as pairs of description and pattern. The example above splits into six
    // parts, and the two empty ones left by the closing "||" end the loop at i = 4. A null or
    // empty filter gives no filters.
    QStringList out;
    if (!filter || !*filter) return out;
    const QStringList parts = QString::fromUtf8(filter).split('|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString desc = parts[i];
        if (desc.isEmpty()) break;
        // A pattern field may carry its own parentheses ("(*.png;*.bmp)"):
        // inside Qt's "(...)" they would become part of the first and last
        // pattern, which then match nothing.
        const QString patterns = QString(parts[i + 1]).remove('(').remove(')').replace(';', ' ').simplified();
        // The pattern is added only when the description doesn't show it already: "Lesson files
        // (*.edu)" stays as it is, while "Images" with "*.png;*.bmp" becomes "Images (*.png
        // *.bmp)".
        const QString shown = "(" + patterns + ")";
        out << (desc.endsWith(shown) ? desc : desc + " " + shown);
    }
    return out;
}

// Compares bytes, so letter case counts. A null or an empty suffix accepts every text.
bool EndsWith(const std::string& text, const char* suffix) {
    if (!suffix) return true;
    const std::string s(suffix);
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

}  // namespace

CKRFileDialog::CKRFileDialog(bool open, const char* defExt, const char* fileName, unsigned flags,
                             const char* filter, QWidget* parent)
    : QFileDialog(parent), m_flags(flags) {
    // Must come before Hook: the list view that FileListView looks up belongs to Qt's own dialog
    // and does not exist in a native one.
    setOption(QFileDialog::DontUseNativeDialog, true);
    if (open) {
        setAcceptMode(QFileDialog::AcceptOpen);
        setFileMode(QFileDialog::ExistingFiles);
    } else {
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
    }
    // A leading dot is dropped, so ".edu" and "edu" both set the suffix "edu".
    if (defExt && *defExt) setDefaultSuffix(QString::fromUtf8(defExt[0] == '.' ? defExt + 1 : defExt));
    const QStringList filters = NameFilters(filter);
    if (!filters.isEmpty()) setNameFilters(filters);
    // Runs before Hook, so presetting a name does not go through OnFileNameChange.
    if (fileName && *fileName) selectFile(QString::fromUtf8(fileName));
    Hook();
}

CKRFileDialog::~CKRFileDialog() = default;

// Finds the list by the object name Qt gives it inside the dialog. The result is null when there
// is no such child, and callers check for that.
QAbstractItemView* CKRFileDialog::FileListView() const {
    return findChild<QListView*>("listView");
}

// May be called repeatedly: m_hooked remembers the connected selection model, so the same model is
// never connected twice and one change gives one call. The lambda calls the virtual
// OnFileNameChange, so an override in a derived class is reached.
void CKRFileDialog::Hook() {
    QAbstractItemView* view = FileListView();
    QItemSelectionModel* sel = view ? view->selectionModel() : nullptr;
    if (!sel || sel == m_hooked) return;
    m_hooked = sel;
    connect(sel, &QItemSelectionModel::selectionChanged, this, [this] { OnFileNameChange(); });
}

// Nothing here clears the items after a cancel, so the caller has to look at the result before
// using them.
int CKRFileDialog::DoModal() {
    m_items.clear();
    Hook();
    return exec() == QDialog::Accepted ? 1 : 2;
}

void CKRFileDialog::OnFileNameChange() {
    QAbstractItemView* view = FileListView();
    if (!view || !view->selectionModel()) return;
    // Column 0 of every selected row, in list order.
    std::set<int> rows;
    QModelIndexList names;
    for (const QModelIndex& index : view->selectionModel()->selectedIndexes()) {
        // The selection has one index per selected cell, and a row may have several columns. Only
        // column 0 is taken, and each row once.
        if (index.column() != 0 || !rows.insert(index.row()).second) continue;
        names.push_back(index);
    }
    // The selection model promises no row order, while UpdateFileDialogItems expects list order
    // for the newly selected files.
    std::sort(names.begin(), names.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<std::string> selected;
    for (const QModelIndex& index : names)
        selected.push_back(index.data(QFileSystemModel::FileNameRole).toString().toStdString());
    // A path typed into the name field selects its file in whatever folder
    // it lies, which need not be the one shown: the folder is the files' own.
    std::string folder = directory().absolutePath().toStdString();
    if (!names.isEmpty())
        folder = QFileInfo(names.front().data(QFileSystemModel::FilePathRole).toString()).absolutePath().toStdString();
    // Called for an empty selection too, which clears the items.
    UpdateFileDialogItems(&m_items, folder, selected, [](const std::string& path) {
        return QFileInfo(QString::fromStdString(path)).isDir();
    });
    m_strFolder = folder;
}

// The count can exceed the number of paths in the string, because the suffix only limits what is
// written out. Each entry ends in a space, the last one too.
std::string CKRFileDialog::GetSelectedPaths(int* count, const char* suffix) const {
    if (count) *count = static_cast<int>(m_items.size());
    std::string out;
    for (const KRFileDialogItem& item : m_items)
        if (EndsWith(item.strFullPath, suffix)) out += "\"" + item.strFullPath + "\" ";
    return out;
}

std::string CKRFileDialog::GetSelectedNames(int* count, const char* suffix) const {
    if (count) *count = static_cast<int>(m_items.size());
    std::string out;
    for (const KRFileDialogItem& item : m_items)
        if (EndsWith(item.strName, suffix)) out += item.strName + "|";
    return out;
}

std::string GetFileTimeText(const char* path) {
    if (!path || !*path) return {};
    struct statx st {};
    // The call can succeed without a creation time, so the returned stx_mask, not the requested
    // one, decides which time is used.
    if (statx(AT_FDCWD, path, 0, STATX_BTIME | STATX_MTIME, &st) != 0) return {};
    const time_t t =
        static_cast<time_t>((st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_mtime.tv_sec);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return {};
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as "2024-01".
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// An empty file gives 0 as well, so the result alone does not tell it from a failure.
std::uint64_t GetFileSizeOf(const char* path) {
    if (!path || !*path) return 0;
    struct stat st {};
    if (stat(path, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}
