// Paints the placeholder skin files from the rectangle table:
//   skingen [--flat] [--icons THEMEDIR] TABLE OUTDIR...
// Every file named in the table is written into each OUTDIR. Without --flat
// each picture is painted in the look the table gives it; icons are read
// from THEMEDIR (an icon theme's scalable folder, searched one level deep).
// A ".cur" file is written as a one-frame cursor and a ".ani" file as a
// one-frame animated cursor holding such a cursor, with the hot spot of
// their "cursor:X:Y" row.
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QDirIterator>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRegularExpression>
#include <QSet>
#include <QSvgRenderer>
#include <QTextStream>
#include <QtEndian>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Turns a text table of named rectangles into image files. ReadTable checks the rows and groups
// them by file name, the free function Paint draws one image per file in memory, and main writes
// those images into each output folder. Painter draws a row by the first word of its look and
// remembers a failure instead of stopping, so main asks Failed() after the painting and before the
// first write. Cursor files take a path of their own: HotSpot reads the row, CursorBytes builds
// the file and AniBytes wraps it for the animated kind.
const char kProgramName[] = "Tavren";
// The skin's palette: a calm blue accent on light grey.
const QColor kAccent(0x2f, 0x6f, 0xb5);
const QColor kInk(0x33, 0x3a, 0x44);
const QColor kBody(0xf4, 0xf6, 0xf9);
const QColor kLine(0xb8, 0xc0, 0xcc);
const QColor kDisabled(0xa9, 0xae, 0xb5);
const QColor kCloseRed(0xd9, 0x44, 0x3b);
// The Chinese captions painted into the pictures.
QFont CaptionFont() {
    // The size is set in pixels, not points, so the captions keep their height whatever resolution
    // the platform reports.
    QFont f(QStringLiteral("WenQuanYi Micro Hei"));
    f.setPixelSize(12);
    return f;
}
// A button that is switched on.
const QColor kOn(0x2f, 0x9a, 0x6a);
// The writing surface: one flat green, so the eraser's sample of it is the board.
const QColor kBoard(0x2b, 0x4a, 0x3c);

// One table row. The rectangle is in pixels of the finished image. look[0] names the kind and the
// later fields are its arguments, read with value() in most places so that a missing one comes
// back as an empty string.
struct Picture {
    QString name;
    QRect rect;
    QColor colour;
    QStringList look;  // the look column split at ':'
};

// Fills `files` with the rows in table order, keyed by the first column. A row such as "a.png ok 0
// 0 60 24 #2f6fb5 face:1" gives file a.png a 60 x 24 picture "ok" with look "face", "1". A bad row
// is reported and reading goes on, so one run lists the faults of the whole table; on false the
// map may be partly filled and must not be painted.
bool ReadTable(const QString& path, std::map<QString, std::vector<Picture>>* files) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "skingen: cannot read %s\n", qPrintable(path));
        return false;
    }
    QTextStream in(&f);
    // Picture names must be unique over the whole table, while colours are compared within one
    // file, hence one set here and a map of sets below.
    QSet<QString> names;
    std::map<QString, QSet<QRgb>> colours;
    int lineNo = 0;
    bool ok = true;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // line's real place in the table.
        ++lineNo;
        if (line.isEmpty() || line.startsWith('#')) continue;
        // Any run of blanks parts two columns, so no field, a caption in the look included, can
        // hold a space.
        const QStringList f8 = line.split(QRegularExpression(QStringLiteral("\\s+")));
        bool n1 = false, n2 = false, n3 = false, n4 = false;
        Picture p;
        if (f8.size() == 8) {
            p.name = f8[1];
            p.rect = QRect(f8[2].toInt(&n1), f8[3].toInt(&n2), f8[4].toInt(&n3), f8[5].toInt(&n4));
            p.colour = QColor(f8[6]);
            p.look = f8[7].split(':');
        }
        const auto fail = [&](const char* why) {
            std::fprintf(stderr, "skingen: %s:%d: %s\n", qPrintable(path), lineNo, why);
            ok = false;
        };
        // Such a row has no usable rectangle or colour, so it is dropped here. The checks after
        // this one report and carry on, which lets one row show several faults.
        if (f8.size() != 8 || !n1 || !n2 || !n3 || !n4 || !p.colour.isValid()) {
            fail("expected: file name x y width height #rrggbb look");
            continue;
        }
        if (p.rect.x() < 0 || p.rect.y() < 0 || p.rect.width() < 3 || p.rect.height() < 3)
            fail("a rectangle needs x, y >= 0 and at least 3 x 3 pixels");
        if (names.contains(p.name)) fail("name used twice");
        if (colours[f8[0]].contains(p.colour.rgb())) fail("colour used twice in one file");
        // A picture painted over another would show in the other's place:
        // the program cuts every rectangle whole. Only a part of an earlier
        // picture may lie inside it (the board's background names its
        // frame band, interior and eraser sample).
        for (const Picture& other : (*files)[f8[0]])
            if (other.rect.intersects(p.rect) && !other.rect.contains(p.rect)) {
                // The order of rows decides: a 100 x 100 board followed by a part inside it
                // passes, since the earlier rectangle contains the later one. With the part first
                // and the board second, the same two rows are refused.
                std::fprintf(stderr, "skingen: %s:%d: %s overlaps %s\n", qPrintable(path), lineNo,
                             qPrintable(p.name), qPrintable(other.name));
                ok = false;
            }
        // A row that failed a check above is still recorded, so later rows are compared with it
        // too.
        names.insert(p.name);
        colours[f8[0]].insert(p.colour.rgb());
        (*files)[f8[0]].push_back(p);
    }
    return ok;
}

