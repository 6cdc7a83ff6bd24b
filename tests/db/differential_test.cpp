// The layer against plain Qt SQL: the same statements on two identical databases, one
// through Connection, one through QSqlQuery as given, compared for outcome, column names,
// rows, rows affected and the table afterwards.
//
// The random run takes QV_DIFF_STATEMENTS statements (default 2000) from seed QV_DIFF_SEED.

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <ctime>
#include <limits>

#include "core/runerror.h"
#include "db/literals.h"
#include "db/transaction.h"
#include "tests/db/dbfixture.h"

namespace {

// One statement's result in a form both paths can fill. Failures carry the message, successes the
// column names and rows or the rows affected.
struct Outcome {
    bool ok = false;
    QString error;
    QStringList columns;
    QList<QStringList> rows;
    // Stays -1 for queries on both paths, so comparing it never separates a query that worked.
    long affected = -1;

    // The error text is left out, so the statement passes when both sides refuse it, whatever each
    // says.
    bool operator==(const Outcome& o) const {
        return ok == o.ok && columns == o.columns && rows == o.rows && affected == o.affected;
    }
};

// NULL gets a marker of its own so it never compares equal to an empty text.
QString show(const QVariant& v) {
    return v.isNull() ? QStringLiteral("<null>") : v.toString();
}

// Builds the failure message: the error, or the columns, rows affected and every row joined with
// '|'.
std::string describe(const Outcome& o) {
    if (!o.ok) return "error: " + o.error.toStdString();
    QString s =
        QStringLiteral("columns [%1] affected %2 rows").arg(o.columns.join(u'|')).arg(o.affected);
    for (const QStringList& r : o.rows) s += QStringLiteral(" (") + r.join(u'|') + u')';
    return s.toStdString();
}

// Decides by the statement's first word after leading comments, since an empty result and a
// non-query look alike afterwards. Only a leading "select" counts, so a statement opening with
// WITH or a bracket goes the execute way on both sides alike. For "-- it's\nSELECT id FROM t" the
// line comment is dropped and "SELECT" matches. An unclosed comment leaves empty text, which is
// not a query.
bool returnsRows(const QString& sql) {
    QString t = sql.trimmed();
    // Past leading comments.
    for (;;) {
        if (t.startsWith(QStringLiteral("--"))) {
            const qsizetype nl = t.indexOf(u'\n');
            t = nl < 0 ? QString() : t.mid(nl + 1).trimmed();
        } else if (t.startsWith(QStringLiteral("/*"))) {
            const qsizetype end = t.indexOf(QStringLiteral("*/"));
            t = end < 0 ? QString() : t.mid(end + 2).trimmed();
        } else {
            break;
        }
    }
    return t.startsWith(QStringLiteral("select"), Qt::CaseInsensitive);
}

// Runs the statement through Connection, reading every row with eof/moveNext. Only RunError is
// caught and turned into a failed outcome; any other exception goes on to the test.
Outcome viaLayer(Connection& cn, const QString& sql) {
    Outcome o;
    try {
        if (returnsRows(sql)) {
            auto rs = cn.query(sql);
            o.columns = rs->fieldNames();
            for (; !rs->eof(); rs->moveNext()) {
                QStringList row;
                // fieldCount is asked again for each column of each row.
                for (int i = 0; i < rs->fieldCount(); ++i) row.append(show(rs->value(i)));
                o.rows.append(row);
            }
        } else {
            o.affected = cn.execute(sql);
        }
        o.ok = true;
    } catch (const RunError& e) {
        o.error = e.description();
    }
    return o;
}

// The reference path: the statement handed to QSqlQuery unchanged, on the second database.
Outcome direct(const QSqlDatabase& db, const QString& sql) {
    Outcome o;
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        o.error = q.lastError().text();
        return o;
    }
    if (returnsRows(sql)) {
        const QSqlRecord rec = q.record();
        for (int i = 0; i < rec.count(); ++i) o.columns.append(rec.fieldName(i));
        while (q.next()) {
            QStringList row;
            for (int i = 0; i < rec.count(); ++i) row.append(show(q.value(i)));
            o.rows.append(row);
        }
        // An error can surface while rows are fetched, after exec succeeded. The columns and rows
        // read so far are then dropped, so the outcome holds only the error.
        if (q.lastError().isValid()) {
            o.error = q.lastError().text();
            o.columns.clear();
            o.rows.clear();
            return o;
        }
    } else {
        // The driver's count of rows changed, set for non-queries only.
        o.affected = q.numRowsAffected();
    }
    o.ok = true;
    return o;
}

