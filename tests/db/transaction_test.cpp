#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlError>
#include <QSqlRecord>
#include <functional>
#include <optional>

#include "core/runerror.h"
#include "db/transaction.h"
#include "tests/db/dbfixture.h"
#include "tests/db/privatepg.h"
#include "tests/support/turnrelay.h"

using TransactionTest = DbTest;

namespace {
int rowsOf(const QString& type) {
    return gCNT.query(QStringLiteral("SELECT count(*) FROM tk_i WHERE TKType = '") + type +
                      QStringLiteral("'"))
        ->value(0)
        .toInt();
}
}  // namespace

// Whichever step fails (the first statement, a later one, the COMMIT), leaving the scope ends
// the transaction: nothing of it is kept and the next statements run on a usable session.
TEST_P(TransactionTest, AFaultAnywhereEndsOnlyItsTransaction) {
    QV_OPEN_STORE();
    const struct {
        const char* name;
        QStringList statements;  // after an insert of one row of type 'T'
    } cases[] = {
        {"refused statement", {QStringLiteral("SELECT * FROM no_such_table")}},
        {"NUL in a literal", {QStringLiteral("SELECT * FROM tk_i WHERE TKNo = 'a") + QChar(0) +
                              QStringLiteral("b' AND no_such_column = 1")}},
        {"refused, then more work", {QStringLiteral("SELECT * FROM no_such_table"),
                                     QStringLiteral("UPDATE tk_i SET TKRemark = 'x'")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Transaction tx(gCNT);
            tx.begin();
            gCNT.execute(QStringLiteral("INSERT INTO tk_i (TKType, TKNo) VALUES ('T', '1')"));
            EXPECT_THROW(
                {
                    for (const QString& sql : c.statements) gCNT.execute(sql);
                    tx.commit();
                },
                RunError);
        }
        EXPECT_EQ(rowsOf(QStringLiteral("T")), 0);
        // The session takes work again, inside a transaction and without one.
        Transaction tx(gCNT);
        tx.begin();
        EXPECT_EQ(gCNT.execute(QStringLiteral("INSERT INTO tk_i (TKType, TKNo) VALUES ('U', '1')")),
                  1);
        tx.commit();
        EXPECT_EQ(gCNT.execute(QStringLiteral("DELETE FROM tk_i WHERE TKType = 'U'")), 1);
    }
}

// A BEGIN that cannot start (another workstation holds the write lock, or the row, past the
// wait): the call fails, and the next one runs once the other is done.
TEST_P(TransactionTest, ALockTimeoutLeavesTheSessionUsable) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral("INSERT INTO tk_i (TKType, TKNo) VALUES ('L', '1')"));
    gCNT.close();
    ASSERT_TRUE(gCNT.open(m_text, 5, 1));  // one second for a lock
    // Once before, so that the statements below run from their kept form.
    {
        Transaction tx(gCNT);
        tx.begin();
        gCNT.query(QStringLiteral("SELECT * FROM tk_i WHERE TKType = 'L'") +
                   (isPg() ? QStringLiteral(" FOR UPDATE") : QString()))
            ->close();
        gCNT.execute(QStringLiteral("UPDATE tk_i SET TKRemark = 'first' WHERE TKType = 'L'"));
        tx.commit();
    }
    QSqlDatabase other = openPlain();
    QSqlQuery hold(other);
    ASSERT_TRUE(hold.exec(isPg() ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE")));
    if (isPg()) {
        ASSERT_TRUE(hold.exec(QStringLiteral("SELECT * FROM tk_i WHERE TKType = 'L' FOR UPDATE")));
    }
    EXPECT_THROW(
        {
            Transaction tx(gCNT);
            tx.begin();
            gCNT.query(QStringLiteral("SELECT * FROM tk_i WHERE TKType = 'L' FOR UPDATE"))
                ->close();
            gCNT.execute(QStringLiteral("UPDATE tk_i SET TKRemark = 'mine' WHERE TKType = 'L'"));
            tx.commit();
        },
        RunError);
    ASSERT_TRUE(hold.exec(QStringLiteral("ROLLBACK")));
    Transaction tx(gCNT);
    tx.begin();
    EXPECT_EQ(gCNT.execute(QStringLiteral("UPDATE tk_i SET TKRemark = 'mine' WHERE TKType = 'L'")),
              1);
    tx.commit();
    EXPECT_EQ(gCNT.query(QStringLiteral("SELECT TKRemark FROM tk_i WHERE TKType = 'L'"))->text(0),
              QStringLiteral("mine"));
}

// The engine's kind of transaction: BEGIN with the select that locks the row, then the change
// and its bookkeeping with COMMIT. On PostgreSQL each half is one exchange with the server,
// the first time a statement is seen (run as given) and after (prepared) alike; on both
// products the rows read and the changes made are those of the statements run one by one.
TEST_P(TransactionTest, BeginWithAndCommitWithAreOneExchangeEach) {
    std::optional<testsupport::TurnRelay> relay;
    if (isPg()) {
        m_text = newDatabase();
        if (m_text.isEmpty()) QV_OPEN_STORE();
        relay.emplace(m_pg->port);
        QString viaRelay = m_text;
        viaRelay.replace(QStringLiteral("PORT=%1").arg(m_pg->port),
                         QStringLiteral("PORT=%1").arg(relay->port()));
        ASSERT_TRUE(gCNT.open(viaRelay));
        setDialect();
    } else {
        QV_OPEN_STORE();
    }
    const QString lock = isPg() ? QStringLiteral(" FOR UPDATE") : QString();
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const QString no = QString::number(i);
        gCNT.execute(QStringLiteral("INSERT INTO tk_i (TKType, TKNo, TKRemark) VALUES ('P', '%1', 'new')")
                         .arg(no));
        if (relay) relay->resetTurns();
        Transaction tx(gCNT);
        auto rs = tx.beginWith(QStringLiteral("SELECT * FROM tk_i WHERE TKType = 'P' AND TKNo = '") +
                               no + u'\'' + lock);
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(rs->text(QStringLiteral("TKRemark")), QStringLiteral("new"));
        rs->close();
        const auto results = tx.commitWith(
            {{QStringLiteral("UPDATE tk_i SET TKRemark = 'done' WHERE TKType = 'P' AND TKNo = '") +
                  no + u'\'',
              {},
              false,
              false},
             {QStringLiteral("INSERT INTO tk_i (TKType, TKNo) VALUES (?, ?) RETURNING TKNo"),
              {QStringLiteral("Q"), no},
              true,
              true}});
        if (relay) {
            EXPECT_EQ(relay->turns(), 2);
        }
        ASSERT_EQ(results.size(), 2);
        EXPECT_EQ(results[0].rowsAffected, 1);
        ASSERT_EQ(results[1].firstRow.size(), 1);
        EXPECT_EQ(results[1].firstRow[0].toString(), no);
        EXPECT_FALSE(tx.isOpen());
    }
    // Committed: another program sees every change.
    QSqlQuery other(openPlain());
    ASSERT_TRUE(other.exec(QStringLiteral(
        "SELECT (SELECT count(*) FROM tk_i WHERE TKType = 'P' AND TKRemark = 'done'), "
        "(SELECT count(*) FROM tk_i WHERE TKType = 'Q')")));
    ASSERT_TRUE(other.next());
    EXPECT_EQ(other.value(0).toInt(), 3);
    EXPECT_EQ(other.value(1).toInt(), 3);
}

