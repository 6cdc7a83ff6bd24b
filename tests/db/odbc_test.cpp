#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include "core/globals.h"
#include "core/runerror.h"
#include "db/connection.h"
#include "db/schema.h"
#include "db/transaction.h"
#include "tests/support/testsupport.h"

namespace {

// The PostgreSQL ODBC driver's library as Debian's odbc-postgresql registers it.
QString psqlOdbcLibrary() {
    return QSettings(QStringLiteral("/etc/odbcinst.ini"), QSettings::IniFormat)
        .value(QStringLiteral("PostgreSQL Unicode/Driver"))
        .toString();
}

std::string firstError(const Connection& cn) {
    return cn.errors().isEmpty() ? std::string("no error")
                                 : cn.errors().first().description.toStdString();
}

// The data sources of these tests: a temporary odbc.ini and odbcinst.ini, named by ODBCINI
// and ODBCSYSINI before any connection (unixODBC reads ODBCSYSINI once per process).
QTemporaryDir& odbcIniDir() {
    static QTemporaryDir dir;
    return dir;
}
const bool kOdbcIniSet = [] {
    qputenv("ODBCINI", odbcIniDir().filePath(QStringLiteral("odbc.ini")).toLocal8Bit());
    qputenv("ODBCSYSINI", odbcIniDir().path().toLocal8Bit());
    return true;
}();

}  // namespace

// A text for a driver we do not open natively goes through unixODBC: here the PostgreSQL ODBC
// driver (Debian odbc-postgresql) named by its library path, against the private server.
TEST(Odbc, PassesOtherDriversThroughUnixOdbc) {
    QV_REQUIRE_PG(pg);
    const QString library = psqlOdbcLibrary();
    ASSERT_FALSE(library.isEmpty()) << "odbc-postgresql is not installed";
    const QString db = testsupport::createPgDatabase(pg, "qvt_odbc");
    const QString text =
        QStringLiteral("DRIVER={%6};SERVER=%1;PORT=%2;DATABASE=%3;UID=%4;PWD=%5")
            .arg(pg.host, QString::number(pg.port), db, pg.user, pg.password, library);
    {
        Connection cn;
        ASSERT_TRUE(cn.open(text))
            << (cn.errors().isEmpty() ? std::string("no error")
                                      : cn.errors().last().description.toStdString());
        EXPECT_EQ(cn.provider(), "MSDASQL.1");
        EXPECT_EQ(cn.database().driverName(), "QODBC");
        cn.execute("create table t (k varchar(10), v varchar(20))");
        EXPECT_EQ(cn.execute("insert into t values ('a', 'x''y'), ('b', null)"), 2);
        auto rs = cn.query("select k, v from t order by k");
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(rs->text("V"), "x'y");
        rs->moveNext();
        EXPECT_TRUE(rs->isNull("v"));
        rs->moveNext();
        EXPECT_TRUE(rs->eof());
        rs->close();
        EXPECT_THROW(cn.execute("select * from no_such_table"), std::exception);
        EXPECT_FALSE(cn.errors().isEmpty());
        // The password never shows in what the layer records.
        for (const DbError& e : cn.errors()) EXPECT_FALSE(e.description.contains(pg.password));
        cn.close();
    }
    testsupport::dropPgDatabase(pg, db);
}

