#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QObject;

// Where forms go on the screen. A form is placed by its outer frame (title bar and borders
// included, once the window system has told their size): first by its designed rule on the
// whole screen, then moved just enough to lie inside the available area (the screen
// without task bars and docks), so that no control ends up out of reach.
namespace placement {

enum class Anchor {
    BottomRight,  // right edge on the screen's right edge, bottom 375 twips above its bottom
    Center,       // centred on the screen above the same 375 twips
};

// The frame's top left for a frame of this size.
QPoint framePos(Anchor anchor, const QSize& frame, const QRect& screen, const QRect& available,
                int taskBarPx);

// Places a form (an object with the window properties "frameGeometry", "size" and "pos")
// and keeps it placed while the window system adds or changes its frame: whenever the
// frame's size differs from the one it was placed with, it is placed again. A form the
// clerk moved keeps its place.
void place(QObject* form, Anchor anchor);

}  // namespace placement
