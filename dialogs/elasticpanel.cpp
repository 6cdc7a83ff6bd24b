/*
 * A panel that paints its own background, a left-to-right flood bar, an optional one-pixel bevel
 * and a caption. An accessible interface, installed once as a factory, hands the caption to screen
 * readers. Each setter stores its value and repaints; those that change the caption's room also
 * run updateCutTip, as do resizes and font changes. updateCutTip compares the elided caption with
 * the full one: while it is cut the full text becomes the tooltip, and that tooltip is removed
 * once the caption fits.
 */
#include "dialogs/elasticpanel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>

namespace {

// The panel paints its caption itself: screen readers get it as the panel's name, and what
// the panel is for (its accessible description) beside it.
class ElasticPanelAccessible final : public QAccessibleWidget {
public:
    explicit ElasticPanelAccessible(ElasticPanel* panel)
        : QAccessibleWidget(panel, QAccessible::StaticText) {}

    // For Name the painted caption wins, and an empty caption falls back to the widget's
    // accessible name. Every other role comes from the base class.
    QString text(QAccessible::Text t) const override {
        const auto* panel = static_cast<const ElasticPanel*>(widget());
        if (t == QAccessible::Name) {
            const QString caption = panel->caption();
            return caption.isEmpty() ? panel->accessibleName() : caption;
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* panelAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("ElasticPanel") && object && object->isWidgetType())
        return new ElasticPanelAccessible(static_cast<ElasticPanel*>(object));
    return nullptr;
}

}  // namespace

ElasticPanel::ElasticPanel(QWidget* parent) : QWidget(parent) {
    // A function-local static, so the factory is installed by the first panel constructed and
    // never again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(panelAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    m_back = palette().color(QPalette::Window);
}

void ElasticPanel::setCaption(const QString& text) {
    if (text == m_caption) return;
    m_caption = text;
    updateCutTip();
    update();
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
}

void ElasticPanel::setFloodPercent(int percent) {
    // Clamped: -5 paints no flood and 150 paints it full width.
    m_flood = qBound(0, percent, 100);
    update();
}

void ElasticPanel::setFloodColor(const QColor& c) {
    m_floodColor = c;
    update();
}

void ElasticPanel::setBackColor(const QColor& c) {
    m_back = c;
    update();
}

void ElasticPanel::setForeColor(const QColor& c) {
    m_fore = c;
    update();
}

void ElasticPanel::setBevel(Bevel b) {
    m_bevel = b;
    updateCutTip();
    update();
}

void ElasticPanel::setTextAlignment(Qt::Alignment a) {
    m_align = a;
    update();
}

void ElasticPanel::setWordWrap(bool on) {
    m_wrap = on;
    updateCutTip();
    update();
}

QRect ElasticPanel::textRect() const {
    // The box is inset one pixel for a bevel, plus 4 px left and right and 2 px top and bottom. A
    // 200x30 panel with a bevel gets a 190x24 box.
    const int bw = m_bevel == Bevel::None ? 0 : 1;
    return rect().adjusted(bw + 4, bw + 2, -bw - 4, -bw - 2);
}

QString ElasticPanel::shownCaption() const {
    if (m_wrap || m_caption.isEmpty()) return m_caption;
    return fontMetrics().elidedText(m_caption, Qt::ElideRight, textRect().width());
}

void ElasticPanel::updateCutTip() {
    const bool cut = shownCaption() != m_caption;
    if (cut) {
        // m_cutTip records the tooltip this panel set, so a later check can tell it apart from one
        // the owner set.
        m_cutTip = m_caption;
        setToolTip(m_caption);
    } else if (!m_cutTip.isEmpty()) {
        // Only a tooltip of its own goes; one the owner set stays.
        if (toolTip() == m_cutTip) setToolTip(QString());
        m_cutTip.clear();
    }
}

void ElasticPanel::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    updateCutTip();
}

void ElasticPanel::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::FontChange) updateCutTip();
}

void ElasticPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, m_back);
    const int bw = m_bevel == Bevel::None ? 0 : 1;
    const QRect inner = r.adjusted(bw, bw, -bw, -bw);
    // Integer division rounds down: 37 percent of a 150 px inner width is 55 px.
    const int floodWidth = inner.width() * m_flood / 100;
    if (floodWidth > 0)
        p.fillRect(QRect(inner.topLeft(), QSize(floodWidth, inner.height())), m_floodColor);
    if (m_bevel != Bevel::None) {
        const QColor light(Qt::white), dark(128, 128, 128);
        const QColor& tl = m_bevel == Bevel::Raised ? light : dark;
        const QColor& br = m_bevel == Bevel::Raised ? dark : light;
        p.setPen(tl);
        p.drawLine(r.topLeft(), r.topRight());
        p.drawLine(r.topLeft(), r.bottomLeft());
        p.setPen(br);
        p.drawLine(r.bottomLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomRight());
    }
    if (m_caption.isEmpty()) return;
    const QRect box = textRect();
    const QString text = shownCaption();
    int flags = int(m_align) | (m_wrap ? Qt::TextWordWrap : 0);
    p.setFont(font());
    // Text over the lit part takes the flood's contrast colour.
    p.setPen(m_fore);
    p.drawText(box, flags, text);
    // A second pass draws the same text, clipped to the flooded strip, so the colour changes
    // exactly at the flood edge, even mid-letter.
    if (floodWidth > 0) {
        p.save();
        p.setClipRect(QRect(inner.topLeft(), QSize(floodWidth, inner.height())));
        p.setPen(m_floodFore);
        p.drawText(box, flags, text);
        p.restore();
    }
}