// A store database on the private PostgreSQL server, reached through unixODBC by data source
// names of the tests' odbc.ini, as a store administrator sets one up. `qvstore` names the
// database; `qv store` too.
class OdbcStore : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PG(pg);
        m_pg = pg;
        const QString library = psqlOdbcLibrary();
        ASSERT_FALSE(library.isEmpty()) << "odbc-postgresql is not installed";
        ASSERT_TRUE(kOdbcIniSet && odbcIniDir().isValid());
        // unixODBC keeps what it read of odbc.ini while the file's time stamp stays: the file
        // is written once and names one database, made afresh for each test.
        static const QString name =
            QStringLiteral("qvodbc_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        m_name = name;
        {
            QSqlDatabase admin = testsupport::openPgDatabase(pg, QStringLiteral("postgres"),
                                                             QStringLiteral("qv-odbc-admin"));
            QSqlQuery q(admin);
            q.exec(QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(m_name));
            ASSERT_TRUE(
                q.exec(QStringLiteral("CREATE DATABASE \"%1\" ENCODING 'UTF8' TEMPLATE template0")
                           .arg(m_name)))
                << q.lastError().text().toStdString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("qv-odbc-admin"));
        {
            Connection native;
            ASSERT_TRUE(native.open(testsupport::pgConnectionText(pg, m_name)));
            applySchema(native, SchemaKind::Store);
        }
        if (!QFile::exists(odbcIniDir().filePath(QStringLiteral("odbc.ini")))) {
            QString dsn;
            for (const char* source : {"qvstore", "qv store"})
                dsn += QStringLiteral(
                           "[%1]\nDriver=QV PostgreSQL\nServername=%2\nPort=%3\nDatabase=%4\n\n")
                           .arg(QLatin1String(source), pg.host, QString::number(pg.port), m_name);
            write(QStringLiteral("odbc.ini"), dsn);
            write(QStringLiteral("odbcinst.ini"),
                  QStringLiteral("[QV PostgreSQL]\nDriver=%1\n").arg(library));
        }
        m_plain = testsupport::openPgDatabase(pg, m_name, QStringLiteral("qv-odbc-plain"));
    }

    void TearDown() override {
        cn.close();
        if (m_plain.isValid()) {
            m_plain.close();
            m_plain = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("qv-odbc-plain"));
        }
        if (!m_name.isEmpty()) testsupport::dropPgDatabase(m_pg, m_name);
    }

    // The README's form.
    QString dsnText(const QString& dsn = QStringLiteral("qvstore")) const {
        return QStringLiteral("DSN=%1;UID=%2;PWD=%3").arg(dsn, m_pg.user, m_pg.password);
    }

    bool openStore() {
        if (!cn.open(dsnText())) return false;
        gDBType = QStringLiteral("PG_SQL");
        return true;
    }

    // One value through plain Qt SQL on the same database, as another program reads it.
    QVariant plainValue(const QString& sql) {
        QSqlQuery q(m_plain);
        if (!q.exec(sql) || !q.next()) return QStringLiteral("error: ") + q.lastError().text();
        return q.value(0);
    }

    // Ends the server session of `cn` from outside, as an administrator or a restart would.
    void terminateSession() {
        const qint64 pid =
            cn.query(QStringLiteral("select pg_backend_pid()"))->value(0).toLongLong();
        terminate(pid);
    }
    void terminate(qint64 pid) {
        // Waits until the server process has ended.
        ASSERT_EQ(plainValue(QStringLiteral("select pg_terminate_backend(pid, 10000) from "
                                            "pg_stat_activity where pid = %1 and datname = "
                                            "current_database()")
                                 .arg(pid)),
                  true);
    }

    Connection cn;
    testsupport::PgServer m_pg;
    QString m_name;
    QSqlDatabase m_plain;

private:
    static void write(const QString& file, const QString& text) {
        QFile f(odbcIniDir().filePath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }
};

// The texts a store administrator writes for a data source name open it: the README's form,
// with the provider, with what start-up appends from the stored password (empty or not), with
// only the appended password, a name with a blank, braced values, keys in any case. The
// password is not shown when the server refuses it.
TEST_F(OdbcStore, OpensByDataSourceName) {
    const QString user = m_pg.user;
    const QString pw = m_pg.password;
    const QString texts[] = {
        dsnText(),
        QStringLiteral("Provider=MSDASQL.1;") + dsnText(),
        dsnText() + QStringLiteral(";Password=;"),
        dsnText() + QStringLiteral(";Password=") + pw + u';',
        QStringLiteral("DSN=qvstore;UID=") + user + QStringLiteral(";Password=") + pw + u';',
        QStringLiteral("DSN=qv store;UID=") + user + QStringLiteral(";PWD=") + pw,
        QStringLiteral("DSN={qv store};UID=") + user + QStringLiteral(";PWD={") + pw + u'}',
        QStringLiteral("dsn=qvstore;uid=") + user + QStringLiteral(";pwd=") + pw,
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        Connection c;
        ASSERT_TRUE(c.open(text)) << firstError(c);
        EXPECT_EQ(c.database().driverName(), "QODBC");
        EXPECT_EQ(c.query(QStringLiteral("select current_database()"))->text(0), m_name);
        EXPECT_EQ(c.property(QStringLiteral("Data Source")),
                  text.contains(u"qv store") ? "qv store" : "qvstore");
    }
    const QString wrong = QStringLiteral("not-the-password-731");
    Connection c;
    EXPECT_FALSE(
        c.open(QStringLiteral("DSN=qvstore;UID=") + user + QStringLiteral(";PWD=") + wrong));
    ASSERT_FALSE(c.errors().isEmpty());
    for (const DbError& e : c.errors()) EXPECT_FALSE(e.description.contains(wrong));
}