// Draws the looks of the table. One object serves all files of a run; between pictures it carries
// just the icon folder and the failure flag, as the drawing state lives in the QPainter handed in.
class Painter {
public:
    explicit Painter(QString iconDir) : m_iconDir(std::move(iconDir)) {}

    bool Failed() const { return m_failed; }

    // One picture in its look; the painter is clipped to its rectangle.
    void Paint(QPainter& p, const Picture& pic) {
        // A look that matches no branch ends in Fail at the bottom, so a new kind needs its branch
        // here and a line in no other place.
        const QString kind = pic.look.value(0);
        // The half-pixel inset puts a one-pixel pen on whole pixels. For x 0 and width 60 the
        // edges are 0.5 and 59.5, so the outline covers pixels 0 and 59 sharply instead of
        // smearing over two.
        const QRectF r = QRectF(pic.rect).adjusted(0.5, 0.5, -0.5, -0.5);
        // The looks change pen, brush, font and even the origin (Dialog translates). The restore
        // at the end keeps that, and the clip, from reaching the next picture.
        p.save();
        p.setClipRect(pic.rect);
        p.setRenderHint(QPainter::Antialiasing);
        if (kind == QLatin1String("face"))
            Face(p, r, State(pic, 1));
        else if (kind == QLatin1String("check") || kind == QLatin1String("checked"))
            Check(p, pic.rect, State(pic, 1), kind == QLatin1String("checked"));
        else if (kind == QLatin1String("titlebtn"))
            TitleButton(p, pic.rect, pic.look.value(1), State(pic, 2));
        else if (kind == QLatin1String("label"))
            Label(p, r, pic);
        else if (kind == QLatin1String("icon"))
            IconButton(p, pic.rect, pic.look.value(1), State(pic, 2), pic.colour);
        else if (kind == QLatin1String("badge"))
            Badge(p, pic.rect, pic.look.value(1));
        else if (kind == QLatin1String("panel"))
            Panel(p, r);
        else if (kind == QLatin1String("dialog"))
            Dialog(p, pic.rect);
        else if (kind == QLatin1String("portrait"))
            Portrait(p, pic.rect);
        else if (kind == QLatin1String("logo"))
            Logo(p, pic.rect);
        else if (kind == QLatin1String("loading"))
            Loading(p, pic.rect);
        else if (kind == QLatin1String("frame"))
            Frame(p, r);
        else if (kind == QLatin1String("board"))
            p.fillRect(pic.rect, kBoard);
        else if (kind == QLatin1String("swatch"))
            Swatch(p, r, pic.colour);
        else if (kind == QLatin1String("cursor"))
            CursorLook(p, r, pic.colour);
        else
            Fail(pic, "unknown look");
        p.restore();
    }

private:
    // Reads a state field: 0 normal, 1 lit, 2 pressed, 3 disabled. A missing or bad field marks
    // the run as failed but a number is still returned, so the caller finishes its drawing;
    // StateColour treats an unknown number as normal.
    int State(const Picture& pic, int field) {
        bool ok = false;
        const int s = pic.look.value(field).toInt(&ok);
        if (!ok || s < 0 || s > 3) Fail(pic, "a state is 0 to 3");
        return s;
    }

