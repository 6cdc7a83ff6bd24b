/*
 * Exercises Connection and Recordset on each backend the DbTest fixture provides, with isPg()
 * choosing the PostgreSQL expectations: statements run with row counts, fields read by name in any
 * case or by position, and failures are thrown as RunError and recorded in errors(). Much of it
 * concerns statements the layer keeps prepared by shape, with their literals lifted out. Such a
 * statement must follow tables changed by this or another program, keep open results readable,
 * count and fail as a first run does, and leave transactions as they were. Further tests cover a
 * PostgreSQL server restarted under a connection, failed opens, and ConnText parsing and
 * maskPassword.
 */
#include <pwd.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>

#include "core/runerror.h"
#include "db/connstr.h"
#include "db/literals.h"
#include "tests/db/dbfixture.h"
#include "tests/db/privatepg.h"

using Conn = DbTest;

TEST_P(Conn, RunsStatementsAndReadsFieldsByNameAnyCase) {
    QV_OPEN_STORE();
    EXPECT_TRUE(gCNT.isOpen());
    // execute returns the number of rows touched: each INSERT gives 1.
    EXPECT_EQ(
        gCNT.execute(QStringLiteral(
            "INSERT INTO tk_i (TKType, TKNo, TKPrice, TKBatch) VALUES ('CG', '0001', 100, NULL)")),
        1);
    EXPECT_EQ(gCNT.execute(QStringLiteral("INSERT INTO tk_i (TKType, TKNo, TKPrice, TKRemark) "
                                          "VALUES ('CG', '0002', 50, '中文 ''備註''')")),
              1);
    // The UPDATE matches both CG rows, so it counts 2.
    EXPECT_EQ(gCNT.execute(QStringLiteral("UPDATE tk_i SET UStoreID = 'S1' WHERE TKType = 'CG'")),
              2);

    auto rs =
        gCNT.query(QStringLiteral("SELECT RNo, TKNo, TKBatch, TKRemark FROM tk_i ORDER BY TKNo"));
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->fieldCount(), 4);
    // The names are compared lowercased, so only their spelling and order count.
    EXPECT_EQ(rs->fieldNames().join(u',').toLower(), QStringLiteral("rno,tkno,tkbatch,tkremark"));
    EXPECT_EQ(rs->text(QStringLiteral("tkno")), QStringLiteral("0001"));
    EXPECT_EQ(rs->text(QStringLiteral("TKNO")), QStringLiteral("0001"));
    // A NULL field reads as isNull and as empty text.
    EXPECT_TRUE(rs->isNull(QStringLiteral("TKBatch")));
    EXPECT_EQ(rs->text(QStringLiteral("TKBatch")), QString());
    // Position 1 is TKNo, the second column selected.
    EXPECT_EQ(rs->text(1), QStringLiteral("0001"));
    rs->moveNext();
    ASSERT_FALSE(rs->eof());
    // The doubled quotes in the inserted literal read back as single quotes.
    EXPECT_EQ(rs->text(QStringLiteral("TKRemark")), QStringLiteral("中文 '備註'"));
    // An unknown name, a position past the four columns, and any read after the last row each
    // throw RunError.
    EXPECT_THROW(rs->value(QStringLiteral("NoSuchField")), RunError);
    EXPECT_THROW(rs->value(9), RunError);
    rs->moveNext();
    EXPECT_TRUE(rs->eof());
    EXPECT_THROW(rs->value(0), RunError);
    rs->close();

    // The number of the row inserted last.
    gCNT.execute(QStringLiteral("INSERT INTO tk_i (TKType, TKNo) VALUES ('CG', '0003')"));
    // The third row inserted gets RNo 3, read with the dialect's own last-row query, as listed in
    // the SetDBType table.
    auto last = gCNT.query(isPg() ? QStringLiteral(" SELECT lastval() AS NewRNo ")
                                  : QStringLiteral(" SELECT last_insert_rowid() AS NewRNo "));
    EXPECT_EQ(last->text(QStringLiteral("NewRNo")), QStringLiteral("3"));
}

TEST_P(Conn, RunsTheSameShapeWhileAnEarlierResultIsOpen) {
    QV_OPEN_STORE();
    gCNT.execute(
        QStringLiteral("INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES ('T', 'a', 'A')"));
    gCNT.execute(
        QStringLiteral("INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES ('T', 'b', 'B')"));
    // The two selects share a shape and differ only in their literal, yet each gets its own open
    // result: outer still reads A after inner is made.
    auto outer = gCNT.query(QStringLiteral("SELECT Dscp FROM xxCODE WHERE Code = 'a'"));
    auto inner = gCNT.query(QStringLiteral("SELECT Dscp FROM xxCODE WHERE Code = 'b'"));
    EXPECT_EQ(outer->text(0), QStringLiteral("A"));
    EXPECT_EQ(inner->text(0), QStringLiteral("B"));
    outer.reset();
    inner.reset();
    // With both results released, the shape keeps running and returns the right row.
    for (int i = 0; i < 3; ++i) {
        auto again = gCNT.query(QStringLiteral("SELECT Dscp FROM xxCODE WHERE Code = 'b'"));
        EXPECT_EQ(again->text(0), QStringLiteral("B"));
    }
}

