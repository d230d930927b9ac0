#pragma once
// The open-file dialog that collects a multiple selection in the order the
// user chose the files, handed back as quoted paths or as names, optionally
// only those ending in a suffix. Qt's own (non-native) dialog: native and
// portal dialogs do not tell the order of selection.

#include <QFileDialog>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAbstractItemView;
class QItemSelectionModel;

struct KRFileDialogItem {
    int nKeep = 0;                      // still selected, while the selection changes
    std::uint32_t dwValue[2] = {0, 0};  // not set by the dialog
    std::string strCaption;             // not set by the dialog
    std::string strFullPath;            // folder + "/" + name
    std::string strName;                // the list entry's name
};

// The items after a selection change: the held items still selected, in
// their order, then the newly selected files in list order. `selected` are
// the selected names in list order; names `isDir` calls a folder are never
// collected.
void UpdateFileDialogItems(std::vector<KRFileDialogItem>* items, const std::string& folder,
                           const std::vector<std::string>& selected,
                           const std::function<bool(const std::string& path)>& isDir);

class CKRFileDialog : public QFileDialog {
    Q_OBJECT
public:
    // `filter` in the form "Lesson files (*.edu)|*.edu|All files (*)|*||";
    // `flags` is kept for the caller. An open dialog takes several existing
    // files.
    CKRFileDialog(bool open, const char* defExt = nullptr, const char* fileName = nullptr, unsigned flags = 0,
                  const char* filter = nullptr, QWidget* parent = nullptr);
    ~CKRFileDialog() override;

    // Clears the items and runs the dialog: 1 accepted, 2 cancelled.
    virtual int DoModal();
    // Called on every selection change of the file list.
    virtual void OnFileNameChange();

    // `count` gets the number of items before the suffix filter. Each path
    // ending in `suffix` (all without one) as "\"path\" ".
    std::string GetSelectedPaths(int* count, const char* suffix = nullptr) const;
    // Each matching name followed by "|".
    std::string GetSelectedNames(int* count, const char* suffix = nullptr) const;
    const std::string& GetFolder() const { return m_strFolder; }
    const std::vector<KRFileDialogItem>& Items() const { return m_items; }
    unsigned Flags() const { return m_flags; }

    // The dialog's file list (its selection model is shared by both views).
    QAbstractItemView* FileListView() const;

private:
    void Hook();

    std::vector<KRFileDialogItem> m_items;
    std::string m_strFolder;
    unsigned m_flags;
    QItemSelectionModel* m_hooked = nullptr;
};

// The file's creation time (its modification time where the file system
// keeps none) as local "%04d-%02d-%02d %02d:%02d:%02d"; empty when the file
// cannot be examined.
std::string GetFileTimeText(const char* path);
// The file's size in bytes; 0 when it cannot be examined.
std::uint64_t GetFileSizeOf(const char* path);
