/*
 * Parses the report subcommand's arguments, checks them, connects with the server's settings and
 * prints one of two voucher tables. runReportCommand fills an Options, checks dates and keys, and
 * confirms that any --type exists before calling outstanding or redeemed. Each of those builds one
 * grouping-sets statement, runs it through run with every command-line value bound, splits off the
 * grand-total row with splitTotals, and hands the table to listing::print. Usage problems return 2
 * through usageError or the unknown-type check, and database failures return 1.
 */
#include "hqlink/server/reports.h"

#include <cstdio>
#include <vector>

#include "hqlink/server/listing.h"

namespace {

const char* const kUsage =
    "usage: qhq-server report outstanding [--type T] [--as-of DATE] [--csv] [--config FILE]\n"
    "       qhq-server report redeemed --from DATE --to DATE [--by store|day|type ...]\n"
    "                                  [--type T] [--csv] [--config FILE]\n"
    "  outstanding: per voucher type, the vouchers issued, redeemed, voided and still\n"
    "    outstanding (count and value: the liability). --as-of DATE: as they stood at the end\n"
    "    of that day (sold by then; a voucher redeemed or voided after it is outstanding).\n"
    "  redeemed: the count and value of the vouchers redeemed from DATE to DATE (both\n"
    "    included), per redeeming store, or per the keys given with --by (one or more of\n"
    "    store, day, type; repeat --by or separate them with commas), with totals.\n"
    "  DATE: YYYY-MM-DD or YYYY/MM/DD. --type: one voucher type's code only.\n"
    "  --csv: comma-separated, UTF-8 with a byte-order mark. The database is the server's\n"
    "  (configuration file, then QHQ_* environment).\n";

const char* const kCommand = "qhq-server report";

// Writes the reason and then the whole usage text to stderr, and returns 2 so a caller can return
// the result directly as its exit code.
int usageError(const QString& why) {
    std::fprintf(stderr, "%s: %s\n%s", kCommand, qPrintable(why), kUsage);
    return 2;
}

// A voucher counts as used when a redeeming store is written (as the stores' engine reads
// it), as voided when it is used and marked "V", as redeemed otherwise.
const char* const kUsed = "coalesce(trim(t.UStoreID), '') <> ''";
// Both reports combine this with kUsed, so a voucher marked "V" but with no redeeming store still
// counts as not used, which means outstanding in the outstanding report.
const char* const kVoided = "coalesce(t.DelMark, '') = 'V'";
// A type's name from the code table, as the store's type picker shows it.
const char* const kTypeName =
    "coalesce((select min(c.Dscp) from xxCODE c where c.CodeType like 'TKType%' and c.Code = "
    "%1), '')";

// An invalid asOf means no as-of day, and an empty type means every type. configArgs starts with
// the program name, followed by each --config pair, in the form listing::connect is given.
struct Options {
    QString report;
    QString type;
    QDate asOf, from, to;
    QStringList by;
    bool csv = false;
    QStringList configArgs;
};

// Runs `sql` with its bound values (null for an absent one); the rows, or null after writing
// the database's reason.
listing::Result run(PGconn* conn, const QString& sql, const QList<QByteArray>& values,
                    const QList<bool>& present) {
    // One pointer per value, with a null pointer for an absent one so PQexecParams sends SQL NULL
    // and the statements' "$n is null" tests hold. present must be at least as long as values; the
    // pointers stay valid because values outlives the call.
    std::vector<const char*> params;
    for (qsizetype i = 0; i < values.size(); ++i)
        params.push_back(present.at(i) ? values.at(i).constData() : nullptr);
    // No parameter types are passed, so the casts in the statements ($1::date, $3::text) fix them;
    // result format 0 asks for text cells.
    const QByteArray text = sql.toUtf8();
    listing::Result result(PQexecParams(conn, text.constData(), int(params.size()), nullptr,
                                        params.data(), nullptr, nullptr, 0),
                           &PQclear);
    // Only PGRES_TUPLES_OK is accepted; every statement sent here is a select.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "%s: %s", kCommand, PQerrorMessage(conn));
        return listing::Result(nullptr, &PQclear);
    }
    return result;
}

// An invalid date gives an empty string, which is never read because its present flag is false.
QByteArray isoDate(const QDate& d) { return d.toString(Qt::ISODate).toLatin1(); }

// The rows of a grouping-sets result, the grand total (its last column true) apart.
void splitTotals(PGresult* result, listing::Table& table, int keyColumns) {
    // Each row's last column is the total flag; takeLast removes it so the columns line up with
    // the captions. On the total row the key columns come back null, so the first becomes 合計 and
    // the rest become blank. With keyColumns 4 (store and type), one label and three blanks
    // result.
    const QList<QStringList> rows = listing::rowsOf(result);
    for (QStringList row : rows) {
        const bool total = row.takeLast() == QLatin1String("t");
        if (total) {
            for (int k = 0; k < keyColumns; ++k) row[k] = k == 0 ? QStringLiteral("合計") : QString();
            table.totals = row;
        } else {
            table.rows << row;
        }
    }
}

