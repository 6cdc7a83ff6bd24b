/*
 * Builds and runs the SQL that inserts or rewrites one TK_I row from a TK_I_Rec. Texts go through
 * QuotStr, dates through QuotDate, and the price and RNo through plainNumber, all spelled into the
 * statement text. ADD_TK_I reads the new RNo back with gNewRNoSQL on the same connection and
 * stores it in the record. Both run inside runGuarded and report success only when their lambda
 * finished.
 */
#include "voucher/fdtk_i.h"

#include "core/globals.h"
#include "core/runerror.h"
#include "db/connection.h"
#include "db/literals.h"

// Integers of at most fifteen digits come out through QString::number, e.g. 1500 as "1500". Other
// values parse from their trimmed text: a whole double below 1e15 drops its fraction ("1500.0"
// gives "1500"), other values keep 15 significant digits, and text that does not parse gives "0".
QString plainNumber(const QVariant& value) {
    // A whole number as read from the database needs no trip through text (the price of
    // every voucher line).
    switch (value.typeId()) {
        case QMetaType::LongLong:
        case QMetaType::Int: {
            const qint64 n = value.toLongLong();
            if (n > -1000000000000000LL && n < 1000000000000000LL) return QString::number(n);
            break;
        }
        default:
            break;
    }
    bool ok = false;
    const double d = value.toString().trimmed().toDouble(&ok);
    if (!ok) return QStringLiteral("0");
    if (d == double(qint64(d)) && qAbs(d) < 1e15) return QString::number(qint64(d));
    return QString::number(d, 'g', 15);
}

QString addTkIStatement(const TK_I_Rec& r) {
    using F = TK_I_Rec;
    auto q = [&](F::Field f) { return QuotStr(r[f].toString()) + QStringLiteral(", "); };
    auto d = [&](F::Field f) { return QuotDate(r[f]) + QStringLiteral(", "); };
    // The column list follows the enum order except that UStoreID comes before EStoreID, and the
    // values follow the same column order. RNo is left out and read back afterwards by ADD_TK_I,
    // and FileDate takes gSQLNow.
    return QStringLiteral("INSERT INTO TK_I ( ") + QStringLiteral(" CSNO , ") +
           QStringLiteral(" TKBatch, ") + QStringLiteral(" TKType, ") + QStringLiteral(" TKNo, ") +
           QStringLiteral(" TKPrice, ") + QStringLiteral(" TKDateS, ") +
           QStringLiteral(" TKDateU, ") + QStringLiteral(" TKDateE, ") +
           QStringLiteral(" CheckNo ,") + QStringLiteral(" StoreID, ") +
           QStringLiteral(" DelMark , ") + QStringLiteral(" UStoreID , ") +
           QStringLiteral(" EStoreID , ") + QStringLiteral(" TKRemark, ") +
           QStringLiteral(" FileDate ") + QStringLiteral(" ) VALUES ( ") + q(F::CSNO) +
           q(F::TKBatch) + q(F::TKType) + q(F::TKNo) + plainNumber(r[F::TKPrice]) +
           QStringLiteral(", ") + d(F::TKDateS) + d(F::TKDateU) + d(F::TKDateE) + q(F::CheckNo) +
           q(F::StoreID) + q(F::DelMark) + q(F::UStoreID) + q(F::EStoreID) + q(F::TKRemark) +
           gSQLNow + QStringLiteral(") ");
}

QString updTkIStatement(const TK_I_Rec& r) {
    using F = TK_I_Rec;
    auto q = [&](const char* col, F::Field f) {
        return QLatin1String(col) + QuotStr(r[f].toString()) + QStringLiteral(", ");
    };
    auto d = [&](const char* col, F::Field f) {
        return QLatin1String(col) + QuotDate(r[f]) + QStringLiteral(", ");
    };
    // FileDate is set to itself so the filing date stays, UpdDate takes gSQLNow, and the row is
    // picked by RNo alone.
    return QStringLiteral("UPDATE TK_I SET ") + q(" CSNO = ", F::CSNO) +
           q(" TKBatch = ", F::TKBatch) + q(" TKType = ", F::TKType) + q(" TKNo = ", F::TKNo) +
           QStringLiteral(" TKPrice = ") + plainNumber(r[F::TKPrice]) + QStringLiteral(", ") +
           d(" TKDateS = ", F::TKDateS) + d(" TKDateU = ", F::TKDateU) +
           d(" TKDateE = ", F::TKDateE) + q(" CheckNo = ", F::CheckNo) +
           q(" StoreID = ", F::StoreID) + q(" DelMark = ", F::DelMark) +
           q(" UStoreID = ", F::UStoreID) + q(" EStoreID = ", F::EStoreID) +
           q(" TKRemark = ", F::TKRemark) + QStringLiteral(" FileDate =  FileDate ") +
           QStringLiteral(", ") + QStringLiteral(" UpdDate =  ") + gSQLNow +
           QStringLiteral(" WHERE RNo = ") + plainNumber(r[F::RNo]);
}

bool ADD_TK_I(TK_I_Rec& rec, Connection& cnt) {
    bool result = false;
    runGuarded(QStringLiteral("ADD_TK_I"), [&] {
        cnt.execute(addTkIStatement(rec));
        auto rs = cnt.query(gNewRNoSQL);
        // No row from the RNo query becomes a RunError inside the guard, so the call returns false
        // and the record gets no RNo.
        if (rs->eof()) throw RunError(3021, QStringLiteral("無法取得新增的記錄序號"));
        rec[TK_I_Rec::RNo] = plainNumber(rs->value(0));
        rs->close();
        result = true;
    });
    return result;
}

bool UPD_TK_I(const TK_I_Rec& rec, Connection& cnt) {
    bool result = false;
    runGuarded(QStringLiteral("UPD_TK_I"), [&] {
        cnt.execute(updTkIStatement(rec));
        result = true;
    });
    return result;
}
