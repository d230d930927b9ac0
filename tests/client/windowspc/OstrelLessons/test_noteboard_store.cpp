// The board's history store in a temporary data root: the index bytes,
// keys that never collide, damaged indexes, and the folder names.
#include <QFile>
#include <QImage>
#include <filesystem>
#include <fstream>

#include "KRByteOrder.h"
#include "KRClock.h"
#include "KRTestGui.h"
#include "NoteImageManager.h"
#include "TestRoomLesson.h"

namespace {

// Reads the whole file unformatted, so it can be compared byte for byte. A file that cannot be
// opened gives an empty vector, which is why callers check the size before they index into it.
std::vector<uint8_t> Bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// One flat colour per page lets a single pixel tell which picture came back. The stored pictures
// are JPEG and lossy, so they are compared with a tolerance.
QImage Page(QColor c) {
    QImage img(96, 59, QImage::Format_ARGB32);
    img.fill(c);
    return img;
}

class NoteStoreTest : public KRGuiTest {
protected:
    // mkdtemp writes the real name into its argument, so the template has to be a writable array.
    // The data root must point at the new folder before a store is created, or the store would
    // work outside it. The lesson's 33 and the two names give the folder room33_Maths_teacher.
    void SetUp() override {
        KRGuiTest::SetUp();
        char tmpl[] = "/tmp/kr_store_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
        InstallTestLesson(61, 1, 33);
        SetTestLessonNames("Maths", "teacher");
        folder = dir + "/DCIM/room33_Maths_teacher";
    }
    // Removes the folder with everything the test stored, so the next test starts without an
    // index.
    void TearDown() override {
        RemoveTestLesson();
        unsetenv("TAVREN_DATA_ROOT");
        std::filesystem::remove_all(dir);
    }
    std::string Index() const { return folder + "/KRIndex.ls"; }

    std::string dir, folder;
    // Picture keys come from this clock. It moves only when a test calls Advance or Set, so the
    // first key is 5000 and later ones can be computed.
    KRFakeClock clock{5000};
};

}  // namespace

TEST_F(NoteStoreTest, FreshIndexAndThreePagesAsBytes) {
    CNoteImageManager store(&clock);
    ASSERT_EQ(store.FolderPath(), folder);
    ASSERT_EQ(store.LoadIndex(), 1);
    const std::vector<uint8_t> fresh = {
        'K', 'R', 'D', 'C', 'I', 'M', 'I', 'N', 'D', 'E', 'X', 0,  // mark
        0, 0, 0, 0,                                                // count
    };
    EXPECT_EQ(Bytes(Index()), fresh);
    EXPECT_EQ(store.GetLastKey(), 0);
    // 0 stands for "no key", both for an empty store and for a position past the end.
    EXPECT_EQ(store.GetKeyAt(0), 0);

    for (int i = 0; i < 3; ++i) {
        const QImage page = Page(QColor(40 * i, 100, 200));
        ASSERT_EQ(store.SaveNewPage(&page), 1);
        // Moves the tick after each save, which gives the keys 5000, 6000 and 7000.
        clock.Advance(1000);
    }
    const std::vector<uint8_t> b = Bytes(Index());
    // 16 bytes of header and 8 for each entry: 16 + 3 * 8 = 40. An entry is the value followed by
    // the key, both 32-bit little-endian.
    ASSERT_EQ(b.size(), 40u);
    EXPECT_EQ(krbo::GetLe32(b.data() + 12), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<int32_t>(krbo::GetLe32(b.data() + 16 + 8 * i)), i);                 // value
        EXPECT_EQ(static_cast<int32_t>(krbo::GetLe32(b.data() + 20 + 8 * i)), 5000 + 1000 * i);  // key
        EXPECT_TRUE(std::filesystem::exists(folder + "/BDIMG_" + std::to_string(5000 + 1000 * i) + ".jpg"));
    }
    EXPECT_EQ(store.GetKeyAt(3), 0);
    EXPECT_EQ(store.GetLastKey(), 7000);
    std::unique_ptr<QImage> back(store.LoadPage(1));
    ASSERT_TRUE(back && !back->isNull());
    EXPECT_TRUE(krtest::PixelIs(*back, 40, 30, QColor(40, 100, 200), 8));
    // A position past the last entry gives a null pointer, unlike an entry whose picture file is
    // missing, which gives a null image.
    EXPECT_EQ(store.LoadPage(3), nullptr);

    // A later lesson with the same names goes on with the same index.
    CNoteImageManager again(&clock);
    ASSERT_EQ(again.LoadIndex(), 1);
    EXPECT_EQ(again.GetCount(), 3);
    EXPECT_EQ(again.GetKeyAt(2), 7000);

    // Keys are signed: a tick above 2^31 names its file with a minus sign.
    clock.Set(0x80000005u);
    // 0x80000005 is 2147483653; read as a signed 32-bit number it is 2147483653 - 4294967296 =
    // -2147483643.
    const QImage page = Page(Qt::red);
    ASSERT_EQ(store.SaveNewPage(&page), 1);
    EXPECT_TRUE(std::filesystem::exists(folder + "/BDIMG_-2147483643.jpg"));
}

