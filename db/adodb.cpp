/*
 * Opens the shared connection gCNT and sets the dialect globals from its text. At start-up,
 * initGCNT takes the GCNT text from the settings file in development mode. Otherwise it takes the
 * stored text of the application, adds the password returned by Encrypt with dbPasswordKey(),
 * opens it through ConnectADO and then calls basADODB_SetDBType. A start-up failure is only
 * recorded, in gcntFailure, for the caller to show. The settings-file openers can ask for a
 * missing password and show their own failure box; the rest open given connections, read the
 * server clock and show a connection's errors.
 */
#include "db/adodb.h"

#include "core/globals.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/connection.h"
#include "db/connstr.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"

// Assigned before each open is tried, so after a failure it still holds the text that failed, with
// any password added to it.
QString gCntStr;

namespace {

const QString kCrLf = QStringLiteral("\r\n");
const QString kConnectFailed = QStringLiteral("連線失敗!");

// Reset at the start of every initGCNT; the settings-file openers leave it alone.
GcntFailure gcntFailure;

std::function<bool()>& networkProbe() {
    // Built on first use; setNetworkProbe assigns into this same object.
    static std::function<bool()> probe = [] { return sysinfo::isNetworkAlive(); };
    return probe;
}

void fail(GcntFailure::Kind kind, const QString& message) {
    gcntFailure.kind = kind;
    gcntFailure.message = message;
}

// "contains x starting at its second character or later", in any letter case.
bool containsAfterFirst(const QString& text, const QString& what) {
    // The search starts at index 1, so a match at index 0 does not count: "PostgreSQL;..." gives
    // false, while "Provider=PostgreSQL" finds it at 9 and gives true.
    return text.indexOf(what, 1, Qt::CaseInsensitive) >= 1;
}

bool namesPassword(const QString& text) {
    // Also true for "Jet OLEDB:Database Password=", since that ends with the same key.
    return text.contains(QStringLiteral("Password="), Qt::CaseInsensitive);
}

RunError lastError(const Connection& cn) {
    // A failed open that recorded no error still yields an error to log.
    if (cn.errors().isEmpty()) return RunError(kErrInternal, QStringLiteral("連線失敗"));
    const DbError& e = cn.errors().first();
    return RunError(e.number, e.description);
}

QString appTitle() {
    return sysinfo::programBaseName();
}

}  // namespace

const GcntFailure& lastGcntFailure() {
    return gcntFailure;
}

void setNetworkProbe(std::function<bool()> probe) {
    // An empty function brings back the default probe rather than leaving one that cannot be
    // called.
    networkProbe() = probe ? std::move(probe) : [] { return sysinfo::isNetworkAlive(); };
}

QString dbPasswordKey() {
    const QString key = ReadINI(gIniFile, QStringLiteral("PARAM"), QStringLiteral("DBPWDKEY"));
    // An empty setting, missing or blank, falls back to the built-in key.
    return key.isEmpty() ? QString::fromLatin1(kDefaultDbPasswordKey) : key;
}

bool ConnectADO(const QString& connectionText, Connection& cn, const QVariant& commandTimeout) {
    // A new object in the given place: the old one goes with its errors.
    cn.close();
    // Cleared after the close so the list afterwards holds only this open's errors.
    cn.clearErrors();
    // An invalid or null timeout gives 0; otherwise the trimmed text is converted, so " 30 " gives
    // 30 and text that is not a number gives 0.
    const int limit = commandTimeout.isValid() && !commandTimeout.isNull()
                          ? commandTimeout.toString().trimmed().toInt()
                          : 0;
    // The connect timeout here is 9 seconds.
    if (cn.open(connectionText, 9, limit)) return true;
    // The logged text has its password masked.
    LogRunError(QStringLiteral("ConnectADO:") + maskPassword(connectionText), lastError(cn));
    return false;
}

