#include "db/pgpipe.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QSqlField>
#include <QTime>
#include <QUuid>
#include <limits>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "db/shaper.h"

namespace {

// Shapes prepared per session at most; past it new shapes run as given.
constexpr qsizetype kMaxKept = 256;

// PostgreSQL type numbers (pg_type.oid) of the types read here as Qt's driver reads them.
enum : Oid {
    kBool = 16,
    kBytea = 17,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kRegproc = 24,
    kOid = 26,
    kXid = 28,
    kCid = 29,
    kFloat4 = 700,
    kFloat8 = 701,
    kDate = 1082,
    kTime = 1083,
    kTimestamp = 1114,
    kTimestampTz = 1184,
    kTimeTz = 1266,
    kNumeric = 1700,
};

QMetaType typeOf(Oid oid) {
    switch (oid) {
        case kBool:
            return QMetaType(QMetaType::Bool);
        case kInt8:
            return QMetaType(QMetaType::LongLong);
        case kInt2:
        case kInt4:
        case kOid:
        case kRegproc:
        case kXid:
        case kCid:
            return QMetaType(QMetaType::Int);
        case kNumeric:
        case kFloat4:
        case kFloat8:
            return QMetaType(QMetaType::Double);
        case kDate:
            return QMetaType(QMetaType::QDate);
        case kTime:
        case kTimeTz:
            return QMetaType(QMetaType::QTime);
        case kTimestamp:
        case kTimestampTz:
            return QMetaType(QMetaType::QDateTime);
        case kBytea:
            return QMetaType(QMetaType::QByteArray);
        default:
            return QMetaType(QMetaType::QString);
    }
}

// One value as Qt's driver gives it (numeric as a double: the driver's default precision).
QVariant valueOf(const char* val, const QMetaType& type) {
    switch (type.id()) {
        case QMetaType::Bool:
            return QVariant(bool(val[0] == 't'));
        case QMetaType::LongLong:
            if (val[0] == '-') return QByteArray::fromRawData(val, qstrlen(val)).toLongLong();
            return QByteArray::fromRawData(val, qstrlen(val)).toULongLong();
        case QMetaType::Int:
            return std::atoi(val);
        case QMetaType::Double: {
            bool ok = false;
            double d = QByteArray::fromRawData(val, qstrlen(val)).toDouble(&ok);
            if (!ok) {
                if (qstricmp(val, "NaN") == 0)
                    d = std::nan("");
                else if (qstricmp(val, "Infinity") == 0)
                    d = HUGE_VAL;
                else if (qstricmp(val, "-Infinity") == 0)
                    d = -HUGE_VAL;
                else
                    return QVariant();
            }
            return d;
        }
        case QMetaType::QDate:
            return QDate::fromString(QString::fromLatin1(val), Qt::ISODate);
        case QMetaType::QTime:
            return QTime::fromString(QString::fromLatin1(val), Qt::ISODate);
        case QMetaType::QDateTime:
            return QDateTime::fromString(QString::fromLatin1(val), Qt::ISODate).toLocalTime();
        case QMetaType::QByteArray: {
            size_t len = 0;
            unsigned char* data =
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(val), &len);
            QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(len));
            PQfreemem(data);
            return bytes;
        }
        default:
            return QString::fromUtf8(val);
    }
}

// Whether Qt's driver sends the value as NULL.
bool isNullValue(const QVariant& v) {
    if (v.isNull()) return true;
    switch (v.typeId()) {
        case QMetaType::QString:
            return static_cast<const QString*>(v.constData())->isNull();
        case QMetaType::QByteArray:
            return static_cast<const QByteArray*>(v.constData())->isNull();
        case QMetaType::QDateTime:
            return !static_cast<const QDateTime*>(v.constData())->isValid();
        case QMetaType::QDate:
            return static_cast<const QDate*>(v.constData())->isNull();
        case QMetaType::QTime:
            return !static_cast<const QTime*>(v.constData())->isValid();
        case QMetaType::QUuid:
            return static_cast<const QUuid*>(v.constData())->isNull();
        default:
            return false;
    }
}

