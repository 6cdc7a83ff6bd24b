/*
 * Reads and writes single rows of xxPARAM and xxCODE through gCNT. Each function builds its
 * statement in the shared gSQL, quoting keys and values with QuotStr, and runs it inside
 * runGuarded or runLogged. Their result variables start at false or empty, which is what is
 * returned when nothing is found. On PostgreSQL (gDBType "PG_SQL"), getParamValue and getCodeDscp
 * compare the parameter ID or code type in upper case.
 */
#include "db/params.h"

#include "core/globals.h"
#include "core/runerror.h"
#include "db/connection.h"
#include "db/literals.h"

// Every function below overwrites this text with its own statement before running it.
QString gSQL;

namespace {

bool isPg() {
    return gDBType == u"PG_SQL";
}

}  // namespace

bool getParamValue(const QString& paramId, QString& value) {
    bool result = false;
    runLogged(QStringLiteral("getParamValue"), [&] {
        // Built in one piece: this look-up runs often.
        gSQL = isPg()
                   ? QStringLiteral("Select *  from xxPARAM WHERE upper(ParamID) = ") +
                         QuotStr(paramId.toUpper())
                   : QStringLiteral("Select *  from xxPARAM WHERE ParamID = ") + QuotStr(paramId);
        // Only the first row of the result is read.
        auto rs = gCNT.query(gSQL);
        if (!rs->eof()) {
            value = rs->text(QStringLiteral("ParamValue"));
            // A row with an empty ParamValue still sets value to empty but returns false.
            result = !value.isEmpty();
        }
        rs->close();
    });
    return result;
}

QString ParamValue(const QString& paramId) {
    QString result;
    runGuarded(QStringLiteral("ParamValue"), [&] {
        gSQL = QStringLiteral("Select * ") + QStringLiteral(" from xxPARAM") +
               QStringLiteral(" WHERE ParamID = ") + QuotStr(paramId);
        auto rs = gCNT.query(gSQL);
        if (!rs->eof()) result = rs->text(QStringLiteral("ParamValue"));
        rs->close();
    });
    return result;
}

// Tries an UPDATE first. When it affects no rows, it inserts a new row, which sets FileDate where
// the update set UpdDate. Returns true when either statement reports affected rows.
bool SetParamValue(const QString& paramId, const QString& value) {
    bool result = false;
    runGuarded(QStringLiteral("SetParamValue"), [&] {
        gSQL = QStringLiteral("Update xxPARAM ") + QStringLiteral(" Set ParamValue = ") +
               QuotStr(value) + QStringLiteral(" , UpdDate = ") + gSQLNow +
               QStringLiteral(" WHERE ParamID = ") + QuotStr(paramId);
        if (gCNT.execute(gSQL) > 0) {
            result = true;
            return;
        }
        gSQL = QStringLiteral("INSERT INTO xxPARAM (ParamID, ParamValue, FileDate) ") +
               QStringLiteral(" VALUES ( ") + QuotStr(paramId) + QStringLiteral(" , ") +
               QuotStr(value) + QStringLiteral(" , ") + gSQLNow + QStringLiteral(")");
        result = gCNT.execute(gSQL) > 0;
    });
    return result;
}

bool getCodeDscp(const QString& codeType, const QString& code, QString& dscp, QString* remark) {
    bool result = false;
    runGuarded(QStringLiteral("getCodeDscp"), [&] {
        gSQL = QStringLiteral("Select * ") + QStringLiteral(" from xxCODE ");
        // Only the code type is compared in upper case; the code itself is compared as given.
        if (isPg())
            gSQL += QStringLiteral(" WHERE upper(CodeType) = ") + QuotStr(codeType.toUpper());
        else
            gSQL += QStringLiteral(" WHERE CodeType = ") + QuotStr(codeType);
        gSQL += QStringLiteral("   AND Code = ") + QuotStr(code);
        auto rs = gCNT.query(gSQL);
        // When no row is found, dscp and remark keep what they held before the call.
        if (rs->eof()) return;
        dscp = rs->text(QStringLiteral("Dscp"));
        if (remark) *remark = rs->text(QStringLiteral("Remark"));
        result = true;
    });
    return result;
}

QString getCodeRemark(const QString& codeType, const QString& code) {
    QString result;
    runGuarded(QStringLiteral("getCodeRemark"), [&] {
        gSQL = QStringLiteral("Select * ") + QStringLiteral(" from xxCODE ") +
               QStringLiteral(" WHERE CodeType = ") + QuotStr(codeType) +
               QStringLiteral("   AND Code = ") + QuotStr(code);
        auto rs = gCNT.query(gSQL);
        // Without a matching row the result stays empty.
        if (!rs->eof()) result = rs->text(QStringLiteral("Remark"));
    });
    return result;
}