TEST_F(NoteStoreTest, SavePageForValueOverwritesOrAppends) {
    CNoteImageManager store(&clock);
    ASSERT_EQ(store.LoadIndex(), 1);
    const QImage red = Page(Qt::red), blue = Page(Qt::blue);
    // A null page is refused and leaves no entry behind: the count further down is 2, for the
    // values 9 and 4 alone.
    EXPECT_EQ(store.SavePageForValue(9, nullptr), 0);
    ASSERT_EQ(store.SavePageForValue(9, &red), 1);
    clock.Advance(10);
    ASSERT_EQ(store.SavePageForValue(4, &red), 1);
    clock.Advance(10);
    ASSERT_EQ(store.SavePageForValue(9, &blue), 1);  // known value: its file again
    EXPECT_EQ(store.GetCount(), 2);
    // Still the key of the first save, although the clock stood at 5020 when the blue page
    // replaced the red one.
    EXPECT_EQ(store.FindKeyByValue(9), 5000);
    EXPECT_EQ(store.FindKeyByValue(77), 0);
    std::unique_ptr<QImage> back(store.LoadPage(0));
    EXPECT_TRUE(krtest::PixelIs(*back, 10, 10, Qt::blue, 8));
    // With two entries of one value the last one is found.
    ASSERT_EQ(store.SaveNewPage(&red), 1);  // value 2
    ASSERT_EQ(store.SavePageForValue(77, &red), 1);
    clock.Advance(10);
    // A new page takes the current count as its value. Four entries are stored by now, so this one
    // gets 4, which the second entry under key 5010 already has. The lookup has to return the
    // newer key, 5030.
    ASSERT_EQ(store.SaveNewPage(&red), 1);  // value 4 again
    EXPECT_EQ(store.FindKeyByValue(4), store.GetLastKey());
}

TEST_F(NoteStoreTest, KeysNeverReplaceAStoredPicture) {
    CNoteImageManager store(&clock);
    ASSERT_EQ(store.LoadIndex(), 1);
    // The clock returns one value twice: two keys, two files.
    const QImage red = Page(Qt::red), blue = Page(Qt::blue);
    ASSERT_EQ(store.SaveNewPage(&red), 1);
    // The clock still stands at 5000, so the store has to find another key. With the same key the
    // blue picture would overwrite the red one's file.
    ASSERT_EQ(store.SaveNewPage(&blue), 1);
    EXPECT_NE(store.GetKeyAt(0), store.GetKeyAt(1));
    std::unique_ptr<QImage> first(store.LoadPage(0));
    EXPECT_TRUE(krtest::PixelIs(*first, 10, 10, Qt::red, 8));

    // After a restart the tick comes back to an older entry's key: its
    // picture stays.
    CNoteImageManager later(&clock);
    ASSERT_EQ(later.LoadIndex(), 1);
    const QImage green = Page(Qt::green);
    ASSERT_EQ(later.SaveNewPage(&green), 1);
    EXPECT_EQ(later.GetCount(), 3);
    std::unique_ptr<QImage> kept(later.LoadPage(0));
    EXPECT_TRUE(krtest::PixelIs(*kept, 10, 10, Qt::red, 8));
    std::unique_ptr<QImage> added(later.LoadPage(2));
    EXPECT_TRUE(krtest::PixelIs(*added, 10, 10, Qt::green, 8));
    // A picture file nobody indexed is not written over either.
    clock.Advance(100);
    // Puts a picture where the next key, 5100, would go, without an index entry. The store has to
    // look at the files as well as at its entries, and moves on to 5101.
    std::filesystem::copy_file(folder + "/BDIMG_5000.jpg", folder + "/BDIMG_5100.jpg");
    ASSERT_EQ(later.SaveNewPage(&green), 1);
    EXPECT_EQ(later.GetLastKey(), 5101);
}

