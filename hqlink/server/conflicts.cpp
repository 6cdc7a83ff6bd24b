#include "hqlink/server/conflicts.h"

#include <libpq-fe.h>

#include <QDate>
#include <cstdio>
#include <memory>

#include "hqlink/server/config.h"
#include "hqlink/server/dbparams.h"

namespace {

const char* const kUsage =
    "usage: qhq-server conflicts [--since DATE] [--csv] [--config FILE]\n"
    "  Lists the vouchers that a store redeemed or voided after another store had (headquarters\n"
    "  kept the first). DATE (YYYY-MM-DD or YYYY/MM/DD): only those registered on or after it.\n"
    "  --csv: comma-separated, UTF-8 with a byte-order mark. The database is the server's\n"
    "  (configuration file, then QHQ_* environment).\n";

// Caption and the expression that gives its text, in the order shown.
struct Column {
    const char* caption;
    const char* sql;
};
const Column kColumns[] = {
    {"登記時間", "to_char(FileDate, 'YYYY/MM/DD HH24:MI:SS')"},
    {"券別", "TKType"},
    {"券號", "TKNo"},
    {"先回收單位", "FirstUStoreID"},
    {"先使用日", "to_char(FirstDateU, 'YYYY/MM/DD')"},
    {"先作業", "case when FirstDelMark = 'V' then '作廢' else '回收' end"},
    {"先備註", "FirstRemark"},
    {"後回收單位", "UStoreID"},
    {"後使用日", "to_char(TKDateU, 'YYYY/MM/DD')"},
    {"後作業", "case when DelMark = 'V' then '作廢' else '回收' end"},
    {"後備註", "TKRemark"},
    {"後異動時間", "to_char(UpdDate, 'YYYY/MM/DD HH24:MI:SS')"},
};

void write(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

QString csvField(QString text) {
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') &&
        !text.contains(u'\r'))
        return text;
    return u'"' + text.replace(u'"', QStringLiteral("\"\"")) + u'"';
}

// Columns on a terminal: a Chinese character takes two.
int displayWidth(const QString& text) {
    int width = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (c.isLowSurrogate()) continue;
        const bool wide = (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF) ||
                          (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) ||
                          (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60) ||
                          (u >= 0xFFE0 && u <= 0xFFE6) || c.isHighSurrogate();
        width += wide ? 2 : 1;
    }
    return width;
}

// A value on one line: a tab or line break inside a remark would break the table.
QString oneLine(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20) c = u' ';
    return text;
}

}  // namespace

int runConflictsCommand(const QStringList& args) {
    QString since;
    bool csv = false;
    QStringList configArgs{args.value(0)};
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
        sinceDate = QDate::fromString(since, QStringLiteral("yyyy-MM-dd"));
        if (!sinceDate.isValid())
            sinceDate = QDate::fromString(since, QStringLiteral("yyyy/MM/dd"));
        if (!sinceDate.isValid()) {
            std::fprintf(stderr, "qhq-server conflicts: not a date: %s\n%s", qPrintable(since),
                         kUsage);
            return 2;
        }
    }

    ServerConfig config;
    QString error;
    bool helpOnly = false;
    if (!config.load(configArgs, error, helpOnly)) {
        std::fprintf(stderr, "qhq-server conflicts: %s\n", qPrintable(error));
        return 2;
    }
    DbParams params;
    if (!params.build(config, "qhq-server conflicts", QStringLiteral("-c DateStyle=ISO,YMD"),
                      error)) {
        std::fprintf(stderr, "qhq-server conflicts: %s\n", qPrintable(error));
        return 1;
    }
    const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectdbParams(params.keys(), params.values(), 0), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        std::fprintf(stderr, "qhq-server conflicts: cannot reach the database %s on %s:%d: %s",
                     qPrintable(config.dbName), qPrintable(config.dbHost), config.dbPort,
                     PQerrorMessage(conn.get()));
        return 1;
    }

    QStringList select;
    for (const Column& c : kColumns) select << QString::fromUtf8(c.sql);
    // The date goes to the database as a bound value, never as part of the text.
    const QByteArray sql = (QStringLiteral("select ") + select.join(QStringLiteral(", ")) +
                            QStringLiteral(" from tk_conflict where $1::date is null or "
                                           "FileDate >= $1::date order by FileDate, RNo"))
                               .toUtf8();
    const QByteArray sinceText =
        sinceDate.isValid() ? sinceDate.toString(Qt::ISODate).toLatin1() : QByteArray();
    const char* values[1] = {sinceDate.isValid() ? sinceText.constData() : nullptr};
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexecParams(conn.get(), sql.constData(), 1, nullptr, values, nullptr, nullptr, 0),
        &PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "qhq-server conflicts: %s", PQerrorMessage(conn.get()));
        return 1;
    }

    QList<QStringList> rows{{}};
    for (const Column& c : kColumns) rows.first() << QString::fromUtf8(c.caption);
    const int count = PQntuples(result.get());
    for (int r = 0; r < count; ++r) {
        QStringList row;
        for (int f = 0; f < PQnfields(result.get()); ++f)
            row << QString::fromUtf8(PQgetvalue(result.get(), r, f));
        rows << row;
    }
    if (csv) {
        write(QStringLiteral("\uFEFF"));
        for (const QStringList& row : std::as_const(rows)) {
            QStringList fields;
            for (const QString& v : row) fields << csvField(v);
            write(fields.join(u',') + QStringLiteral("\r\n"));
        }
        return 0;
    }
    QList<int> widths(qsizetype(std::size(kColumns)), 0);
    for (QStringList& row : rows)
        for (qsizetype f = 0; f < row.size(); ++f) {
            row[f] = oneLine(row[f]);
            widths[f] = qMax(widths[f], displayWidth(row[f]));
        }
    for (const QStringList& row : std::as_const(rows)) {
        QString line;
        for (qsizetype f = 0; f < row.size(); ++f) {
            line += row[f];
            if (f + 1 < row.size()) line += QString(widths[f] - displayWidth(row[f]) + 2, u' ');
        }
        write(line + u'\n');
    }
    write(QStringLiteral("共 %1 筆\n").arg(count));
    return 0;
}
