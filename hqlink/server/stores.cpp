/*
 * Manages the per-store access codes kept in the qhq_store table, from the command line.
 * runStoresCommand checks the words after the command name and connects through listing::connect.
 * It then either prints the table through list or makes one change through change. For add and
 * rotate, newCode makes a fresh code; only its StoreBook::hashOf hash is stored, and the plain
 * code is printed once on standard output. Each change runs in one transaction together with
 * NOTIFY qhq_stores. Exit codes are 0, 1 for database failures or no changed row, and 2 for usage
 * errors.
 */
#include "hqlink/server/stores.h"

#include <QRandomGenerator>
#include <cstdio>

#include "hqlink/server/listing.h"
#include "hqlink/server/storebook.h"

namespace {

const char* const kUsage =
    "usage: qhq-server stores add ID | list [--csv] | revoke ID | rotate ID [--config FILE]\n"
    "  Each store greets with a code of its own (TCPAccessCode in the store's ZEDAZOZ.INI).\n"
    "  add: a new store and its code; rotate: a new code (the old one stops working; a revoked\n"
    "  store is let in again); revoke: the store's code stops working and its open connections\n"
    "  end. The code is printed once, on standard output; only its SHA-256 is kept (table\n"
    "  qhq_store of the server's database: configuration file, then QHQ_* environment). ID: 1-10\n"
    "  of A-Z a-z 0-9 _ -.\n";

// 32 random bytes from the system's source, as URL-safe base64 without padding (43 characters,
// nothing a settings file or a shell would read specially).
QByteArray newCode() {
    // Eight 32-bit words from the system's random source make the 32 bytes that are encoded.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Runs `sql` with the store id and the code's hash bound, then tells the servers, in one
// transaction: the notice goes out once the change is committed. The rows changed, or -1.
int change(PGconn* conn, const QByteArray& sql, const QString& id, const QByteArray& hash) {
    const listing::Result begin(PQexec(conn, "BEGIN"), &PQclear);
    // Each failing step returns -1 at once, and the caller prints PQerrorMessage for the
    // connection.
    if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) return -1;
    const QByteArray idBytes = id.toUtf8();
    const char* values[2] = {idBytes.constData(), hash.isEmpty() ? nullptr : hash.constData()};
    // The parameter count follows the hash: revoke passes an empty hash, so only $1 is bound and
    // the second slot is never read.
    const listing::Result r(PQexecParams(conn, sql.constData(), hash.isEmpty() ? 1 : 2, nullptr,
                                         values, nullptr, nullptr, 0),
                            &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return -1;
    // PQcmdTuples gives the changed row count as text. An INSERT skipped by ON CONFLICT, or an
    // UPDATE whose WHERE matched nothing, yields "0", and the caller turns that into its "none"
    // message.
    const int rows = QByteArray(PQcmdTuples(r.get())).toInt();
    // Reached only when the statement itself succeeded, so a failed change sends no notice.
    const listing::Result notify(PQexec(conn, "NOTIFY qhq_stores"), &PQclear);
    if (PQresultStatus(notify.get()) != PGRES_COMMAND_OK) return -1;
    const listing::Result commit(PQexec(conn, "COMMIT"), &PQclear);
    if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) return -1;
    return rows;
}

int list(PGconn* conn, bool csv) {
    // Missing Rotated and Revoked times become empty strings through coalesce. The last column is
    // derived: in use while Revoked is null, revoked otherwise.
    const listing::Result r(PQexec(conn,
                                   "SELECT StoreID, to_char(Created, 'YYYY/MM/DD HH24:MI:SS'), "
                                   "coalesce(to_char(Rotated, 'YYYY/MM/DD HH24:MI:SS'), ''), "
                                   "coalesce(to_char(Revoked, 'YYYY/MM/DD HH24:MI:SS'), ''), "
                                   "CASE WHEN Revoked IS NULL THEN '使用中' ELSE '已撤銷' END "
                                   "FROM qhq_store ORDER BY StoreID"),
                            &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "qhq-server stores: %s", PQerrorMessage(conn));
        return 1;
    }
    listing::Table table;
    table.captions =
        QStringList{QStringLiteral("門市"), QStringLiteral("建立時間"), QStringLiteral("更換時間"),
                    QStringLiteral("撤銷時間"), QStringLiteral("狀態")};
    // One flag per caption, all false, so listing::print treats no column as numeric.
    table.numeric.fill(false, table.captions.size());
    table.rows = listing::rowsOf(r.get());
    listing::print(table, csv);
    return 0;
}

}  // namespace