// The seeded table. Its rows hold a doubled apostrophe, a call-like text, NULLs, an empty text and
// non-ASCII text, which later statements match against.
const char* const kTable =
    "CREATE TABLE t (id integer PRIMARY KEY, a varchar(20), b varchar(20), n integer)";
const char* const kRows[] = {
    "INSERT INTO t VALUES (1, 'x', 'zz', 1)",        "INSERT INTO t VALUES (2, 'y', 'b', 2)",
    "INSERT INTO t VALUES (3, 'it''s', 'left(', 3)", "INSERT INTO t VALUES (4, NULL, '', NULL)",
    "INSERT INTO t VALUES (5, '中文', 'x', 5)",
};

// Each Differential test runs the same statements on two databases seeded the same way and reports
// the first point where they part.
class Differential : public DbTest {
protected:
    // Two identical databases: `m_layer` through Connection, `m_direct` through Qt SQL.
    bool setUpPair() {
        // The layer's database comes without the store schema, so both sides start with only the
        // table of setUpStatements.
        const QString layerText = newDatabase(SchemaKind::Store, false);
        if (layerText.isEmpty()) return false;
        if (!m_layer.open(layerText)) return false;
        // The connection name includes this fixture's address, so two fixtures in one process
        // don't share a Qt connection.
        m_directName = QStringLiteral("qv-diff-direct-%1").arg(reinterpret_cast<quintptr>(this));
        if (isPg()) {
            // On PostgreSQL the direct side gets a second database of its own, added to m_pgNames
            // so the base TearDown drops it. On SQLite it is direct.db beside the layer's file in
            // the same temporary folder.
            const QString other = testsupport::createPgDatabase(*m_pg, QStringLiteral("qvdiff"));
            m_pgNames.append(other);
            m_direct = testsupport::openPgDatabase(*m_pg, other, m_directName);
        } else {
            m_direct = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_directName);
            m_direct.setDatabaseName(m_dir.filePath(QStringLiteral("direct.db")));
            if (!m_direct.open()) return false;
            // Speed over durability for a test database.
            m_layer.execute(QStringLiteral("PRAGMA synchronous = OFF"));
            QSqlQuery(m_direct).exec(QStringLiteral("PRAGMA synchronous = OFF"));
        }
        // Each statement goes to both sides. Only a refusal on the direct side stops the setup;
        // the layer's execute result isn't checked here.
        for (const QString& sql : setUpStatements()) {
            m_layer.execute(sql);
            QSqlQuery q(m_direct);
            if (!q.exec(sql)) return false;
        }
        return true;
    }

    // Virtual so a derived suite can seed other tables; the default is the CREATE TABLE followed
    // by the rows.
    virtual QStringList setUpStatements() const {
        QStringList all{QString::fromUtf8(kTable)};
        for (const char* r : kRows) all.append(QString::fromUtf8(r));
        return all;
    }

    // Both handles close before the base TearDown drops the PostgreSQL databases, since the server
    // won't drop a database that still has sessions. m_direct is also cleared first so
    // removeDatabase finds no copy of it in use.
    void TearDown() override {
        m_layer.close();
        m_direct.close();
        m_direct = QSqlDatabase();
        if (!m_directName.isEmpty()) QSqlDatabase::removeDatabase(m_directName);
        DbTest::TearDown();
    }

    // The whole table in id order, read through plain Qt on either side. A failed read returns one
    // row holding the error text, so it shows up as a difference rather than aborting.
    QList<QStringList> dump(const QSqlDatabase& db) const {
        QList<QStringList> rows;
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT id, a, b, n FROM t ORDER BY id")))
            return {{q.lastError().text()}};
        while (q.next())
            rows.append({show(q.value(0)), show(q.value(1)), show(q.value(2)), show(q.value(3))});
        return rows;
    }

    // Runs one statement both ways; false with the difference described when they differ.
    testing::AssertionResult same(const QString& sql, bool compareTables = true) {
        const Outcome layer = viaLayer(m_layer, sql);
        const Outcome plain = direct(m_direct, sql);
        // When the outcomes agree but the tables don't, the statement changed the data differently
        // even though it reported the same result.
        if (!(layer == plain))
            return testing::AssertionFailure()
                   << sql.toStdString() << "\n  layer:  " << describe(layer)
                   << "\n  direct: " << describe(plain);
        if (compareTables) {
            // The layer's table is read through its own QSqlDatabase, not through Connection, so
            // the layer's reading code plays no part in this check.
            const auto a = dump(m_layer.database());
            const auto b = dump(m_direct);
            if (a != b) {
                // Two made-up successful outcomes reuse describe to print each table. Their
                // affected stays -1.
                Outcome x, y;
                x.ok = y.ok = true;
                x.rows = a;
                y.rows = b;
                return testing::AssertionFailure()
                       << sql.toStdString() << "\n  table via layer:  " << describe(x)
                       << "\n  table direct: " << describe(y);
            }
        }
        return testing::AssertionSuccess();
    }

    // Connection for the layer side, a raw QSqlDatabase for the reference side.
    Connection m_layer;
    QSqlDatabase m_direct;
    // Empty until setUpPair runs, which lets TearDown skip removeDatabase when setup never got
    // that far.
    QString m_directName;
};

