/*
 * Helpers the tests share for reading and writing file bytes and for a PostgreSQL server described
 * by environment variables. testPg reads the server settings, and openPgDatabase opens a named
 * QPSQL connection with them. createPgDatabase and dropPgDatabase run their statements through
 * withAdmin, which opens a connection to the postgres database, hands it to a callback, then
 * closes and removes it. pgConnectionText formats the same settings as an ODBC-style connection
 * string.
 */
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <stdexcept>

namespace testsupport {

QByteArray readBytes(const QString& path) {
    QFile f(path);
    // A missing or unreadable file yields an empty array, which looks the same as an empty file.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(bytes);
}

std::optional<PgServer> testPg() {
    const QString port = qEnvironmentVariable("QV_PG_PORT");
    // Only QV_PG_PORT decides whether a server exists; the other variables just fall back to
    // defaults.
    if (port.isEmpty()) return std::nullopt;
    PgServer pg;
    pg.host = qEnvironmentVariable("QV_PG_HOST", QStringLiteral("127.0.0.1"));
    // A port that does not parse as a number becomes 0.
    pg.port = port.toInt();
    pg.user = qEnvironmentVariable("QV_PG_USER", QStringLiteral("postgres"));
    pg.password = qEnvironmentVariable("QV_PG_PASSWORD");
    return pg;
}

QSqlDatabase openPgDatabase(const PgServer& pg, const QString& database,
                            const QString& connection) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
    db.setHostName(pg.host);
    db.setPort(pg.port);
    db.setUserName(pg.user);
    db.setPassword(pg.password);
    db.setDatabaseName(database);
    if (!db.open()) throw std::runtime_error(db.lastError().text().toStdString());
    return db;
}

namespace {
template <typename F>
void withAdmin(const PgServer& pg, F&& f) {
    // A fresh UUID gives each admin connection its own name in Qt's connection registry, so two
    // calls never share one.
    const QString name =
        QStringLiteral("qv-test-admin-") + QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase db = openPgDatabase(pg, QStringLiteral("postgres"), name);
        f(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}
}  // namespace

QString createPgDatabase(const PgServer& pg, const QString& prefix) {
    // Example: prefix qvt_decide gives qvt_decide_ followed by the first 12 hex digits of an Id128
    // UUID, which has no braces or hyphens; lowercasing makes the quoted name match an unquoted
    // reference to it.
    const QString name =
        (prefix + u'_' + QUuid::createUuid().toString(QUuid::Id128).left(12)).toLower();
    withAdmin(pg, [&](QSqlDatabase& db) {
        QSqlQuery q(db);
        // PostgreSQL only lets a new database choose an encoding different from template1's when
        // it is copied from template0.
        if (!q.exec(QStringLiteral("CREATE DATABASE \"%1\" ENCODING 'UTF8' TEMPLATE template0")
                        .arg(name)))
            throw std::runtime_error(q.lastError().text().toStdString());
    });
    return name;
}

void dropPgDatabase(const PgServer& pg, const QString& name) {
    withAdmin(pg, [&](QSqlDatabase& db) {
        QSqlQuery q(db);
        // The result is ignored, so dropping a database that is already gone passes silently;
        // FORCE ends other sessions on it first.
        q.exec(QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(name));
    });
}

QString pgConnectionText(const PgServer& pg, const QString& database) {
    return QStringLiteral("DRIVER={PostgreSQL Unicode};DATABASE=%1;SERVER=%2;PORT=%3;UID=%4;PWD=%5")
        .arg(database, pg.host, QString::number(pg.port), pg.user, pg.password);
}

}  // namespace testsupport