int runStoresCommand(const QStringList& args) {
    QString action, id;
    bool csv = false;
    // The program argument seeds the arguments handed to listing::connect, and any --config FILE
    // pair is appended below. Scanning starts at index 2, past the program and the word "stores".
    QStringList configArgs{args.value(0)};
    for (qsizetype i = 2; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // --config takes the next word only when there is one. A trailing --config starts with
        // '-', so it falls through to the bad-argument branch.
        if (a == QLatin1String("--config") && i + 1 < args.size()) {
            configArgs << a << args.at(++i);
        } else if (a == QLatin1String("--csv")) {
            csv = true;
        } else if (action.isEmpty() && !a.startsWith(u'-')) {
            action = a;
        } else if (id.isEmpty() && !a.startsWith(u'-')) {
            id = a;
        } else {
            std::fprintf(stderr, "qhq-server stores: bad argument %s\n%s", qPrintable(a), kUsage);
            return 2;
        }
    }
    const bool needsId = action == QLatin1String("add") || action == QLatin1String("revoke") ||
                         action == QLatin1String("rotate");
    if (!needsId && action != QLatin1String("list")) {
        std::fprintf(stderr, "qhq-server stores: %s\n%s",
                     action.isEmpty() ? "add, list, revoke or rotate?"
                                      : qPrintable(QStringLiteral("unknown action ") + action),
                     kUsage);
        return 2;
    }
    // Three cases fail here: an id present or missing against what the action needs, an id that
    // StoreBook::validId rejects, or --csv with any action but list. For example, "stores list
    // S01" and "stores add" both report "bad arguments".
    if (needsId != !id.isEmpty() || (needsId && !StoreBook::validId(id)) || (csv && needsId)) {
        std::fprintf(
            stderr, "qhq-server stores: %s\n%s",
            needsId && !id.isEmpty() ? "a store id is 1-10 of A-Z a-z 0-9 _ -" : "bad arguments",
            kUsage);
        return 2;
    }

    int exitCode = 0;
    // When the connection fails, listing::connect leaves the exit code to return in exitCode.
    const listing::Connection conn = listing::connect(configArgs, "qhq-server stores", exitCode);
    if (!conn) return exitCode;
    if (action == QLatin1String("list")) return list(conn.get(), csv);

    const QByteArray code = action == QLatin1String("revoke") ? QByteArray() : newCode();
    const QByteArray hash = code.isEmpty() ? QByteArray() : StoreBook::hashOf(code);
    int rows = -1;
    // Set for each action to the message printed, with the id filled in, when no row changed.
    const char* none = "";
    if (action == QLatin1String("add")) {
        rows = change(conn.get(),
                      "INSERT INTO qhq_store (StoreID, CodeHash, Created) VALUES ($1, $2, "
                      "localtimestamp) ON CONFLICT (StoreID) DO NOTHING",
                      id, hash);
        none = "store %s is there already (rotate gives it a new code)\n";
    } else if (action == QLatin1String("rotate")) {
        rows = change(conn.get(),
                      "UPDATE qhq_store SET CodeHash = $2, Rotated = localtimestamp, "
                      "Revoked = NULL WHERE StoreID = $1",
                      id, hash);
        none = "no store %s (add makes one)\n";
    } else {
        rows = change(conn.get(),
                      "UPDATE qhq_store SET Revoked = localtimestamp WHERE StoreID = $1 AND "
                      "Revoked IS NULL",
                      id, {});
        none = "store %s has no code in use\n";
    }
    if (rows < 0) {
        std::fprintf(stderr, "qhq-server stores: %s", PQerrorMessage(conn.get()));
        return 1;
    }
    if (rows == 0) {
        std::fprintf(stderr, none, qPrintable(id));
        return 1;
    }
    if (action == QLatin1String("revoke")) {
        std::fprintf(stderr, "store %s revoked; its connections end now\n", qPrintable(id));
        return 0;
    }
    // Shown this once: only its hash is kept.
    std::fprintf(stderr,
                 "store %s: its new code follows (shown once); put it into the store's "
                 "ZEDAZOZ.INI, [PARAM] TCPAccessCode=...\n",
                 qPrintable(id));
    // Flushed so the explanation on standard error comes out before the code. Standard output
    // carries only the code, so it can be captured on its own.
    std::fflush(stderr);
    std::printf("%s\n", code.constData());
    return 0;
}
