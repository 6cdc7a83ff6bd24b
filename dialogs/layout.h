#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QString>

class QWidget;

// Designed positions stay in twips on the control so that layout rules can compute in the
// designer's units; the pixels follow through the one conversion.
namespace dlg {

void placeTw(QWidget* w, int x, int y, int width, int height);
void setTwRect(QWidget* w, const QRect& twips);
QRect twRect(const QWidget* w);
void resizeClientTw(QWidget* window, int width, int height);
int px(double twips);

// Colours as the designer's 24-bit numbers (blue in the high byte).
QColor bgr(unsigned value);

// Fonts of the design with the faces that carry Traditional Chinese on this system.
QFont mingFont(double points, bool bold = false);   // 細明體, 新細明體
QFont romanFont(double points, bool bold = false);  // Times New Roman
QFont tahomaFont(double points, bool bold = false);

enum class Arrow { Left, Right, Down, Back };
// A drawn key picture: arrow in a rounded square, or a backspace key.
QPixmap arrowPicture(Arrow kind, int size, const QColor& color);

// A button face of the touch keys: light grey, raised, darker while pressed.
QString keyStyle(unsigned faceBgr);

}  // namespace dlg
