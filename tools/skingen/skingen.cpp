// Paints the placeholder skin files from the rectangle table:
//   skingen TABLE OUTDIR...
// Every file named in the table is written into each OUTDIR.
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <cstdio>
#include <map>
#include <vector>

namespace {

struct Picture {
    QString name;
    QRect rect;
    QColor colour;
};

bool ReadTable(const QString& path, std::map<QString, std::vector<Picture>>* files) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "skingen: cannot read %s\n", qPrintable(path));
        return false;
    }
    QTextStream in(&f);
    QSet<QString> names;
    std::map<QString, QSet<QRgb>> colours;
    int lineNo = 0;
    bool ok = true;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        ++lineNo;
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QStringList f7 = line.split(QRegularExpression(QStringLiteral("\\s+")));
        bool n1 = false, n2 = false, n3 = false, n4 = false;
        Picture p;
        if (f7.size() == 7) {
            p.name = f7[1];
            p.rect = QRect(f7[2].toInt(&n1), f7[3].toInt(&n2), f7[4].toInt(&n3), f7[5].toInt(&n4));
            p.colour = QColor(f7[6]);
        }
        const auto fail = [&](const char* why) {
            std::fprintf(stderr, "skingen: %s:%d: %s\n", qPrintable(path), lineNo, why);
            ok = false;
        };
        if (f7.size() != 7 || !n1 || !n2 || !n3 || !n4 || !p.colour.isValid()) {
            fail("expected: file name x y width height #rrggbb");
            continue;
        }
        if (p.rect.x() < 0 || p.rect.y() < 0 || p.rect.width() < 3 || p.rect.height() < 3)
            fail("a rectangle needs x, y >= 0 and at least 3 x 3 pixels");
        if (names.contains(p.name)) fail("name used twice");
        if (colours[f7[0]].contains(p.colour.rgb())) fail("colour used twice in one file");
        names.insert(p.name);
        colours[f7[0]].insert(p.colour.rgb());
        (*files)[f7[0]].push_back(p);
    }
    return ok;
}

QImage Paint(const std::vector<Picture>& pictures) {
    QRect extent;
    for (const Picture& p : pictures) extent |= p.rect;
    QImage img(extent.right() + 1, extent.bottom() + 1, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    for (const Picture& p : pictures) {
        painter.fillRect(p.rect, p.colour.darker(170));
        painter.fillRect(p.rect.adjusted(1, 1, -1, -1), p.colour);
    }
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // image format plugins (JPEG)
    if (argc < 3) {
        std::fprintf(stderr, "usage: skingen TABLE OUTDIR...\n");
        return 2;
    }
    std::map<QString, std::vector<Picture>> files;
    if (!ReadTable(QString::fromLocal8Bit(argv[1]), &files)) return 1;
    for (int i = 2; i < argc; ++i) {
        const QString dir = QString::fromLocal8Bit(argv[i]);
        if (!QDir().mkpath(dir)) {
            std::fprintf(stderr, "skingen: cannot make %s\n", argv[i]);
            return 1;
        }
        for (const auto& [name, pictures] : files) {
            QImage img = Paint(pictures);
            const bool jpeg = name.endsWith(QStringLiteral(".jpg"), Qt::CaseInsensitive);
            if (jpeg) img = img.convertToFormat(QImage::Format_RGB32);
            if (!img.save(dir + '/' + name, nullptr, jpeg ? 100 : -1)) {
                std::fprintf(stderr, "skingen: cannot write %s/%s\n", argv[i], qPrintable(name));
                return 1;
            }
        }
    }
    return 0;
}
