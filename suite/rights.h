#pragma once

#include <QString>
#include <QStringList>

class QObject;

// The user's rights in the suite's menu (rights) database.

// Filled by SetRight; the group, user and add/delete/update/print flags live in
// core/globals.h with the other process-wide values.
extern QString gIDMenuCntStr;  // connection text of the rights database
extern QString gUserPwd;       // the user's stored password, as the rights database holds it

// The handoff the menu program writes just before it starts a program: per-user settings
// store, application "SYS", section "ID". It serves one start only.
namespace handoff {
inline const QString kApp = QStringLiteral("SYS");
inline const QString kSection = QStringLiteral("ID");
inline const QString kCntStr = QStringLiteral("IDMENUCNTSTR");
inline const QString kGrpID = QStringLiteral("GrpID");
inline const QString kUserID = QStringLiteral("UserID");
inline const QString kAPID = QStringLiteral("APID");
inline const QString kTitle = QStringLiteral("IDMENUTITLE");
}  // namespace handoff

// Takes over the handoff, checks that the user exists and that the group may run the
// program, and loads the group's rights. A refusal's reason goes to `msg`. When a form is
// given, its buttons cmdAddnew, cmdQuery, cmdBrowse, cmdUpdate, cmdDelete and cmdPrint are
// hidden where the group lacks the right.
bool SetRight(const QString& progCode, QString& msg, QObject* form = nullptr);

// Whether the group may run the program (looked up on the store connection gCNT).
bool ChkRight(const QString& grpID, const QString& progCode);

// The group's flag ("A", "D", "U", "Q" or "P") for the program, in upper case; empty text
// when there is none.
QString ChkRightADUQP(const QString& grpID, const QString& progCode, const QString& letter);

// Disables the form's menu items (QAction children named other than "menu...") whose
// "tag" property names a program the group may not run.
void EnableMenu(QObject* form);

// Writes the handoff from this program's globals and starts the command line (split into
// program and arguments, never through a shell) without waiting for it.
bool SetIDRun(const QString& commandLine);
// The same with the program and its arguments given apart.
bool SetIDRun(const QString& program, const QStringList& arguments);