TEST_P(Conn, AKeptStatementFollowsAChangedTable) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral("CREATE TABLE zz_t (K varchar(4), A varchar(8), B varchar(8))"));
    gCNT.execute(QStringLiteral("INSERT INTO zz_t (K, A, B) VALUES ('k', 'a1', 'b1')"));
    const QString sql = QStringLiteral("SELECT * FROM zz_t WHERE K = 'k'");
    // The same text is run twice before the table changes, so the later runs reuse the kept
    // statement.
    for (int i = 0; i < 2; ++i) {
        auto rs = gCNT.query(sql);
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(rs->text(QStringLiteral("B")), QStringLiteral("b1"));
        EXPECT_EQ(rs->text(QStringLiteral("b")), QStringLiteral("b1"));
        EXPECT_EQ(rs->fieldCount(), 3);
    }
    // Columns before B removed, one added: positions read earlier by name no longer hold.
    gCNT.execute(QStringLiteral("ALTER TABLE zz_t DROP COLUMN A"));
    gCNT.execute(QStringLiteral("ALTER TABLE zz_t ADD COLUMN C varchar(8)"));
    gCNT.execute(QStringLiteral("UPDATE zz_t SET C = 'c1' WHERE K = 'k'"));
    for (int i = 0; i < 2; ++i) {
        auto rs = gCNT.query(sql);
        ASSERT_FALSE(rs->eof());
        // After DROP A and ADD C the count is still 3 (K, B, C), and names resolve to the new
        // positions.
        EXPECT_EQ(rs->fieldCount(), 3);
        EXPECT_EQ(rs->text(QStringLiteral("B")), QStringLiteral("b1"));
        EXPECT_EQ(rs->text(QStringLiteral("c")), QStringLiteral("c1"));
        EXPECT_THROW(rs->value(QStringLiteral("A")), RunError);
    }
    // Changed through another connection of the program.
    {
        // The second Connection is opened on the same text and destroyed at the end of the block,
        // before gCNT runs the statement again.
        Connection other;
        ASSERT_TRUE(other.open(m_text));
        other.execute(QStringLiteral("ALTER TABLE zz_t ADD COLUMN D varchar(8)"));
    }
    auto rs = gCNT.query(sql);
    ASSERT_FALSE(rs->eof());
    // The column D added through the other connection is seen: four columns, D still NULL.
    EXPECT_EQ(rs->fieldCount(), 4);
    EXPECT_TRUE(rs->isNull(QStringLiteral("d")));
    EXPECT_EQ(rs->text(QStringLiteral("C")), QStringLiteral("c1"));
}

// Another program changes the table under a kept statement: the statement is prepared anew
// and reads the new columns, their defaults included, on its next run.
// A kept statement's later runs read values of the same types as its first run and as the
// driver itself (SQLite reads them past the driver once the statement is known).
TEST_P(Conn, AKeptSelectReadsTheSameValuesOnEveryRun) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral(
        "CREATE TABLE zz_v (K varchar(4), T varchar(20), I integer, R real, N varchar(4))"));
    gCNT.execute(QStringLiteral(
        "INSERT INTO zz_v (K, T, I, R, N) VALUES ('k', '中文 ''x''', 42, 2.5, NULL)"));
    gCNT.execute(QStringLiteral("INSERT INTO zz_v (K, T, I, R, N) VALUES ('k', '', -7, 0, 'n')"));
    const QString sql = QStringLiteral("SELECT * FROM zz_v WHERE K = 'k' ORDER BY I");
    // The expected rows come from a plain session outside the layer, so the layer's values are
    // checked against the driver's own.
    QSqlDatabase other = openPlain();
    QSqlQuery plain(other);
    ASSERT_TRUE(plain.exec(sql)) << plain.lastError().text().toStdString();
    QList<QVariantList> expected;
    while (plain.next()) {
        QVariantList row;
        for (int i = 0; i < plain.record().count(); ++i) row.append(plain.value(i));
        expected.append(row);
    }
    plain.finish();
    ASSERT_EQ(expected.size(), 2);
    // The first run prepares the statement and the later ones reuse it; each run must match type,
    // nullness and value column by column.
    for (int run = 0; run < 3; ++run) {
        auto rs = gCNT.query(sql);
        EXPECT_EQ(rs->fieldNames().join(u',').toLower(), QStringLiteral("k,t,i,r,n")) << run;
        for (const QVariantList& row : expected) {
            ASSERT_FALSE(rs->eof()) << run;
            for (int i = 0; i < row.size(); ++i) {
                const QVariant v = rs->value(i);
                EXPECT_EQ(v.metaType(), row.at(i).metaType()) << run << " column " << i;
                EXPECT_EQ(v.isNull(), row.at(i).isNull()) << run << " column " << i;
                EXPECT_EQ(v, row.at(i)) << run << " column " << i;
            }
            rs->moveNext();
        }
        EXPECT_TRUE(rs->eof()) << run;
    }
    // Run as a command, it counts the same on every run.
    const long counted = gCNT.execute(sql);
    for (int run = 0; run < 2; ++run) EXPECT_EQ(gCNT.execute(sql), counted) << run;
    // An empty result, then rows: the same columns either way.
    const QString none = QStringLiteral("SELECT K, I FROM zz_v WHERE K = 'none'");
    EXPECT_TRUE(gCNT.query(none)->eof());
    gCNT.execute(QStringLiteral("INSERT INTO zz_v (K, I) VALUES ('none', 1)"));
    auto rs = gCNT.query(none);
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->fieldCount(), 2);
    EXPECT_EQ(rs->text(QStringLiteral("I")), QStringLiteral("1"));
}

