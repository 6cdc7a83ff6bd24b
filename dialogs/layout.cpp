/*
 * Keeps widget geometry in twips. Each placed widget carries its twips rectangle as a dynamic
 * property and gets its pixel geometry converted at the host's logical DPI, so layouts are
 * computed from stored twips instead of rounded pixels. Also builds fonts with fallback families,
 * colours from BGR-packed values, arrow pictures and a raised-button style sheet.
 */
#include "dialogs/layout.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include "platform/twips.h"
#include "platform/uihost.h"

namespace dlg {

namespace {
// Name of the dynamic property that holds the twips rectangle.
const char* kTwRect = "twipsRect";
}

int px(double twips) {
    return twipsToPixels(twips, uiHost().logicalDpi());
}

// Stores the rectangle before placing the widget, so twRect returns the exact twips even where
// pixel rounding differs.
void setTwRect(QWidget* w, const QRect& t) {
    w->setProperty(kTwRect, t);
    w->setGeometry(px(t.x()), px(t.y()), px(t.width()), px(t.height()));
}

void placeTw(QWidget* w, int x, int y, int width, int height) {
    setTwRect(w, QRect(x, y, width, height));
}

// A widget never placed through these helpers has no property and gives a null rectangle of zero
// size.
QRect twRect(const QWidget* w) {
    return w->property(kTwRect).toRect();
}

void resizeClientTw(QWidget* window, int width, int height) {
    window->setProperty(kTwRect, QRect(0, 0, width, height));
    // The window's size is fixed, so the user cannot resize it; its stored rectangle starts at the
    // origin and gives callers the client size through twRect.
    window->setFixedSize(px(width), px(height));
}

QColor bgr(unsigned v) {
    // The low byte is red: 0x8000FF gives red 255, green 0 and blue 128.
    return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF));
}

namespace {
QFont face(const QStringList& families, double points, bool bold) {
    QFont f;
    // Families are listed in order of preference, and the first one installed is used.
    f.setFamilies(families);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}
}  // namespace

QFont mingFont(double points, bool bold) {
    return face({QStringLiteral("AR PL UMing TW"), QStringLiteral("AR PL UMing TW MBE")}, points,
                bold);
}

QFont romanFont(double points, bool bold) {
    return face({QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif"),
                 QStringLiteral("DejaVu Serif"), QStringLiteral("AR PL UMing TW")},
                points, bold);
}

QFont tahomaFont(double points, bool bold) {
    return face(
        {QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("AR PL UMing TW")},
        points, bold);
}

QPixmap arrowPicture(Arrow kind, int size, const QColor& color) {
    const qreal dpr = 2.0;  // sharp at 150 % too
    QPixmap pm(int(size * dpr), int(size * dpr));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPainterPath path;
    // Points are fractions of size, so each arrow scales with it; Down adds a bar under its
    // triangle, and Back is a left-pointing tag that gets a white cross.
    switch (kind) {
        case Arrow::Left:
            path.moveTo(s * 0.70, s * 0.18);
            path.lineTo(s * 0.25, s * 0.50);
            path.lineTo(s * 0.70, s * 0.82);
            path.closeSubpath();
            break;
        case Arrow::Right:
            path.moveTo(s * 0.30, s * 0.18);
            path.lineTo(s * 0.75, s * 0.50);
            path.lineTo(s * 0.30, s * 0.82);
            path.closeSubpath();
            break;
        case Arrow::Down:
            path.moveTo(s * 0.22, s * 0.28);
            path.lineTo(s * 0.78, s * 0.28);
            path.lineTo(s * 0.50, s * 0.62);
            path.closeSubpath();
            path.addRect(QRectF(s * 0.22, s * 0.68, s * 0.56, s * 0.08));
            break;
        case Arrow::Back: {
            path.moveTo(s * 0.10, s * 0.50);
            path.lineTo(s * 0.35, s * 0.25);
            path.lineTo(s * 0.88, s * 0.25);
            path.lineTo(s * 0.88, s * 0.75);
            path.lineTo(s * 0.35, s * 0.75);
            path.closeSubpath();
            break;
        }
    }
    // The outline is a darker shade, 3 % of the size wide.
    p.setPen(QPen(color.darker(150), s * 0.03));
    p.setBrush(color);
    p.drawPath(path);
    if (kind == Arrow::Back) {
        p.setPen(QPen(Qt::white, s * 0.07, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.48, s * 0.37), QPointF(s * 0.72, s * 0.63));
        p.drawLine(QPointF(s * 0.72, s * 0.37), QPointF(s * 0.48, s * 0.63));
    }
    return pm;
}

QString keyStyle(unsigned faceBgr) {
    const QColor face = bgr(faceBgr);
    // Light top and left edges with dark bottom and right edges make the button look raised; the
    // pressed state swaps them, darkens the face and shifts the text by 2 pixels.
    return QStringLiteral(
               "QPushButton { background-color: %1; color: black; border: 2px solid;"
               " border-color: #FFFFFF #808080 #808080 #FFFFFF; border-radius: 3px; }"
               "QPushButton:pressed { background-color: %2; border-color: #808080 #FFFFFF"
               " #FFFFFF #808080; padding-top: 2px; padding-left: 2px; }")
        .arg(face.name(), face.darker(125).name());
}

}  // namespace dlg