// A later statement of the last exchange refused: nothing of the transaction is kept, the
// failure is the refused statement's, and the session takes the next transaction.
TEST_P(TransactionTest, ARefusalInTheLastExchangeKeepsNothing) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral("INSERT INTO tk_i (TKType, TKNo, TKRemark) VALUES ('R', '1', 'new')"));
    for (int round = 0; round < 2; ++round) {  // run as given, then prepared
        SCOPED_TRACE(round);
        Transaction tx(gCNT);
        tx.beginWith(QStringLiteral("SELECT * FROM tk_i WHERE TKType = 'R'"))->close();
        try {
            tx.commitWith(
                {{QStringLiteral("UPDATE tk_i SET TKRemark = 'done' WHERE TKType = 'R'"), {}, false, false},
                 {QStringLiteral("INSERT INTO tk_i (TKType, TKNo) VALUES (?, ?)"),
                  {QStringLiteral("R"), QStringLiteral("1")},  // the unique key is taken
                  true,
                  false}});
            ADD_FAILURE() << "the duplicate went in";
        } catch (const RunError& e) {
            EXPECT_TRUE(e.description().contains(QStringLiteral("tk_i_type_no")) ||
                        e.description().contains(QStringLiteral("UNIQUE")))
                << e.description().toStdString();
        }
    }
    EXPECT_EQ(gCNT.query(QStringLiteral("SELECT TKRemark FROM tk_i WHERE TKType = 'R'"))->text(0),
              QStringLiteral("new"));
    Transaction tx(gCNT);
    tx.beginWith(QStringLiteral("SELECT * FROM tk_i WHERE TKType = 'R'"))->close();
    tx.commitWith({{QStringLiteral("UPDATE tk_i SET TKRemark = 'done' WHERE TKType = 'R'"), {}, false, false}});
    EXPECT_EQ(gCNT.query(QStringLiteral("SELECT TKRemark FROM tk_i WHERE TKType = 'R'"))->text(0),
              QStringLiteral("done"));
}

