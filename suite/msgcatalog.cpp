/*
 * Keeps one process-wide connection to the message catalog database with a single prepared,
 * forward-only lookup statement, and builds catalog files from a tab-separated text source.
 * InitMsgDB first closes any earlier state, then opens the file named by the IDMSG setting and
 * prepares the query. Only after both succeed is the shared Catalog marked ready. LocalMsg and
 * IDMSG both go through lookup, which binds the ID, reads the row's MsgText and fills up to three
 * placeholders. buildMsgCatalog writes a new file through its own connection and does not touch
 * the open catalog, so closeMsgDB should run before a file in use is rebuilt.
 */
#include "suite/msgcatalog.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <memory>

#include "core/globals.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/connection.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"

namespace {

// Longest accepted ID, the width of the MsgID column that buildMsgCatalog creates; lookup and the
// builder both reject longer IDs.
constexpr int kMsgIdSize = 30;

// Shared state of the open catalog: cmd is prepared against cnn, and ready is set only after both
// steps succeed, so lookup can rely on cmd whenever ready is true.
struct Catalog {
    Connection cnn;
    QSqlQuery cmd;
    bool ready = false;
};

// A function-local static, built on first use and shared by every caller in the process.
Catalog& catalog() {
    static Catalog c;
    return c;
}

QString catalogConnectionText(const QString& path) {
    // The catalog is a SQLite file on this platform.
    return QStringLiteral("Provider=SQLite3;Data Source=") + path + u';';
}

// Every throw happens before result is assigned, so if runLogged returns after one, the caller
// gets an empty text. Substitution is nested: v2 is applied only when v1 is given, and v3 only
// when v2 is. A caller passing only v2 therefore gets no replacement at all.
QString lookup(const QString& name, const QString& msgId, const std::optional<QString>& v1,
               const std::optional<QString>& v2, const std::optional<QString>& v3) {
    QString result;
    runLogged(name, [&] {
        Catalog& c = catalog();
        if (!c.ready) throw RunError(kErrNotConnected, QStringLiteral("訊息資料庫未開啟"));
        if (msgId.size() > kMsgIdSize)
            throw RunError(kErrInvalidCall, QStringLiteral("訊息代號過長: ") + msgId);
        c.cmd.bindValue(0, msgId);
        if (!c.cmd.exec()) throw RunError(kErrInternal, c.cmd.lastError().text());
        // No row: the ID itself is returned, so an unknown "Foo" shows as "Foo" rather than as
        // nothing.
        if (!c.cmd.next()) {
            result = msgId;
        } else {
            const QVariant v = c.cmd.value(QStringLiteral("MsgText"));
            // A NULL MsgText gives an empty text, not the ID.
            result = v.isNull() ? QString() : v.toString();
            if (v1) {
                // Replaces every occurrence of the literal "%%1"; for example, "Store %%1 closed"
                // with v1 "S001" becomes "Store S001 closed".
                result.replace(QStringLiteral("%%1"), *v1);
                if (v2) {
                    result.replace(QStringLiteral("%%2"), *v2);
                    if (v3) result.replace(QStringLiteral("%%3"), *v3);
                }
            }
        }
        // Releases the forward-only result so the same prepared statement can run again on the
        // next lookup.
        c.cmd.finish();
    });
    return result;
}

}  // namespace

// Returns true only when the file exists, the connection opens and the statement prepares; any
// failure leaves the catalog closed.
bool InitMsgDB() {
    bool result = false;
    QString name = ReadINI(gIniFile, QStringLiteral("PARAM"), QStringLiteral("IDMSG"));
    if (name.isEmpty()) name = QStringLiteral("IDMSG.MDB");
    const QString path = sysinfo::programDir() + u'/' + name;
    // Closed before the existence check, so a failed re-initialisation never leaves an earlier
    // catalog answering lookups.
    closeMsgDB();
    if (!FileExists(path)) {
        gMsg = QStringLiteral("Error Open MSGDB") + u':' + path;
        uiHost().messageBox(gMsg, MsgIcon::Information, sysinfo::programBaseName());
        return false;
    }
    runGuarded(QStringLiteral("InitMsgDB"), [&] {
        Catalog& c = catalog();
        if (!c.cnn.open(catalogConnectionText(path), 15, 5)) {
            const DbError e = c.cnn.errors().value(0);
            throw RunError(e.number, e.description);
        }
        // The query is bound to the connection only after the open succeeded.
        c.cmd = QSqlQuery(c.cnn.database());
        c.cmd.setForwardOnly(true);
        // IDs match whatever their case. Catalogs built here declare MsgID case-free, so the
        // key's index still serves the lookup; older files are matched by a scan of their few
        // rows.
        if (!c.cmd.prepare(QStringLiteral("Select * From Msg Where MsgID = ? COLLATE NOCASE")))
            throw RunError(kErrInternal, c.cmd.lastError().text());
        c.ready = true;
        result = true;
    });
    // runGuarded may return after a throw with result still false; closing here drops a
    // half-opened connection or an unprepared statement.
    if (!result) closeMsgDB();
    return result;
}

