#include "dialogs/elasticpanel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace {

// The panel paints its caption itself: screen readers get it as the panel's name, and what
// the panel is for (its accessible description) beside it.
class ElasticPanelAccessible final : public QAccessibleWidget {
public:
    explicit ElasticPanelAccessible(ElasticPanel* panel)
        : QAccessibleWidget(panel, QAccessible::StaticText) {}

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
    update();
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
}

void ElasticPanel::setFloodPercent(int percent) {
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
    update();
}

void ElasticPanel::setTextAlignment(Qt::Alignment a) {
    m_align = a;
    update();
}

void ElasticPanel::setWordWrap(bool on) {
    m_wrap = on;
    update();
}

void ElasticPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, m_back);
    const int bw = m_bevel == Bevel::None ? 0 : 1;
    const QRect inner = r.adjusted(bw, bw, -bw, -bw);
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
    const QRect textRect = inner.adjusted(4, 2, -4, -2);
    int flags = int(m_align) | (m_wrap ? Qt::TextWordWrap : 0);
    p.setFont(font());
    // Text over the lit part takes the flood's contrast colour.
    p.setPen(m_fore);
    p.drawText(textRect, flags, m_caption);
    if (floodWidth > 0) {
        p.save();
        p.setClipRect(QRect(inner.topLeft(), QSize(floodWidth, inner.height())));
        p.setPen(m_floodFore);
        p.drawText(textRect, flags, m_caption);
        p.restore();
    }
}
