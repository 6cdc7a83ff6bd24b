#pragma once

#include <QObject>
#include <QSet>
#include <QTimer>

class ElasticPanel;
class QLabel;
class QWidget;
class VoucherForm;

// Sends the changes waiting for headquarters while the window runs: once the window is up
// (without holding its start), every few minutes (INI [PARAM] "OutboxMinutes", default 5),
// and when the clerk asks (F9). Shows how many wait in the status band ("待傳總部: N", and
// "擱置: M" when some are set aside) and the progress of a sending on the status line.
class OutboxRunner final : public QObject {
    Q_OBJECT
public:
    OutboxRunner(VoucherForm& form, QWidget& window, QWidget& band, ElasticPanel& status);

    // Sends now; false when something is left (or the form is busy).
    bool sendNow(bool told);
    static int intervalMinutes();
    QLabel* label() const { return m_label; }

private:
    void showCount(qint64 waiting, qint64 setAside);

    VoucherForm& m_form;
    ElasticPanel& m_status;
    QLabel* m_label = nullptr;
    QTimer m_timer;
    int m_statusWidth = 0;
    qint64 m_setAside = 0;
    QSet<QString> m_toldReasons;
};
