/*
 * Tests how the window sends the changes that wait in tk_outbox to headquarters. Each test puts
 * rows into tk_outbox, loads the window and waits for the start-up sending, which sends nothing
 * because no headquarters host is set. It then points the form's HQHostIP and HQPort at a loopback
 * server and sends with F9 or with the outbox runner. The tests check the waiting-count label, the
 * stop button, failure message boxes and the statements the server received, in order. AcceptingHq
 * answers every statement it gets; ScriptedHq lets a test set a callback and a failing mode.
 */
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "app/outboxrunner.h"
#include "dialogs/elasticpanel.h"
#include "tests/app/window_fixture.h"
#include "tests/voucher/scripted_hq.h"

namespace {

// Headquarters taking every statement; the answer to statement number `slowAt` (counted from
// 1) takes `slowMs` to come.
class AcceptingHq : public QObject {
public:
    // Text of each statement frame, in arrival order; a frame's text starts at offset 12.
    QStringList statements;
    // 1-based index into statements whose answer is delayed; -1 means no answer is delayed.
    int slowAt = -1;
    int slowMs = 0;
    AcceptingHq() {
        // Port 0 is the default, so the system picks a free loopback port; port() reports it to
        // the form.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    // readyRead can deliver part of a frame or several frames at once, so bytes
                    // collect per socket until a 0x03 terminator arrives.
                    buf[s] += s->readAll();
                    qsizetype end;
                    // Takes each complete frame up to its 0x03 and drops it and the terminator
                    // from the buffer; a partial frame stays for the next read.
                    while ((end = buf[s].indexOf('\x03')) >= 0) {
                        const QByteArray frame = buf[s].left(end);
                        buf[s].remove(0, end + 1);
                        // A frame whose six bytes at offset 4 read TCPCNT gets its own fixed reply
                        // and is not recorded as a statement.
                        if (frame.mid(4, 6) == "TCPCNT") {
                            s->write("QHQ TCPCNT00000000\x03");
                        } else {
                            statements << QString::fromLatin1(frame.mid(12));
                            // statements has just grown, so its size is the 1-based number of this
                            // statement; with slowAt 3, only the third answer is delayed.
                            if (statements.size() == slowAt)
                                QTimer::singleShot(slowMs, s,
                                                   [s] { s->write("QHQ SERVER00000001\x03"); });
                            else
                                s->write("QHQ SERVER00000001\x03");
                        }
                    }
                });
                // Each socket is freed once its client disconnects.
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString port() const { return QString::number(server.serverPort()); }

private:
    QTcpServer server;
    QHash<QTcpSocket*, QByteArray> buf;
};

}  // namespace

// The band shows what waits; F9 sends it and the count goes away.
TEST_F(WindowTest, TheBandShowsWaitingChangesAndF9SendsThem) {
    // The doubled quotes inside the SQL literal leave single quotes in the stored statement, so
    // number 1 is stored as delete from tk_i Where tkno = '1'.
    for (const char* no : {"1", "2"})
        gCNT.execute(QStringLiteral("insert into tk_outbox (TKType, TKNo, Statement) values "
                                    "('CG', '%1', 'delete from tk_i Where tkno = ''%1''')")
                         .arg(QLatin1String(no)));
    fmQV318& window = load();
    auto* label = w<QLabel>(QStringLiteral("lblOutbox"));
    // The start-up sending has run (no headquarters host set: nothing went).
    QTRY_VERIFY(label->isVisible());
    // Shows the count of the two waiting rows.
    EXPECT_EQ(label->text(), QStringLiteral("待傳總部: 2"));

    AcceptingHq hq;
    window.form().HQHostIP = QStringLiteral("127.0.0.1");
    window.form().HQPort = hq.port();
    // The checks right after the key click show that the whole sending, both statements and their
    // answers, finishes inside the F9 handling.
    QTest::keyClick(&window, Qt::Key_F9);
    // The label hides once nothing waits.
    EXPECT_FALSE(label->isVisible());
    EXPECT_EQ(hq.statements, (QStringList{"delete from tk_i Where tkno = '1'",
                                          "delete from tk_i Where tkno = '2'"}));
    EXPECT_EQ(w<ElasticPanel>(QStringLiteral("elaMsg"))->caption(),
              QStringLiteral("待傳總部的修改已全部送出"));
    EXPECT_EQ(OutboxRunner::intervalMinutes(), 5);
}

