#pragma once

// One test body, two backends: a fresh store database on SQLite (a file in a temporary
// folder) or on the PostgreSQL server of scripts/test (a database of its own).

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/globals.h"
#include "db/connection.h"
#include "db/schema.h"
#include "tests/support/testsupport.h"

enum class TestBackend { Sqlite, Pg };

inline std::string backendName(const testing::TestParamInfo<TestBackend>& info) {
    return info.param == TestBackend::Sqlite ? "SQLite" : "PostgreSQL";
}

class DbTest : public testing::TestWithParam<TestBackend> {
protected:
    // The connection text of a new empty database of the kind, or empty text when the
    // backend is not available (the test is then skipped).
    QString newDatabase(SchemaKind kind = SchemaKind::Store, bool withSchema = true) {
        if (GetParam() == TestBackend::Sqlite) {
            const QString path = m_dir.filePath(QStringLiteral("db%1.db").arg(++m_count));
            if (withSchema) return createSqliteDatabase(path, kind);
            return sqliteConnectionText(path);
        }
        m_pg = testsupport::testPg();
        if (!m_pg) return {};
        const QString name = testsupport::createPgDatabase(*m_pg, QStringLiteral("qvdb"));
        m_pgNames.append(name);
        const QString text = testsupport::pgConnectionText(*m_pg, name);
        if (withSchema) {
            Connection cn;
            if (!cn.open(text)) throw std::runtime_error("cannot open " + name.toStdString());
            applySchema(cn, kind);
        }
        return text;
    }

    // Opens gCNT on a new store database with the dialect values of its backend.
    bool openStore() {
        m_text = newDatabase();
        if (m_text.isEmpty()) return false;
        if (!gCNT.open(m_text)) return false;
        setDialect();
        return true;
    }

    void setDialect() {
        const bool pg = GetParam() == TestBackend::Pg;
        gDBType = pg ? QStringLiteral("PG_SQL") : QStringLiteral("SQLITE");
        gDateQuot = QStringLiteral("'");
        gSQLNow = pg ? QStringLiteral("now()")
                     : QStringLiteral("strftime('%Y-%m-%d %H:%M:%S' , 'now', 'localtime')");
    }

    // The store database of openStore() through plain Qt SQL, as another program has it.
    // Closed and removed in TearDown.
    QSqlDatabase openPlain() {
        const QString name = QStringLiteral("qv-plain-%1").arg(m_plainNames.size());
        m_plainNames.append(name);
        if (isPg()) return testsupport::openPgDatabase(*m_pg, m_pgNames.last(), name);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(gCNT.property(QStringLiteral("Data Source")));
        db.open();
        return db;
    }

    void TearDown() override {
        for (const QString& n : std::as_const(m_plainNames)) {
            QSqlDatabase::database(n, false).close();
            QSqlDatabase::removeDatabase(n);
        }
        gCNT.close();
        gCNT.clearErrors();
        resetGlobals();
        if (m_pg)
            for (const QString& n : m_pgNames) testsupport::dropPgDatabase(*m_pg, n);
    }

    bool isPg() const { return GetParam() == TestBackend::Pg; }

    QTemporaryDir m_dir;
    QString m_text;
    std::optional<testsupport::PgServer> m_pg;
    QStringList m_pgNames;
    QStringList m_plainNames;
    int m_count = 0;
};

#define QV_OPEN_STORE()                                                                \
    do {                                                                               \
        if (!openStore()) {                                                            \
            if (isPg() && qEnvironmentVariableIsEmpty("CI") && !testsupport::testPg()) \
                GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";            \
            FAIL() << "cannot open the store database";                                \
        }                                                                              \
    } while (0)

#define QV_BACKENDS(Suite)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Db, Suite, testing::Values(TestBackend::Sqlite, TestBackend::Pg), \
                             backendName)
