/*
 * Computes a form's frame position from its anchor rule, clamps it into the available area, and
 * keeps it there through a Keeper child that filters the form's events. place finds or creates the
 * Keeper by object name, so repeated calls reuse one filter and only change the anchor. The Keeper
 * places the form again when a show, move or resize reports a frame size other than the one it
 * last placed with; a move at the same size changes nothing, which is how a form the clerk dragged
 * keeps its position.
 */
#include "platform/placement.h"

#include <QEvent>
#include <QObject>
#include <QVariant>
#include <algorithm>

#include "platform/twips.h"
#include "platform/uihost.h"

namespace placement {
namespace {

// The room the designed rules leave under a form for the task bar.
constexpr double kTaskBarTwips = 375;

// Example: pos 900, length 300 in an area from 0 of length 1000 gives min(900, 700) = 700; length
// 1200 gives max(0, -200) = 0.
int inside(int pos, int length, int first, int areaLength) {
    // Too big for the area: its start stays reachable.
    return std::max(first, std::min(pos, first + areaLength - length));
}

QSize frameSize(const QObject* form) {
    const QRect frame = form->property("frameGeometry").toRect();
    // While the window system has not yet reported a frame (an invalid rect), the client size
    // stands in for it.
    return frame.isValid() ? frame.size() : form->property("size").toSize();
}

void applyTo(QObject* form, Anchor anchor, QSize* placedWith) {
    UiHost& host = uiHost();
    const QSize frame = frameSize(form);
    *placedWith = frame;
    const QRect screen(QPoint(0, 0), host.screenSize());
    form->setProperty("pos", framePos(anchor, frame, screen, host.availableArea(),
                                      twipsToPixels(kTaskBarTwips, host.logicalDpi())));
}

// Places the form again when the window system gives it a frame of another size (a window
// manager adds the title bar after the first show).
class Keeper final : public QObject {
public:
    // Parented to the form, so it is deleted with the form and found again by place.
    Keeper(QObject* form, Anchor anchor) : QObject(form), m_form(form), m_anchor(anchor) {
        setObjectName(QStringLiteral("placementKeeper"));
        form->installEventFilter(this);
    }
    void placeNow() { applyTo(m_form, m_anchor, &m_placedWith); }
    void setAnchor(Anchor a) { m_anchor = a; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // m_busy keeps the move made by placeNow from placing the form again from inside this
        // filter; returning false lets the form still handle every event.
        if (watched != m_form || m_busy) return false;
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Move:
            case QEvent::Resize:
                if (frameSize(m_form) != m_placedWith) {
                    m_busy = true;
                    placeNow();
                    m_busy = false;
                }
                break;
            default:
                break;
        }
        return false;
    }

private:
    QObject* m_form;
    Anchor m_anchor;
    QSize m_placedWith;
    bool m_busy = false;
};

}  // namespace

QPoint framePos(Anchor anchor, const QSize& frame, const QRect& screen, const QRect& available,
                int taskBarPx) {
    QPoint p;
    // Example: screen 1920x1080, frame 400x300, task bar 25 px gives (1520, 755) for BottomRight
    // and (760, 377) for Center.
    if (anchor == Anchor::BottomRight) {
        p = QPoint(screen.x() + screen.width() - frame.width(),
                   screen.y() + screen.height() - frame.height() - taskBarPx);
    } else {
        p = QPoint(screen.x() + (screen.width() - frame.width()) / 2,
                   screen.y() + (screen.height() - frame.height() - taskBarPx) / 2);
    }
    // An invalid available rect means no area was reported, so the whole screen is used.
    const QRect area = available.isValid() ? available : screen;
    return QPoint(inside(p.x(), frame.width(), area.x(), area.width()),
                  inside(p.y(), frame.height(), area.y(), area.height()));
}

void place(QObject* form, Anchor anchor) {
    if (!form) return;
    // Only direct children with the keeper's name are searched; dynamic_cast rejects any other
    // object that carries that name.
    auto* keeper = dynamic_cast<Keeper*>(
        form->findChild<QObject*>(QStringLiteral("placementKeeper"), Qt::FindDirectChildrenOnly));
    if (!keeper)
        keeper = new Keeper(form, anchor);
    else
        keeper->setAnchor(anchor);
    keeper->placeNow();
}

}  // namespace placement