// The type PostgreSQL gives a number written as `text`: an integer that fits is int4 (a minus
// sign is folded into the constant), a larger one int8, anything else numeric.
Oid numberType(const QByteArray& text) {
    const bool negative = text.startsWith('-');
    const QByteArray digits = negative ? text.mid(1) : text;
    if (digits.isEmpty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return kNumeric;
    bool ok = false;
    const qulonglong magnitude = digits.toULongLong(&ok);
    if (ok && magnitude <= qulonglong(std::numeric_limits<qint32>::max())) return kInt4;
    if (ok && (magnitude <= qulonglong(std::numeric_limits<qint64>::max()) ||
               (negative && magnitude == qulonglong(std::numeric_limits<qint64>::max()) + 1)))
        return kInt8;
    return kNumeric;
}

// One value as the driver writes it into its EXECUTE: `text` with the type of the driver's
// literal, or 0 where the driver writes a quoted literal that takes the statement's type.
// Empty text, or why the driver would not run it.
QString bindValue(const QVariant& v, QByteArray& text, Oid& type) {
    type = 0;
    switch (v.typeId()) {
        case QMetaType::Bool:
            type = kBool;
            text = v.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
            return {};
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
            text = v.toString().toLatin1();
            type = numberType(text);
            return {};
        case QMetaType::Double:
        case QMetaType::Float: {
            // The driver quotes what is not a plain number: the statement's type reads it.
            const double d = v.toDouble();
            if (std::isinf(d)) {
                text = d < 0 ? QByteArrayLiteral("-Infinity") : QByteArrayLiteral("Infinity");
                return {};
            }
            if (std::isnan(d)) {
                text = QByteArrayLiteral("NaN");
                return {};
            }
            text = v.toString().toLatin1();
            type = numberType(text);
            return {};
        }
        case QMetaType::QDateTime:
            type = kTimestampTz;
            text = (QLocale::c().toString(v.toDateTime().toUTC(), u"yyyy-MM-ddThh:mm:ss.zzz") +
                    u'Z')
                       .toLatin1();
            return {};
        case QMetaType::QTime:
            text = QLocale::c().toString(v.toTime(), u"hh:mm:ss.zzz").toLatin1();
            return {};
        case QMetaType::QDate:
            text = v.toDate().toString(Qt::ISODate).toLatin1();
            return {};
        case QMetaType::QByteArray:
            // As a quoted literal: PostgreSQL's hex form reads back to the same bytes.
            text = QByteArrayLiteral("\\x") + v.toByteArray().toHex();
            return {};
        default:
            break;
    }
    const QString s = v.toString();
    if (s.contains(QChar(0))) return QStringLiteral("文字值含有 NUL 字元，敘述未執行");
    text = s.toUtf8();
    return {};
}

// The shape's ? placeholders numbered as the server's $1, $2...; quoted text is kept.
QString dollarText(const QString& shape) {
    QString out;
    out.reserve(shape.size() + 16);
    int n = 0;
    QChar quote;
    for (const QChar c : shape) {
        if (!quote.isNull()) {
            if (c == quote) quote = QChar();
            out.append(c);
        } else if (c == u'\'' || c == u'"') {
            quote = c;
            out.append(c);
        } else if (c == u'?') {
            out.append(u'$').append(QString::number(++n));
        } else {
            out.append(c);
        }
    }
    return out;
}

}  // namespace

void PgPipe::attach(PGconn* session) {
    detach();
    m_pg = session;
}

void PgPipe::detach() {
    m_pg = nullptr;
    m_kept.clear();
}

void PgPipe::forget() {
    // The old statements stay with the session under their names; new names are used.
    m_kept.clear();
}

