/*
 * Takes over the user and group that the menu program handed over through per-user settings,
 * checks them against the rights database and publishes the group's flags in process-wide globals.
 * SetRight has to run first, because it fills gIDMenuCntStr, gGrpID and gUserID, which
 * ChkRightADUQP, EnableMenu (through ChkRight) and SetIDRun read later. Under ChkIDE, SetRight
 * skips the handoff and grants everything to the VEVED identity, which ChkRight and ChkRightADUQP
 * also let through without a lookup. SetIDRun writes the same handoff back before it starts
 * another program, so that program's SetRight can take it over.
 */
#include "suite/rights.h"

#include <QMetaProperty>
#include <QObject>
#include <QProcess>

#include "core/globals.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/connstr.h"
#include "db/literals.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"
#include "suite/msgcatalog.h"

// Stays as read from the handoff even when the connection fails, so later ChkRightADUQP calls try
// the same text.
QString gIDMenuCntStr;
QString gUserPwd;

namespace {

const QString kCrLf = QStringLiteral("\r\n");
// The identity SetRight uses under ChkIDE. ChkRight needs both group and user to be VEVED;
// ChkRightADUQP checks only the group.
const QString kVeved = QStringLiteral("VEVED");
// Used in place of the handoff's connection text under ChkIDE.
const QString kDevCntStr = QStringLiteral(
    "PROVIDER=SQLOLEDB;DATA SOURCE=(local);INITIAL CATALOG=ZA35VIZO;USER ID=SA;Password=;");

QString readHandoff(const QString& key) {
    return UserSettings::get(handoff::kApp, handoff::kSection, key);
}

// Empties only the three keys SetRight reads; the APID and title keys are left as they are.
void clearHandoff() {
    for (const QString& key : {handoff::kCntStr, handoff::kGrpID, handoff::kUserID})
        UserSettings::save(handoff::kApp, handoff::kSection, key, QString());
}

// Hides a control when it exists and has a visible property; anything else is skipped.
void hideUnless(QObject* form, const char* name, const QString& flag) {
    // Only the exact text "Y" keeps a control; "N", lower-case "y" or an empty flag hides it.
    skipFault([&] {
        if (flag == u"Y") return;
        QObject* o = form->findChild<QObject*>(QLatin1String(name));
        if (!o) return;
        const int i = o->metaObject()->indexOfProperty("visible");
        if (i >= 0) o->metaObject()->property(i).write(o, false);
    });
}

// Unlike SetRight's query, this one does not filter by APID and does not upper-case the program
// code.
QString rightQuery(const QString& grpID, const QString& progCode) {
    return QStringLiteral("Select * from ID_Right ") + QStringLiteral(" Where GrpID = ") +
           QuotStr(grpID) + QStringLiteral(" And ProgID = ") + QuotStr(progCode);
}

}  // namespace

// Returns true only after the user row and the right row are found and RFlag is not "N". Each
// refusal sets msg and returns false. The flag globals are written only on success, so after a
// refusal they keep earlier values.
bool SetRight(const QString& progCode, QString& msg, QObject* form) {
    bool result = false;
    msg.clear();
    runGuarded(QStringLiteral("SetRight"), [&] {
        // Read before the IDE check, though the IDE branch then overwrites it with kDevCntStr.
        gIDMenuCntStr = readHandoff(handoff::kCntStr);
        if (ChkIDE()) {
            gGrpID = kVeved;
            gUserID = kVeved;
            gIDMenuCntStr = kDevCntStr;
            gAFlag = gDFlag = gUFlag = gPFlag = QStringLiteral("Y");
            result = true;
            return;
        }
        gGrpID = readHandoff(handoff::kGrpID);
        gUserID = readHandoff(handoff::kUserID);
        // Cleared before connecting, so the handoff is used up even when the connection or a check
        // fails; a second SetRight in the same run finds the keys empty.
        clearHandoff();

        Connection cn;
        if (!ConnectADO(gIDMenuCntStr, cn)) {
            // The password never reaches the screen.
            gMsg =
                IDMSG(QStringLiteral("Connect_IDMENU_Fail")) + kCrLf + maskPassword(gIDMenuCntStr);
            // The caller shows `msg`; it carries the same two lines even when it is not gMsg.
            msg = gMsg;
            uiHost().messageBox(gMsg, MsgIcon::Critical, sysinfo::programBaseName());
            return;
        }

        auto user = cn.query(QStringLiteral("Select * from ID_User ") +
                             QStringLiteral(" Where UserID = ") + QuotStr(gUserID));
        // No user row: gUserPwd keeps its earlier value and no flags are loaded.
        if (user->eof()) {
            msg = IDMSG(QStringLiteral("ErrorNoUserRec"));
            return;
        }
        gUserPwd = user->text(QStringLiteral("UserPwd"));
        user->close();

        auto right =
            cn.query(QStringLiteral("Select * from ID_Right ") + QStringLiteral(" Where GrpID = ") +
                     QuotStr(gGrpID) + QStringLiteral(" And APID = ") + QuotStr(gAPID) +
                     QStringLiteral(" And ProgID = ") + QuotStr(progCode).toUpper());
        if (right->eof()) {
            msg = IDMSG(QStringLiteral("ErrorNoRightRec"));
            return;
        }
        // Only an exact "N" refuses; any other RFlag, empty included, lets the program run.
        if (right->text(QStringLiteral("RFlag")) == u"N") {
            msg = IDMSG(QStringLiteral("ErrorNoRunRight"));
            return;
        }
        // The Q flag has no global; it only decides whether cmdQuery and cmdBrowse stay visible.
        const QString a = right->text(QStringLiteral("AFlag"));
        const QString d = right->text(QStringLiteral("DFlag"));
        const QString u = right->text(QStringLiteral("UFlag"));
        const QString q = right->text(QStringLiteral("QFlag"));
        const QString p = right->text(QStringLiteral("PFlag"));
        right->close();
        gAFlag = a;
        gDFlag = d;
        gUFlag = u;
        gPFlag = p;

        if (form) {
            hideUnless(form, "cmdAddnew", a);
            hideUnless(form, "cmdQuery", q);
            hideUnless(form, "cmdBrowse", q);
            hideUnless(form, "cmdUpdate", u);
            hideUnless(form, "cmdDelete", d);
            hideUnless(form, "cmdPrint", p);
        }
        result = true;
    });
    return result;
}