TEST_P(Conn, AKeptStatementFollowsAnotherProgramsChange) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral("CREATE TABLE zz_t (K varchar(4), A varchar(8))"));
    gCNT.execute(QStringLiteral("INSERT INTO zz_t (K, A) VALUES ('k', 'a1')"));
    const QString sql = QStringLiteral("SELECT * FROM zz_t WHERE K = 'k'");
    // Two runs before the change, so the statement is kept before another session alters the
    // table.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(gCNT.query(sql)->fieldCount(), 2);
    QSqlDatabase other = openPlain();
    auto change = [&](const char* ddl) {
        QSqlQuery q(other);
        ASSERT_TRUE(q.exec(QString::fromLatin1(ddl))) << q.lastError().text().toStdString();
    };

    change("ALTER TABLE zz_t ADD COLUMN D varchar(8) DEFAULT 'dflt'");
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<Recordset> rs;
        ASSERT_NO_THROW(rs = gCNT.query(sql));
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(rs->fieldCount(), 3);
        // The column added with a default reads dflt on the existing row.
        EXPECT_EQ(rs->text(QStringLiteral("D")), QStringLiteral("dflt"));
        EXPECT_EQ(rs->text(QStringLiteral("A")), QStringLiteral("a1"));
    }

    // Inside a transaction, as the first statement after BEGIN.
    change("ALTER TABLE zz_t ADD COLUMN E integer DEFAULT 7");
    // The first statement after BEGIN is the changed one, and it must still run without throwing.
    gCNT.execute(QStringLiteral("BEGIN"));
    {
        std::unique_ptr<Recordset> rs;
        ASSERT_NO_THROW(rs = gCNT.query(sql));
        EXPECT_EQ(rs->fieldCount(), 4);
        EXPECT_EQ(rs->text(QStringLiteral("E")), QStringLiteral("7"));
    }
    gCNT.execute(QStringLiteral("UPDATE zz_t SET A = 'a2' WHERE K = 'k'"));
    // The COMMIT must succeed, and the update made in the transaction is read back after it.
    EXPECT_NO_THROW(gCNT.execute(QStringLiteral("COMMIT")));
    EXPECT_EQ(gCNT.query(sql)->text(QStringLiteral("A")), QStringLiteral("a2"));

    // A column removed.
    change("ALTER TABLE zz_t DROP COLUMN A");
    {
        // With A dropped the columns are K, D and E, so three remain and reading A throws.
        auto rs = gCNT.query(sql);
        EXPECT_EQ(rs->fieldCount(), 3);
        EXPECT_THROW(rs->value(QStringLiteral("A")), RunError);
        EXPECT_EQ(rs->text(QStringLiteral("D")), QStringLiteral("dflt"));
    }

    // Later in a transaction the statement cannot be run again unnoticed on PostgreSQL: the
    // transaction fails as a whole, its COMMIT included.
    change("ALTER TABLE zz_t ADD COLUMN F varchar(8) DEFAULT 'f'");
    gCNT.execute(QStringLiteral("BEGIN"));
    gCNT.execute(QStringLiteral("UPDATE zz_t SET D = 'd2' WHERE K = 'k'"));
    // On PostgreSQL the failed select aborts the transaction, so COMMIT throws too and the update
    // to d2 is lost, leaving dflt. On SQLite the select reads F and the commit keeps d2.
    if (isPg()) {
        EXPECT_THROW(gCNT.query(sql), RunError);
        EXPECT_THROW(gCNT.execute(QStringLiteral("COMMIT")), RunError);
        EXPECT_EQ(gCNT.query(sql)->text(QStringLiteral("D")), QStringLiteral("dflt"));
    } else {
        auto rs = gCNT.query(sql);
        EXPECT_EQ(rs->text(QStringLiteral("F")), QStringLiteral("f"));
        // The result is released so no read is open when COMMIT runs.
        rs.reset();
        gCNT.execute(QStringLiteral("COMMIT"));
        EXPECT_EQ(gCNT.query(sql)->text(QStringLiteral("D")), QStringLiteral("d2"));
    }
    // Either way, the next run outside a transaction sees F.
    EXPECT_EQ(gCNT.query(sql)->text(QStringLiteral("F")), QStringLiteral("f"));
}

// Another program changes a table while a result of it is still being read and other
// statements run between its rows: the open result reads on to its end with the columns it
// started with, and later statements see the new columns.
TEST_P(Conn, AnOpenResultSurvivesAnotherProgramsChangeOfItsTable) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral("CREATE TABLE zz_t (K varchar(4), A varchar(8), B varchar(8))"));
    // Six rows: a0..a5 and b0..b5, read back in order below.
    for (int i = 0; i < 6; ++i)
        gCNT.execute(
            QStringLiteral("INSERT INTO zz_t (K, A, B) VALUES ('k', 'a%1', 'b%1')").arg(i));
    QSqlDatabase other = openPlain();
    const char* const changes[] = {
        "ALTER TABLE zz_t ADD COLUMN C%1 varchar(8) DEFAULT 'c'",
        "ALTER TABLE zz_t DROP COLUMN C%1",
    };
    // Without literals, with literals (a kept statement), and a kept one run again while
    // an earlier result of it is open.
    const char* const selects[] = {"select * from zz_t", "select * from zz_t where K = 'k'"};
    // round numbers the changes: round 1 adds C1, round 2 drops C1 (round − 1), round 3 adds C3
    // and round 4 drops C3, so each drop removes the column the add just before it made.
    int round = 0;
    for (const char* select : selects) {
        for (const char* change : changes) {
            SCOPED_TRACE(std::string(select) + " / " + change);
            ++round;
            auto rs = gCNT.query(QString::fromLatin1(select));
            ASSERT_FALSE(rs->eof());
            // The column count is taken when the result opens; each row must keep it, though the
            // table changes right after.
            const int columns = rs->fieldCount();
            QSqlQuery ddl(other);
            // On PostgreSQL the open result holds no lock: it was read whole.
            ASSERT_TRUE(
                ddl.exec(QString::fromLatin1(change).arg(change == changes[1] ? round - 1 : round)))
                << ddl.lastError().text().toStdString();
            int rows = 0;
            while (!rs->eof()) {
                EXPECT_EQ(rs->fieldCount(), columns);
                EXPECT_EQ(rs->text(QStringLiteral("A")), QStringLiteral("a%1").arg(rows));
                EXPECT_EQ(rs->text(QStringLiteral("B")), QStringLiteral("b%1").arg(rows));
                // Every column of each row is read, an added or dropped one included, and none may
                // throw.
                for (int i = 0; i < columns; ++i) rs->value(i);
                // Other statements between the rows, the same shape among them.
                auto again = gCNT.query(QString::fromLatin1(select));
                EXPECT_FALSE(again->eof());
                gCNT.query(QStringLiteral("SELECT K FROM zz_t WHERE K = 'x'"));
                ++rows;
                rs->moveNext();
            }
            EXPECT_EQ(rows, 6);
            auto fresh = gCNT.query(QString::fromLatin1(select));
            // A fresh run sees four columns after an add (K, A, B and the new C) and three after a
            // drop.
            EXPECT_EQ(fresh->fieldCount(), change == changes[0] ? 4 : 3);
            if (change == changes[0]) {
                EXPECT_EQ(fresh->text(QStringLiteral("C%1").arg(round)), QStringLiteral("c"));
            }
        }
    }
}

