/*
 * Runs the headquarters outbox for the window. The constructor builds a hidden red count label in
 * the status band and binds F9 to a sending the clerk asked for. It wires the outbox's count and
 * progress signals to the label and the status line, then starts a repeating timer plus one
 * zero-delay sending. sendNow reads the counts under skipFault, refreshes the label, and sends
 * only when entries wait and the form is not busy; an unasked sending raises a box only for
 * reasons not yet kept in m_toldReasons. showCount shares m_setAside and m_statusWidth: it narrows
 * the status panel from its width at construction to make room for the label, and restores it when
 * nothing is waiting or set aside.
 */
#include "app/outboxrunner.h"

#include <QLabel>
#include <QShortcut>

#include "core/globals.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "dialogs/elasticpanel.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "voucher/voucherform.h"

namespace {
constexpr int kDefaultMinutes = 5;
}

int OutboxRunner::intervalMinutes() {
    return ReadParamCount(QStringLiteral("OutboxMinutes"), kDefaultMinutes);
}

OutboxRunner::OutboxRunner(VoucherForm& form, QWidget& window, QWidget& band, ElasticPanel& status)
    : QObject(&window), m_form(form), m_status(status) {
    m_label = new QLabel(&band);
    m_label->setObjectName(QStringLiteral("lblOutbox"));
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setStyleSheet(QStringLiteral("QLabel { color: #a00000; }"));
    m_label->setToolTip(QStringLiteral("F9: 立即傳送待傳總部的修改"));
    m_label->hide();
    // Taken once, this is the full width that showCount shrinks from and restores; a later resize
    // of the panel by other code is not seen here.
    m_statusWidth = status.width();

    auto* send = new QShortcut(QKeySequence(Qt::Key_F9), &window);
    send->setObjectName(QStringLiteral("scSendOutbox"));
    connect(send, &QShortcut::activated, this, [this] { sendNow(true); });

    connect(&form.outbox, &Outbox::countChanged, this, &OutboxRunner::showCount);
    // The stop button stops a sending as it stops a range.
    connect(&form, &VoucherForm::sendingChanged, this, [this, &band](bool sending) {
        // While a range runs, the range owns the stop button and the status label, so a sending
        // leaves them as they are.
        if (m_form.isRangeRunning()) return;
        auto* stop = band.findChild<QWidget*>(QStringLiteral("cmdStop"));
        auto* state = band.findChild<QWidget*>(QStringLiteral("lblStatus"));
        if (stop) stop->setVisible(sending);
        if (state) state->setVisible(!sending);
    });
    connect(&form.outbox, &Outbox::progress, this, [this](qint64 sent, qint64 total) {
        // A total of zero or less would divide by zero; for example, 3 of 12 sent gives 25
        // percent.
        if (total <= 0) return;
        m_status.setFloodPercent(int(sent * 100 / total));
        m_status.setCaption(QStringLiteral("傳送待傳總部 %1 / %2 筆").arg(sent).arg(total));
        // The band counts down as entries go; the sending's end gives the exact numbers.
        showCount(total - sent, m_setAside);
    });

    // The interval is in milliseconds, so the default of 5 minutes becomes 300000.
    m_timer.setInterval(intervalMinutes() * 60 * 1000);
    connect(&m_timer, &QTimer::timeout, this, [this] { sendNow(false); });
    m_timer.start();
    // Once the event loop runs, i.e. after the window is shown.
    QTimer::singleShot(0, this, [this] { sendNow(false); });
}

bool OutboxRunner::sendNow(bool told) {
    // Stays at -1 when skipFault swallows a fault before count() answers, so a table out of reach
    // ends the call with false and leaves the label untouched.
    qint64 waiting = -1;
    qint64 aside = 0;
    // A store database without the table (or out of reach) is not the clerk's business here.
    skipFault([&] {
        waiting = m_form.outbox.count();
        aside = m_form.outbox.setAsideCount();
    });
    if (waiting < 0) return false;
    showCount(waiting, aside);
    if (waiting == 0) {
        if (told) m_status.setCaption(QStringLiteral("沒有待傳總部的修改"));
        return true;
    }
    // The busy check comes after showCount, so the label is refreshed even when no sending can
    // start.
    if (m_form.isBusy()) return false;
    QString why;
    // A sending the clerk did not ask for tells each reason once, not at every tick.
    m_form.Winsock1.quietReplies = !told;
    const bool empty = m_form.sendOutbox(&why);
    m_form.Winsock1.quietReplies = false;
    m_status.setFloodPercent(0);
    if (empty)
        m_status.setCaption(QStringLiteral("待傳總部的修改已全部送出"));
    else if (told || !why.isEmpty())
        m_status.setCaption(QStringLiteral("待傳總部的修改未能送出: ") + why);
    if (!told) {
        QStringList reasons = m_form.outbox.lastSetAside();
        // A sending the clerk stopped is not a failure worth a box, so the stop text is left out
        // of the reasons.
        if (!empty && why != Outbox::stoppedText()) reasons << why;
        QStringList fresh;
        for (const QString& r : std::as_const(reasons)) {
            // Empty reasons and repeats are skipped; m_toldReasons is not cleared anywhere here,
            // so each reason is boxed at most once while this runner lives.
            if (r.isEmpty() || m_toldReasons.contains(r)) continue;
            m_toldReasons.insert(r);
            fresh << r;
        }
        if (!fresh.isEmpty())
            uiHost().messageBox(QStringLiteral("待傳總部的修改未能送出:\r\n") + fresh.join(u"\r\n"),
                                MsgIcon::Critical, sysinfo::programBaseName());
    }
    // Counts again after the sending, because entries may have been sent or set aside, and the
    // progress handler's total minus sent is only an estimate.
    skipFault([&] { showCount(m_form.outbox.count(), m_form.outbox.setAsideCount()); });
    return empty;
}

void OutboxRunner::showCount(qint64 waiting, qint64 setAside) {
    m_setAside = setAside;
    if (waiting <= 0 && setAside <= 0) {
        // The width is given back only on the visible-to-hidden change, so repeated zero counts
        // cause no resizing.
        if (m_label->isVisible()) {
            m_label->hide();
            m_status.resize(m_statusWidth, m_status.height());
        }
        return;
    }
    QString text = QStringLiteral("待傳總部: %1").arg(waiting);
    if (setAside > 0) text += QStringLiteral("  擱置: %1").arg(setAside);
    m_label->setText(text);
    // Beside the status line, which gives up the room.
    const int w = m_label->fontMetrics().horizontalAdvance(m_label->text()) + 16;
    m_status.resize(m_statusWidth - w - 4, m_status.height());
    m_label->setGeometry(m_status.x() + m_status.width() + 4, m_status.y(), w, m_status.height());
    m_label->show();
}