// "< day + 1" covers everything stamped up to the end of the as-of day. A voucher sold by then but
// used only later counts as outstanding. A null $2 keeps every type, and the () grouping set adds
// the grand total.
int outstanding(PGconn* conn, const Options& o) {
    // As of a date: sold by its end (the row's own date when no sale date is written), and
    // used only if used by then; without one, every voucher as it stands.
    const QString sql =
        QStringLiteral(
            "with v as (select t.TKType, coalesce(t.TKPrice, 0) as p, "
            "%1 and ($1::date is null or coalesce(t.TKDateU, t.UpdDate, t.FileDate) < $1::date + "
            "1) as used, %2 as voided from tk_i t where ($1::date is null or coalesce(t.TKDateS, "
            "t.FileDate) < $1::date + 1) and ($2::text is null or t.TKType = $2)), "
            "g as (select TKType, count(*) as n, sum(p) as s, "
            "count(*) filter (where used and not voided) as rn, "
            "sum(p) filter (where used and not voided) as rs, "
            "count(*) filter (where used and voided) as vn, "
            "sum(p) filter (where used and voided) as vs, "
            "count(*) filter (where not used) as on_, sum(p) filter (where not used) as os, "
            "grouping(TKType) <> 0 as total from v group by grouping sets ((TKType), ())) "
            "select g.TKType, %3, n, coalesce(s, 0)::numeric(18, 2), rn, coalesce(rs, "
            "0)::numeric(18, 2), vn, coalesce(vs, 0)::numeric(18, 2), on_, coalesce(os, "
            "0)::numeric(18, 2), total from g order by total, g.TKType")
            .arg(QLatin1String(kUsed), QLatin1String(kVoided),
                 QString::fromLatin1(kTypeName).arg(QLatin1String("g.TKType")));
    const listing::Result result =
        run(conn, sql, {isoDate(o.asOf), o.type.toUtf8()}, {o.asOf.isValid(), !o.type.isEmpty()});
    if (!result) return 1;
    listing::Table table;
    table.captions = QStringList{QStringLiteral("券別"),       QStringLiteral("名稱"),
                                 QStringLiteral("發行張數"),   QStringLiteral("發行金額"),
                                 QStringLiteral("回收張數"),   QStringLiteral("回收金額"),
                                 QStringLiteral("作廢張數"),   QStringLiteral("作廢金額"),
                                 QStringLiteral("未使用張數"), QStringLiteral("未使用金額")};
    // One flag per caption, ten in all; only the type code and the name are text.
    table.numeric = {false, false, true, true, true, true, true, true, true, true};
    // Two key columns, the type code and its name, so the total row reads 合計 with a blank name.
    splitTotals(result.get(), table, 2);
    listing::print(table, o.csv);
    return 0;
}

int redeemed(PGconn* conn, const Options& o) {
    // columns and grouped differ because the store name is taken through min() and is not grouped,
    // while the type name's subquery reads only the grouped t.TKType.
    struct Key {
        const char* name;
        QStringList captions;
        QStringList columns;  // what is shown
        QStringList grouped;  // what is grouped on
    };
    const Key keys[] = {
        {"store",
         {QStringLiteral("回收單位"), QStringLiteral("分店名稱")},
         {QStringLiteral("t.UStoreID"), QStringLiteral("coalesce(min(s.StoreName), '')")},
         {QStringLiteral("t.UStoreID")}},
        {"day",
         {QStringLiteral("使用日")},
         {QStringLiteral("to_char(t.TKDateU, 'YYYY/MM/DD')")},
         {QStringLiteral("to_char(t.TKDateU, 'YYYY/MM/DD')")}},
        {"type",
         {QStringLiteral("券別"), QStringLiteral("名稱")},
         {QStringLiteral("t.TKType"), QString::fromLatin1(kTypeName).arg(QLatin1String("t.TKType"))},
         {QStringLiteral("t.TKType")}},
    };
    listing::Table table;
    QStringList shown, grouped;
    // The outer loop keeps the user's order of keys, and o.by holds each key at most once.
    for (const QString& wanted : o.by)
        for (const Key& k : keys)
            if (wanted == QLatin1String(k.name)) {
                table.captions += k.captions;
                shown += k.columns;
                grouped += k.grouped;
            }
    // This counts captions, not grouped columns. For example, --by day,store gives 使用日, 回收單位 and
    // 分店名稱, so keyColumns is 3, while only two expressions are grouped on.
    const int keyColumns = int(table.captions.size());
    table.numeric.fill(false, keyColumns);
    table.captions << QStringLiteral("回收張數") << QStringLiteral("回收金額");
    table.numeric << true << true;
    const QString groups = grouped.join(QStringLiteral(", "));
    // grouping(...) over all the keys is nonzero only on the () set, so "order by total" puts the
    // grand total last. The left join keeps vouchers whose store is missing from the store table,
    // showing an empty name. "< to + 1" includes the whole --to day.
    const QString sql =
        QStringLiteral(
            "select %1, count(*), coalesce(sum(coalesce(t.TKPrice, 0)), 0)::numeric(18, 2), "
            "grouping(%2) <> 0 as total from tk_i t left join store s on s.StoreID = t.UStoreID "
            "where %3 and not %4 and t.TKDateU >= $1::date and t.TKDateU < $2::date + 1 and "
            "($3::text is null or t.TKType = $3) group by grouping sets ((%2), ()) "
            "order by total, %2")
            .arg(shown.join(QStringLiteral(", ")), groups, QLatin1String(kUsed),
                 QLatin1String(kVoided));
    // from and to are always bound here because runReportCommand has already checked both; the
    // type stays null when absent.
    const listing::Result result = run(conn, sql, {isoDate(o.from), isoDate(o.to), o.type.toUtf8()},
                                       {true, true, !o.type.isEmpty()});
    if (!result) return 1;
    splitTotals(result.get(), table, keyColumns);
    listing::print(table, o.csv);
    return 0;
}

}  // namespace

