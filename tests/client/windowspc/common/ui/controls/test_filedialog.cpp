// The file dialog collects the chosen files in the order they were chosen,
// on Qt's own dialog and its selection model, never a folder; and hands them
// back as quoted paths or names, filtered by suffix.
#include <sys/stat.h>

#include <QAbstractItemView>
#include <QDir>
#include <QItemSelectionModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <map>
#include <regex>

#include "KRFileDialog.h"
#include "KRTestGui.h"

namespace {

// Selects files in a dialog, through its selection model or by mouse clicks, and checks which are
// collected, in what order, and how they come back as text. SetUp makes a temporary folder with
// four files and one subfolder. Open points a dialog at it, waits until Qt has listed the five
// entries and fills index with one model index per name. Tests that select look entries up there,
// so they call Open first and check the size of index before going on. The filter test and the
// file time and size test work without that listing.
class FileDialogTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        for (const char* name : {"a.edu", "b.edu", "c.edu", "d.txt"})
            std::ofstream(dir.filePath(name).toStdString()) << name;
        // The folder carries the .edu suffix, so it can be left out only for being a folder and
        // not for its name.
        ASSERT_TRUE(QDir(dir.path()).mkdir("sub.edu"));
    }
    // A dialog on the folder whose list shows all five entries.
    std::unique_ptr<CKRFileDialog> Open() {
        // The filter has to let everything through: with *.edu alone d.txt would be missing, and
        // the wait below would not reach five entries.
        auto dlg = std::make_unique<CKRFileDialog>(true, ".edu", nullptr, 0, "All files (*)|*||");
        dlg->setDirectory(dir.path());
        QAbstractItemView* view = dlg->FileListView();
        EXPECT_NE(view, nullptr);
        // ASSERT cannot be used in a function that returns a value. Here index stays empty, and
        // the callers' own size check ends the test.
        if (!view) return dlg;
        // Qt reads the folder in the background, so rows appear over time. Each try rebuilds the
        // map from the rows now under the view's root.
        EXPECT_TRUE(krtest::WaitFor([&] {
            index.clear();
            const QModelIndex root = view->rootIndex();
            for (int r = 0; r < view->model()->rowCount(root); ++r) {
                const QModelIndex i = view->model()->index(r, 0, root);
                index[i.data().toString().toStdString()] = i;
            }
            return index.size() == 5;
        }));
        return dlg;
    }
    static std::vector<std::string> Names(const CKRFileDialog& dlg) {
        std::vector<std::string> out;
        for (const KRFileDialogItem& item : dlg.Items()) out.push_back(item.strName);
        return out;
    }

    QTemporaryDir dir;
    // Persistent indexes follow their entry when the model inserts or sorts rows; plain ones could
    // end up pointing at another file.
    std::map<std::string, QPersistentModelIndex> index;
};

}  // namespace

// An item taken away and chosen again goes to the end and does not get its old place back. In
// "shrink then grow" the list runs c; c, a; a; a, d; a, d, c.
TEST_F(FileDialogTest, ItemsFollowTheSelectionInTheOrderChosen) {
    // Each step: '+' adds to the selection, '-' takes away, '=' selects alone.
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"grow", {"=a.edu", "+b.edu", "+c.edu"}, {"a.edu", "b.edu", "c.edu"}},
        {"grow against list order", {"=c.edu", "+a.edu", "+b.edu"}, {"c.edu", "a.edu", "b.edu"}},
        {"shrink from the end", {"=a.edu", "+b.edu", "+c.edu", "-c.edu"}, {"a.edu", "b.edu"}},
        {"shrink from the middle", {"=c.edu", "+a.edu", "+b.edu", "-a.edu"}, {"c.edu", "b.edu"}},
        {"shrink from the front", {"=c.edu", "+a.edu", "+b.edu", "-c.edu"}, {"a.edu", "b.edu"}},
        {"single click after several", {"=a.edu", "+b.edu", "+c.edu", "=a.edu"}, {"a.edu"}},
        {"shrink then grow", {"=c.edu", "+a.edu", "-c.edu", "+d.txt", "+c.edu"}, {"a.edu", "d.txt", "c.edu"}},
        {"a folder is never collected", {"=a.edu", "+sub.edu", "+b.edu"}, {"a.edu", "b.edu"}},
    };
    std::unique_ptr<CKRFileDialog> dlg = Open();
    ASSERT_EQ(index.size(), 5u);
    QItemSelectionModel* sel = dlg->FileListView()->selectionModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one dialog; emptying the selection must also empty the collected items,
        // or the next case would start with leftovers.
        sel->clearSelection();
        EXPECT_TRUE(dlg->Items().empty());
        for (const std::string& step : c.steps) {
            // The first character is the operation and the rest the name; at() throws on a
            // misspelt name where operator[] would add an invalid index.
            const QModelIndex i = index.at(step.substr(1));
            const auto flags = step[0] == '+'   ? QItemSelectionModel::Select
                               : step[0] == '-' ? QItemSelectionModel::Deselect
                                                : QItemSelectionModel::ClearAndSelect;
            // Rows selects every column of the entry, and the file model has several, yet the file
            // must be collected only once.
            sel->select(i, flags | QItemSelectionModel::Rows);
        }
        EXPECT_EQ(Names(*dlg), c.want);
        for (const KRFileDialogItem& item : dlg->Items())
            EXPECT_EQ(item.strFullPath, dir.path().toStdString() + "/" + item.strName);
    }
    EXPECT_EQ(dlg->GetFolder(), dir.path().toStdString());
}