TEST_F(NoteStoreTest, DamagedIndexesLoseNothing) {
    {
        CNoteImageManager store(&clock);
        ASSERT_EQ(store.LoadIndex(), 1);
        const QImage red = Page(Qt::red);
        ASSERT_EQ(store.SaveNewPage(&red), 1);
        clock.Advance(10);
        ASSERT_EQ(store.SaveNewPage(&red), 1);
    }
    // A count far beyond the file: the two real entries are read.
    {
        // Opening for both reading and writing keeps the file's content; opening for output alone
        // would empty it. The count sits at offset 12, behind the mark, and the bytes read
        // 0x7FFFFFFF in little-endian order. The block closes the stream, so the change is on disk
        // before the next load.
        std::fstream f(Index(), std::ios::binary | std::ios::in | std::ios::out);
        const uint8_t big[4] = {0xFF, 0xFF, 0xFF, 0x7F};
        f.seekp(12);
        f.write(reinterpret_cast<const char*>(big), 4);
    }
    CNoteImageManager counted(&clock);
    ASSERT_EQ(counted.LoadIndex(), 1);
    EXPECT_EQ(counted.GetCount(), 2);
    // A damaged mark: the file is kept aside, a fresh index takes new pages.
    const std::vector<uint8_t> before = Bytes(Index());
    {
        std::fstream f(Index(), std::ios::binary | std::ios::in | std::ios::out);
        // Overwrites the first two letters of the mark and leaves the length alone, so the copy
        // kept aside must be as long as the file was before.
        f.write("XX", 2);
    }
    CNoteImageManager store(&clock);
    ASSERT_EQ(store.LoadIndex(), 1);
    EXPECT_EQ(store.GetCount(), 0);
    std::vector<uint8_t> aside = Bytes(Index() + ".damaged");
    ASSERT_EQ(aside.size(), before.size());
    EXPECT_EQ(aside[0], 'X');
    // Only the header is left: the 12-byte mark and a count of 0.
    EXPECT_EQ(Bytes(Index()).size(), 16u);
    // The old pictures 5000 and 5010 are still in the folder; the new tick, 5020, is free.
    clock.Advance(10);
    const QImage blue = Page(Qt::blue);
    ASSERT_EQ(store.SaveNewPage(&blue), 1);
    CNoteImageManager reloaded(&clock);
    ASSERT_EQ(reloaded.LoadIndex(), 1);
    ASSERT_EQ(reloaded.GetCount(), 1);
    EXPECT_EQ(reloaded.GetKeyAt(0), store.GetKeyAt(0));
    std::unique_ptr<QImage> back(reloaded.LoadPage(0));
    EXPECT_TRUE(krtest::PixelIs(*back, 10, 10, Qt::blue, 8));
    // A missing picture file gives an empty page.
    std::filesystem::remove(store.PicturePath(store.GetKeyAt(0)));
    std::unique_ptr<QImage> gone(reloaded.LoadPage(0));
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->isNull());
}

// An empty result means that no folder name can be made. The limit on the title counts characters,
// not bytes: 259 letters are refused, while 100 Chinese characters with 300 bytes pass and are
// only cut.
TEST(NoteStoreFolderName, Table) {
    const std::string longTitle(259, 'a');
    const std::string almost(258, 'b');
    std::string chinese;
    for (int i = 0; i < 100; ++i) chinese += "数";  // 300 bytes
    const struct {
        const char* what;
        std::string title, nick, want;
    } rows[] = {
        {"plain", "Maths", "teacher", "room33_Maths_teacher"},
        {"slash and colon", "a/b:c", "t", "room33_a_b_c_t"},
        {"title of 259 characters", longTitle, "t", ""},
        {"missing nick name", "Maths", "", ""},
        {"missing title", "", "t", ""},
        {"cut at 255 bytes", almost, "t", ("room33_" + almost + "_t").substr(0, 255)},
        {"Chinese cut at a character", chinese, "t", "room33_" + chinese.substr(0, 246)},
    };
    for (const auto& r : rows) {
        const std::string got = CNoteImageManager::RoomFolderName(33, r.title, r.nick);
        EXPECT_EQ(got, r.want) << r.what;
        EXPECT_LE(got.size(), 255u) << r.what;
    }
}