bool ChkRight(const QString& grpID, const QString& progCode) {
    bool result = false;
    runGuarded(QStringLiteral("ChkRight"), [&] {
        // Skipped only when both group and user are VEVED; an ADMIN group is still looked up here,
        // unlike in ChkRightADUQP.
        if (gGrpID == kVeved && gUserID == kVeved) {
            result = true;
            return;
        }
        // Looks up the store connection gCNT, not the rights database SetRight connected to.
        auto rs = gCNT.query(rightQuery(grpID, progCode));
        // "y" or "Y" grants; a missing row or any other flag denies.
        result = !rs->eof() && rs->text(QStringLiteral("RFlag")).toUpper() == u"Y";
        rs->close();
    });
    return result;
}

QString ChkRightADUQP(const QString& grpID, const QString& progCode, const QString& letter) {
    QString result;
    runGuarded(QStringLiteral("ChkRightADUQP"), [&] {
        // Groups VEVED and ADMIN get "Y" for any letter without a lookup.
        if (gGrpID == kVeved || gGrpID == u"ADMIN") {
            result = QStringLiteral("Y");
            return;
        }
        Connection cn;
        // Opens a new connection on every call; a failed connection or a missing row returns an
        // empty text.
        if (!ConnectADO(gIDMenuCntStr, cn)) return;
        auto rs = cn.query(rightQuery(grpID, progCode));
        if (rs->eof()) return;
        static const struct {
            char16_t letter;
            const char* field;
        } flags[] = {
            {u'A', "AFlag"}, {u'D', "DFlag"}, {u'U', "UFlag"}, {u'Q', "QFlag"}, {u'P', "PFlag"}};
        // The letter is matched in either case, so "u" reads UFlag; a letter outside A, D, U, Q
        // and P, such as "R", leaves the result empty.
        const QString l = letter.toUpper();
        for (const auto& f : flags)
            if (l == QChar(f.letter)) result = rs->text(QLatin1String(f.field)).toUpper();
        rs->close();
    });
    return result;
}

// Each child is handled in its own skipFault, so a fault on one action does not stop the others.
// Actions are only ever disabled here, never enabled again.
void EnableMenu(QObject* form) {
    if (!form) return;
    skipFault([&] {
        for (QObject* item : form->findChildren<QObject*>()) {
            skipFault([&] {
                if (!item->inherits("QAction")) return;
                if (item->objectName().startsWith(QLatin1String("menu"))) return;
                QString name = item->property("tag").toString();
                // The file name part of a path, either separator.
                name = name.mid(qMax(name.lastIndexOf(u'\\'), name.lastIndexOf(u'/')) + 1);
                const qsizetype dot = name.lastIndexOf(u'.');
                if (dot >= 0) name.truncate(dot);
                // Checks the global gGrpID, so SetRight must have filled it before this runs.
                if (!ChkRight(gGrpID, name)) item->setProperty("enabled", false);
            });
        }
    });
}

bool SetIDRun(const QString& program, const QStringList& arguments) {
    bool result = false;
    runGuarded(QStringLiteral("SetIDRun"), [&] {
        // Written before the start so the child finds the handoff when it starts.
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kCntStr, gIDMenuCntStr);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kGrpID, gGrpID);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kUserID, gUserID);
        QString error;
        // An empty program is treated like a failed start: the handoff is cleared and the error is
        // raised.
        if (program.isEmpty() || !startProcessDetached(program, arguments, &error)) {
            // Nobody will take the handoff over: it must not wait for a later start.
            clearHandoff();
            throw RunError(kErrFileNotFound,
                           error.isEmpty() ? QStringLiteral("無法啟動程式") : error);
        }
        result = true;
    });
    return result;
}

bool SetIDRun(const QString& commandLine) {
    // Split with Qt's quoting rules: tk.exe "a b" c gives program tk.exe and the arguments a b and
    // c.
    QStringList parts = QProcess::splitCommand(commandLine);
    const QString program = parts.isEmpty() ? QString() : parts.takeFirst();
    return SetIDRun(program, parts);
}