// A session the server ended (an administrator, a restart) is opened again: the statement
// that meets the loss fails and says so, the next ones run on a new session, every time; a
// result still open from the lost session ends.
TEST_F(OdbcStore, ALostSessionIsOpenedAgain) {
    ASSERT_TRUE(openStore()) << firstError(cn);
    qint64 pid = cn.query(QStringLiteral("select pg_backend_pid()"))->value(0).toLongLong();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto earlier = cn.query(QStringLiteral("select 1 union select 2"));
        terminate(pid);
        try {
            cn.execute(QStringLiteral("update tk_outbox set Attempts = 1"));
            ADD_FAILURE() << "the statement that met the loss succeeded";
        } catch (const RunError& e) {
            EXPECT_TRUE(e.description().startsWith(u"資料庫連線已中斷"))
                << e.description().toStdString();
            EXPECT_EQ(cn.errors().first().sqlState, "08006");
        }
        const qint64 now =
            cn.query(QStringLiteral("select pg_backend_pid()"))->value(0).toLongLong();
        EXPECT_NE(now, pid);
        pid = now;
        // A result of the lost session ends with it.
        EXPECT_TRUE(earlier->eof());
        EXPECT_THROW(earlier->moveNext(), RunError);
        EXPECT_EQ(cn.execute(QStringLiteral("update tk_outbox set Attempts = 1")), 0);
        EXPECT_TRUE(cn.isOpen());
    }
}

// A transaction open when its session is lost is never continued in autocommit: its later
// statements and its COMMIT fail until the caller rolls back, and nothing of it is written.
// After the ROLLBACK the connection takes work again.
TEST_F(OdbcStore, ATransactionLostWithItsSessionIsRefusedUntilRolledBack) {
    ASSERT_TRUE(openStore()) << firstError(cn);
    ASSERT_TRUE(Transaction::supported(cn));
    QSqlQuery(m_plain).exec(QStringLiteral("insert into tk_i (TKType, TKNo) values ('A', 'N1')"));
    const QString change =
        QStringLiteral("update tk_i set TKRemark = 'x' Where tktype = 'A' and tkno = 'N1'");
    const QString entry = QStringLiteral("insert into tk_outbox (Statement) values ('s')");
    {
        Transaction tx(cn);
        tx.begin();
        EXPECT_EQ(cn.execute(change), 1);
        terminateSession();
        EXPECT_THROW(cn.execute(entry), RunError);  // meets the loss
        for (const QString& sql : {entry, QStringLiteral("select 1")}) {
            try {
                cn.execute(sql);
                ADD_FAILURE() << "ran after the loss: " << sql.toStdString();
            } catch (const RunError& e) {
                EXPECT_TRUE(e.description().contains(u"交易已遺失"))
                    << e.description().toStdString();
            }
        }
        EXPECT_THROW(tx.commit(), RunError);
    }
    EXPECT_EQ(plainValue(QStringLiteral("select count(*) from tk_i where TKRemark = 'x'")), 0);
    EXPECT_EQ(plainValue(QStringLiteral("select count(*) from tk_outbox")), 0);
    Transaction tx(cn);
    tx.begin();
    EXPECT_EQ(cn.execute(change), 1);
    tx.commit();
    EXPECT_EQ(plainValue(QStringLiteral("select count(*) from tk_i where TKRemark = 'x'")), 1);
}