    // Does not stop the painting. The flag makes main give up before writing, and meanwhile the
    // other pictures can report their own faults.
    void Fail(const Picture& pic, const char* why) {
        std::fprintf(stderr, "skingen: %s: %s\n", qPrintable(pic.name), why);
        m_failed = true;
    }

    // The theme's icon `name` at `size`, recoloured (symbolic icons are one
    // colour with alpha).
    QImage Icon(const QString& name, QSize size, const QColor& colour) {
        QImage img(size, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        const QString file = FindIcon(name);
        QSvgRenderer svg(file);
        if (file.isEmpty() || !svg.isValid()) {
            std::fprintf(stderr, "skingen: no icon %s below %s\n", qPrintable(name), qPrintable(m_iconDir));
            m_failed = true;
            // The empty image has the size asked for, so the caller can draw it like an icon.
            return img;
        }
        QPainter p(&img);
        svg.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
        // SourceIn keeps the alpha already in the image and replaces the colour. A half-covered
        // edge pixel stays half covered, and a translucent `colour` thins the whole icon, which is
        // how disabled icons are made.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(img.rect(), colour);
        return img;
    }

    // Returns the first file of that name the directory walk meets, or an empty string, which Icon
    // turns into a failure. If two subfolders hold the same name, the order of the walk decides.
    QString FindIcon(const QString& name) const {
        if (m_iconDir.isEmpty()) return QString();
        QDirIterator it(m_iconDir, {name + QStringLiteral(".svg")}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    // Centres the square icon on whole pixels so that it is not resampled. An odd remainder goes
    // to the right and bottom: side 14 in a box 25 wide leaves 5 pixels left and 6 right.
    void DrawIcon(QPainter& p, const QString& name, const QRect& box, int side, const QColor& colour) {
        const QImage icon = Icon(name, QSize(side, side), colour);
        p.drawImage(QPoint(box.x() + (box.width() - side) / 2, box.y() + (box.height() - side) / 2), icon);
    }

    static QColor StateColour(const QColor& base, int state) {
        switch (state) {
            case 1:
                return base.lighter(115);
            case 2:
                return base.darker(118);
            case 3:
                // Disabled ignores the base, so buttons of different colours turn the same grey.
                return kDisabled;
            default:
                return base;
        }
    }

    // A rounded button face with a light top-down gradient.
    static void Face(QPainter& p, const QRectF& r, int state, const QColor& accent = kAccent) {
        const QColor base = StateColour(accent, state);
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        // The light end of the gradient is at the top for a raised button. When pressed it moves
        // to the bottom, which makes the face look sunk.
        g.setColorAt(0, state == 2 ? base : base.lighter(122));
        g.setColorAt(1, state == 2 ? base.lighter(110) : base);
        QPainterPath path;
        // One more pixel of inset on top of the half pixel in r leaves the picture's outermost
        // pixels transparent and keeps the outline on whole pixels.
        path.addRoundedRect(r.adjusted(1, 1, -1, -1), 4, 4);
        p.fillPath(path, g);
        p.setPen(QPen(base.darker(130), 1));
        p.drawPath(path);
        // A one-pixel highlight under the top edge.
        if (state != 2) {
            // The outline lies on pixel row 1 and this line on row 2, counted from the picture's
            // top. Its ends stay 5 pixels in, clear of the corners of radius 4.
            p.setPen(QPen(QColor(255, 255, 255, 70), 1));
            p.drawLine(QPointF(r.left() + 5, r.top() + 2), QPointF(r.right() - 5, r.top() + 2));
        }
    }

    // label:ICON:TEXT:STATE[:LEFT][:on]: a face with a white icon and
    // caption, centred in the face but its first LEFT pixels (where the
    // control writes a caption of its own); "on" paints it switched on.
    void Label(QPainter& p, const QRectF& r, const Picture& pic) {
        const int state = State(pic, 3);
        bool ok = true;
        // LEFT must be written before "on", as 0 if there is none: label:ICON:TEXT:0:0:on. In
        // label:ICON:TEXT:0:on the word "on" would be read as LEFT and the row refused.
        const int left = pic.look.size() > 4 ? pic.look[4].toInt(&ok) : 0;
        const bool on = pic.look.size() > 5 && pic.look[5] == QLatin1String("on");
        if (!ok || left < 0 || left >= pic.rect.width() || (pic.look.size() > 5 && !on) || pic.look.size() > 6) {
            Fail(pic, "expected label:ICON:TEXT:STATE[:LEFT][:on]");
            return;
        }
        Face(p, r, state, on ? kOn : kAccent);
        const QFont font = CaptionFont();
        p.setFont(font);
        const QString text = pic.look.value(2);
        const int side = std::min(14, pic.rect.height() - 4);
        const int gap = 3;
        const int width = side + gap + QFontMetrics(font).horizontalAdvance(text);
        const QRect free = pic.rect.adjusted(left, 0, 0, 0);
        // Icon, gap and text are centred as one block. With a face 80 wide at x 0 and a text of
        // 24, the block is 14 + 3 + 24 = 41 and starts at 19; with LEFT 20 it starts at 20 + 9 =
        // 29. A block too wide for the space starts at its left edge and is cut by the clip.
        const int x = free.x() + std::max(0, (free.width() - width) / 2);
        const QColor ink = state == 3 ? QColor(255, 255, 255, 150) : Qt::white;
        DrawIcon(p, pic.look.value(1), QRect(x, pic.rect.y(), side, pic.rect.height()), side, ink);
        p.setPen(ink);
        // QRect::right() is the last pixel inside, hence the + 1: in the example without LEFT the
        // text box is 79 - 19 - 14 - 3 + 1 = 44 wide and ends at the face's edge.
        p.drawText(QRect(x + side + gap, pic.rect.y(), free.right() - x - side - gap + 1, pic.rect.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text);
    }

    // A 13-pixel box at the picture's left, centred in height; its caption
    // is drawn beside the picture by the control.
    static void Check(QPainter& p, const QRect& area, int state, bool checked) {
        // The halving is done in whole numbers before 0.5 is added, so the box stays on half-pixel
        // coordinates: height 20 gives 3 + 0.5.
        const QRectF box(area.x() + 3.5, area.y() + (area.height() - 13) / 2 + 0.5, 13, 13);
        QPainterPath path;
        path.addRoundedRect(box, 2.5, 2.5);
        QColor fill = Qt::white, border = kLine;
        if (checked) fill = border = StateColour(kAccent, state);
        else if (state == 1) border = kAccent;
        else if (state == 2) fill = QColor(0xdc, 0xe8, 0xf5), border = kAccent;
        else if (state == 3) fill = QColor(0xe6, 0xe8, 0xeb), border = kDisabled;
        p.fillPath(path, fill);
        // darker(100) leaves a colour as it is, so just the checked box gets a darker rim than its
        // fill.
        p.setPen(QPen(border.darker(checked ? 115 : 100), 1));
        p.drawPath(path);
        if (checked) {
            QPainterPath tick;
            tick.moveTo(box.left() + 3, box.center().y());
            tick.lineTo(box.left() + 5.5, box.bottom() - 3.5);
            tick.lineTo(box.right() - 3, box.top() + 3.5);
            p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPath(tick);
        }
    }

    // A button of the title band: the icon in white, a light square behind
    // it when hovered or pressed (red for close).
    void TitleButton(QPainter& p, const QRect& area, const QString& icon, int state) {
        // The red is chosen by the icon's name, not by the row's name or colour, so any icon with
        // "close" in its name gets it.
        const bool close = icon.contains(QLatin1String("close"));
        if (state == 1 || state == 2) {
            QColor back = close ? kCloseRed : QColor(255, 255, 255, 60);
            if (state == 2) back = close ? kCloseRed.darker(120) : QColor(0, 0, 0, 50);
            QPainterPath path;
            path.addRoundedRect(QRectF(area).adjusted(1.5, 1.5, -1.5, -1.5), 3, 3);
            p.fillPath(path, back);
        }
        const QColor ink = state == 3 ? QColor(255, 255, 255, 110) : Qt::white;
        DrawIcon(p, icon, area, std::min(area.width(), area.height()) - 7, ink);
    }

    // A round badge in `colour` with the icon in white.
    void IconButton(QPainter& p, const QRect& area, const QString& icon, int state, const QColor& colour) {
        // For a 24 x 24 picture the disc is 23 across, centred with half a pixel to spare on each
        // side, and the icon is 17. The state tints the disc alone; the icon stays white even when
        // disabled.
        const int side = std::min(area.width(), area.height()) - 1;
        const QRectF disc(area.x() + (area.width() - side) / 2.0, area.y() + (area.height() - side) / 2.0, side,
                          side);
        p.setPen(Qt::NoPen);
        p.setBrush(StateColour(colour, state));
        p.drawEllipse(disc);
        DrawIcon(p, icon, area, side - 6, Qt::white);
    }

    void Badge(QPainter& p, const QRect& area, const QString& icon) {
        QPainterPath path;
        path.addRoundedRect(QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        p.fillPath(path, QColor(255, 255, 255, 220));
        p.setPen(kLine);
        p.drawPath(path);
        DrawIcon(p, icon, area, area.width() - 8, kInk);
    }

    // A colour chooser's square: the row's colour itself, framed.
    static void Swatch(QPainter& p, const QRectF& r, const QColor& colour) {
        p.setPen(QPen(colour.darker(150), 1));
        p.setBrush(colour);
        p.drawRoundedRect(r, 4, 4);
    }

    static void Panel(QPainter& p, const QRectF& r) {
        QLinearGradient g(r.topLeft(), r.topRight());
        g.setColorAt(0, QColor(0x3a, 0x42, 0x4e, 230));
        g.setColorAt(1, QColor(0x2a, 0x30, 0x3a, 230));
        QPainterPath path;
        path.addRoundedRect(r, 5, 5);
        p.fillPath(path, g);
    }

    // The program's mark: a rounded square in the accent colour holding a
    // white play triangle under a cap line.
    static void Mark(QPainter& p, const QRectF& box) {
        QPainterPath square;
        square.addRoundedRect(box, box.width() * 0.22, box.width() * 0.22);
        QLinearGradient g(box.topLeft(), box.bottomRight());
        g.setColorAt(0, QColor(0x4f, 0xa3, 0xe8));
        g.setColorAt(1, QColor(0x1f, 0x5a, 0x9e));
        p.fillPath(square, g);
        p.setPen(QPen(QColor(255, 255, 255, 200), 1));
        p.drawPath(square);
        // Measures are in tenths of the box, so the mark scales with it. In the login dialog's box
        // of 20 a unit is 2 pixels: the cap line runs from 4 to 6 below the top and the triangle
        // starts at 7.6.
        const double u = box.width() / 10.0;
        QPainterPath play;
        play.moveTo(box.left() + 3.6 * u, box.top() + 3.8 * u);
        play.lineTo(box.left() + 7.4 * u, box.top() + 5.9 * u);
        play.lineTo(box.left() + 3.6 * u, box.top() + 8.0 * u);
        play.closeSubpath();
        p.fillPath(play, Qt::white);
        p.fillRect(QRectF(box.left() + 2.2 * u, box.top() + 2.0 * u, 5.6 * u, 1.0 * u), Qt::white);
    }

    // The login dialog: a title band with the mark and the program's name,
    // the light body with the two field frames and their labels, and a
    // line above the links. The fields' places are the dialog's layout.
    static void Dialog(QPainter& p, const QRect& area) {
        // From here the coordinates count from the picture's own corner, wherever the table puts
        // it. The layout below is fixed: the field frames reach x 390.5 and the line is at y
        // 235.5, so a smaller rectangle has them cut off by the clip.
        p.translate(area.topLeft());
        const QRectF all(0, 0, area.width(), area.height());
        p.fillRect(all, kBody);
        QLinearGradient band(0, 0, 0, 30);
        band.setColorAt(0, kAccent.lighter(118));
        band.setColorAt(1, kAccent);
        p.fillRect(QRectF(0, 0, all.width(), 30), band);
        Mark(p, QRectF(8, 5, 20, 20));
        QFont title(QStringLiteral("Liberation Sans"));
        title.setPixelSize(15);
        title.setBold(true);
        p.setFont(title);
        p.setPen(Qt::white);
        p.drawText(QRectF(34, 0, 200, 30), Qt::AlignLeft | Qt::AlignVCenter, QString::fromLatin1(kProgramName));

        // The portrait's frame.
        p.setPen(QPen(kLine, 1));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(19.5, 75.5, 115, 135), 4, 4);

        p.setFont(CaptionFont());
        const struct {
            const char* text;
            int y;
        } fields[] = {{"帐号", 80}, {"密码", 126}};
        // Each y is the field's anchor, with its frame 3.5 pixels above it. For 80 the frame runs
        // from 76.5 to 100.5 and the caption box from 77 to 101, so the two share a middle line.
        for (const auto& f : fields) {
            p.setPen(kInk);
            p.drawText(QRectF(168, f.y - 3, 44, 24), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(f.text));
            p.setPen(QPen(kLine, 1));
            p.setBrush(Qt::white);
            p.drawRoundedRect(QRectF(210.5, f.y - 3.5, 180, 24), 3, 3);
        }
        p.setPen(QPen(QColor(0xdd, 0xe1, 0xe7), 1));
        p.drawLine(QPointF(12, 235.5), QPointF(all.width() - 12, 235.5));
        p.setPen(QPen(kAccent.darker(120), 1));
        // The field frames left a white brush set; without this reset the border's drawRect would
        // paint over the whole dialog. The border comes last so that it also lies over the band.
        p.setBrush(Qt::NoBrush);
        p.drawRect(all.adjusted(0.5, 0.5, -0.5, -0.5));
    }

    void Portrait(QPainter& p, const QRect& area) {
        QLinearGradient g(area.topLeft(), area.bottomLeft());
        g.setColorAt(0, QColor(0xe9, 0xee, 0xf4));
        g.setColorAt(1, QColor(0xd3, 0xdb, 0xe6));
        p.fillRect(area, g);
        DrawIcon(p, QStringLiteral("avatar-default-symbolic"), area, std::min(area.width(), area.height()) * 3 / 4,
                 QColor(0x8a, 0x96, 0xa6));
    }

    static void Logo(QPainter& p, const QRect& area) {
        QLinearGradient g(area.topLeft(), area.bottomLeft());
        g.setColorAt(0, QColor(0xf7, 0xf9, 0xfc));
        g.setColorAt(1, QColor(0xe1, 0xe8, 0xf1));
        p.fillRect(area, g);
        // The parts are placed by proportion. A 200 x 160 picture gets a mark of 80 from y 28.8 to
        // 108.8, and the name, 20 pixels high, in a box from 115.2 to 147.2, so the two do not
        // touch.
        const double side = std::min(area.width(), area.height()) * 0.5;
        Mark(p, QRectF(area.x() + (area.width() - side) / 2, area.y() + area.height() * 0.18, side, side));
        QFont name(QStringLiteral("Liberation Sans"));
        name.setPixelSize(std::max(10, area.height() / 8));
        name.setBold(true);
        p.setFont(name);
        p.setPen(kAccent.darker(115));
        p.drawText(QRectF(area.x(), area.y() + area.height() * 0.72, area.width(), area.height() * 0.2),
                   Qt::AlignCenter, QString::fromLatin1(kProgramName));
    }

    static void Loading(QPainter& p, const QRect& area) {
        p.fillRect(area, QColor(0x3c, 0x43, 0x4d));
        const double r = std::min(area.width(), area.height()) * 0.18;
        const QRectF ring(area.center().x() - r, area.center().y() - r, 2 * r, 2 * r);
        p.setPen(QPen(QColor(255, 255, 255, 60), 4));
        p.drawEllipse(ring);
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, from three o'clock and counter-clockwise. This
        // one starts at the top and runs 110 degrees clockwise over the faint full ring.
        p.drawArc(ring, 90 * 16, -110 * 16);
    }

    // A round blob of the row's colour with a dark rim, transparent around it.
    static void CursorLook(QPainter& p, const QRectF& r, const QColor& colour) {
        p.setPen(QPen(kInk, 1.5));
        p.setBrush(colour);
        p.drawEllipse(r.adjusted(2, 2, -2, -2));
    }

    static void Frame(QPainter& p, const QRectF& r) {
        p.fillRect(r, QColor(0x2a, 0x30, 0x3a));
        p.setPen(QPen(kLine, 2));
        // A pen two pixels wide needs whole coordinates, unlike the one-pixel pens elsewhere. The
        // half pixel in r plus 1.5 gives 2, so the line covers pixels 1 and 2.
        p.drawRoundedRect(r.adjusted(1.5, 1.5, -1.5, -1.5), 5, 5);
    }

    QString m_iconDir;
    // Set by Fail and Icon and never cleared, so one bad picture fails the whole run.
    bool m_failed = false;
};

// Draws one file's pictures in table order, so a part listed after its background lies on top of
// it. A null `looks` asks for flat rectangles.
QImage Paint(const std::vector<Picture>& pictures, Painter* looks) {
    QRect extent;
    for (const Picture& p : pictures) extent |= p.rect;
    // The image starts at 0,0 even if no picture does, because the table's coordinates are the
    // image's. Two pictures 60 wide at x 0 and x 60 give a right edge of 119 and so a width of
    // 120.
    QImage img(extent.right() + 1, extent.bottom() + 1, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    for (const Picture& p : pictures) {
        if (looks) {
            looks->Paint(painter, p);
        } else {
            // Flat mode draws a dark one-pixel border with the row's colour inside. The 3 x 3
            // minimum in ReadTable leaves at least one pixel of that colour.
            painter.fillRect(p.rect, p.colour.darker(170));
            painter.fillRect(p.rect.adjusted(1, 1, -1, -1), p.colour);
        }
    }
    // The painter is still in scope, so it is ended by hand before the image it draws on is
    // converted.
    painter.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

// Cursor and RIFF files are little-endian, so the bytes are laid out that way on any host.
void Put16(QByteArray& b, int v) {
    char c[2];
    qToLittleEndian<quint16>(static_cast<quint16>(v), c);
    b.append(c, 2);
}
void Put32(QByteArray& b, quint32 v) {
    char c[4];
    qToLittleEndian<quint32>(v, c);
    b.append(c, 4);
}

// A one-image cursor file (icon directory of type 2) with a 32-bit DIB.
QByteArray CursorBytes(const QImage& image, QPoint hot) {
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width(), h = img.height();
    // Mask rows hold one bit per pixel and are padded to four bytes: a width of 32 needs 4 bytes,
    // a width of 33 needs 8.
    const int maskStride = ((w + 31) / 32) * 4;
    QByteArray dib;
    Put32(dib, 40);
    Put32(dib, static_cast<quint32>(w));
    Put32(dib, static_cast<quint32>(2 * h));  // colour rows, then mask rows
    Put16(dib, 1);
    Put16(dib, 32);
    // Compression, image size, two resolutions and two colour counts. Zero compression means plain
    // pixels, and these 24 bytes complete the 40 announced above.
    for (int i = 0; i < 6; ++i) Put32(dib, 0);
    // A DIB with a positive height stores its bottom row first; the mask below follows the same
    // order.
    for (int y = h - 1; y >= 0; --y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) Put32(dib, row[x]);  // B, G, R, A in memory
    }
    // A set mask bit means transparent, with the leftmost pixel in the highest bit: x 10 is bit
    // 0x20 of byte 1. Only pixels with alpha 0 are masked out, so soft edges keep their own alpha.
    for (int y = h - 1; y >= 0; --y) {
        QByteArray mask(maskStride, '\0');
        const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x)
            if (qAlpha(row[x]) == 0) mask[x / 8] = static_cast<char>(mask[x / 8] | (0x80 >> (x % 8)));
        dib.append(mask);
    }
    QByteArray cur;
    Put16(cur, 0);
    Put16(cur, 2);
    Put16(cur, 1);
    // The directory stores each side in one byte, where 0 stands for 256.
    cur.append(static_cast<char>(w >= 256 ? 0 : w));
    cur.append(static_cast<char>(h >= 256 ? 0 : h));
    cur.append('\0');
    cur.append('\0');
    // In a cursor's directory entry the hot spot takes the two places that an icon uses for planes
    // and bit depth.
    Put16(cur, hot.x());
    Put16(cur, hot.y());
    Put32(cur, static_cast<quint32>(dib.size()));
    // The DIB's offset: 6 bytes of file header plus one directory entry of 16. A second image
    // would move it.
    Put32(cur, 22);
    cur.append(dib);
    return cur;
}

// `id` must have four characters, as they are copied without a length check. The stored size
// leaves out the padding byte: 5 bytes of data are announced as 5 and take 6, so the next chunk
// starts on an even offset.
void Chunk(QByteArray& out, const char* id, const QByteArray& data) {
    out.append(id, 4);
    Put32(out, static_cast<quint32>(data.size()));
    out.append(data);
    if (data.size() & 1) out.append('\0');
}

// RIFF "ACON": the header chunk and one frame.
QByteArray AniBytes(const QByteArray& cur) {
    QByteArray anih;
    Put32(anih, 36);
    Put32(anih, 1);  // frames
    Put32(anih, 1);  // steps
    for (int i = 0; i < 4; ++i) Put32(anih, 0);
    Put32(anih, 60);  // display rate in 1/60 s
    Put32(anih, 1);   // frames are cursor files
    // A LIST or RIFF chunk begins its data with a four-letter type, so the type is the buffer's
    // first content. Building from the inside out means each size is known when Chunk writes it.
    QByteArray frames("fram");
    Chunk(frames, "icon", cur);
    QByteArray body("ACON");
    Chunk(body, "anih", anih);
    Chunk(body, "LIST", frames);
    QByteArray riff;
    Chunk(riff, "RIFF", body);
    return riff;
}

// The hot spot of a cursor file's one row.
bool HotSpot(const std::vector<Picture>& pictures, QPoint* hot) {
    // `hot` is written even when a number is bad, so it counts only if the result is true. The
    // point is in image coordinates and must lie inside the picture's rectangle.
    if (pictures.size() != 1 || pictures[0].look.value(0) != QLatin1String("cursor")) return false;
    bool okX = false, okY = false;
    *hot = QPoint(pictures[0].look.value(1).toInt(&okX), pictures[0].look.value(2).toInt(&okY));
    return okX && okY && pictures[0].rect.contains(*hot);
}

}  // namespace

// Returns 2 for a wrong command line, 1 for a bad table, look or output, and 0 when everything is
// written.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);  // fonts for the captions, image plugins (JPEG)
    bool flat = false;
    QString iconDir;
    int i = 1;
    // Options must come before the table. The loop leaves i at TABLE, and an --icons with no value
    // after it ends in the unknown option message.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!std::strcmp(argv[i], "--flat")) {
            flat = true;
        } else if (!std::strcmp(argv[i], "--icons") && i + 1 < argc) {
            iconDir = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "skingen: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc - i < 2) {
        std::fprintf(stderr, "usage: skingen [--flat] [--icons THEMEDIR] TABLE OUTDIR...\n");
        return 2;
    }
    std::map<QString, std::vector<Picture>> files;
    if (!ReadTable(QString::fromLocal8Bit(argv[i]), &files)) return 1;
    Painter looks(iconDir);
    std::map<QString, QImage> images;
    // Every image is painted before a folder is touched, so a bad look or a missing icon leaves
    // the existing skin files as they were.
    for (const auto& [name, pictures] : files) images[name] = Paint(pictures, flat ? nullptr : &looks);
    if (looks.Failed()) return 1;
    for (++i; i < argc; ++i) {
        const QString dir = QString::fromLocal8Bit(argv[i]);
        if (!QDir().mkpath(dir)) {
            std::fprintf(stderr, "skingen: cannot make %s\n", argv[i]);
            return 1;
        }
        for (const auto& [name, image] : images) {
            const bool cur = name.endsWith(QStringLiteral(".cur"), Qt::CaseInsensitive);
            if (cur || name.endsWith(QStringLiteral(".ani"), Qt::CaseInsensitive)) {
                QPoint hot;
                if (!HotSpot(files[name], &hot)) {
                    std::fprintf(stderr, "skingen: %s needs one row of look cursor:X:Y inside it\n", qPrintable(name));
                    return 1;
                }
                const QByteArray bytes = CursorBytes(image, hot);
                QFile out(dir + '/' + name);
                // Both kinds share the cursor bytes; the .ani form puts them in as its single
                // frame.
                if (!out.open(QIODevice::WriteOnly) || out.write(cur ? bytes : AniBytes(bytes)) < 0) {
                    std::fprintf(stderr, "skingen: cannot write %s/%s\n", argv[i], qPrintable(name));
                    return 1;
                }
                continue;
            }
            // A name may lead out of the skin folder (the program's res/).
            if (!QDir().mkpath(QFileInfo(dir + '/' + name).absolutePath())) {
                std::fprintf(stderr, "skingen: cannot make the folder of %s/%s\n", argv[i], qPrintable(name));
                return 1;
            }
            QImage img = image;
            const bool jpeg = name.endsWith(QStringLiteral(".jpg"), Qt::CaseInsensitive);
            // JPEG has no alpha channel, so the image is brought to an opaque format first.
            if (jpeg) img = img.convertToFormat(QImage::Format_RGB32);
            // With no format given Qt picks the writer from the file's suffix. JPEG gets the
            // highest quality to keep the colours close to the painted ones; -1 leaves the other
            // formats at their default.
            if (!img.save(dir + '/' + name, nullptr, jpeg ? 100 : -1)) {
                std::fprintf(stderr, "skingen: cannot write %s/%s\n", argv[i], qPrintable(name));
                return 1;
            }
        }
    }
    return 0;
}
