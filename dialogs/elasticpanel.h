#pragma once

#include <QColor>
#include <QWidget>

#include "suite/statusline.h"

// A panel with a caption and a flood bar: the status line of the forms and the panels of
// the dialogs. The flood bar paints the given share of the background from the left.
class ElasticPanel : public QWidget, public StatusPanel {
    Q_OBJECT
    Q_PROPERTY(QString caption READ caption WRITE setCaption)
    Q_PROPERTY(int floodPercent READ floodPercent WRITE setFloodPercent)
public:
    enum class Bevel { None, Raised, Sunken };

    explicit ElasticPanel(QWidget* parent = nullptr);

    void setCaption(const QString& text) override;
    QString caption() const override { return m_caption; }
    void setFloodPercent(int percent) override;
    int floodPercent() const override { return m_flood; }

    void setFloodColor(const QColor& c);
    void setBackColor(const QColor& c);
    void setForeColor(const QColor& c);
    void setBevel(Bevel b);
    void setTextAlignment(Qt::Alignment a);
    void setWordWrap(bool on);

    // The caption as painted: on one line, a text too long for the panel ends in "…" and
    // shows whole in the panel's tooltip.
    QString shownCaption() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    QRect textRect() const;
    void updateCutTip();

    QString m_caption;
    int m_flood = 0;
    QColor m_floodColor{0, 0, 160};
    QColor m_back;
    QColor m_fore{Qt::black};
    QColor m_floodFore{Qt::white};
    Bevel m_bevel = Bevel::None;
    Qt::Alignment m_align = Qt::AlignLeft | Qt::AlignVCenter;
    bool m_wrap = false;
    QString m_cutTip;  // the tooltip this panel set for a cut caption
};
