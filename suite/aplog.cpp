#include "suite/aplog.h"

#include "core/globals.h"
#include "core/runerror.h"
#include "db/connection.h"
#include "db/literals.h"
#include "platform/usersettings.h"

void WriteAPLog(const QString& prog, const QString& action, const QString& msg,
                const std::optional<QString>& remark) {
    runLogged(QStringLiteral("WriteAPLog"), [&] {
        QString sql = QStringLiteral("INSERT INTO xxAPLOG ( ") + QStringLiteral(" UserID, ") +
                      QStringLiteral(" LoginWS, ") + QStringLiteral(" ProgID, ") +
                      QStringLiteral(" ActionID, ") + QStringLiteral(" LogMsg, ");
        if (remark) sql += QStringLiteral(" Remark, ");
        sql += QStringLiteral(" FileDate ") + QStringLiteral(" ) VALUES ( ");
        sql += QuotStr(gUserID) + QStringLiteral(", ") + QuotStr(gLoginWS) + QStringLiteral(", ") +
               QuotStr(prog) + QStringLiteral(", ") + QuotStr(action) + QStringLiteral(", ") +
               QuotStr(msg) + QStringLiteral(", ");
        if (remark) sql += QuotStr(*remark) + QStringLiteral(", ");
        sql += gSQLNow + QStringLiteral(") ");
        gCNT.execute(sql);
    });
}

void WriteIDMenuLog(const QString& prog, const QString& action, const QString& remark,
                    Connection& cn) {
    runLogged(QStringLiteral("WriteIDMenuLog"), [&] {
        QString ws = UserSettings::get(QStringLiteral("QM3"), QStringLiteral("SYS"),
                                       QStringLiteral("POSID"));
        if (ws.isEmpty()) ws = gLoginWS;
        const QString sql = QStringLiteral("INSERT INTO xxAPLOG ( ") + QStringLiteral(" UserID, ") +
                            QStringLiteral(" LoginWS, ") + QStringLiteral(" ProgID, ") +
                            QStringLiteral(" Action, ") + QStringLiteral(" Remark, ") +
                            QStringLiteral(" FileDate ") + QStringLiteral(" ) VALUES ( ") +
                            QuotStr(gUserID) + QStringLiteral(", ") + QuotStr(ws) +
                            QStringLiteral(", ") + QuotStr(prog) + QStringLiteral(", ") +
                            QuotStr(action) + QStringLiteral(", ") + QuotStr(remark) +
                            QStringLiteral(", ") + gSQLNow + QStringLiteral(") ");
        cn.execute(sql);
    });
}