// A row-by-row update loop while another program writes to the same database between the
// rows (a second till): each update is taken.
TEST_P(Conn, UpdatesBetweenTheRowsOfAnOpenResultWhileAnotherProgramWrites) {
    QV_OPEN_STORE();
    for (int i = 0; i < 4; ++i)
        gCNT.execute(
            QStringLiteral("INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES ('T', 'c%1', 'd')")
                .arg(i));
    QSqlDatabase other = openPlain();
    auto rs =
        gCNT.query(QStringLiteral("SELECT Code FROM xxCODE WHERE CodeType = 'T' ORDER BY Code"));
    int n = 0;
    // For each of the four T rows the other session first inserts a U row, then gCNT updates the
    // current T row; each update must touch exactly one row.
    for (; !rs->eof(); rs->moveNext(), ++n) {
        QSqlQuery q(other);
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES "
                                          "('U', 'u%1', 'd')")
                               .arg(n)));
        // QuotStr quotes the code read from the open result for the WHERE literal.
        EXPECT_EQ(gCNT.execute(QStringLiteral("UPDATE xxCODE SET Dscp = 'x' WHERE CodeType = 'T' "
                                              "AND Code = ") +
                               QuotStr(rs->text(0))),
                  1);
    }
    EXPECT_EQ(n, 4);
    EXPECT_EQ(
        gCNT.query(QStringLiteral("SELECT count(*) AS n FROM xxCODE WHERE Dscp = 'x'"))->text(0),
        QStringLiteral("4"));
}

TEST_P(Conn, AnOpenResultReadsToItsEndWhileManyOtherStatementsRun) {
    QV_OPEN_STORE();
    for (const char* code : {"a", "b", "c"})
        gCNT.execute(QStringLiteral("INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES ('T', '%1', "
                                    "'D')")
                         .arg(QLatin1String(code)));
    auto open =
        gCNT.query(QStringLiteral("SELECT Code FROM xxCODE WHERE CodeType = 'T' ORDER BY Code"));
    // The open result has read only its first row when the update and the flood of other shapes
    // run.
    EXPECT_EQ(open->text(0), QStringLiteral("a"));
    // A change between the rows, as a row-by-row update loop makes.
    gCNT.execute(
        QStringLiteral("UPDATE xxCODE SET Dscp = 'x' WHERE CodeType = 'T' AND Code = 'a'"));
    // More statement shapes than are kept.
    for (int i = 0; i < 300; ++i)
        gCNT.query(QStringLiteral("SELECT %1 AS n FROM xxCODE WHERE Code = 'a'").arg(i));
    // It must still give b, then c, then end.
    open->moveNext();
    ASSERT_FALSE(open->eof());
    EXPECT_EQ(open->text(0), QStringLiteral("b"));
    open->moveNext();
    ASSERT_FALSE(open->eof());
    EXPECT_EQ(open->text(0), QStringLiteral("c"));
    open->moveNext();
    EXPECT_TRUE(open->eof());
}

TEST_P(Conn, LeftAndRightWorkOnCharacters) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral(
        "INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES ('TKType01', 'CG', '折價券')"));
    gCNT.execute(QStringLiteral(
        "INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES ('PayType', '1', '現金')"));
    // Left(CodeType,6) picks TKType01 but not PayType, whose first six characters are PayTyp.
    auto rs = gCNT.query(
        QStringLiteral("SELECT  Code, Dscp From xxCODE Where Left(CodeType,6) = 'TKType'"));
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->text(QStringLiteral("Code")), QStringLiteral("CG"));
    rs->moveNext();
    EXPECT_TRUE(rs->eof());
    // Left and Right count characters: two of the three-character text on the left, one on the
    // right.
    auto cjk = gCNT.query(QStringLiteral(
        "SELECT Left(Dscp, 2) AS L, Right(Dscp, 1) AS R FROM xxCODE WHERE Code = 'CG'"));
    EXPECT_EQ(cjk->text(QStringLiteral("L")), QStringLiteral("折價"));
    EXPECT_EQ(cjk->text(QStringLiteral("R")), QStringLiteral("券"));
}

TEST_P(Conn, FailingStatementThrowsAndIsRecorded) {
    QV_OPEN_STORE();
    try {
        gCNT.query(QStringLiteral("SELECT * FROM no_such_table WHERE x = 'a'"));
        FAIL() << "no error";
    } catch (const RunError& e) {
        EXPECT_FALSE(e.description().isEmpty());
    }
    // The failed query leaves exactly one entry in errors(), with a description.
    ASSERT_EQ(gCNT.errors().size(), 1);
    EXPECT_FALSE(gCNT.errors().first().description.isEmpty());
    // A unique key violation through the lifted-literal path.
    gCNT.execute(QStringLiteral("INSERT INTO tk_i (TKType, TKNo) VALUES ('CG', '1')"));
    EXPECT_THROW(gCNT.execute(QStringLiteral("INSERT INTO tk_i (TKType, TKNo) VALUES ('CG', '1')")),
                 RunError);
    // After close, execute throws and records kErrNotConnected as its first error.
    gCNT.close();
    EXPECT_FALSE(gCNT.isOpen());
    EXPECT_THROW(gCNT.execute(QStringLiteral("DELETE FROM tk_i")), RunError);
    EXPECT_EQ(gCNT.errors().first().number, kErrNotConnected);
}

TEST_P(Conn, ExposesProviderAndDataSource) {
    QV_OPEN_STORE();
    // These ODBC-style texts report MSDASQL.1 as provider, and connectionString() returns the text
    // as it was opened.
    EXPECT_EQ(gCNT.provider(), QStringLiteral("MSDASQL.1"));
    EXPECT_EQ(gCNT.connectionString(), m_text);
    if (isPg()) {
        EXPECT_EQ(gCNT.property(QStringLiteral("Data Source")), m_pg->host);
    } else {
        EXPECT_TRUE(gCNT.property(QStringLiteral("data source")).endsWith(QStringLiteral(".db")));
    }
    // PWD reads empty.
    EXPECT_EQ(gCNT.property(QStringLiteral("PWD")), QString());
}