QV_BACKENDS(TransactionTest);

// The server down while a transaction was open: its ROLLBACK cannot reach the server, yet it
// ends the transaction, so once the server is back plain statements run again.
TEST(TransactionRestart, ARollbackDuringTheOutageClearsTheLostTransaction) {
    PrivatePg server;
    QV_START_PRIVATE_PG(server);
    Connection cn;
    ASSERT_TRUE(cn.open(server.connectionText(), 5));
    cn.execute(QStringLiteral("CREATE TABLE zz_t (id integer PRIMARY KEY, a varchar(8))"));
    cn.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (1, 'a')"));
    {
        Transaction tx(cn);
        tx.begin();
        cn.execute(QStringLiteral("UPDATE zz_t SET a = 'b' WHERE id = 1"));
        ASSERT_TRUE(server.stop()) << server.error().toStdString();
        EXPECT_THROW(cn.execute(QStringLiteral("ROLLBACK")), RunError);
    }
    ASSERT_TRUE(server.startAgain()) << server.error().toStdString();
    EXPECT_EQ(cn.query(QStringLiteral("SELECT a FROM zz_t WHERE id = 1"))->text(0),
              QStringLiteral("a"));
    EXPECT_EQ(cn.execute(QStringLiteral("UPDATE zz_t SET a = 'c' WHERE id = 1")), 1);
}

namespace {

struct Column {
    QString name;
    QVariant value;
};

QList<QList<Column>> readAll(std::unique_ptr<Recordset> rs) {
    QList<QList<Column>> out;
    for (; !rs->eof(); rs->moveNext()) {
        QList<Column> row;
        const QStringList names = rs->fieldNames();
        for (int i = 0; i < names.size(); ++i) row.append({names[i], rs->value(i)});
        out.append(row);
    }
    return out;
}

}  // namespace

// A database of its own on the PostgreSQL server of scripts/test, opened as `cn`.
class TransactionPg : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PG(pg);
        m_pg = pg;
        m_name = testsupport::createPgDatabase(pg, QStringLiteral("qvpipe"));
        ASSERT_TRUE(cn.open(testsupport::pgConnectionText(pg, m_name)));
    }
    void TearDown() override {
        cn.close();
        if (!m_name.isEmpty()) testsupport::dropPgDatabase(m_pg, m_name);
    }

    Connection cn;
    testsupport::PgServer m_pg;
    QString m_name;
};

// A query run with BEGIN reads its values as Qt's driver reads them: the same types and
// values, NULLs included, for the column types a store's tables use and more.
TEST_F(TransactionPg, ValuesReadWithBeginAreTheDriversValues) {
    cn.execute(QStringLiteral(
        "CREATE TABLE zz_types (id serial PRIMARY KEY, b boolean, i2 smallint, i8 bigint, "
        "neg bigint, n numeric(12,2), f float8, r real, d date, t time, ts timestamp, "
        "tz timestamptz, v varchar(20), c char(5), tx text, by bytea, u uuid, j json)"));
    cn.execute(QStringLiteral(
        "INSERT INTO zz_types (b, i2, i8, neg, n, f, r, d, t, ts, tz, v, c, tx, by, u, j) VALUES "
        "(true, 7, 9000000000, -5, 1234.50, 2.25, 1.5, '2024-02-29', '13:45:01', "
        "'2024-05-01 08:09:10', '2024-05-01 08:09:10+08', '禮券', 'ab', 'x''y', '\\x00ff41', "
        "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{\"k\": 1}')"));
    cn.execute(QStringLiteral("INSERT INTO zz_types (b) VALUES (NULL)"));
    const QString sql = QStringLiteral("SELECT * FROM zz_types ORDER BY id");
    const auto expected = readAll(cn.query(sql));
    ASSERT_EQ(expected.size(), 2);
    for (int round = 0; round < 2; ++round) {  // run as given, then prepared
        SCOPED_TRACE(round);
        Transaction tx(cn);
        const auto got = readAll(tx.beginWith(sql));
        ASSERT_EQ(got.size(), expected.size());
        for (qsizetype r = 0; r < got.size(); ++r) {
            ASSERT_EQ(got[r].size(), expected[r].size());
            for (qsizetype c = 0; c < got[r].size(); ++c) {
                const Column& a = got[r][c];
                const Column& b = expected[r][c];
                SCOPED_TRACE(b.name.toStdString());
                EXPECT_EQ(a.name, b.name);
                EXPECT_EQ(a.value.metaType(), b.value.metaType());
                EXPECT_EQ(a.value.isNull(), b.value.isNull());
                EXPECT_EQ(a.value, b.value) << a.value.toString().toStdString() << " / "
                                            << b.value.toString().toStdString();
            }
        }
        tx.commitWith({});
    }
}