// args.value(2) is the report name after the program and "report"; value() gives an empty string
// when it is missing, which the check below reports as "which report?".
int runReportCommand(const QStringList& args) {
    Options o;
    o.configArgs << args.value(0);
    o.report = args.value(2);
    if (o.report == QLatin1String("--help") || o.report == QLatin1String("-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.report != QLatin1String("outstanding") && o.report != QLatin1String("redeemed"))
        return usageError(o.report.isEmpty() ? QStringLiteral("which report?")
                                             : QStringLiteral("no report named ") + o.report);
    // Date-range options belong only to redeemed and --as-of only to outstanding; an option for
    // the other report falls through to "bad option".
    const bool byDate = o.report == QLatin1String("redeemed");
    for (qsizetype i = 3; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == QLatin1String("--csv")) {
            o.csv = true;
            continue;
        }
        const bool takesValue = a == QLatin1String("--config") || a == QLatin1String("--type") ||
                                (!byDate && a == QLatin1String("--as-of")) ||
                                (byDate && (a == QLatin1String("--from") ||
                                            a == QLatin1String("--to") || a == QLatin1String("--by")));
        if (!takesValue) return usageError(QStringLiteral("bad option ") + a);
        // The next argument is always consumed as the value, even if it starts with "--".
        if (i + 1 >= args.size()) return usageError(a + QStringLiteral(" needs a value"));
        const QString v = args.at(++i);
        if (a == QLatin1String("--config")) {
            o.configArgs << a << v;
        } else if (a == QLatin1String("--type")) {
            // Trimming and rejecting an empty code keep an empty o.type meaning "every type".
            o.type = v.trimmed();
            if (o.type.isEmpty()) return usageError(QStringLiteral("--type needs a type code"));
        } else if (a == QLatin1String("--by")) {
            // Empty pieces are skipped and duplicates dropped, so "store,,store" adds store once,
            // and repeated --by options accumulate.
            for (const QString& key : v.split(u',', Qt::SkipEmptyParts)) {
                const QString k = key.trimmed();
                if (k != QLatin1String("store") && k != QLatin1String("day") &&
                    k != QLatin1String("type"))
                    return usageError(QStringLiteral("--by takes store, day or type, not ") + k);
                if (!o.by.contains(k)) o.by << k;
            }
        } else {
            // The remaining options are --as-of, --from and --to; giving one again replaces its
            // earlier date.
            const QDate d = listing::parseDate(v);
            if (!d.isValid()) return usageError(QStringLiteral("not a date: ") + v);
            (a == QLatin1String("--as-of") ? o.asOf : a == QLatin1String("--from") ? o.from : o.to) =
                d;
        }
    }
    if (byDate) {
        if (!o.from.isValid() || !o.to.isValid())
            return usageError(QStringLiteral("the redeemed report needs --from and --to"));
        // Equal dates are allowed and report a single day.
        if (o.from > o.to)
            return usageError(QStringLiteral("--from %1 is after --to %2")
                                  .arg(o.from.toString(Qt::ISODate), o.to.toString(Qt::ISODate)));
        if (o.by.isEmpty()) o.by << QStringLiteral("store");
    }

    int exitCode = 0;
    // On failure connect has already reported the problem and set exitCode, which is returned as
    // it is.
    const listing::Connection conn = listing::connect(o.configArgs, kCommand, exitCode);
    if (!conn) return exitCode;
    if (!o.type.isEmpty()) {
        // A type nobody knows is a typing error, not an empty report.
        const listing::Result known =
            run(conn.get(),
                QStringLiteral("select exists (select from xxCODE where CodeType like 'TKType%' "
                               "and Code = $1) or exists (select from tk_i where TKType = $1)"),
                {o.type.toUtf8()}, {true});
        if (!known) return 1;
        // The statement yields one boolean row, in text form "t" for true. A type counts as known
        // when it appears in the code table or on any voucher in tk_i.
        if (QByteArray(PQgetvalue(known.get(), 0, 0)) != "t") {
            std::fprintf(stderr, "%s: no voucher type %s\n", kCommand, qPrintable(o.type));
            return 2;
        }
    }
    return byDate ? redeemed(conn.get(), o) : outstanding(conn.get(), o);
}
