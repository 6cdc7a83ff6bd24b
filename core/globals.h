#pragma once

#include <QString>

// Process-wide values. Each is written by one part of start-up and read by the others.

// Settings file (InitGlobal)
extern QString gCustName;
extern QString gCorpName;
extern QString gCalendar;
extern QString gDateSep;
extern QString gLogoFile;
extern QString gPrintCheckLogo;
extern QString gAmtFmt;
extern QString gCaptionFile;
extern QString gIniFile;
extern QString gLogFile;
extern QString gErrFile;

// User and workstation (InitGlobal; gUserID is replaced by the rights check)
extern QString gUserID;
extern QString gLoginWS;

// Rights (rights check)
extern QString gGrpID;
extern QString gAFlag;
extern QString gDFlag;
extern QString gUFlag;
extern QString gPFlag;

// Application id in the suite and the store's own id
extern QString gAPID;
extern QString gStoreID;

// Dialect of the open connection ("'" until the dialect is known)
extern QString gDBType;
extern QString gDateQuot;
extern QString gSQLNow;
extern QString gNewRNoSQL;

// The program-wide message text.
extern QString gMsg;

// Back to the values before InitGlobal (tests).
void resetGlobals();