TEST_F(FileDialogTest, PathsAndNamesByTheSuffix) {
    std::unique_ptr<CKRFileDialog> dlg = Open();
    ASSERT_EQ(index.size(), 5u);
    QItemSelectionModel* sel = dlg->FileListView()->selectionModel();
    sel->select(index.at("a.edu"), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    sel->select(index.at("d.txt"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const std::string a = dir.path().toStdString() + "/a.edu", d = dir.path().toStdString() + "/d.txt";
    int count = 0;
    // Each path is quoted and followed by a space, the last one too; names below end in a bar in
    // the same way.
    EXPECT_EQ(dlg->GetSelectedPaths(&count, ".edu"), "\"" + a + "\" ");
    // The count covers everything chosen, not just what passes the suffix: 2, although only a.edu
    // is in the text.
    EXPECT_EQ(count, 2);
    // Reset so that the next call has to write the 2 itself.
    count = 0;
    EXPECT_EQ(dlg->GetSelectedNames(&count, ".edu"), "a.edu|");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(dlg->GetSelectedPaths(&count), "\"" + a + "\" \"" + d + "\" ");
    EXPECT_EQ(dlg->GetSelectedNames(&count), "a.edu|d.txt|");
    // The suffix is compared with regard to case, so .EDU matches neither file.
    EXPECT_EQ(dlg->GetSelectedNames(&count, ".EDU"), "");
}

TEST_F(FileDialogTest, ClicksInTheRealDialogGiveTheirOrder) {
    std::unique_ptr<CKRFileDialog> dlg = Open();
    ASSERT_EQ(index.size(), 5u);
    dlg->setViewMode(QFileDialog::List);
    bool clicked = false;
    // Queued before DoModal, which blocks in its own event loop; the clicks run inside that loop.
    QTimer::singleShot(0, dlg.get(), [&] {
        QAbstractItemView* view = dlg->FileListView();
        if (!krtest::WaitFor([&] { return view->isVisible(); })) {
            // Without this DoModal would not return, and the test would hang where it should fail.
            dlg->reject();
            return;
        }
        auto click = [&](const char* name, Qt::KeyboardModifiers mods) {
            QTest::mouseClick(view->viewport(), Qt::LeftButton, mods,
                              view->visualRect(index.at(name)).center());
        };
        // A plain click selects its entry alone, and a Ctrl click toggles one. The second Ctrl
        // click on sub.edu therefore takes the folder out again, and only files are selected when
        // the dialog is accepted.
        click("c.edu", {});
        click("a.edu", Qt::ControlModifier);
        click("sub.edu", Qt::ControlModifier);
        click("b.edu", Qt::ControlModifier);
        click("sub.edu", Qt::ControlModifier);
        clicked = true;
        // accept is a protected slot in QFileDialog, so it is called by name. On the same thread
        // the call runs at once, which the visibility check below depends on.
        QMetaObject::invokeMethod(dlg.get(), "accept");
        // Never left waiting: a dialog that did not take the files ends here.
        if (dlg->isVisible()) dlg->reject();
    });
    EXPECT_EQ(dlg->DoModal(), 1);
    EXPECT_TRUE(clicked);
    EXPECT_EQ(Names(*dlg), (std::vector<std::string>{"c.edu", "a.edu", "b.edu"}));
    int count = 0;
    EXPECT_EQ(dlg->GetSelectedNames(&count, ".edu"), "c.edu|a.edu|b.edu|");
    EXPECT_EQ(count, 3);
}

// The filter string holds pairs of description and pattern, split by bars and closed by two.
// Semicolons become spaces, and a description that already shows its pattern does not get it
// twice.
TEST_F(FileDialogTest, FiltersBecomeQtNameFilters) {
    const struct {
        const char* filter;
        QStringList want;
    } rows[] = {
        {"Lesson files (*.edu)|*.edu|All files (*)|*||", {"Lesson files (*.edu)", "All files (*)"}},
        {"Pictures|*.png;*.bmp||", {"Pictures (*.png *.bmp)"}},
        // A pattern field in its own parentheses.
        {"图片文件|(*.gif;*.png;*.bmp)||", {"图片文件 (*.gif *.png *.bmp)"}},
    };
    for (const auto& r : rows) {
        CKRFileDialog dlg(true, nullptr, nullptr, 0, r.filter);
        EXPECT_EQ(dlg.nameFilters(), r.want) << r.filter;
    }
}

TEST_F(FileDialogTest, FileTimeAndSize) {
    const std::string a = dir.filePath("a.edu").toStdString();
    // SetUp writes each file's own name into it, and "a.edu" is 5 bytes long.
    EXPECT_EQ(GetFileSizeOf(a.c_str()), 5u);
    EXPECT_EQ(GetFileSizeOf((a + ".missing").c_str()), 0u);
    EXPECT_EQ(GetFileSizeOf(nullptr), 0u);
    const std::string text = GetFileTimeText(a.c_str());
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
    // Only the day is compared, in local time, since the clock has moved on after SetUp wrote the
    // file.
    const QString now = QDateTime::currentDateTime().toString("yyyy-MM-dd");
    EXPECT_EQ(text.substr(0, 10), now.toStdString());
    EXPECT_EQ(GetFileTimeText((a + ".missing").c_str()), "");
}