bool initGCNT(bool development, const QString& apid, const QVariant& commandTimeout) {
    bool result = false;
    gcntFailure = GcntFailure();
    // Each return inside the lambda ends only the lambda; the outcome travels through result.
    runGuarded(QStringLiteral("basADODB_InitGCNT"), [&] {
        if (development) {
            // Development mode uses the settings text as it stands: no password is added and no
            // command timeout is passed.
            gCntStr = ReadINI(gIniFile, QStringLiteral("PARAM"), QStringLiteral("GCNT"));
            if (!ConnectADO(gCntStr, gCNT)) {
                fail(GcntFailure::Kind::DevelopmentOpenFailed,
                     kConnectFailed + kCrLf + maskPassword(gCntStr));
                return;
            }
            basADODB_SetDBType(&gCNT, gCntStr);
            result = true;
            // The application id is set to "QM" only after a successful open.
            gAPID = QStringLiteral("QM");
            return;
        }

        // An explicit apid wins over the stored one.
        gAPID = !apid.isEmpty() ? apid
                                : UserSettings::get(QStringLiteral("SYS"), QStringLiteral("ID"),
                                                    QStringLiteral("APID"));
        gCntStr = UserSettings::get(QStringLiteral("WN_BOX"), QStringLiteral("ADOCntStr"), gAPID);
        // Worked out before the empty check, so a stored password is read even when the text turns
        // out empty.
        const QString password =
            Encrypt(UserSettings::get(QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"), gAPID),
                    dbPasswordKey());
        if (gCntStr.isEmpty()) {
            fail(GcntFailure::Kind::NoConnectionText,
                 QStringLiteral("未設定連線字串!") + kCrLf +
                     QStringLiteral("請系統管理人員檢查主選單系統設定"));
            return;
        }
        // A password is added only when the text names none. For example,
        // "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb" contains ".Jet." after its first
        // character, so it gets Jet's own password key.
        if (!namesPassword(gCntStr)) {
            if (containsAfterFirst(gCntStr, QStringLiteral(".Jet.")))
                gCntStr += QStringLiteral(";Jet OLEDB:Database Password=") + password + u';';
            else
                gCntStr += QStringLiteral(";Password=") + password + u';';
        }
        // Converted the same way as in ConnectADO, which converts the resulting number once more
        // and gets the same value.
        const QVariant limit = commandTimeout.isValid() && !commandTimeout.isNull()
                                   ? QVariant(commandTimeout.toString().trimmed().toInt())
                                   : QVariant(0);
        if (ConnectADO(gCntStr, gCNT, limit)) {
            basADODB_SetDBType(&gCNT, gCntStr);
            result = true;
            return;
        }
        // The probe only picks the failure wording; the connection is not tried again.
        if (networkProbe()()) {
            // The password is never shown: the text is shown with it masked.
            fail(GcntFailure::Kind::OpenFailed,
                 kConnectFailed + kCrLf + maskPassword(gCntStr) + kCrLf);
        } else {
            fail(
                GcntFailure::Kind::NetworkDown,
                kConnectFailed + kCrLf + QStringLiteral("[原因]網路已斷線, 請檢查集線器/路由器!!"));
        }
    });
    return result;
}

bool basADODB_InitGCNT(const QString& apid, const QVariant& commandTimeout) {
    return initGCNT(ChkIDE(), apid, commandTimeout);
}

void basADODB_SetDBType(Connection* cn, const QString& text) {
    runGuarded(QStringLiteral("basADODB_SetDBType"), [&] {
        // A null pointer means gCNT.
        Connection& c = cn ? *cn : gCNT;
        const QString provider = c.provider();
        // A given text wins over the connection's own text.
        const QString source = text.isEmpty() ? c.connectionString() : text;
        QString key;
        // The two names in the text are checked first, because an ODBC text carries its product in
        // the driver key while its provider is MSDASQL. Otherwise the first seven letters of the
        // provider decide: "SQLOLEDB.1" gives "SQLOLED" and "Microsoft.Jet.OLEDB.4.0" gives
        // "MICROSO".
        if (containsAfterFirst(source, QStringLiteral("PostgreSQL")))
            key = QStringLiteral("POSTGRE");
        else if (containsAfterFirst(source, QStringLiteral("SQLite3")))
            key = QStringLiteral("SQLITE3");
        else
            key = provider.left(7).toUpper();

        struct Row {
            const char16_t* key;
            const char16_t* type;
            const char16_t* quot;
            const char16_t* now;
            const char16_t* newRNo;
        };
        // The last row has no key and ends the lookup, so any key not listed gets its SQL_DB
        // values.
        static const Row rows[] = {
            {u"SQLITE3", u"SQLITE", u"'", u"strftime('%Y-%m-%d %H:%M:%S' , 'now', 'localtime')",
             u" SELECT last_insert_rowid() AS NewRNo "},
            {u"SQLOLED", u"MS_SQL", u"'", u"getDate()", u" SELECT @@IDENTITY AS 'NewRNo' "},
            {u"MSDAORA", u"ORACLE", u"TO_DATE", u"SYSDATE", u" SELECT @@IDENTITY AS 'NewRNo' "},
            {u"MSDASQL", u"PG_SQL", u"'", u"now()", u" SELECT lastval() AS NewRNo "},
            {u"MICROSO", u"ACCESS", u"#", u"now()", u" SELECT @@IDENTITY AS 'NewRNo' "},
            {u"POSTGRE", u"PG_SQL", u"'", u"now()", u" SELECT lastval() AS NewRNo "},
            {nullptr, u"SQL_DB", u"'", u"getDate()", u" SELECT @@IDENTITY AS 'NewRNo' "},
        };
        const Row* row = rows;
        while (row->key && key != QStringView(row->key)) ++row;
        // All four globals are set together from one row on every call that gets this far.
        gDBType = QString::fromUtf16(row->type);
        gDateQuot = QString::fromUtf16(row->quot);
        gSQLNow = QString::fromUtf16(row->now);
        gNewRNoSQL = QString::fromUtf16(row->newRNo);
    });
}

namespace {

bool openFromIni(const QString& name, bool sqlServerOnly, bool showFailure) {
    bool result = false;
    runLogged(name, [&] {
        QString text = ReadINI(gIniFile, QStringLiteral("PARAM"), QStringLiteral("GCNT"));
        // The password is asked for only when the text names none; with sqlServerOnly, only when
        // the text also contains "SQLOLE" after its first character.
        const bool ask = !namesPassword(text) &&
                         (!sqlServerOnly || containsAfterFirst(text, QStringLiteral("SQLOLE")));
        if (ask) {
            const auto answer = uiHost().inputBox(
                maskPassword(text), QStringLiteral("資料庫連線密碼"), QStringLiteral("xxxx"));
            // Without an answer an empty password is added and the open is still tried.
            text += QStringLiteral(";Password=") + answer.value_or(QString()) + u';';
        }
        gCntStr = text;
        if (ConnectADO(text, gCNT)) {
            basADODB_SetDBType(&gCNT, text);
            result = true;
            return;
        }
        // Without showFailure, a failure only yields false.
        if (showFailure)
            uiHost().messageBox(kConnectFailed + kCrLf + maskPassword(text) + kCrLf +
                                    QStringLiteral("請檢查GCNT設定:") + gIniFile,
                                MsgIcon::None, appTitle());
    });
    return result;
}

}  // namespace

bool basADODB_SetINIGCNT() {
    // Asks whenever no password is named, and never shows the failure.
    return openFromIni(QStringLiteral("basADODB_SetINIGCNT"), false, false);
}

bool basADODB_InitINIgCNT() {
    // Asks only for SQLOLEDB texts, and shows the failure.
    return openFromIni(QStringLiteral("basADODB_InitINIgCNT"), true, true);
}

bool ConnectADB(const QString& connectionText) {
    bool result = false;
    runGuarded(QStringLiteral("ConnectADB"), [&] {
        gCNT.close();
        gCNT.clearErrors();
        // The failure is thrown inside runGuarded rather than logged as ConnectADO does; the
        // connect timeout is 7 seconds.
        if (!gCNT.open(connectionText, 7, 0)) throw lastError(gCNT);
        result = true;
    });
    return result;
}

bool ConnectMDB(const QString& path, Connection& cn) {
    bool result = false;
    runGuarded(QStringLiteral("ConnectMDB"), [&] {
        cn.close();
        cn.clearErrors();
        // The database password key is always present and left empty; the connect timeout is 3
        // seconds.
        const QString text = QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=") +
                             path + QStringLiteral(";Jet OLEDB:Database Password=;");
        if (!cn.open(text, 3, 0)) throw lastError(cn);
        result = true;
    });
    return result;
}

bool ConnectSQL(const QString& server, const QString& catalog, const QString& user,
                const QString& password, Connection& cn) {
    cn.close();
    cn.clearErrors();
    // The values are braced so that none of them can add keys to the text.
    auto braced = [](const QString& v) {
        QString s = v;
        s.remove(u'{').remove(u'}');
        return u'{' + s + u'}';
    };
    const QString text = QStringLiteral("Provider=SQLOLEDB;Data Source=") + braced(server) +
                         QStringLiteral(";Initial Catalog=") + braced(catalog) +
                         QStringLiteral(";User ID=") + braced(user) + QStringLiteral(";Password=") +
                         braced(password) + u';';
    if (cn.open(text, 7, 0)) return true;
    uiHost().setBusyPointer(false);
    // The log names the server and catalog, never the user or password.
    LogRunError(QStringLiteral("ConnectSQL") + server + u'-' + catalog, lastError(cn));
    return false;
}

QVariant GetDBServerDate() {
    QVariant result;
    runGuarded(QStringLiteral("GetDBServerDate"), [&] {
        const QString key = gCNT.provider().left(7).toUpper();
        QString sql;
        // The provider's first seven letters pick the query; MSDASQL answers with the local clock,
        // and any other provider leaves the result null.
        if (key == u"SQLOLED")
            sql = QStringLiteral("Select getdate() as SysDate");
        else if (key == u"MSDAORA")
            sql = QStringLiteral("Select SysDate From Dual");
        else if (key == u"MICROSO")
            sql = QStringLiteral("Select Now() as SysDate");
        else if (key == u"MSDASQL") {
            result = Clock::now();
            return;
        } else {
            return;
        }
        auto rs = gCNT.query(sql);
        // A query with no row leaves the result null.
        if (!rs->eof()) result = rs->value(0);
    });
    return result;
}

void ShowADOErrors(Connection& cn) {
    const auto& errors = cn.errors();
    if (errors.isEmpty()) return;
    QString text;
    for (const DbError& e : errors) {
        // Each error is added on its own, with the description masked because a driver may quote
        // the connection text in it.
        skipFault([&] {
            text += QStringLiteral("錯誤代號: ") + QString::number(e.number) + kCrLf;
            text += QStringLiteral("   說明: ") + maskPassword(e.description) + kCrLf;
            text += QStringLiteral("   來源: ") + e.source + kCrLf;
            text += QStringLiteral("   SQL State: ") + e.sqlState + kCrLf;
            text += QStringLiteral("   Native Error: ") + QString::number(e.nativeError) + kCrLf;
        });
    }
    text +=
        kCrLf + kCrLf + QStringLiteral("    ADO Error Count: ") + QString::number(errors.size());
    // An empty list returns early, so the box appears only when there is at least one error.
    skipFault([&] { uiHost().messageBox(text, MsgIcon::Critical, appTitle()); });
}