// On an ODBC store a change and its entry for headquarters commit together or not at all:
// the session dies after the change, after the entry (before COMMIT), or is ended from outside
// between the change and the last exchange; without a death both are written.
TEST_F(OdbcStore, AChangeAndItsOutboxEntryCommitTogether) {
    ASSERT_TRUE(openStore()) << firstError(cn);
    const QString kill = QStringLiteral("select pg_terminate_backend(pg_backend_pid())");
    const struct {
        const char* name;
        int killAt;  // the step before which the session ends itself; -1: none
        bool fromOutside;
    } cases[] = {
        {"no death", -1, false},
        {"after the change", 1, false},
        {"after the entry", 2, false},
        {"from outside, after the change", -1, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString no = QStringLiteral("N%1").arg(++n);
        QSqlQuery(m_plain).exec(
            QStringLiteral("insert into tk_i (TKType, TKNo) values ('A', '%1')").arg(no));
        const QString change = QStringLiteral(
                                   "update tk_i set TKRemark = 'done' Where tktype = 'A' and "
                                   "tkno = '%1'")
                                   .arg(no);
        const Connection::Step entry{
            // The outbox's own entry on a store that is not PostgreSQL to Qt.
            QStringLiteral("insert into tk_outbox (Created, TKType, TKNo, Statement, Attempts, "
                           "ClaimedBy, ClaimedAt, SetAside, Repeats) values (?, ?, ?, ?, 0, ?, "
                           "?, 0, 0) returning Seq, exists (select 1 from tk_outbox o where "
                           "o.Seq <> tk_outbox.Seq)"),
            {QDateTime::currentDateTime(), QStringLiteral("A"), no, change,
             QStringLiteral("till/1"), QDateTime::currentMSecsSinceEpoch()},
            true,
            true};
        QList<Connection::Step> steps{{change, {}, false, false}, entry};
        if (c.killAt >= 0) steps.insert(c.killAt, {kill, {}, false, true});
        const qint64 pid =
            cn.query(QStringLiteral("select pg_backend_pid()"))->value(0).toLongLong();
        bool committed = false;
        try {
            Transaction tx(cn);
            tx.begin();
            if (c.fromOutside) {
                cn.execute(change);
                terminate(pid);
                steps = {entry};
            }
            const auto results = tx.commitWith(steps);
            ASSERT_EQ(results.size(), steps.size());
            EXPECT_GT(results.last().firstRow.value(0).toLongLong(), 0);
            committed = true;
        } catch (const RunError&) {
        }
        const bool dies = c.killAt >= 0 || c.fromOutside;
        EXPECT_EQ(committed, !dies);
        const int changed =
            plainValue(QStringLiteral("select count(*) from tk_i where tkno = '%1' and "
                                      "TKRemark = 'done'")
                           .arg(no))
                .toInt();
        const int entries =
            plainValue(QStringLiteral("select count(*) from tk_outbox where TKNo = '%1'").arg(no))
                .toInt();
        EXPECT_EQ(changed, dies ? 0 : 1);
        EXPECT_EQ(entries, changed);
    }
}

// What each step of commitWith counts, the same on every product, in a transaction and
// outside one: a step with rows counts them as the server counts its command (a SELECT's
// rows, the rows an UPDATE ... RETURNING changed), a step without the rows it changed.
TEST_F(OdbcStore, StepsCountTheirRowsOnEveryProduct) {
    QTemporaryDir dir;
    const struct {
        const char* name;
        QString text;
    } products[] = {
        {"SQLite", sqliteConnectionText(dir.filePath(QStringLiteral("steps.db")))},
        {"PostgreSQL", testsupport::pgConnectionText(m_pg, m_name)},
        {"ODBC", dsnText()},
    };
    const struct {
        Connection::Step step;
        long count;
    } steps[] = {
        {{QStringLiteral("select id from zz order by id"), {}, false, true}, 3},
        {{QStringLiteral("select id from zz where id > 99"), {}, false, true}, 0},
        {{QStringLiteral("update zz set v = 'u' where id <= 2 returning id"), {}, false, true}, 2},
        {{QStringLiteral("insert into zz (id, v) values (?, ?) returning id"),
          {10, QStringLiteral("n")},
          true,
          true},
         1},
        {{QStringLiteral("update zz set v = 'w' where id >= 2"), {}, false, false}, 3},
        {{QStringLiteral("delete from zz where id = ? returning id, v"), {10}, true, true}, 1},
    };
    QList<Connection::Step> list;
    for (const auto& s : steps) list.append(s.step);
    for (const auto& p : products) {
        Connection c;
        ASSERT_TRUE(c.open(p.text)) << p.name << ": " << firstError(c);
        c.execute(QStringLiteral("drop table if exists zz"));  // PostgreSQL's, for ODBC
        c.execute(QStringLiteral("create table zz (id integer primary key, v varchar(10))"));
        c.execute(QStringLiteral("insert into zz (id, v) values (1, 'a'), (2, 'b'), (3, 'c')"));
        for (const bool inTransaction : {true, false}) {
            SCOPED_TRACE(std::string(p.name) + (inTransaction ? " in a transaction" : " alone"));
            Transaction tx(c);
            if (inTransaction) tx.begin();
            const auto results = tx.commitWith(list);
            ASSERT_EQ(results.size(), list.size());
            for (qsizetype i = 0; i < results.size(); ++i)
                EXPECT_EQ(results[i].rowsAffected, steps[i].count) << list[i].sql.toStdString();
            EXPECT_EQ(results[0].firstRow.value(0).toInt(), 1);
        }
    }
}

// Schema changes on the connection amid its other work, in a fixed random order: bound steps
// of every value type in and out of transactions, results left open across later statements,
// rows read under a lock, tables altered and created, a shape changed by a bound step.
// PostgreSQL's ODBC driver frees column details of its own at a schema change while a
// statement still about points at them; freeing that statement later corrupted the heap and
// ended the program (kept statements forgotten after the change, results closed after it).
// No statement of the layer outlives its call on ODBC, so nothing is freed late.
TEST_F(OdbcStore, SchemaChangesAmidOtherWorkAreSafe) {
    ASSERT_TRUE(openStore()) << firstError(cn);
    cn.execute(
        QStringLiteral("create table v (id serial primary key, t text, b bytea, "
                       "ts timestamp, i integer, f double precision)"));
    const QVariantList values = {QVariant(QString()),
                                 QString(),
                                 QString::fromUtf16(u"a\0b", 3),
                                 QVariant(QByteArray()),
                                 QByteArray("a\0b\\c", 5),
                                 QVariant(QDateTime()),
                                 QDateTime(QDate(2024, 3, 5), QTime(12, 0)),
                                 1e20,
                                 qint64(1) << 40,
                                 2.5,
                                 QString(3000, u'x'),
                                 QByteArray(3000, 'y'),
                                 7};
    const char* const columns[] = {"t", "b", "ts", "i", "f"};
    QRandomGenerator rng(1);
    auto any = [&] { return values.at(rng.bounded(int(values.size()))); };
    std::vector<std::unique_ptr<Recordset>> open;
    int added = 0;
    for (int k = 0; k < 600; ++k) {
        try {
            const int kind = rng.bounded(10);
            const QString c = QLatin1String(columns[rng.bounded(5)]);
            switch (kind) {
                case 0:
                case 1: {
                    Transaction tx(cn);
                    if (rng.bounded(2)) tx.begin();
                    tx.commitWith(
                        {{QStringLiteral("insert into v (%1) values (?) returning id").arg(c),
                          {any()},
                          true,
                          true},
                         {QStringLiteral("select id, %1 from v where %1 = ?").arg(c),
                          {any()},
                          true,
                          true},
                         {QStringLiteral("update v set %1 = ? where id = ?").arg(c),
                          {any(), rng.bounded(20)},
                          true,
                          false}});
                    break;
                }
                case 2: {
                    auto rs = cn.query(QStringLiteral("select * from v order by id"));
                    if (rng.bounded(2)) open.push_back(std::move(rs));
                    break;
                }
                case 3:
                    if (!open.empty()) {
                        if (!open.back()->eof()) open.back()->moveNext();
                        if (rng.bounded(2)) open.pop_back();
                    }
                    break;
                case 4:
                    cn.execute(
                        rng.bounded(2)
                            ? QStringLiteral("alter table v add column x%1 integer").arg(++added)
                            : QStringLiteral("create table w%1 (a integer)").arg(++added));
                    break;
                case 5:
                    cn.query(QStringLiteral("select count(*) from v"));
                    break;
                case 6: {
                    Transaction tx(cn);
                    auto rs =
                        tx.beginWith(QStringLiteral("select * from v where id = 1 for update"));
                    if (rng.bounded(2)) open.push_back(std::move(rs));
                    tx.commitWith({{QStringLiteral("update v set i = ? where id = 1"),
                                    {rng.bounded(100)},
                                    true,
                                    false}});
                    break;
                }
                case 8:
                    cn.executeAndCommit(
                        {{rng.bounded(2)
                              ? QStringLiteral("alter table v add column y%1 integer")
                                    .arg(rng.bounded(3))
                              : QStringLiteral("alter table v drop column y%1").arg(rng.bounded(3)),
                          {},
                          true,
                          false}},
                        false);
                    break;
                default:
                    cn.executeAndCommit({{QStringLiteral("select * from v where i = ?"),
                                          {rng.bounded(100)},
                                          true,
                                          true}},
                                        false);
                    break;
            }
        } catch (const RunError&) {
            // Refused values and columns added twice are part of the mix.
        }
    }
    open.clear();
    EXPECT_TRUE(cn.isOpen());
    EXPECT_GT(cn.query(QStringLiteral("select count(*) from v"))->value(0).toInt(), 0);
}