// Another program changes a table's columns under a kept query: the next transaction's read
// is prepared anew and sees the new column; nothing fails.
TEST_F(TransactionPg, AChangedTableIsReadAnew) {
    cn.execute(QStringLiteral("CREATE TABLE zz_t (id integer PRIMARY KEY, a varchar(8))"));
    cn.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (1, 'a')"));
    const QString sql = QStringLiteral("SELECT * FROM zz_t WHERE a = 'a' FOR UPDATE");
    for (int round = 0; round < 3; ++round) {
        Transaction tx(cn);
        EXPECT_EQ(tx.beginWith(sql)->fieldCount(), 2);
        tx.commitWith({});
    }
    {
        QSqlDatabase other = testsupport::openPgDatabase(m_pg, m_name, QStringLiteral("qv-other"));
        QSqlQuery q(other);
        ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE zz_t ADD COLUMN b integer DEFAULT 5")));
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("qv-other"));
    Transaction tx(cn);
    auto rs = tx.beginWith(sql);
    EXPECT_EQ(rs->fieldCount(), 3);
    EXPECT_EQ(rs->value(QStringLiteral("b")).toInt(), 5);
    tx.commitWith({{QStringLiteral("UPDATE zz_t SET a = 'a' WHERE id = 1"), {}, false, false}});
}

// A statement the server runs as written but will not prepare (a value lifted out of
// "'x' IS NOT NULL" has no type to take): each transaction still reads its row; the refused preparation, made
// before a transaction begins, harms none of them.
TEST_F(TransactionPg, AStatementThatCannotBePreparedRunsAsWritten) {
    cn.execute(QStringLiteral("CREATE TABLE zz_t (id integer PRIMARY KEY, a varchar(8))"));
    cn.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (1, 'ab')"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Transaction tx(cn);
        auto rs = tx.beginWith(
            QStringLiteral("SELECT id FROM zz_t WHERE a = 'ab' AND 'x' IS NOT NULL FOR UPDATE"));
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(rs->value(0).toInt(), 1);
        rs->close();
        const auto results =
            tx.commitWith({{QStringLiteral("UPDATE zz_t SET a = 'ab' WHERE id = 1 AND 'x' IS NOT NULL"),
                            {},
                            false,
                            false}});
        EXPECT_EQ(results.at(0).rowsAffected, 1);
    }
}

// A step that returns rows gives, through the last exchange, the command's count: the rows a
// SELECT gave, the rows an UPDATE ... RETURNING changed.
TEST_F(TransactionPg, AStepReturningRowsCountsItsCommandsRows) {
    cn.execute(QStringLiteral("CREATE TABLE zz_t (id integer PRIMARY KEY, a varchar(8))"));
    cn.execute(QStringLiteral("INSERT INTO zz_t VALUES (1, 'a'), (2, 'a'), (3, 'b')"));
    for (int round = 0; round < 2; ++round) {  // as given, then prepared
        SCOPED_TRACE(round);
        Transaction tx(cn);
        tx.beginWith(QStringLiteral("SELECT * FROM zz_t WHERE id = 1 FOR UPDATE"))->close();
        const auto results = tx.commitWith(
            {{QStringLiteral("SELECT id FROM zz_t ORDER BY id"), {}, false, true},
             {QStringLiteral("UPDATE zz_t SET a = ? WHERE a = ? RETURNING id"),
              {QStringLiteral("a"), QStringLiteral("a")},
              true,
              true}});
        ASSERT_EQ(results.size(), 2);
        EXPECT_EQ(results[0].rowsAffected, 3);
        EXPECT_EQ(results[0].firstRow.value(0).toInt(), 1);
        EXPECT_EQ(results[1].rowsAffected, 2);
    }
}