bool PgPipe::usable() const {
    if (!m_pg || PQstatus(m_pg) != CONNECTION_OK || PQpipelineStatus(m_pg) != PQ_PIPELINE_OFF ||
        PQisBusy(m_pg))
        return false;
    const PGTransactionStatusType t = PQtransactionStatus(m_pg);
    return t == PQTRANS_IDLE || t == PQTRANS_INTRANS;
}

PgPipe::Kept& PgPipe::keptFor(const QString& shape, const QList<Oid>& types) {
    QString key = shape;
    if (std::any_of(types.begin(), types.end(), [](Oid t) { return t != 0; })) {
        key += QChar(1);
        for (Oid t : types) key += QString::number(t) + u',';
    }
    auto it = m_kept.find(key);
    if (it != m_kept.end()) return *it;
    Kept k;
    if (m_kept.size() >= kMaxKept) {
        k.state = State::Refused;
    } else {
        k.name = QStringLiteral("qv_pipe_%1").arg(++m_nextName);
        k.dollarText = dollarText(shape);
        if (key.size() != shape.size()) k.types = types;
    }
    k.key = key;
    return *m_kept.insert(key, k);
}

PgPipe::Sent PgPipe::sentFor(const Item& item) {
    Sent s;
    // libpq takes texts up to their first NUL: a statement or value holding one is refused.
    const auto refuse = [&](const QString& why) {
        s.refused = why;
        return s;
    };
    static const QString kNulText = QStringLiteral("敘述含有 NUL 字元，敘述未執行");
    const QVariantList* values = &item.values;
    const QString* shape = &item.text;
    if (!item.bound) {
        if (!shaper::liftLiterals(item.text, false, m_shape, m_values)) {
            if (item.text.contains(QChar(0))) return refuse(kNulText);
            s.text = item.text.toUtf8();
            return s;
        }
        shape = &m_shape;
        values = &m_values;
    }
    if (shape->contains(QChar(0))) return refuse(kNulText);
    s.values.reserve(values->size());
    s.nulls.reserve(values->size());
    s.types.reserve(values->size());
    for (const QVariant& v : *values) {
        QByteArray text;
        Oid type = 0;
        const bool null = isNullValue(v);
        if (!null) {
            const QString why = bindValue(v, text, type);
            if (!why.isEmpty()) return refuse(why);
        }
        s.nulls.append(null);
        s.values.append(std::move(text));
        s.types.append(type);
    }
    const Kept& k = keptFor(*shape, s.types);
    if (k.state == State::Known) {
        s.key = k.key;
        s.name = k.name.toUtf8();
    } else if (!item.bound) {
        // Not prepared (yet): exactly the statement as written.
        s.text = item.text.toUtf8();
        s.values.clear();
        s.nulls.clear();
        s.types.clear();
    } else {
        s.text = (k.dollarText.isEmpty() ? dollarText(*shape) : k.dollarText).toUtf8();
    }
    return s;
}

bool PgPipe::send(const Sent& s) {
    QList<const char*> values;
    QList<int> lengths;
    values.reserve(s.values.size());
    lengths.reserve(s.values.size());
    for (qsizetype i = 0; i < s.values.size(); ++i) {
        values.append(s.nulls.at(i) ? nullptr : s.values.at(i).constData());
        lengths.append(int(s.values.at(i).size()));
    }
    const int n = int(values.size());
    // Text values with their lengths: what libpq sends is the whole value.
    if (!s.name.isEmpty())
        return PQsendQueryPrepared(m_pg, s.name.constData(), n, n ? values.constData() : nullptr,
                                   n ? lengths.constData() : nullptr, nullptr, 0) == 1;
    const bool typed = std::any_of(s.types.begin(), s.types.end(), [](Oid t) { return t != 0; });
    return PQsendQueryParams(m_pg, s.text.constData(), n, typed ? s.types.constData() : nullptr,
                             n ? values.constData() : nullptr, n ? lengths.constData() : nullptr,
                             nullptr, 0) == 1;
}