// Entries set aside show beside the waiting ones; a sending can be stopped with Esc (its
// button shows meanwhile); a sending nobody asked for tells each failure once.
TEST_F(WindowTest, SetAsideEntriesShowAndASendingStopsOnEsc) {
    // Six rows; only the sixth has SetAside 1, so the label counts five waiting and one set aside.
    for (int i = 1; i <= 6; ++i)
        gCNT.execute(QStringLiteral("insert into tk_outbox (TKType, TKNo, Statement, SetAside) "
                                    "values ('CG', '%1', 'delete from tk_i Where tkno = ''%1''', "
                                    "%2)")
                         .arg(i)
                         .arg(i == 6 ? 1 : 0));
    fmQV318& window = load();
    auto* label = w<QLabel>(QStringLiteral("lblOutbox"));
    QTRY_VERIFY(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("待傳總部: 5  擱置: 1"));

    ScriptedHq hq;
    bool stopShown = false;
    // Runs as each statement reaches the server. It records whether the stop button showed at any
    // statement, and after the second statement it presses Esc, so only two of the five are sent.
    hq.onStatement = [&](const QString&) {
        stopShown = stopShown || w<QPushButton>(QStringLiteral("cmdStop"))->isVisible();
        if (hq.statements.size() == 2) QTest::keyClick(&window, Qt::Key_Escape);
    };
    window.form().HQHostIP = QStringLiteral("127.0.0.1");
    window.form().HQPort = hq.port();
    QTest::keyClick(&window, Qt::Key_F9);
    EXPECT_TRUE(stopShown);
    EXPECT_EQ(hq.statements.size(), 2);
    EXPECT_FALSE(w<QPushButton>(QStringLiteral("cmdStop"))->isVisible());
    // Three of the five still wait; the set-aside row is neither sent nor counted as waiting.
    EXPECT_EQ(label->text(), QStringLiteral("待傳總部: 3  擱置: 1"));

    // Timed sendings against a refusing headquarters: one box per reason, not per tick.
    hq.onStatement = nullptr;
    hq.mode = ScriptedHq::Fail;
    hq.failStatus = "01";
    hq.failPayload = "duplicate key";
    host.clear();
    // Two timed sendings that fail for the same reason give one message box; the third call, with
    // a new payload, gives a second box.
    window.outboxRunner()->sendNow(false);
    window.outboxRunner()->sendNow(false);
    ASSERT_EQ(host.boxes().size(), 1) << host.boxes().join(u'\n').toStdString();
    EXPECT_TRUE(host.boxes()[0].contains(QStringLiteral("duplicate key")));
    hq.failPayload = "another";
    window.outboxRunner()->sendNow(false);
    EXPECT_EQ(host.boxes().size(), 2);
}

// A long sending counts the band down as the entries go, not only at its end.
TEST_F(WindowTest, TheBandCountsDownDuringASending) {
    constexpr int kEntries = 200;
    // A recursive CTE makes 200 rows with TKNo N1 to N200, each with its own delete statement.
    gCNT.execute(
        QStringLiteral(
            "insert into tk_outbox (TKType, TKNo, Statement) "
            "with recursive c(n) as (select 1 union all select n + 1 from c where n < %1) "
            "select 'CG', 'N' || n, 'delete from tk_i Where tkno = ''N' || n || '''' from c")
            .arg(kEntries));
    fmQV318& window = load();
    auto* label = w<QLabel>(QStringLiteral("lblOutbox"));
    QTRY_VERIFY(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("待傳總部: %1").arg(kEntries));

    AcceptingHq hq;
    // Half-way, headquarters takes longer than the sending's record interval over one answer.
    hq.slowAt = kEntries / 2;
    hq.slowMs = 100;
    window.form().HQHostIP = QStringLiteral("127.0.0.1");
    window.form().HQPort = hq.port();
    QStringList shown, expected;
    QObject::connect(&window.form().outbox, &Outbox::progress, &window,
                     [&](qint64 sent, qint64 total) {
                         // Only reports strictly between start and end are compared. At sent 120
                         // of total 200, the label must already show a count of 80.
                         if (sent == 0 || sent >= total) return;
                         shown << label->text();
                         expected << QStringLiteral("待傳總部: %1").arg(total - sent);
                     });
    QTest::keyClick(&window, Qt::Key_F9);
    // Without this check, an empty shown list would equal an empty expected list and the test
    // would pass without checking any mid-way report.
    ASSERT_FALSE(shown.isEmpty()) << "the sending told no progress on its way";
    EXPECT_EQ(shown, expected);
    EXPECT_FALSE(label->isVisible());
    EXPECT_EQ(hq.statements.size(), kEntries);
}