// Skips only on PostgreSQL, outside CI, with no test server; any other setup failure fails the
// test. A missing server in CI is therefore a failure.
#define QV_OPEN_PAIR()                                                                 \
    do {                                                                               \
        if (!setUpPair()) {                                                            \
            if (isPg() && qEnvironmentVariableIsEmpty("CI") && !testsupport::testPg()) \
                GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";            \
            FAIL() << "cannot set up the two databases";                               \
        }                                                                              \
    } while (0)

}  // namespace

// The statements run in order on shared tables, so each sees what earlier ones left. For example,
// the DELETE of rows with b='zz' or id 2 removes those rows for every later statement.
TEST_P(Differential, TrickyStatementsGiveWhatTheyGiveDirectly) {
    QV_OPEN_PAIR();
    const char* const statements[] = {
        // A literal glued to the next word or bracket.
        "SELECT id FROM t WHERE a='x'AND n=1",
        "SELECT id FROM t WHERE b='zz'OR(id=2) ORDER BY id",
        "SELECT 1 AS x WHERE 'a'OR('b')",
        "SELECT id FROM t WHERE a='y'OR(b='x')ORDER BY id",
        "UPDATE t SET a='x'WHERE(id=1)",
        "UPDATE t SET b='q'WHERE id = 2",
        "DELETE FROM t WHERE b='zz'OR(id=2)",
        // Apostrophes in comments and call-like texts in literals.
        "/* don't */ SELECT 'left(' AS x",
        "-- it's\nSELECT id, 'right(' AS y FROM t WHERE b = 'left(' ORDER BY id",
        "SELECT id FROM t /* it's */ WHERE a = 'it''s'",
        "SELECT id FROM t WHERE b = 'left(' -- don't\n ORDER BY id",
        "UPDATE t SET b = 'right(x)' WHERE a = 'it''s'",
        // Prefixed literals.
        "SELECT id FROM t WHERE a = E'x' ORDER BY id",
        "UPDATE t SET a = E'it\\'s' WHERE id = 3",
        "SELECT id FROM t WHERE a = N'y'",
        "SELECT id FROM t WHERE b = X'7A7A'",
        // Column names and clauses where a constant is not a value.
        "SELECT a || 'x' FROM t ORDER BY id",
        "SELECT 'lit', a FROM t WHERE id = 1",
        "SELECT upper('abc'), id FROM t WHERE a = 'y'",
        "SELECT (SELECT 'k') AS s, id FROM t WHERE id = 1",
        "SELECT id FROM t WHERE b <> 'q' ORDER BY 'x'",
        "SELECT count(*) AS c FROM t WHERE a = 'x' GROUP BY 'x'",
        "SELECT id FROM t ORDER BY CASE WHEN a = 'y' THEN 0 ELSE 1 END, id",
        "SELECT a, count(*) AS c FROM t WHERE n > 0 GROUP BY a HAVING a <> 'x' ORDER BY a",
        "SELECT a FROM t WHERE id = 1 UNION SELECT 'zz' FROM t WHERE b = 'b' ORDER BY 1",
        // Quoted names holding an apostrophe.
        "SELECT a AS `it's` FROM t WHERE id = 1",
        "SELECT a AS \"it's\" FROM t WHERE b = 'zz'",
        "SELECT a AS [it's] FROM t WHERE id = 1",
        "SELECT a AS \"it's\", 'v' AS w FROM t WHERE b = 'zz' AND a <> 'q'",
        "SELECT a AS `it's`, b AS `he's` FROM t WHERE id = 1",
        "SELECT a AS \"it's\", b AS \"he's\" FROM t WHERE id = 1",
        "SELECT a AS [it's], b AS [he's] FROM t WHERE id = 1",
        // Texts that look like placeholders, quotes and comments.
        "INSERT INTO t (id, a, b, n) VALUES (10, 'a?b', ':c', 5)",
        "SELECT id, a, b FROM t WHERE a = 'a?b' AND b = ':c'",
        "UPDATE t SET a = 'O''Neil', b = '--x' WHERE id = 10",
        "SELECT id FROM t WHERE a = 'O''Neil' AND b = '--x'",
        "UPDATE t SET b = '/*' WHERE id = 10",
        "DELETE FROM t WHERE id = 10 AND b = '/*'",
        // Plain shapes.
        "SELECT id FROM t WHERE a IN('x','y') ORDER BY id",
        "SELECT id FROM t WHERE a LIKE 'x%' OR a LIKE '中%' ORDER BY id",
        "SELECT count(*) AS c FROM t WHERE b = ''",
        "UPDATE t SET b = '' WHERE id = 4",
        "SELECT id FROM t WHERE n = '1'",
        "SELECT id FROM t WHERE a = 'x';",
        "SELECT id FROM t WHERE 'x' IS NOT NULL ORDER BY id",
        "SELECT id FROM t WHERE '2024/03/05' > b ORDER BY id",
        "SELECT * FROM t WHERE a = '中文'",
        "INSERT INTO t (id, a, b) VALUES (11, '  padded  ', '')",
        "SELECT id, a FROM t WHERE a = '  padded  '",
    };
    // EXPECT rather than ASSERT, so every statement runs and each difference is reported.
    for (const char* sql : statements) EXPECT_TRUE(same(QString::fromUtf8(sql)));
}

// A result still open when its connection closes reads on (or stops) as it would directly,
// whether or not its statement had literals.
TEST_P(Differential, AnOpenResultAfterCloseReadsAsItWouldDirectly) {
    QV_OPEN_PAIR();
    // Kept so the layer can be reopened on the same database after it is closed below.
    const QString layerText = m_layer.connectionString();
    for (const char* sql :
         {"SELECT id FROM t ORDER BY id", "SELECT id FROM t WHERE b <> 'q' ORDER BY id"}) {
        SCOPED_TRACE(sql);
        QSqlQuery q(m_direct);
        ASSERT_TRUE(q.exec(QString::fromUtf8(sql)));
        ASSERT_TRUE(q.next());
        // The direct connection closes with one row read; the loop then counts what the query
        // still yields.
        m_direct.close();
        int directRows = 0;
        while (q.next()) ++directRows;
        // The old query is released before reopening, so it holds nothing of the closed
        // connection.
        q = QSqlQuery();
        ASSERT_TRUE(m_direct.open());

        auto rs = m_layer.query(QString::fromUtf8(sql));
        ASSERT_FALSE(rs->eof());
        m_layer.close();
        int layerRows = 0;
        // Counts rows after the first, as the direct loop does: moveNext, then count only if a row
        // is there. Both counts are 0 when closing stops the result.
        while (!rs->eof()) {
            rs->moveNext();
            if (!rs->eof()) ++layerRows;
        }
        // Released before the reopen for the same reason as the direct query above.
        rs.reset();
        ASSERT_TRUE(m_layer.open(layerText));
        EXPECT_EQ(layerRows, directRows);
    }
}

// Statements from templates with random texts: quotes, placeholder-like characters,
// comment starts, call-like texts, glued and spaced clauses.
TEST_P(Differential, RandomStatementsGiveWhatTheyGiveDirectly) {
    QV_OPEN_PAIR();
    // An unset or non-numeric seed reads as 0, which is then replaced by 16u, so an unseeded run
    // is repeatable.
    const quint32 seed = quint32(qEnvironmentVariableIntValue("QV_DIFF_SEED"));
    // A set but non-numeric value reads as 0, and then no statements run.
    const int count = qEnvironmentVariableIsSet("QV_DIFF_STATEMENTS")
                          ? qEnvironmentVariableIntValue("QV_DIFF_STATEMENTS")
                          : 2000;
    QRandomGenerator rng(seed ? seed : 16u);
    // A uniform choice among the given texts.
    auto pick = [&](std::initializer_list<const char*> options) {
        return QString::fromUtf8(*(options.begin() + rng.bounded(int(options.size()))));
    };
    auto text = [&]() -> QString {
        // Two draws in three take a fixed text; the third builds zero to four pieces from the
        // table.
        if (rng.bounded(3) != 0)
            return pick({"x", "y", "zz", "b", "it's", "left(", "", "中文", "a?b", ":c", "q"});
        // Each piece fits six UTF-16 units with its terminator. bounded(21) below must match the
        // table's 21 entries.
        static const char16_t pieces[][6] = {u"'",  u"''", u"?",     u":n", u"--", u"/*", u"*/",
                                             u"\"", u"`",  u"left(", u"(",  u")",  u"%",  u"_",
                                             u" ",  u"中", u"a",     u"Z",  u"$1", u"\\", u";"};
        QString s;
        const int n = rng.bounded(5);
        for (int i = 0; i < n; ++i) s += QString::fromUtf16(pieces[rng.bounded(21)]);
        return s;
    };
    auto lit = [&] { return QuotStr(text()); };
    // After a literal: nothing, a blank or a line break before the next word.
    auto glue = [&] { return pick({"", " ", "\n", "  "}); };
    // Eight condition shapes. Shape 3 picks an id from 1 to 11; shape 4 compares the integer n
    // with a quoted digit 0 to 5.
    auto cond = [&]() -> QString {
        QString c;
        switch (rng.bounded(8)) {
            case 0:
                c = QStringLiteral("a = ") + lit();
                break;
            case 1:
                c = QStringLiteral("b <> ") + lit();
                break;
            case 2:
                c = QStringLiteral("a LIKE ") + lit();
                break;
            case 3:
                c = QStringLiteral("(id = %1)").arg(rng.bounded(1, 12));
                break;
            case 4:
                c = QStringLiteral("n = '%1'").arg(rng.bounded(6));
                break;
            case 5:
                c = QStringLiteral("a IN (") + lit() + u',' + lit() + u')';
                break;
            case 6:
                c = QStringLiteral("b = ") + lit();
                break;
            default:
                c = QStringLiteral("(a = ") + lit() + QStringLiteral(")");
                break;
        }
        return c;
    };
    // One to three conditions. An operator ending in '(' gets its closing bracket after the next
    // condition: "a = 'x'" + "\n" + "OR(" + "(id = 3)" + ")".
    auto where = [&]() -> QString {
        QString w = cond();
        const int more = rng.bounded(3);
        for (int i = 0; i < more; ++i) {
            const QString op = pick({"AND ", "OR ", "OR(", "AND("});
            w += glue() + op + cond();
            if (op.endsWith(u'(')) w += u')';
        }
        return w;
    };
    // One draw in eight each gives a block comment or a line comment, both holding an apostrophe;
    // otherwise no comment.
    auto comment = [&]() -> QString {
        switch (rng.bounded(8)) {
            case 0:
                return QStringLiteral("/* don't */ ");
            case 1:
                return QStringLiteral("-- it's\n");
            default:
                return {};
        }
    };
    // Inserted ids start at 100, above the seeded 1 to 5. The DELETE shape is limited to id > 99,
    // so seeded rows are never deleted, though UPDATE can change them.
    int nextId = 100;
    for (int i = 0; i < count; ++i) {
        QString sql;
        // Three draws in six build a SELECT; the others give UPDATE, INSERT and DELETE.
        switch (rng.bounded(6)) {
            case 0:
            case 1:
            case 2: {
                const QString cols = pick({"*", "id, a", "id, a || 'x'", "id, upper('q') AS u",
                                           "id, 'lit'", "count(*) AS c"});
                sql = comment() + QStringLiteral("SELECT ") + cols +
                      QStringLiteral(" FROM t WHERE ") + where();
                // The count(*) column has no id to order by, so it gets no ORDER BY.
                if (!cols.startsWith(u"count")) sql += glue() + QStringLiteral("ORDER BY id");
                break;
            }
            case 3:
                sql = comment() + QStringLiteral("UPDATE t SET ") + pick({"a", "b"}) +
                      QStringLiteral(" = ") + lit() + glue() + QStringLiteral("WHERE ") + where();
                break;
            case 4:
                sql = QStringLiteral("INSERT INTO t (id, a, b, n) VALUES (%1, ").arg(nextId++) +
                      lit() + QStringLiteral(", ") + lit() +
                      QStringLiteral(", %1)").arg(rng.bounded(6));
                break;
            default:
                sql = QStringLiteral("DELETE FROM t WHERE id > 99 AND ") + where();
                break;
        }
        // Tables are compared after every 25th statement, 0 included, to keep the run short. The
        // first difference stops the run, naming the statement index and the seed that reproduce
        // it.
        ASSERT_TRUE(same(sql, i % 25 == 0))
            << "statement " << i << " of seed " << (seed ? seed : 16u);
    }
    // Catches any data difference the skipped table checks let through.
    EXPECT_EQ(dump(m_layer.database()), dump(m_direct));
}

// Runs every Differential test once on SQLite and once on PostgreSQL, with names from backendName.
QV_BACKENDS(Differential);

namespace {

// A value bound for a column, and its name in the table of cases.
struct BoundCase {
    // Shown by SCOPED_TRACE when the case fails.
    const char* name;
    // A column of zz_v, put into the INSERT text.
    const char* column;
    QVariant value;
};

// What a row's column holds, as the server writes it out; "<null>" for NULL.
QString stored(const QSqlDatabase& db, int id, const QString& column) {
    // The column is cast to text on the server, so each value reads in the server's own text form,
    // whatever the client's types. A failed insert shows as "<no row>".
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT %1::text FROM zz_v WHERE id = %2").arg(column).arg(id)))
        return QStringLiteral("<error> ") + q.lastError().text();
    if (!q.next()) return QStringLiteral("<no row>");
    return show(q.value(0));
}

// The process's local time zone for the length of a scope.
class LocalZone {
public:
    // Sets TZ and calls tzset, so the C library's local time follows it at once. m_had tells an
    // unset TZ apart from an empty one, so the destructor can restore either.
    explicit LocalZone(const char* zone) : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", zone);
        ::tzset();
    }
    // Puts back the old TZ, or unsets it when there was none, and calls tzset again.
    ~LocalZone() {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    QByteArray m_old;
    bool m_had;
};

}  // namespace

// Bound values stored through the layer, on its own and in a transaction's last exchange,
// as Qt's driver stores them: NULLs stay NULL, bytes and texts whole, date-times as the same
// instant, numbers as the driver's literals; what the driver refuses is refused, and then
// nothing of the transaction is kept. The client's zone and the session's differ.
TEST(BoundValues, StoreAsThroughTheDriver) {
    QV_REQUIRE_PG(pg);
    // The client's local zone, against the New York zone the sessions get from PGTZ below.
    LocalZone zone("Asia/Taipei");
    // Every session of this process, the driver's and the layer's, works in this zone.
    const QByteArray oldPgTz = qgetenv("PGTZ");
    // libpq reads PGTZ when a session starts, so it must be set before either connection opens.
    qputenv("PGTZ", "America/New_York");
    // An empty saved value is restored as unset.
    const auto restorePgTz = qScopeGuard([&] {
        if (oldPgTz.isEmpty())
            qunsetenv("PGTZ");
        else
            qputenv("PGTZ", oldPgTz);
    });
    const QString name = testsupport::createPgDatabase(pg, QStringLiteral("qvbind"));
    // The database is dropped on every exit from the test, including an ASSERT that returns early.
    const auto dropDb = qScopeGuard([&] { testsupport::dropPgDatabase(pg, name); });
    const QString plainName = QStringLiteral("qv-bind-plain");
    {
        QSqlDatabase plain = testsupport::openPgDatabase(pg, name, plainName);
        Connection cn;
        ASSERT_TRUE(cn.open(testsupport::pgConnectionText(pg, name)));
        cn.execute(QStringLiteral(
            "CREATE TABLE zz_v (id integer PRIMARY KEY, c_text text, c_var varchar(40), "
            "c_int integer, c_big bigint, c_float float8, c_num numeric, c_ts timestamp, "
            "c_tz timestamptz, c_date date, c_time time, c_bytes bytea, c_bool boolean)"));
        // A counter that the last exchange of each transaction raises, so the final count shows
        // whether refused transactions kept anything.
        cn.execute(QStringLiteral("CREATE TABLE zz_mark (id integer PRIMARY KEY, n integer)"));
        cn.execute(QStringLiteral("INSERT INTO zz_mark VALUES (1, 0)"));

        // No zone given, so this is local time, which the LocalZone above makes Taipei time.
        const QDateTime noonTaipei(QDate(2024, 5, 1), QTime(12, 0, 0, 250));
        const QDateTime utc(QDate(2024, 1, 15), QTime(23, 30, 0), Qt::UTC);
        // A fixed offset of 19800 seconds east of UTC, a third kind of date-time spec.
        const QDateTime offset(QDate(2024, 7, 4), QTime(8, 15, 0), Qt::OffsetFromUTC, 19800);
        // A one-character text holding U+0000.
        const QString nul = QString(QChar(0));
        const BoundCase cases[] = {
            {"text", "c_text", QStringLiteral("禮券 it's \\ ok")},
            {"null text", "c_text", QString()},
            {"empty text", "c_text", QStringLiteral("")},
            {"NUL first", "c_text", nul + QStringLiteral("ab")},
            {"NUL inside", "c_text", QStringLiteral("a") + nul + QStringLiteral("b")},
            {"NUL last", "c_text", QStringLiteral("ab") + nul},
            {"NUL in varchar", "c_var", QStringLiteral("N00004") + nul + QStringLiteral("X")},
            {"null variant", "c_text", QVariant()},
            {"typed null", "c_int", QVariant(QMetaType::fromType<int>())},
            {"large double as text", "c_text", 1e20},
            {"small double as text", "c_text", 1.5e-7},
            {"int as text", "c_text", 42},
            {"bool as text", "c_text", true},
            {"date-time as text", "c_text", noonTaipei},
            {"bytes as text", "c_text", QByteArray("a\0b", 3)},
            {"int", "c_int", 7},
            {"double into int", "c_int", 2.5},
            {"whole double into int", "c_int", 3.0},
            {"text into int", "c_int", QStringLiteral("12")},
            {"too large for int", "c_int", 1e20},
            {"bool into int", "c_int", false},
            {"int8", "c_big", qint64(9000000000LL)},
            {"negative int8", "c_big", qint64(-9223372036854775807LL)},
            {"unsigned", "c_big", quint64(18000000000ULL)},
            {"double", "c_float", 1e20},
            {"tiny double", "c_float", 1e-300},
            {"infinity", "c_float", std::numeric_limits<double>::infinity()},
            {"minus infinity", "c_float", -std::numeric_limits<double>::infinity()},
            {"not a number", "c_float", std::numeric_limits<double>::quiet_NaN()},
            {"float", "c_float", 0.1f},
            {"numeric from double", "c_num", 1e20},
            {"numeric fraction", "c_num", 0.1},
            {"numeric from text", "c_num", QStringLiteral("1.50")},
            {"local date-time", "c_ts", noonTaipei},
            {"UTC date-time", "c_ts", utc},
            {"offset date-time", "c_ts", offset},
            {"invalid date-time", "c_ts", QDateTime()},
            {"date into timestamp", "c_ts", QDate(2024, 2, 29)},
            {"text into timestamp", "c_ts", QStringLiteral("2024-05-01 10:05:00")},
            {"local date-time tz", "c_tz", noonTaipei},
            {"UTC date-time tz", "c_tz", utc},
            {"offset date-time tz", "c_tz", offset},
            {"date-time into date", "c_date", noonTaipei},
            {"date", "c_date", QDate(2024, 2, 29)},
            {"null date", "c_date", QDate()},
            {"time", "c_time", QTime(13, 45, 1, 500)},
            {"invalid time", "c_time", QTime()},
            {"bytes", "c_bytes", QByteArray("a\0b\\c", 5)},
            {"bytes NUL first", "c_bytes", QByteArray("\0\0x", 3)},
            {"null bytes", "c_bytes", QByteArray()},
            {"empty bytes", "c_bytes", QByteArray("")},
            {"int into bytes", "c_bytes", 5},
            {"double into bytes", "c_bytes", 2.5},
            {"text into bytes", "c_bytes", QStringLiteral("abc")},
            {"bool", "c_bool", true},
            {"int into bool", "c_bool", 1},
            {"text into bool", "c_bool", QStringLiteral("t")},
        };
        // Each case takes four ids in a row: plain, layer, then the two transaction rounds. The
        // first case uses 1 to 4, the second 5 to 8.
        int id = 0;
        int committed = 0;
        for (const BoundCase& c : cases) {
            SCOPED_TRACE(c.name);
            const QString column = QString::fromLatin1(c.column);
            const QString insert =
                QStringLiteral("INSERT INTO zz_v (id, %1) VALUES (?, ?)").arg(column);
            // Plain Qt SQL.
            const int plainId = ++id;
            QSqlQuery q(plain);
            ASSERT_TRUE(q.prepare(insert)) << q.lastError().text().toStdString();
            q.addBindValue(plainId);
            q.addBindValue(c.value);
            // The driver's outcome and stored value are the reference for the three layer runs
            // below.
            const bool plainOk = q.exec();
            const QString plainValue = stored(plain, plainId, column);
            // The layer on its own.
            const int layerId = ++id;
            bool layerOk = true;
            try {
                Transaction tx(cn);
                // A single exchange in a transaction of its own.
                tx.commitWith({{insert, {layerId, c.value}, true, false}});
            } catch (const RunError&) {
                layerOk = false;
            }
            // The driver's error text is printed to explain a mismatch.
            EXPECT_EQ(layerOk, plainOk) << q.lastError().text().toStdString();
            // When both sides refused, this compares "<no row>" with "<no row>".
            EXPECT_EQ(stored(plain, layerId, column), plainValue);
            // A transaction's last exchange, its statement run as given and then prepared.
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round);
                const int txId = ++id;
                bool txOk = true;
                try {
                    Transaction tx(cn);
                    // Locks the counter row first, so the INSERT is the transaction's last
                    // exchange after the counter update.
                    tx.beginWith(QStringLiteral("SELECT n FROM zz_mark WHERE id = 1 FOR UPDATE"));
                    tx.commitWith(
                        {{QStringLiteral("UPDATE zz_mark SET n = n + 1 WHERE id = 1"), {}, false, false},
                         {insert, {txId, c.value}, true, false}});
                } catch (const RunError&) {
                    txOk = false;
                }
                EXPECT_EQ(txOk, plainOk);
                // Only transactions that went through are counted, to compare with the counter
                // below.
                committed += txOk ? 1 : 0;
                EXPECT_EQ(stored(plain, txId, column), plainValue);
            }
        }
        // A refused value kept nothing of its transaction.
        QSqlQuery marks(plain);
        ASSERT_TRUE(marks.exec(QStringLiteral("SELECT n FROM zz_mark")));
        ASSERT_TRUE(marks.next());
        // Equal only if each refused transaction also undid its counter update.
        EXPECT_EQ(marks.value(0).toInt(), committed);

        // The driver's values, pinned: what the table above compares against.
        const auto pinned = [&](const char* column, const QVariant& value) {
            QSqlQuery p(plain);
            p.prepare(QStringLiteral("INSERT INTO zz_v (id, %1) VALUES (?, ?)").arg(QLatin1String(column)));
            p.addBindValue(++id);
            p.addBindValue(value);
            p.exec();
            return stored(plain, id, QString::fromLatin1(column));
        };
        EXPECT_EQ(pinned("c_text", QString()), QStringLiteral("<null>"));
        // 12:00:00.25 in Taipei (UTC+8) is 04:00:00.25 UTC, and 00:00:00.25 in New York under
        // summer time (UTC−4). The timestamp column keeps the session's wall time of the same
        // instant.
        EXPECT_EQ(pinned("c_ts", noonTaipei), QStringLiteral("2024-05-01 00:00:00.25"));
        EXPECT_EQ(pinned("c_text", 1e20), QStringLiteral("100000000000000000000"));
        // The driver sends 2.5, and the integer column stores it as 3.
        EXPECT_EQ(pinned("c_int", 2.5), QStringLiteral("3"));
        // Read back in the escape form the driver sets for its session.
        EXPECT_EQ(pinned("c_bytes", QByteArray("a\0b\\c", 5)), QStringLiteral("a\\000b\\\\c"));
        cn.close();
    }
    // Closed and removed only after the block has destroyed every handle to it.
    QSqlDatabase::database(plainName, false).close();
    QSqlDatabase::removeDatabase(plainName);
}