PgPipe::Result PgPipe::read(PGresult* r) const {
    Result out;
    const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    switch (status) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK: {
            out.ok = true;
            out.rowsAffected = std::atol(PQcmdTuples(r));
            out.command = QString::fromLatin1(PQcmdStatus(r));
            if (status != PGRES_TUPLES_OK) break;
            out.hasRows = true;
            const int columns = PQnfields(r);
            QList<QMetaType> types;
            types.reserve(columns);
            for (int c = 0; c < columns; ++c) {
                types.append(typeOf(PQftype(r, c)));
                out.rows.record.append(
                    QSqlField(QString::fromUtf8(PQfname(r, c)), types.last()));
            }
            const int rows = PQntuples(r);
            out.rows.rows.reserve(rows);
            for (int row = 0; row < rows; ++row) {
                QVariantList values;
                values.reserve(columns);
                for (int c = 0; c < columns; ++c)
                    values.append(PQgetisnull(r, row, c)
                                      ? QVariant(types.at(c), nullptr)
                                      : valueOf(PQgetvalue(r, row, c), types.at(c)));
                out.rows.rows.append(std::move(values));
            }
            break;
        }
        case PGRES_PIPELINE_ABORTED:
            out.aborted = true;
            out.message = QStringLiteral("前一筆敘述失敗，這筆敘述未執行");
            break;
        default:
            out.message = QString::fromUtf8(r ? PQresultErrorMessage(r) : PQerrorMessage(m_pg))
                              .trimmed();
            if (r) out.sqlState = QString::fromLatin1(PQresultErrorField(r, PG_DIAG_SQLSTATE));
            if (out.message.isEmpty()) out.message = QString::fromUtf8(PQerrorMessage(m_pg)).trimmed();
            break;
    }
    return out;
}

