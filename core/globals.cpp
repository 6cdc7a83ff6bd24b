/*
 * Defines the process-wide values declared in the header with their start values: most start
 * empty, while the calendar, date separator, amount format and date quote start with fixed texts.
 */
#include "core/globals.h"

QString gCustName;
QString gCorpName;
QString gCalendar = QStringLiteral("YYYY/MM/DD");
QString gDateSep = QStringLiteral("/");
QString gLogoFile;
QString gPrintCheckLogo;
QString gAmtFmt = QStringLiteral("#,##0");
QString gCaptionFile;
QString gIniFile;
QString gLogFile;
QString gErrFile;
QString gUserID;
QString gLoginWS;
QString gGrpID;
QString gAFlag;
QString gDFlag;
QString gUFlag;
QString gPFlag;
QString gAPID;
QString gStoreID;
QString gDBType;
QString gDateQuot = QStringLiteral("'");
QString gSQLNow;
QString gNewRNoSQL;
QString gMsg;

// Puts every value back to the same start value its definition gives, so the two lists must change
// together whenever a value or its default changes.
void resetGlobals() {
    gCustName.clear();
    gCorpName.clear();
    gCalendar = QStringLiteral("YYYY/MM/DD");
    gDateSep = QStringLiteral("/");
    gLogoFile.clear();
    gPrintCheckLogo.clear();
    gAmtFmt = QStringLiteral("#,##0");
    gCaptionFile.clear();
    gIniFile.clear();
    gLogFile.clear();
    gErrFile.clear();
    gUserID.clear();
    gLoginWS.clear();
    gGrpID.clear();
    gAFlag.clear();
    gDFlag.clear();
    gUFlag.clear();
    gPFlag.clear();
    gAPID.clear();
    gStoreID.clear();
    gDBType.clear();
    gDateQuot = QStringLiteral("'");
    gSQLNow.clear();
    gNewRNoSQL.clear();
    gMsg.clear();
}
