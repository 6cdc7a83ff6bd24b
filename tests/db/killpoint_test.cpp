// A change and its outbox entry commit together or not at all, wherever the session dies in
// the two exchanges of a store's transaction (BEGIN with the locking select; the change, its
// entry and COMMIT). Each kill point runs in a process of its own (killpoint_main.cpp),
// whose relay ends the session after exactly so many messages of the client or of the
// server, by closing the socket or by terminating the backend.
#include <gtest/gtest.h>

#include <QProcess>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>

#include "tests/support/testsupport.h"

namespace {

struct Run {
    QMap<QString, QString> said;  // "begin" -> "1"...
    QString output;
    bool ok = false;
};

Run runHelper(const testsupport::PgServer& pg, const QString& database, const QString& key,
              int warmups, char direction, int count, bool terminate) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(QV_KILLPOINT),
            {QString::number(pg.port), database, key, QString::number(warmups),
             QString(QLatin1Char(direction)), QString::number(count),
             terminate ? QStringLiteral("terminate") : QStringLiteral("close")});
    Run r;
    r.ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    r.output = QString::fromUtf8(p.readAllStandardOutput());
    for (const QString& line : r.output.split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype blank = line.indexOf(u' ');
        r.said.insert(line.left(blank), line.mid(blank + 1));
    }
    return r;
}

}  // namespace

TEST(KillPoints, AChangeAndItsOutboxEntryOrNeither) {
    QV_REQUIRE_PG(pg);
    if (pg.host != u"127.0.0.1" && pg.host != u"localhost") GTEST_SKIP() << "server not on loopback";
    const QString database = testsupport::createPgDatabase(pg, QStringLiteral("qvkill"));
    const auto dropDb = qScopeGuard([&] { testsupport::dropPgDatabase(pg, database); });
    const QString plainName = QStringLiteral("qv-kill-plain");
    const auto removePlain = qScopeGuard([&] {
        QSqlDatabase::database(plainName, false).close();
        QSqlDatabase::removeDatabase(plainName);
    });
    QSqlDatabase db = testsupport::openPgDatabase(pg, database, plainName);
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QStringLiteral(
        "CREATE TABLE zz_voucher (no varchar(40) PRIMARY KEY, n integer NOT NULL)")));
    ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE zz_outbox (seq serial PRIMARY KEY, "
                                      "no varchar(40) NOT NULL, statement text NOT NULL)")));
    int trial = 0;
    auto newVoucher = [&] {
        const QString key = QStringLiteral("V%1").arg(++trial);
        QSqlQuery ins(db);
        ins.exec(QStringLiteral("INSERT INTO zz_voucher VALUES ('%1', 0), ('%1-warm', 0)").arg(key));
        return key;
    };
    // What the database holds of one voucher: its count of changes and of outbox entries.
    auto held = [&](const QString& key) -> std::pair<int, int> {
        QSqlQuery s(db);
        s.exec(QStringLiteral("SELECT (SELECT n FROM zz_voucher WHERE no = '%1'), "
                              "(SELECT count(*) FROM zz_outbox WHERE no = '%1')")
                   .arg(key));
        if (!s.next()) return {-1, -1};
        return {s.value(0).toInt(), s.value(1).toInt()};
    };

    for (int warmups : {0, 2}) {  // statements run as given; prepared
        SCOPED_TRACE(warmups);
        // How many messages go each way when nothing is cut.
        const QString whole = newVoucher();
        const Run counted = runHelper(pg, database, whole, warmups, 'n', 0, false);
        ASSERT_TRUE(counted.ok) << counted.output.toStdString();
        EXPECT_EQ(counted.said.value(QStringLiteral("commit")), QStringLiteral("1"));
        EXPECT_EQ(held(whole), std::make_pair(1, 1));
        const QStringList messages = counted.said.value(QStringLiteral("messages")).split(u' ');
        ASSERT_EQ(messages.size(), 2) << counted.output.toStdString();
        const int clientMessages = messages[0].toInt();
        const int serverMessages = messages[1].toInt();
        const QStringList first = counted.said.value(QStringLiteral("first")).split(u' ');
        ASSERT_EQ(first.size(), 2) << counted.output.toStdString();
        ASSERT_GT(clientMessages, 4);
        ASSERT_GT(serverMessages, 4);

        for (bool terminate : {false, true}) {
            for (char direction : {'c', 's'}) {
                const int messagesThatWay = direction == 'c' ? clientMessages : serverMessages;
                // Cut before the first exchange is whole (its last answer included).
                const int firstExchange = first[direction == 'c' ? 0 : 1].toInt();
                for (int count = 0; count < messagesThatWay; ++count) {
                    const QString key = newVoucher();
                    SCOPED_TRACE(QStringLiteral("%1 after %2 %3 messages (%4)")
                                     .arg(terminate ? u"terminated" : u"closed")
                                     .arg(count)
                                     .arg(direction == 'c' ? u"client" : u"server")
                                     .arg(key)
                                     .toStdString());
                    const Run r = runHelper(pg, database, key, warmups, direction, count, terminate);
                    ASSERT_TRUE(r.ok) << r.output.toStdString();
                    EXPECT_EQ(r.said.value(QStringLiteral("cut")), QStringLiteral("1"));
                    const auto [changes, entries] = held(key);
                    // The invariant: the change and its entry, or neither.
                    EXPECT_EQ(changes, entries);
                    EXPECT_LE(changes, 1);
                    // What the caller was told holds: a commit it saw is there; a transaction
                    // lost in its first exchange (whatever answers came first) cannot go on.
                    if (r.said.value(QStringLiteral("commit")) == u"1") EXPECT_EQ(changes, 1);
                    if (count < firstExchange ||
                        r.said.value(QStringLiteral("begin")) != u"1") {
                        EXPECT_EQ(r.said.value(QStringLiteral("commit")), QStringLiteral("0"));
                        EXPECT_EQ(changes, 0);
                    }
                    // The session is opened again for the next statement.
                    EXPECT_EQ(r.said.value(QStringLiteral("after")), QStringLiteral("1"));
                }
            }
        }
    }
}
