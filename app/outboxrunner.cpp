#include "app/outboxrunner.h"

#include <QLabel>
#include <QShortcut>

#include "core/globals.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "dialogs/elasticpanel.h"
#include "voucher/voucherform.h"

namespace {
constexpr int kDefaultMinutes = 5;
}

int OutboxRunner::intervalMinutes() {
    bool ok = false;
    const int minutes = ReadINI(gIniFile, QStringLiteral("PARAM"), QStringLiteral("OutboxMinutes"))
                            .trimmed()
                            .toInt(&ok);
    return ok && minutes > 0 ? minutes : kDefaultMinutes;
}

OutboxRunner::OutboxRunner(VoucherForm& form, QWidget& window, QWidget& band, ElasticPanel& status)
    : QObject(&window), m_form(form), m_status(status) {
    m_label = new QLabel(&band);
    m_label->setObjectName(QStringLiteral("lblOutbox"));
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setStyleSheet(QStringLiteral("QLabel { color: #a00000; }"));
    m_label->setToolTip(QStringLiteral("F9: 立即傳送待傳總部的修改"));
    m_label->hide();
    m_statusWidth = status.width();

    auto* send = new QShortcut(QKeySequence(Qt::Key_F9), &window);
    send->setObjectName(QStringLiteral("scSendOutbox"));
    connect(send, &QShortcut::activated, this, [this] { sendNow(true); });

    connect(&form.outbox, &Outbox::countChanged, this, &OutboxRunner::showCount);
    connect(&form.outbox, &Outbox::progress, this, [this](qint64 sent, qint64 total) {
        if (total <= 0) return;
        m_status.setFloodPercent(int(sent * 100 / total));
        m_status.setCaption(QStringLiteral("傳送待傳總部 %1 / %2 筆").arg(sent).arg(total));
    });

    m_timer.setInterval(intervalMinutes() * 60 * 1000);
    connect(&m_timer, &QTimer::timeout, this, [this] { sendNow(false); });
    m_timer.start();
    // Once the event loop runs, i.e. after the window is shown.
    QTimer::singleShot(0, this, [this] { sendNow(false); });
}

bool OutboxRunner::sendNow(bool told) {
    qint64 waiting = -1;
    // A store database without the table (or out of reach) is not the clerk's business here.
    skipFault([&] { waiting = m_form.outbox.count(); });
    if (waiting < 0) return false;
    showCount(waiting);
    if (waiting == 0) {
        if (told) m_status.setCaption(QStringLiteral("沒有待傳總部的修改"));
        return true;
    }
    if (m_form.isBusy()) return false;
    QString why;
    const bool empty = m_form.sendOutbox(&why);
    m_status.setFloodPercent(0);
    if (empty)
        m_status.setCaption(QStringLiteral("待傳總部的修改已全部送出"));
    else if (told || !why.isEmpty())
        m_status.setCaption(QStringLiteral("待傳總部的修改未能送出: ") + why);
    skipFault([&] { showCount(m_form.outbox.count()); });
    return empty;
}

void OutboxRunner::showCount(qint64 waiting) {
    if (waiting <= 0) {
        if (m_label->isVisible()) {
            m_label->hide();
            m_status.resize(m_statusWidth, m_status.height());
        }
        return;
    }
    m_label->setText(QStringLiteral("待傳總部: %1").arg(waiting));
    // Beside the status line, which gives up the room.
    const int w = m_label->fontMetrics().horizontalAdvance(m_label->text()) + 16;
    m_status.resize(m_statusWidth - w - 4, m_status.height());
    m_label->setGeometry(m_status.x() + m_status.width() + 4, m_status.y(), w, m_status.height());
    m_label->show();
}