TEST_P(Conn, TheSystemsStatementsRunAsWritten) {
    QV_OPEN_STORE();
    // The current-time expression of each dialect, as gSQLNow holds it in the SetDBType table.
    const QString now = isPg()
                            ? QStringLiteral("now()")
                            : QStringLiteral("strftime('%Y-%m-%d %H:%M:%S' , 'now', 'localtime')");
    const QString where = QStringLiteral(" Where tktype = 'CG'   and tkno = '0001'");
    // The statements keep the spacing, case and mixed table-name case the program writes, and each
    // must run without throwing.
    const QStringList statements = {
        QStringLiteral("INSERT INTO TK_I (  CSNO ,  TKBatch,  TKType,  TKNo,  TKPrice,  TKDateS,  "
                       "TKDateU,  TKDateE,  CheckNo , StoreID,  DelMark ,  UStoreID ,  EStoreID ,  "
                       "TKRemark,  FileDate  ) VALUES ( '', 'B1', 'CG', '0001', 100, '2024/03/01', "
                       "NULL, NULL, '', 'S01', '', '', '', '', ") +
            now + QStringLiteral(") "),
        QStringLiteral("update tk_i set tkdateu = '2024/03/05' , ustoreid = 'S02' , TKRemark = "
                       "'回收' , upddate = '2024/03/05 10:20:30'") +
            where,
        QStringLiteral("update tk_i set tkdateu = '2024/03/05' , ustoreid = 'S02' , TKRemark = '' "
                       ", DelMark = 'V'  , upddate = '2024/03/05 10:20:30'") +
            where,
        QStringLiteral("update tk_i set tkdateu = NULL  , ustoreid = ''  , CheckNo = ''  , DelMark "
                       "= ''  , upddate = '2024/03/05 10:20:30'") +
            where,
        QStringLiteral("UPDATE TK_I SET  CSNO = '',  TKBatch = 'B1',  TKType = 'CG',  TKNo = "
                       "'0001',  TKPrice = 100,  TKDateS = '2024/03/01',  TKDateU = NULL,  TKDateE "
                       "= NULL,  CheckNo = '',  StoreID = 'S01',  DelMark = '',  UStoreID = '',  "
                       "EStoreID = '',  TKRemark = '',  FileDate =  FileDate ,  UpdDate =  ") +
            now + QStringLiteral(" WHERE RNo = 1"),
        QStringLiteral(
            "INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES ('PayType', '3', '悠遊卡')"),
        QStringLiteral("INSERT INTO store (StoreID, ZoneNo, ListNo) VALUES ('S02', 'N', 2)"),
    };
    for (const QString& sql : statements) EXPECT_NO_THROW(gCNT.execute(sql)) << sql.toStdString();
    // Where 1 <> 1 returns no rows, but the statement must still run.
    const QStringList queries = {
        QStringLiteral("select * from tk_i ") + where,
        QStringLiteral("Select StoreID from store order by zoneno , listno  "),
        QStringLiteral(
            "SELECT  Code, Dscp From xxCODE Where Left(CodeType,6) = 'TKType' ORDER BY code "),
        QStringLiteral("Select *  from xxPARAM WHERE ParamID = '.HelpDesk0800'"),
        QStringLiteral(" Select * From xxCode ") +
            (isPg() ? QStringLiteral(" WHERE upper(CodeType) = 'PAYTYPE' ")
                    : QStringLiteral(" WHERE CodeType = 'PayType' ")) +
            QStringLiteral(" And Dscp = '悠遊卡' "),
        QStringLiteral("Select * from vippointi  Where 1 <> 1 "),
    };
    for (const QString& sql : queries) EXPECT_NO_THROW(gCNT.query(sql)) << sql.toStdString();
    auto rs = gCNT.query(QStringLiteral("select * from tk_i ") + where);
    // TKPrice is compared as a number, so 100 and 100.0 both pass.
    EXPECT_EQ(rs->text(QStringLiteral("TKPrice")).toDouble(), 100.0);
    EXPECT_TRUE(rs->isNull(QStringLiteral("TKDateU")));
    // Only TKDateU was given NULL; the empty texts stay non-null.
    EXPECT_FALSE(rs->isNull(QStringLiteral("UStoreID")));  // '' stays an empty text
    EXPECT_EQ(rs->text(QStringLiteral("UStoreID")), QString());

    // The start-up upgrade: PostgreSQL takes all three; SQLite cannot alter a column (its
    // text columns have no width to widen) and takes the new column.
    EXPECT_THROW(gCNT.query(QStringLiteral("Select oldvipno from vippointi  Where 1 <> 1 ")),
                 RunError);
    const QStringList upgrade =
        isPg()
            ? QStringList{QStringLiteral(
                              "Alter Table MATLIST Alter Column MatType TYPE Varchar(20) "),
                          QStringLiteral(
                              "ALTER TABLE vippointi ADD COLUMN oldvipno varchar(15) NULL"),
                          QStringLiteral(
                              "Alter Table vcardlog Alter Column cardno TYPE varchar(30) ")}
            : QStringList{QStringLiteral("ALTER TABLE VIPPointI ADD OldVIPNo nvarChar(15) NULL ")};
    for (const QString& sql : upgrade) EXPECT_NO_THROW(gCNT.execute(sql)) << sql.toStdString();
    EXPECT_NO_THROW(gCNT.query(QStringLiteral("Select oldvipno from vippointi  Where 1 <> 1 ")));
}

