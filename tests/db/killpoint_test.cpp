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

struct HelperRun {
    QMap<QString, QMap<QString, QString>> said;  // key -> "begin" -> "1"...
    QString output;
    bool ok = false;
};

// One helper process for the kill points `points` ("KEY:POINT").
HelperRun runHelper(const testsupport::PgServer& pg, const QString& database, int warmups,
                    bool terminate, const QStringList& points) {
    QProcess p;
    // The server's notices on the way (a ROLLBACK after the loss) are not of interest.
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QStringLiteral(QV_KILLPOINT),
            QStringList{QString::number(pg.port), database, QString::number(warmups),
                        terminate ? QStringLiteral("terminate") : QStringLiteral("close")} +
                points);
    HelperRun r;
    r.ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    r.output = QString::fromUtf8(p.readAllStandardOutput());
    for (const QString& line : r.output.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList words = line.split(u' ');
        if (words.size() >= 3) r.said[words[0]][words[1]] = words.mid(2).join(u' ');
    }
    if (!r.ok) r.output += QString::fromUtf8(p.readAllStandardError());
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
        const HelperRun counted = runHelper(pg, database, warmups, false, {whole + QStringLiteral(":n")});
        ASSERT_TRUE(counted.ok) << counted.output.toStdString();
        const auto& told = counted.said.value(whole);
        EXPECT_EQ(told.value(QStringLiteral("commit")), QStringLiteral("1"));
        EXPECT_EQ(held(whole), std::make_pair(1, 1));
        const QStringList messages = told.value(QStringLiteral("messages")).split(u' ');
        const QStringList first = told.value(QStringLiteral("first")).split(u' ');
        ASSERT_EQ(messages.size(), 2) << counted.output.toStdString();
        ASSERT_EQ(first.size(), 2) << counted.output.toStdString();
        ASSERT_GT(messages[0].toInt(), 4);
        ASSERT_GT(messages[1].toInt(), 4);

        // A terminated backend costs the server a moment: once, with the statements prepared.
        for (bool terminate : {false, true}) {
            if (terminate && warmups == 0) continue;
            // Every point: after each message of the client, and of the server.
            struct Point {
                QString key;
                char direction;
                int count;
            };
            QList<Point> points;
            QStringList specs;
            for (int side = 0; side < 2; ++side)
                for (int count = 0; count < messages[side].toInt(); ++count) {
                    const Point point{newVoucher(), side == 0 ? 'c' : 's', count};
                    points.append(point);
                    specs.append(point.key + u':' + QLatin1Char(point.direction) +
                                 QString::number(count));
                }
            const HelperRun r = runHelper(pg, database, warmups, terminate, specs);
            ASSERT_TRUE(r.ok) << r.output.toStdString();
            for (const Point& point : points) {
                SCOPED_TRACE(QStringLiteral("%1 after %2 %3 messages (%4)")
                                 .arg(terminate ? u"terminated" : u"closed")
                                 .arg(point.count)
                                 .arg(point.direction == 'c' ? u"client" : u"server")
                                 .arg(point.key)
                                 .toStdString());
                const auto& said = r.said.value(point.key);
                EXPECT_EQ(said.value(QStringLiteral("cut")), QStringLiteral("1"));
                const auto [changes, entries] = held(point.key);
                // The invariant: the change and its entry, or neither.
                EXPECT_EQ(changes, entries);
                EXPECT_LE(changes, 1);
                // What the caller was told holds: a commit it saw is there; a transaction
                // lost in its first exchange (whatever answers came first) cannot go on.
                if (said.value(QStringLiteral("commit")) == u"1") {
                    EXPECT_EQ(changes, 1);
                }
                const int firstExchange = first[point.direction == 'c' ? 0 : 1].toInt();
                if (point.count < firstExchange || said.value(QStringLiteral("begin")) != u"1") {
                    EXPECT_EQ(said.value(QStringLiteral("commit")), QStringLiteral("0"));
                    EXPECT_EQ(changes, 0);
                }
                // The session is opened again for the next statement.
                EXPECT_EQ(said.value(QStringLiteral("after")), QStringLiteral("1"));
            }
        }
    }
}
