#include <QSqlDatabase>
#include <QSqlQuery>

#include "core/runerror.h"
#include "db/transaction.h"
#include "tests/db/dbfixture.h"
#include "tests/db/privatepg.h"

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

QV_BACKENDS(TransactionTest);

// The server down while a transaction was open: its ROLLBACK cannot reach the server, yet it
// ends the transaction, so once the server is back plain statements run again.
TEST(TransactionRestart, ARollbackDuringTheOutageClearsTheLostTransaction) {
    PrivatePg server;
    if (!server.start()) {
        if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << server.error().toStdString();
        GTEST_SKIP() << "cannot start a PostgreSQL server: " << server.error().toStdString();
    }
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