namespace {
// Another program adds a column to the table.
void alterElsewhere(const testsupport::PgServer& pg, const QString& database, const QString& sql) {
    {
        QSqlDatabase other = testsupport::openPgDatabase(pg, database, QStringLiteral("qv-alter"));
        QSqlQuery q(other);
        ASSERT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("qv-alter"));
}
}  // namespace

// Another program's ALTER TABLE between two runs of a kept statement: where nothing was done
// before it (outside a transaction, or as a transaction's first statement) the statement is
// prepared anew and runs as plain SQL would; later in a transaction the call fails and
// nothing of the transaction is kept.
TEST_F(TransactionPg, AKeptStatementAfterAnotherProgramsAlterTable) {
    cn.execute(QStringLiteral("CREATE TABLE zz_t (id integer PRIMARY KEY, a varchar(8))"));
    cn.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (1, 'a')"));
    const QString select = QStringLiteral("SELECT * FROM zz_t WHERE a = 'a'");
    const Connection::Step returning{QStringLiteral("UPDATE zz_t SET a = ? WHERE id = ? RETURNING *"),
                                     {QStringLiteral("a"), 1},
                                     true,
                                     true};
    const struct {
        const char* name;
        bool runsAgain;
        // Runs the statement; gives the number of columns it returned.
        std::function<int()> run;
    } cases[] = {
        {"outside a transaction", true, [&] { return cn.query(select)->fieldCount(); }},
        {"first statement after BEGIN", true,
         [&] {
             Transaction tx(cn);
             tx.begin();
             const int n = cn.query(select)->fieldCount();
             tx.commit();
             return n;
         }},
        {"first statement with BEGIN", true,
         [&] {
             Transaction tx(cn);
             const int n = tx.beginWith(select + QStringLiteral(" FOR UPDATE"))->fieldCount();
             tx.commitWith({});
             return n;
         }},
        {"last exchange of a fresh transaction", true,
         [&] {
             {
                 // An exchange that begins a transaction prepares the shapes seen before.
                 Transaction prepare(cn);
                 prepare.beginWith(QStringLiteral("SELECT id FROM zz_t WHERE id = 0"))->close();
                 prepare.commitWith({});
             }
             Transaction tx(cn);
             tx.begin();
             return int(tx.commitWith({returning}).at(0).firstRow.size());
         }},
        {"last exchange after a locking read", false,
         [&] {
             Transaction tx(cn);
             tx.beginWith(QStringLiteral("SELECT id FROM zz_t WHERE id = 1 FOR UPDATE"))->close();
             return int(tx.commitWith({{QStringLiteral("UPDATE zz_t SET a = 'b' WHERE id = ?"),
                                        {1},
                                        true,
                                        false},
                                       returning})
                            .at(1)
                            .firstRow.size());
         }},
        {"after a change in the transaction", false,
         [&] {
             Transaction tx(cn);
             tx.begin();
             cn.execute(QStringLiteral("UPDATE zz_t SET a = 'b' WHERE id = 1"));
             const int n = cn.query(select + QStringLiteral(" OR a = 'b'"))->fieldCount();
             cn.execute(QStringLiteral("UPDATE zz_t SET a = 'a' WHERE id = 1"));
             tx.commit();
             return n;
         }},
    };
    int columns = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept: run as given, then prepared.
        for (int round = 0; round < 3; ++round) ASSERT_EQ(c.run(), columns);
        alterElsewhere(m_pg, m_name,
                       QStringLiteral("ALTER TABLE zz_t ADD COLUMN c%1 integer DEFAULT 5").arg(columns));
        ++columns;
        if (c.runsAgain) {
            EXPECT_EQ(c.run(), columns);
        } else {
            EXPECT_THROW(c.run(), RunError);
            EXPECT_EQ(cn.query(QStringLiteral("SELECT a FROM zz_t WHERE id = 1"))->text(0),
                      QStringLiteral("a"));
        }
        // And from then on as before.
        EXPECT_EQ(c.run(), columns);
    }
}
