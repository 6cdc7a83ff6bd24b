/*
 * Builds the SQL that creates each kind of database from scripts stored as Qt resources, one
 * folder per dialect, and runs it on a connection. scriptStatements splits one script into
 * statements, schemaStatements joins the scripts a kind needs, and applySchema picks the dialect
 * from the connection's driver and executes them in order. createSqliteDatabase makes a new file,
 * switches it to WAL and applies the schema.
 */
#include "db/schema.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>

#include "core/runerror.h"
#include "db/connection.h"

namespace {

QStringList scriptStatements(const QString& name, bool postgres) {
    // Example: name voucher on PostgreSQL reads :/db/schema/pg/voucher.sql; otherwise the sqlite
    // folder is read.
    const QString path =
        QStringLiteral(":/db/schema/%1/%2.sql").arg(postgres ? u"pg" : u"sqlite", name);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw RunError(kErrFileNotFound, QStringLiteral("找不到資料表定義: ") + path);
    QStringList statements;
    QString current;
    for (const QString& raw : QString::fromUtf8(f.readAll()).split(u'\n')) {
        const QString line = raw.trimmed();
        // Only whole lines starting with -- are dropped; a comment after code on the same line
        // stays in the statement.
        if (line.isEmpty() || line.startsWith(QStringLiteral("--"))) continue;
        current += line + u'\n';
        if (line.endsWith(u';')) {
            // Removes the newline just appended and the semicolon: CREATE TABLE t (a INT); becomes
            // CREATE TABLE t (a INT), while earlier lines of a multi-line statement keep their
            // newlines.
            current.chop(2);
            statements.append(current);
            current.clear();
        }
    }
    // A last statement without a closing semicolon is still returned.
    if (!current.trimmed().isEmpty()) statements.append(current.trimmed());
    return statements;
}

}  // namespace

QStringList schemaStatements(SchemaKind kind, bool postgres) {
    switch (kind) {
        case SchemaKind::Store:
            return scriptStatements(QStringLiteral("voucher"), postgres) +
                   scriptStatements(QStringLiteral("store_extra"), postgres) +
                   scriptStatements(QStringLiteral("outbox"), postgres);
        case SchemaKind::Rights:
            return scriptStatements(QStringLiteral("rights"), postgres);
        case SchemaKind::Headquarters:
            return scriptStatements(QStringLiteral("voucher"), postgres);
    }
    return {};
}

QStringList outboxTableStatements(bool postgres) {
    return scriptStatements(QStringLiteral("outbox"), postgres);
}

QStringList outboxColumnStatements() {
    return {QStringLiteral("ALTER TABLE tk_outbox ADD COLUMN ClaimedBy VARCHAR(100)"),
            QStringLiteral("ALTER TABLE tk_outbox ADD COLUMN ClaimedAt BIGINT"),
            QStringLiteral("ALTER TABLE tk_outbox ADD COLUMN SetAside INTEGER NOT NULL DEFAULT 0"),
            QStringLiteral("ALTER TABLE tk_outbox ADD COLUMN Repeats INTEGER NOT NULL DEFAULT 0")};
}

void applySchema(Connection& cn, SchemaKind kind) {
    // Any driver other than QPSQL gets the SQLite scripts.
    const bool postgres = cn.database().driverName() == u"QPSQL";
    for (const QString& sql : schemaStatements(kind, postgres)) cn.execute(sql);
}

QString sqliteConnectionText(const QString& path) {
    return QStringLiteral("DRIVER={SQLite3 ODBC Driver};Database=") + path + u';';
}

QString createSqliteDatabase(const QString& path, SchemaKind kind) {
    // An existing file is refused, never opened or changed.
    if (QFileInfo::exists(path))
        throw RunError(kErrFileAccess, QStringLiteral("資料庫檔案已存在: ") + path);
    const QString text = sqliteConnectionText(path);
    Connection cn;
    if (!cn.open(text)) {
        const QString why = cn.errors().isEmpty() ? QString() : cn.errors().first().description;
        throw RunError(kErrFileAccess, QStringLiteral("無法建立資料庫檔案 ") + path + u':' + why);
    }
    // WAL survives in the file; every open sets full synchronous writes.
    cn.execute(QStringLiteral("PRAGMA journal_mode = WAL"));
    applySchema(cn, kind);
    cn.close();
    return text;
}
