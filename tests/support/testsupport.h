#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <optional>

namespace testsupport {

QByteArray readBytes(const QString& path);
void writeBytes(const QString& path, const QByteArray& bytes);

// The private PostgreSQL server that scripts/test starts (QV_PG_HOST, QV_PG_PORT,
// QV_PG_USER, QV_PG_PASSWORD). Absent outside scripts/test; under CI its absence fails.
struct PgServer {
    QString host;
    int port = 0;
    QString user;
    QString password;
};
std::optional<PgServer> testPg();
// Opens a QPSQL connection named `connection` to a database of the server; throws on failure.
QSqlDatabase openPgDatabase(const PgServer& pg, const QString& database, const QString& connection);
// Creates a fresh database with a unique name starting with prefix; gives its name.
QString createPgDatabase(const PgServer& pg, const QString& prefix);
void dropPgDatabase(const PgServer& pg, const QString& name);
// "DRIVER={PostgreSQL Unicode};DATABASE=...;SERVER=...;PORT=...;UID=...;PWD=..."
QString pgConnectionText(const PgServer& pg, const QString& database);

}  // namespace testsupport

// Skips a test when no PostgreSQL is available, except under CI, where it fails.
#define QV_REQUIRE_PG(var)                                                            \
    const auto var##_opt = testsupport::testPg();                                     \
    if (!var##_opt) {                                                                 \
        if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI"; \
        GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";                   \
    }                                                                                 \
    const testsupport::PgServer& var = *var##_opt
