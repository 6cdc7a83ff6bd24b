/*
 * Helpers for the read-only commands: connect opens a libpq connection from the server's
 * configuration, rowsOf turns a result into rows of text, and print writes a Table of captions,
 * rows and optional totals to standard output. print either quotes fields as CSV with CRLF line
 * ends, or flattens control characters, measures each column in terminal cells and pads it,
 * right-aligning numeric columns below the caption line.
 */
#include "hqlink/server/listing.h"

#include <cstdio>

#include "hqlink/server/config.h"
#include "hqlink/server/dbparams.h"

namespace listing {

namespace {

void write(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

// Quotes only when a comma, quote or line break would split the field; inner quotes are doubled,
// so a"b becomes "a""b".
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
        // A low surrogate adds nothing and its high surrogate counts two, so a character outside
        // the basic plane takes two columns.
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

Connection connect(const QStringList& configArgs, const char* command, int& exitCode) {
    // Each failure returns this null connection, which still carries PQfinish as its deleter.
    Connection none(nullptr, &PQfinish);
    ServerConfig config;
    QString error;
    bool helpOnly = false;
    if (!config.load(configArgs, error, helpOnly)) {
        std::fprintf(stderr, "%s: %s\n", command, qPrintable(error));
        exitCode = 2;
        return none;
    }
    DbParams params;
    if (!params.build(config, command, QStringLiteral("-c DateStyle=ISO,YMD"), error)) {
        std::fprintf(stderr, "%s: %s\n", command, qPrintable(error));
        exitCode = 1;
        return none;
    }
    Connection conn(PQconnectdbParams(params.keys(), params.values(), 0), &PQfinish);
    // libpq hands back a connection object even when it fails, so the status, not a null pointer,
    // tells the failure.
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        std::fprintf(stderr, "%s: cannot reach the database %s on %s:%d: %s", command,
                     qPrintable(config.dbName), qPrintable(config.dbHost), config.dbPort,
                     PQerrorMessage(conn.get()));
        exitCode = 1;
        return none;
    }
    return conn;
}

QDate parseDate(const QString& text) {
    QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) date = QDate::fromString(text, QStringLiteral("yyyy/MM/dd"));
    return date;
}

QList<QStringList> rowsOf(PGresult* result) {
    QList<QStringList> rows;
    const int count = PQntuples(result);
    rows.reserve(count);
    for (int r = 0; r < count; ++r) {
        QStringList row;
        // PQgetvalue gives an empty string for NULL, so NULL and empty text look alike here.
        for (int f = 0; f < PQnfields(result); ++f)
            row << QString::fromUtf8(PQgetvalue(result, r, f));
        rows << row;
    }
    return rows;
}

void print(const Table& table, bool csv) {
    // Captions first, then the rows, then totals only when present; this is a copy, so flattening
    // below leaves the table untouched.
    QList<QStringList> lines{table.captions};
    lines += table.rows;
    if (!table.totals.isEmpty()) lines << table.totals;
    if (csv) {
        // The byte-order mark marks the file as UTF-8 for readers that would otherwise guess
        // another encoding.
        write(QStringLiteral("\uFEFF"));
        for (const QStringList& line : std::as_const(lines)) {
            QStringList fields;
            for (const QString& v : line) fields << csvField(v);
            write(fields.join(u',') + QStringLiteral("\r\n"));
        }
        return;
    }
    // Widths follow the captions: fields beyond the caption count are neither measured nor
    // printed.
    QList<int> widths(table.captions.size(), 0);
    for (QStringList& line : lines)
        for (qsizetype f = 0; f < line.size() && f < widths.size(); ++f) {
            line[f] = oneLine(line[f]);
            widths[f] = qMax(widths[f], displayWidth(line[f]));
        }
    for (qsizetype l = 0; l < lines.size(); ++l) {
        const QStringList& line = lines.at(l);
        QString text;
        for (qsizetype f = 0; f < line.size() && f < widths.size(); ++f) {
            // With a column width of 6, a value of two Chinese characters measures 4 and gets 2
            // spaces.
            const QString pad(widths[f] - displayWidth(line[f]), u' ');
            // Captions stay left; numbers line up on their last digit.
            const bool right = l > 0 && table.numeric.value(f);
            text += right ? pad + line[f] : line[f];
            // The last field gets no trailing pad or gap; a right-aligned field was already padded
            // in front.
            if (f + 1 < line.size()) text += (right ? QString() : pad) + QStringLiteral("  ");
        }
        write(text + u'\n');
    }
    // The count covers the rows only, never the caption or totals lines.
    write(QStringLiteral("共 %1 筆\n").arg(table.rows.size()));
}

}  // namespace listing