// A statement the layer cannot keep prepared runs as given, and the attempt leaves an open
// transaction as it was: the change made before it is committed.
TEST_P(Conn, AStatementThatCannotBePreparedLeavesTheTransactionIntact) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral("CREATE TABLE zz_t (id integer, a varchar(8))"));
    gCNT.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (1, 'a1')"));
    gCNT.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (2, 'a2')"));
    const QStringList awkward = {
        // The bound form has no type for the value.
        QStringLiteral("UPDATE zz_t SET a = 'y' WHERE 'x' IS NOT NULL AND id = 2"),
        QStringLiteral("SELECT id FROM zz_t WHERE 'x' IS NULL"),
        // A literal glued to the next word.
        QStringLiteral("UPDATE zz_t SET a='q'WHERE id = 2"),
    };
    for (const QString& sql : awkward) {
        SCOPED_TRACE(sql.toStdString());
        // Row 1 is reset to a1 outside the transaction; inside it the update to b1 is followed by
        // the awkward statement and COMMIT.
        gCNT.execute(QStringLiteral("UPDATE zz_t SET a = 'a1' WHERE id = 1"));
        gCNT.execute(QStringLiteral("BEGIN"));
        gCNT.execute(QStringLiteral("UPDATE zz_t SET a = 'b1' WHERE id = 1"));
        EXPECT_NO_THROW(gCNT.query(sql));
        EXPECT_NO_THROW(gCNT.execute(QStringLiteral("COMMIT")));
        auto rs = gCNT.query(QStringLiteral("SELECT a FROM zz_t WHERE id = 1"));
        // Reading b1 shows the attempt neither rolled back nor ended the transaction.
        EXPECT_EQ(rs->text(0), QStringLiteral("b1"));
    }
}

// A COMMIT that the database turned into a rollback is a failure, and nothing of the
// transaction is kept.
TEST_P(Conn, ACommitThatRolledBackFails) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral("CREATE TABLE zz_t (id integer PRIMARY KEY, a varchar(8))"));
    gCNT.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (1, 'a1')"));
    // Three spellings of the commit; each round's update to b1 must not survive the duplicate-key
    // failure that follows it.
    for (const char* commit : {"COMMIT", "commit transaction", " END"}) {
        SCOPED_TRACE(commit);
        gCNT.execute(QStringLiteral("BEGIN"));
        gCNT.execute(QStringLiteral("UPDATE zz_t SET a = 'b1' WHERE id = 1"));
        EXPECT_THROW(gCNT.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (1, 'dup')")),
                     RunError);
        if (isPg()) {
            // On PostgreSQL the commit throws and the failure is recorded.
            EXPECT_THROW(gCNT.execute(QString::fromLatin1(commit)), RunError);
            EXPECT_FALSE(gCNT.errors().isEmpty());
        } else {
            // SQLite keeps the transaction after a failed statement: the update stays.
            EXPECT_NO_THROW(gCNT.execute(QString::fromLatin1(commit)));
            // The update kept by SQLite's commit is set back so both backends reach the shared
            // check.
            gCNT.execute(QStringLiteral("UPDATE zz_t SET a = 'a1' WHERE id = 1"));
        }
        auto rs = gCNT.query(QStringLiteral("SELECT a FROM zz_t WHERE id = 1"));
        EXPECT_EQ(rs->text(0), QStringLiteral("a1"));
        // The connection works on.
        EXPECT_EQ(gCNT.execute(QStringLiteral("UPDATE zz_t SET a = 'a1' WHERE id = 1")), 1);
    }
}

// A change run again from its kept statement reports what a first run reports: its count of
// changed rows, and a failure worded and numbered alike; the transaction around it holds.
TEST_P(Conn, AKeptChangeCountsAndFailsAsItsFirstRun) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral("CREATE TABLE zz_t (id integer PRIMARY KEY, a varchar(8))"));
    for (const char* id : {"1", "2", "3"})
        gCNT.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (%1, 'a')").arg(id));
    // The first run of each shape, then runs again.
    const struct {
        const char* sql;
        long changed;
    } counts[] = {
        {"UPDATE zz_t SET a = 'b' WHERE a = 'a'", 3},   {"UPDATE zz_t SET a = 'c' WHERE a = 'a'", 0},
        {"UPDATE zz_t SET a = 'a' WHERE a = 'b'", 3},   {"DELETE FROM zz_t WHERE a = 'none'", 0},
        {"UPDATE zz_t SET a = 'x' WHERE a <> 'x'", 3}, {"UPDATE zz_t SET a = 'a' WHERE a <> 'a'", 3},
    };
    for (const auto& c : counts)
        EXPECT_EQ(gCNT.execute(QString::fromLatin1(c.sql)), c.changed) << c.sql;

    // Returns the first recorded error, or an empty DbError when none was recorded.
    auto failure = [](const QString& sql) {
        EXPECT_THROW(gCNT.execute(sql), RunError) << sql.toStdString();
        return gCNT.errors().isEmpty() ? DbError() : gCNT.errors().first();
    };
    // Row 4 now exists, so both inserts below break the primary key.
    gCNT.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (4, 'k')"));
    // A shape never run before, then the kept insert's shape failing on its second run.
    const DbError first = failure(QStringLiteral("INSERT INTO zz_t (a, id) VALUES ('k', 4)"));
    const DbError again = failure(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (4, 'k')"));
    // All five fields of the kept run's error must equal those of the first run.
    EXPECT_EQ(again.number, first.number);
    EXPECT_EQ(again.description, first.description);
    EXPECT_EQ(again.source, first.source);
    EXPECT_EQ(again.sqlState, first.sqlState);
    EXPECT_EQ(again.nativeError, first.nativeError);
    // The rest checks SQLite only.
    if (isPg()) return;
    EXPECT_TRUE(again.description.contains(QStringLiteral("UNIQUE")))
        << again.description.toStdString();
    // SQLite keeps its transaction past a failed statement.
    gCNT.execute(QStringLiteral("BEGIN"));
    gCNT.execute(QStringLiteral("UPDATE zz_t SET a = 'in' WHERE id = 1"));
    failure(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (4, 'k')"));
    EXPECT_NO_THROW(gCNT.execute(QStringLiteral("COMMIT")));
    auto rs = gCNT.query(QStringLiteral("SELECT a FROM zz_t WHERE id = 1"));
    // The committed value shows the failed insert did not end the transaction.
    EXPECT_EQ(rs->text(0), QStringLiteral("in"));
}

// Values bound to a kept statement are stored alike on its first run (the driver's) and on
// later ones (SQLite's own), of every type the program binds.
TEST_P(Conn, BoundValuesStoreAlikeOnEveryRun) {
    if (isPg()) GTEST_SKIP() << "SQLite's own binding";
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral(
        "CREATE TABLE zz_b (k integer, i integer, b integer, u bigint, l bigint, d double "
        "precision, t varchar(8), n varchar(8), z varchar(8))"));
    // One insert and one update with returning per round, through executeAndCommit; the second
    // result's firstRow holds the returned d and l.
    const QString insert = QStringLiteral(
        "insert into zz_b (k, i, b, u, l, d, t, n, z) values (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const QString returning = QStringLiteral(
        "update zz_b set d = ?, l = ? where k = ? and i = ? returning d, l");
    QList<QVariantList> read;
    // Round k = 1 binds through the driver; rounds 2 and 3 reuse the kept statements, bound by
    // SQLite itself.
    for (int k = 1; k <= 3; ++k) {
        const auto results = gCNT.executeAndCommit(
            {{insert,
              {k, 7, true, uint(4000000000u), qint64(1) << 40, 2.5, QStringLiteral("é'x"),
               QString(), QVariant()},
              true,
              false},
             {returning, {0.25, qint64(-7), k, 7}, true, true}},
            false);
        ASSERT_EQ(results.size(), 2);
        read.append(results.at(1).firstRow);
    }
    // The returned rows must match: 0.25 and −7 each time.
    EXPECT_EQ(read.at(0), read.at(1));
    EXPECT_EQ(read.at(0), read.at(2));
    const QString types = QStringLiteral(
        "select k, typeof(i), typeof(b), typeof(u), typeof(l), typeof(d), typeof(t), typeof(n), "
        "typeof(z), i, b, u, l, d, t from zz_b order by k");
    QList<QStringList> rows;
    for (auto rs = gCNT.query(types); !rs->eof(); rs->moveNext()) {
        QStringList row;
        // The loop starts at 1 to skip k, which differs from row to row.
        for (int i = 1; i < rs->fieldCount(); ++i) row.append(rs->text(i));
        rows.append(row);
    }
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0), rows.at(1));
    EXPECT_EQ(rows.at(0), rows.at(2));
    // Traced: 7 stays integer, true is stored as integer 1, the unsigned 4000000000 as integer, l
    // updated to −7 as integer, d updated to 0.25 as real, and é'x as text; a null QString and an
    // invalid QVariant are both stored as null.
    EXPECT_EQ(rows.at(0).join(u',').toStdString(),
              "integer,integer,integer,integer,real,text,null,null,7,1,4000000000,-7,0.25,é'x");
}