// A statement written out in full: its literals go as values with their lengths, and a NUL
// inside one is refused as the driver refuses it, nothing of the transaction kept.
TEST(BoundValues, ALiteralWithANulIsRefused) {
    QV_REQUIRE_PG(pg);
    const QString name = testsupport::createPgDatabase(pg, QStringLiteral("qvbind"));
    const auto dropDb = qScopeGuard([&] { testsupport::dropPgDatabase(pg, name); });
    Connection cn;
    ASSERT_TRUE(cn.open(testsupport::pgConnectionText(pg, name)));
    cn.execute(QStringLiteral("CREATE TABLE zz_t (id integer PRIMARY KEY, a varchar(20))"));
    // Row 2's 'y' is what the first UPDATE of each transaction would change.
    cn.execute(QStringLiteral("INSERT INTO zz_t VALUES (1, 'x'), (2, 'y')"));
    const QString nul = QString(QChar(0));
    for (int round = 0; round < 3; ++round) {  // as given, then prepared
        SCOPED_TRACE(round);
        Transaction tx(cn);
        tx.beginWith(QStringLiteral("SELECT * FROM zz_t WHERE a = 'x' FOR UPDATE"));
        EXPECT_THROW(
            tx.commitWith({{QStringLiteral("UPDATE zz_t SET a = 'z' WHERE id = 2"), {}, false, false},
                           {QStringLiteral("UPDATE zz_t SET a = 'w' WHERE a = 'x") + nul +
                                QStringLiteral("X'"),
                            {},
                            false,
                            false}}),
            RunError);
    }
    // Outside a transaction, the same statement is refused too.
    EXPECT_THROW(cn.execute(QStringLiteral("UPDATE zz_t SET a = 'w' WHERE a = 'x") + nul +
                            QStringLiteral("X'")),
                 RunError);
    // Row 2 still 'y' shows each transaction's first UPDATE was undone along with the refused
    // statement.
    auto rs = cn.query(QStringLiteral("SELECT a FROM zz_t ORDER BY id"));
    EXPECT_EQ(rs->text(0), QStringLiteral("x"));
    rs->moveNext();
    EXPECT_EQ(rs->text(0), QStringLiteral("y"));
}
