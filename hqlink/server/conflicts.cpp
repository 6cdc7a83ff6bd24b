/*
 * Runs the "conflicts" subcommand. It reads its own options and passes only the program name and
 * any --config on, so the server's settings locate the database. It runs one parameterised query
 * over tk_conflict and prints the rows as a table or as CSV. kColumns supplies both the select
 * list and the captions, so expressions and headings line up by index. It returns 0 on success or
 * help, 2 on a bad option or date, 1 on a failed query, or the code that the connect step reports.
 */
#include "hqlink/server/conflicts.h"

#include <cstdio>

#include "hqlink/server/listing.h"

namespace {

const char* const kUsage =
    "usage: qhq-server conflicts [--since DATE] [--csv] [--config FILE]\n"
    "  Lists the changes headquarters kept out: a voucher redeemed or voided after another store\n"
    "  had (headquarters kept the first), and a store's change to another store's voucher (its\n"
    "  sending store named by its credential). DATE (YYYY-MM-DD or YYYY/MM/DD): only those registered on or after it.\n"
    "  --csv: comma-separated, UTF-8 with a byte-order mark. The database is the server's\n"
    "  (configuration file, then QHQ_* environment).\n";

// Caption and the expression that gives its text, in the order shown.
struct Column {
    // The heading shown for the column.
    const char* caption;
    // The SQL expression giving the column's text for each row.
    const char* sql;
};
// The order here is the column order of both the query and the output; adding an entry adds to
// both.
const Column kColumns[] = {
    {"登記時間", "to_char(FileDate, 'YYYY/MM/DD HH24:MI:SS')"},
    {"券別", "TKType"},
    {"券號", "TKNo"},
    {"先回收單位", "FirstUStoreID"},
    {"先使用日", "to_char(FirstDateU, 'YYYY/MM/DD')"},
    {"先作業",
     "case when Kind = 'INSERT' then '' when coalesce(FirstUStoreID, '') = '' then '未使用' "
     "when FirstDelMark = 'V' then '作廢' else '回收' end"},
    {"先備註", "FirstRemark"},
    {"送出單位", "SenderStoreID"},
    {"後回收單位", "UStoreID"},
    {"後使用日", "to_char(TKDateU, 'YYYY/MM/DD')"},
    {"後作業",
     "case when Kind = 'DELETE' then '刪除' when Kind = 'INSERT' then '新增' "
     "when coalesce(UStoreID, '') = '' then '取消回收' when DelMark = 'V' then '作廢' "
     "else '回收' end"},
    {"後備註", "TKRemark"},
    {"後異動時間", "to_char(UpdDate, 'YYYY/MM/DD HH24:MI:SS')"},
};

}  // namespace

int runConflictsCommand(const QStringList& args) {
    QString since;
    bool csv = false;
    // The program name stays first so the list has the shape the settings loader expects; only
    // --config pairs are added to it.
    QStringList configArgs{args.value(0)};
    // Starts at 2: index 1 is the subcommand word itself.
    for (qsizetype i = 2; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == QLatin1String("--csv")) {
            csv = true;
        } else if ((a == QLatin1String("--since") || a == QLatin1String("--config")) &&
                   i + 1 < args.size()) {
            if (a == QLatin1String("--since"))
                since = args.at(++i);
            else
                configArgs << a << args.at(++i);
        } else {
            std::fprintf(stderr, "qhq-server conflicts: bad option %s\n%s", qPrintable(a), kUsage);
            return 2;
        }
    }
    QDate sinceDate;
    if (!since.isEmpty()) {
        sinceDate = listing::parseDate(since);
        // A date listing::parseDate cannot read ends the command with exit code 2 before any
        // connection is made.
        if (!sinceDate.isValid()) {
            std::fprintf(stderr, "qhq-server conflicts: not a date: %s\n%s", qPrintable(since),
                         kUsage);
            return 2;
        }
    }

    int exitCode = 0;
    const listing::Connection conn =
        listing::connect(configArgs, "qhq-server conflicts", exitCode);
    // A null connection means the connect step failed and already set exitCode.
    if (!conn) return exitCode;

    QStringList select;
    for (const Column& c : kColumns) select << QString::fromUtf8(c.sql);
    // The date goes to the database as a bound value, never as part of the text.
    const QByteArray sql = (QStringLiteral("select ") + select.join(QStringLiteral(", ")) +
                            QStringLiteral(" from tk_conflict where $1::date is null or "
                                           "FileDate >= $1::date order by FileDate, RNo"))
                               .toUtf8();
    // The date goes as ISO text, YYYY-MM-DD, which the $1::date cast reads.
    const QByteArray sinceText =
        sinceDate.isValid() ? sinceDate.toString(Qt::ISODate).toLatin1() : QByteArray();
    // Without --since the parameter is SQL NULL, so "$1::date is null" holds and every row is
    // listed.
    const char* values[1] = {sinceDate.isValid() ? sinceText.constData() : nullptr};
    const listing::Result result(
        PQexecParams(conn.get(), sql.constData(), 1, nullptr, values, nullptr, nullptr, 0),
        &PQclear);
    // Any status but a row set counts as failure, and the connection's error message is printed.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "qhq-server conflicts: %s", PQerrorMessage(conn.get()));
        return 1;
    }

    listing::Table table;
    for (const Column& c : kColumns) table.captions << QString::fromUtf8(c.caption);
    // No column is marked numeric; all are printed as text.
    table.numeric.fill(false, table.captions.size());
    table.rows = listing::rowsOf(result.get());
    listing::print(table, csv);
    return 0;
}