// Registers the TEST_P cases above for their backend parameters.
QV_BACKENDS(Conn);


// The database restarted under a running program: the next statement runs on a new session;
// while it is down each statement fails with a clear message and none is left failing once
// it is back; a transaction open at the loss is not finished piecemeal on the new session.
TEST(ConnectionRestart, TheNextStatementRunsOnANewSession) {
    // PrivatePg is a server this test starts, stops and restarts itself; the connection used is
    // the local cn, not gCNT.
    PrivatePg server;
    QV_START_PRIVATE_PG(server);
    Connection cn;
    ASSERT_TRUE(cn.open(server.connectionText(), 5));
    cn.execute(QStringLiteral("CREATE TABLE zz_t (id integer PRIMARY KEY, a varchar(8))"));
    cn.execute(QStringLiteral("INSERT INTO zz_t (id, a) VALUES (1, 'a')"));
    const auto valueOfA = [&] {
        return cn.query(QStringLiteral("SELECT * FROM zz_t WHERE id = 1"))
            ->text(QStringLiteral("a"));
    };
    EXPECT_EQ(valueOfA(), QStringLiteral("a"));

    // Restarted between two statements.
    ASSERT_TRUE(server.restart()) << server.error().toStdString();
    // After the restart the update runs on a new session and counts 1.
    EXPECT_EQ(cn.execute(QStringLiteral("UPDATE zz_t SET a = 'b' WHERE id = 1")), 1);
    EXPECT_EQ(valueOfA(), QStringLiteral("b"));

    // Down for a while.
    ASSERT_TRUE(server.stop()) << server.error().toStdString();
    // While the server is stopped, each of two attempts fails with the reconnect-failure wording.
    for (int i = 0; i < 2; ++i) {
        try {
            cn.execute(QStringLiteral("UPDATE zz_t SET a = 'x' WHERE id = 1"));
            ADD_FAILURE() << "ran without a server";
        } catch (const RunError& e) {
            EXPECT_TRUE(e.description().contains(QStringLiteral("重新連線失敗"))) << e.what();
        }
    }
    ASSERT_TRUE(server.startAgain()) << server.error().toStdString();
    // Once the server is back the first statement works, and the value is still b: neither update
    // run while it was down changed anything.
    EXPECT_EQ(valueOfA(), QStringLiteral("b"));
    EXPECT_TRUE(cn.isOpen());

    // Lost under a running statement: that statement fails, the next one runs.
    try {
        // pg_terminate_backend(pg_backend_pid()) ends the session running this very statement, so
        // the update fails with the connection-lost wording and changes nothing.
        cn.execute(QStringLiteral(
            "UPDATE zz_t SET a = 'x' WHERE id = 1 AND pg_terminate_backend(pg_backend_pid())"));
        ADD_FAILURE() << "survived its own session";
    } catch (const RunError& e) {
        EXPECT_TRUE(e.description().contains(QStringLiteral("連線已中斷"))) << e.what();
    }
    EXPECT_EQ(valueOfA(), QStringLiteral("b"));

    // A transaction open at the loss: its later statements and its COMMIT fail...
    cn.execute(QStringLiteral("BEGIN"));
    cn.execute(QStringLiteral("UPDATE zz_t SET a = 'd' WHERE id = 1"));
    ASSERT_TRUE(server.restart()) << server.error().toStdString();
    // After the restart the update to e and the COMMIT both throw; b read afterwards shows the
    // update to d was not carried over to the new session.
    EXPECT_THROW(cn.execute(QStringLiteral("UPDATE zz_t SET a = 'e' WHERE id = 1")), RunError);
    EXPECT_THROW(cn.execute(QStringLiteral("COMMIT")), RunError);
    EXPECT_EQ(valueOfA(), QStringLiteral("b"));
    // ...and its ROLLBACK ends it quietly.
    cn.execute(QStringLiteral("BEGIN"));
    cn.execute(QStringLiteral("UPDATE zz_t SET a = 'd' WHERE id = 1"));
    ASSERT_TRUE(server.restart()) << server.error().toStdString();
    // A ROLLBACK after the loss succeeds, and a plain update then counts 1 and reads f.
    EXPECT_NO_THROW(cn.execute(QStringLiteral("ROLLBACK")));
    EXPECT_EQ(cn.execute(QStringLiteral("UPDATE zz_t SET a = 'f' WHERE id = 1")), 1);
    EXPECT_EQ(valueOfA(), QStringLiteral("f"));
}