QString LocalMsg(const QString& msgId, const std::optional<QString>& v1,
                 const std::optional<QString>& v2, const std::optional<QString>& v3) {
    return lookup(QStringLiteral("LocalMsg"), msgId, v1, v2, v3);
}

QString IDMSG(const QString& msgId, const std::optional<QString>& v1,
              const std::optional<QString>& v2, const std::optional<QString>& v3) {
    return lookup(QStringLiteral("IDMSG"), msgId, v1, v2, v3);
}

// ready is cleared first so no lookup uses cmd, then the query is dropped before its connection is
// closed.
void closeMsgDB() {
    Catalog& c = catalog();
    c.ready = false;
    c.cmd = QSqlQuery();
    c.cnn.close();
}

// Reads the source compiled into the program's resources; returns an empty text when the resource
// cannot be opened.
QString defaultMsgCatalogSource() {
    QFile f(QStringLiteral(":/suite/IDMSG.txt"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// Any existing file is deleted first, and the build fails if that is not possible, so the table is
// always created in a new database. Lines are split on LF and a trailing CR is removed, so LF and
// CRLF sources both work. Blank lines and lines starting with '#' are skipped.
void buildMsgCatalog(const QString& sourceText, const QString& catalogPath) {
    if (QFile::exists(catalogPath) && !QFile::remove(catalogPath))
        throw RunError(kErrFileAccess, QStringLiteral("無法取代訊息資料庫: ") + catalogPath);
    Connection cn;
    if (!cn.open(catalogConnectionText(catalogPath))) {
        const DbError e = cn.errors().value(0);
        throw RunError(e.number, e.description);
    }
    cn.execute(
        QStringLiteral("CREATE TABLE Msg (MsgID VARCHAR(30) NOT NULL COLLATE NOCASE PRIMARY KEY, "
                       "MsgText VARCHAR(255))"));
    QSqlQuery insert(cn.database());
    insert.prepare(QStringLiteral("INSERT INTO Msg (MsgID, MsgText) VALUES (?, ?)"));
    const QStringList lines = sourceText.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(u'\r')) line.chop(1);
        if (line.trimmed().isEmpty() || line.startsWith(u'#')) continue;
        const qsizetype tab = line.indexOf(u'\t');
        // The ID is trimmed but the text keeps its spaces: " E01 \tBad %%1" gives ID "E01" and
        // text "Bad %%1". A line without a tab gets an empty text.
        const QString id = (tab < 0 ? line : line.left(tab)).trimmed();
        // Line numbers in errors count from 1 and include the skipped lines, so they match the
        // source as edited.
        if (id.isEmpty() || id.size() > kMsgIdSize)
            throw RunError(kErrInvalidCall,
                           QStringLiteral("訊息檔第 %1 行的代號不對: ").arg(i + 1) + id);
        QString text = tab < 0 ? QString() : line.mid(tab + 1);
        // A literal backslash-n in the source becomes CRLF in the stored text, so a multi-line
        // message fits on one source line.
        text.replace(QStringLiteral("\\n"), QStringLiteral("\r\n"));
        insert.bindValue(0, id);
        insert.bindValue(1, text);
        // A repeated ID, even in another case, fails here on the case-free primary key and stops
        // the build with that line's number.
        if (!insert.exec())
            throw RunError(kErrInternal, QStringLiteral("訊息檔第 %1 行: ").arg(i + 1) +
                                             insert.lastError().text());
    }
}
