/*
 * Builds and runs the INSERT statements that add one xxAPLOG row per logged action. Each value is
 * cut to its column width and quoted before it is spliced into the SQL text, and the file date is
 * the text of gSQLNow, spliced in unquoted. Both writers run their work inside runLogged under
 * their own names.
 */
#include "suite/aplog.h"

#include "core/globals.h"
#include "core/runerror.h"
#include "db/columns.h"
#include "db/connection.h"
#include "db/literals.h"
#include "platform/usersettings.h"

namespace {
// The cut comes before the quoting, so the literal's closing quote is never cut off.
QString col(const QString& value, int width) {
    return QuotStr(fitColumn(value, width));
}
}  // namespace

void WriteAPLog(const QString& prog, const QString& action, const QString& msg,
                const std::optional<QString>& remark) {
    runLogged(QStringLiteral("WriteAPLog"), [&] {
        QString sql = QStringLiteral("INSERT INTO xxAPLOG ( ") + QStringLiteral(" UserID, ") +
                      QStringLiteral(" LoginWS, ") + QStringLiteral(" ProgID, ") +
                      QStringLiteral(" ActionID, ") + QStringLiteral(" LogMsg, ");
        // The Remark column and its value are added together only when a remark is given, keeping
        // the column and value lists the same length; an empty remark still counts as given.
        if (remark) sql += QStringLiteral(" Remark, ");
        sql += QStringLiteral(" FileDate ") + QStringLiteral(" ) VALUES ( ");
        // Each value cut to its column: a long text must not cost the row.
        using namespace colwidth::xxAPLOG;
        sql += col(gUserID, UserID) + QStringLiteral(", ") + col(gLoginWS, LoginWS) +
               QStringLiteral(", ") + col(prog, ProgID) + QStringLiteral(", ") +
               col(action, ActionID) + QStringLiteral(", ") + col(msg, LogMsg) +
               QStringLiteral(", ");
        if (remark) sql += col(*remark, Remark) + QStringLiteral(", ");
        sql += gSQLNow + QStringLiteral(") ");
        // WriteAPLog always writes through the global connection gCNT, while WriteIDMenuLog uses
        // the connection passed to it.
        gCNT.execute(sql);
    });
}

void WriteIDMenuLog(const QString& prog, const QString& action, const QString& remark,
                    Connection& cn) {
    runLogged(QStringLiteral("WriteIDMenuLog"), [&] {
        // The workstation id comes from the user setting QM3/SYS/POSID, which InitQM3's posId step
        // fills in; gLoginWS is used only when that setting is empty.
        QString ws = UserSettings::get(QStringLiteral("QM3"), QStringLiteral("SYS"),
                                       QStringLiteral("POSID"));
        if (ws.isEmpty()) ws = gLoginWS;
        using namespace colwidth::xxAPLOG;
        // This row fills Action instead of ActionID, has no LogMsg, and always writes the remark.
        const QString sql = QStringLiteral("INSERT INTO xxAPLOG ( ") + QStringLiteral(" UserID, ") +
                            QStringLiteral(" LoginWS, ") + QStringLiteral(" ProgID, ") +
                            QStringLiteral(" Action, ") + QStringLiteral(" Remark, ") +
                            QStringLiteral(" FileDate ") + QStringLiteral(" ) VALUES ( ") +
                            col(gUserID, UserID) + QStringLiteral(", ") + col(ws, LoginWS) +
                            QStringLiteral(", ") + col(prog, ProgID) + QStringLiteral(", ") +
                            col(action, Action) + QStringLiteral(", ") + col(remark, Remark) +
                            QStringLiteral(", ") + gSQLNow + QStringLiteral(") ");
        cn.execute(sql);
    });
}
