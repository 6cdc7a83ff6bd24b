#pragma once

#include <QList>
#include <QString>

// A form's status panel: a caption and a flood bar (0 to 100 percent of the background
// painted in the flood colour). The widget lives with the dialogs; the engine and tests
// see only this.
class StatusPanel {
public:
    virtual ~StatusPanel() = default;
    virtual void setCaption(const QString& text) = 0;
    virtual QString caption() const = 0;
    virtual void setFloodPercent(int percent) = 0;
    virtual int floodPercent() const = 0;
};

// Headless panel for tests: keeps every caption and flood value it was given.
class RecordingStatusPanel final : public StatusPanel {
public:
    void setCaption(const QString& text) override {
        m_caption = text;
        captions.append(text);
    }
    QString caption() const override { return m_caption; }
    void setFloodPercent(int percent) override {
        m_flood = percent;
        floods.append(percent);
    }
    int floodPercent() const override { return m_flood; }

    QList<QString> captions;
    QList<int> floods;

private:
    QString m_caption;
    int m_flood = 0;
};

// Flashes a text on the panel: the whole panel lights up with the beeps and goes dark
// again after 200 ms; the text stays.
void DispElaMsg(StatusPanel* panel, const QString& text, int beeps = 2);