bool PgPipe::run(const QList<Item>& items, bool begin, bool commit, QList<Result>& results,
                 Result& begun, Result& committed) {
    results.clear();
    begun = Result();
    committed = Result();
    if (!usable()) return false;
    QList<Sent> sent;
    sent.reserve(items.size() + 2);
    // BEGIN and COMMIT are kept prepared as well: their shapes are their texts.
    if (begin) sent.append(sentFor({QStringLiteral("BEGIN"), {}, true}));
    for (const Item& item : items) sent.append(sentFor(item));
    if (commit) sent.append(sentFor({QStringLiteral("COMMIT"), {}, true}));
    // A statement that cannot go as given: nothing goes, and the exchange fails at it.
    const auto refused = std::find_if(sent.cbegin(), sent.cend(),
                                      [](const Sent& s) { return !s.refused.isEmpty(); });
    if (refused != sent.cend()) {
        Result failed;
        failed.message = refused->refused;
        failed.sqlState = QStringLiteral("22021");
        Result skipped;
        skipped.aborted = true;
        skipped.message = QStringLiteral("前一筆敘述失敗，這筆敘述未執行");
        for (qsizetype i = 0; i < sent.size(); ++i) {
            Result r = sent.at(i).refused.isEmpty() ? skipped : failed;
            if (begin && i == 0)
                begun = failed;
            else if (commit && i == sent.size() - 1)
                committed = failed;
            else
                results.append(r);
        }
        return true;
    }
    // New shapes are prepared where a failure harms nothing: before a transaction begins, in a
    // part of the exchange of their own.
    QList<Kept*> preparing;
    if (begin && PQtransactionStatus(m_pg) == PQTRANS_IDLE) {
        for (Kept& k : m_kept)
            if (k.state == State::Pending) preparing.append(&k);
    }

    if (PQenterPipelineMode(m_pg) != 1) return false;
    // What went out: the prepares, a part of their own ended by a sync, then the statements
    // and their sync. A send refused on the way leaves the rest unsent; what went out is run
    // and answered (an unsent COMMIT leaves the transaction to the caller's rollback).
    qsizetype preparesSent = 0;
    while (preparesSent < preparing.size() &&
           PQsendPrepare(m_pg, preparing[preparesSent]->name.toUtf8().constData(),
                         preparing[preparesSent]->dollarText.toUtf8().constData(),
                         int(preparing[preparesSent]->types.size()),
                         preparing[preparesSent]->types.isEmpty()
                             ? nullptr
                             : preparing[preparesSent]->types.constData()) == 1)
        ++preparesSent;
    const bool prepareSync = preparesSent > 0 && PQpipelineSync(m_pg) == 1;
    qsizetype statementsSent = 0;
    if (preparesSent == preparing.size() && (preparing.isEmpty() || prepareSync))
        while (statementsSent < sent.size() && send(sent[statementsSent])) ++statementsSent;
    const bool statementSync = statementsSent > 0 && PQpipelineSync(m_pg) == 1;

    // Every answer is read, whatever failed, so that the session is left as Qt's driver
    // expects; a session lost on the way ends the reading.
    bool lost = false;
    auto take = [&]() -> PGresult* {
        if (lost) return nullptr;
        PGresult* r = PQgetResult(m_pg);
        if (!r && PQstatus(m_pg) == CONNECTION_BAD) lost = true;
        return r;
    };
    // One statement's answer: its result, then the end of it.
    auto answer = [&](ExecStatusType* status) {
        PGresult* r = take();
        Result res = read(r);
        if (status) *status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (r) {
            PQclear(r);
            for (int extra = 0; extra < 8; ++extra) {
                PGresult* more = take();
                if (!more) break;
                PQclear(more);
            }
        }
        return res;
    };
    auto sync = [&] {
        if (PGresult* r = take()) PQclear(r);
    };
    for (qsizetype k = 0; k < preparesSent; ++k) {
        ExecStatusType status = PGRES_FATAL_ERROR;
        const Result res = answer(&status);
        // Only the server's own refusal of the shape counts; one not tried is tried again.
        if (status == PGRES_COMMAND_OK)
            preparing[k]->state = State::Known;
        else if (status != PGRES_PIPELINE_ABORTED && !lost && res.sqlState != u"25P02")
            preparing[k]->state = State::Refused;
    }
    if (prepareSync) sync();
    for (qsizetype i = 0; i < sent.size(); ++i) {
        Result res;
        if (i < statementsSent) {
            res = answer(nullptr);
        } else {
            res.message = QString::fromUtf8(PQerrorMessage(m_pg)).trimmed();
            if (res.message.isEmpty()) res.message = QStringLiteral("敘述未能送出");
        }
        // A kept statement refused for a table changed under it is prepared anew.
        if (!res.ok && res.sqlState == u"0A000" && !sent.at(i).name.isEmpty()) {
            auto it = m_kept.find(sent.at(i).key);
            if (it != m_kept.end()) {
                it->name = QStringLiteral("qv_pipe_%1").arg(++m_nextName);
                it->state = State::Pending;
            }
        }
        if (begin && i == 0)
            begun = std::move(res);
        else if (commit && i == sent.size() - 1)
            committed = std::move(res);
        else
            results.append(std::move(res));
    }
    if (statementSync) sync();
    if (lost) {
        const QString why = QString::fromUtf8(PQerrorMessage(m_pg)).trimmed();
        for (Result* r : {&begun, &committed})
            if (!r->ok && r->message.isEmpty()) r->message = why;
        for (Result& r : results)
            if (!r.ok && r.message.isEmpty()) r.message = why;
    }
    if (PQexitPipelineMode(m_pg) != 1 && PQstatus(m_pg) == CONNECTION_OK) {
        // Answers left over (a sync not sent): read them so the driver finds the session idle.
        for (int left = 0; left < 64 && PQexitPipelineMode(m_pg) != 1; ++left)
            if (PGresult* r = PQgetResult(m_pg)) PQclear(r);
    }
    return true;
}
