// Which program prints a file, and how error codes become exit codes.
#include <gtest/gtest.h>

#include "KRPrintHelper.h"

using krprint::DocKind;

// The extension is what follows the last dot of the last path component, compared without case:
// archive.pdf.zip counts as zip, and the dot in the folder name d.pdf gives noextension no kind.
// An empty path or a trailing dot gives None.
TEST(PrintHelperKinds, ByExtension) {
    const struct {
        const char* path;
        DocKind kind;
    } cases[] = {
        {"/d/a.pdf", DocKind::PrintServer},
        {"/d/A.PDF", DocKind::PrintServer},
        {"/d/notes.txt", DocKind::PrintServer},
        {"/d/photo.JPeg", DocKind::PrintServer},
        {"/d/x.ps", DocKind::PrintServer},
        {"/d/lesson.docx", DocKind::OfficeSuite},
        {"/d/sheet.XLS", DocKind::OfficeSuite},
        {"/d/slides.pptx", DocKind::OfficeSuite},
        {"/d/a b.odt", DocKind::OfficeSuite},
        {"/d/plan.xyz", DocKind::None},
        {"/d/noextension", DocKind::None},
        {"/d.pdf/noextension", DocKind::None},
        {"/d/trailingdot.", DocKind::None},
        {"/d/archive.pdf.zip", DocKind::None},
        {"", DocKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(krprint::KindOf(c.path), c.kind) << c.path;
}

// Codes that fit pass through, as 253 does. 1155 and -1 have exit codes of their own, 254 and 255,
// while 70000 and -5 fall back to 31.
TEST(PrintHelperKinds, ExitCodesFitEightBits) {
    const struct {
        long code;
        int exit;
    } cases[] = {{0, 0}, {2, 2}, {5, 5}, {31, 31}, {1155, 254}, {-1, 255}, {70000, 31}, {-5, 31}, {253, 253}};
    for (const auto& c : cases) EXPECT_EQ(krprint::MapExitCode(c.code), c.exit) << c.code;
}