TEST(ConnectionOpen, BadTextsFailWithTheErrorRecorded) {
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no/such/folder/x.db"));
    const struct {
        QString text;
        long number;
    } cases[] = {
        {QStringLiteral(""), -2147467259},
        {QStringLiteral("Provider=;Data Source=x"), 3706},
        {QStringLiteral("garbage without pairs"), -2147467259},
        {QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=c:\\a.mdb;Jet OLEDB:Database "
                        "Password=pw1234;"),
         3706},
        {QStringLiteral(
             "Provider=SQLOLEDB.1;Data Source=srv;Initial Catalog=db;User ID=sa;Password=pw1234;"),
         3706},
        {QStringLiteral("Provider=MSDAORA;Data Source=orcl;User ID=a;Password=pw1234;"), 3706},
        {QStringLiteral("DRIVER={SQLite3 ODBC Driver};Database=") + missing, 0},
        {QStringLiteral("DRIVER={No Such Driver};SERVER=x;PWD=pw1234"), 0},
    };
    // Each text must fail to open, leave the connection closed and record an error whose
    // description never holds pw1234. A number of 0 leaves the number unchecked; the other rows
    // expect −2147467259 for the empty and pair-less texts and 3706 for the provider texts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        Connection cn;
        EXPECT_FALSE(cn.open(c.text));
        EXPECT_FALSE(cn.isOpen());
        ASSERT_FALSE(cn.errors().isEmpty());
        if (c.number != 0) {
            EXPECT_EQ(cn.errors().first().number, c.number);
        }
        EXPECT_FALSE(cn.errors().first().description.contains(QStringLiteral("pw1234")));
    }
    // The failed SQLite open does not create the missing folder.
    EXPECT_FALSE(QFile::exists(missing));
}

TEST(ConnectionOpen, UnreachableProviderNamesIt) {
    Connection cn;
    EXPECT_FALSE(cn.open(QStringLiteral("Provider=SQLOLEDB.1;Data Source=srv")));
    // The description names the provider, and provider() keeps its .1 suffix.
    EXPECT_TRUE(cn.errors().first().description.contains(QStringLiteral("SQLOLEDB.1")));
    EXPECT_EQ(cn.provider(), QStringLiteral("SQLOLEDB.1"));
}

TEST(ConnectionOpen, PostgresRefusals) {
    QV_REQUIRE_PG(pg);
    const QString db = testsupport::createPgDatabase(pg, QStringLiteral("qvref"));
    const QString wrongPw =
        QStringLiteral(
            "DRIVER={PostgreSQL Unicode};DATABASE=%1;SERVER=%2;PORT=%3;UID=%4;PWD=wrong-secret")
            .arg(db, pg.host, QString::number(pg.port), pg.user);
    Connection cn;
    // The wrong password is refused, and the description does not contain it.
    EXPECT_FALSE(cn.open(wrongPw, 3));
    ASSERT_FALSE(cn.errors().isEmpty());
    EXPECT_FALSE(cn.errors().first().description.contains(QStringLiteral("wrong-secret")));
    // Nothing listens on port 1.
    EXPECT_FALSE(
        cn.open(QStringLiteral(
                    "DRIVER={PostgreSQL Unicode};DATABASE=x;SERVER=127.0.0.1;PORT=1;UID=a;PWD=b"),
                3));
    EXPECT_FALSE(cn.errors().isEmpty());
    // The test database is dropped at the end.
    testsupport::dropPgDatabase(pg, db);
}

TEST(ConnText, ParsesKeysAnyCaseAndBracedValues) {
    const ConnText t(
        QStringLiteral("DRIVER={PostgreSQL Unicode};database=QHQ; SERVER = h1 ;PWD={a;b}"));
    // Keys match in any case, spaces around a key and its value are dropped (" SERVER = h1 " gives
    // h1), and a braced value keeps its ";" and loses its braces.
    EXPECT_EQ(t.value(QStringLiteral("driver")), QStringLiteral("PostgreSQL Unicode"));
    EXPECT_EQ(t.value(QStringLiteral("DATABASE")), QStringLiteral("QHQ"));
    EXPECT_EQ(t.value(QStringLiteral("Server")), QStringLiteral("h1"));
    EXPECT_EQ(t.value(QStringLiteral("pwd")), QStringLiteral("a;b"));
    EXPECT_FALSE(t.has(QStringLiteral("Provider")));
}

TEST(ConnText, MasksEveryPasswordForm) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Provider=SQLOLEDB;Data Source=s;User ID=sa;Password=abc;",
         "Provider=SQLOLEDB;Data Source=s;User ID=sa;Password=****;"},
        {"Provider=SQLOLEDB;password=abc", "Provider=SQLOLEDB;password=****"},
        {"DRIVER={PostgreSQL Unicode};DATABASE=QHQ;SERVER=h;PORT=5432;UID=ZUVA;PWD=6093;",
         "DRIVER={PostgreSQL Unicode};DATABASE=QHQ;SERVER=h;PORT=5432;UID=ZUVA;PWD=****;"},
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Password=x;",
         "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Password=****;"},
        {"DSN=x;PWD={p;w}", "DSN=x;PWD=****"},
        {"Provider=SQLOLEDB;Password=;", "Provider=SQLOLEDB;Password=****;"},
        {"DRIVER={SQLite3 ODBC Driver};Database=/tmp/a.db",
         "DRIVER={SQLite3 ODBC Driver};Database=/tmp/a.db"},
    };
    // Password, password, PWD and the Jet form are all masked to ****; a braced value is replaced
    // braces and all, an empty password is masked too, and a text without a password comes back
    // unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(maskPassword(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
}
