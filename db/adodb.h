#pragma once

#include <QString>
#include <QVariant>
#include <functional>

class Connection;

// Opening gCNT and recognising its dialect.

// The connection text of gCNT as opened at start-up (with its password), kept for the run.
extern QString gCntStr;

// The key that unscrambles the stored database passwords: setting "DBPWDKEY" of section
// "PARAM" in the settings file, default kDefaultDbPasswordKey. The menu program scrambles
// with the same key.
inline constexpr const char* kDefaultDbPasswordKey = "QV-WNBOX-7391";
QString dbPasswordKey();

// Why start-up could not open gCNT. The data layer only reports it: the start sequence shows
// the box of its kind and ends the program, so tools and tests link db/ without either.
struct GcntFailure {
    enum class Kind {
        None,
        NoConnectionText,       // nothing stored for the application: box with the error icon
        OpenFailed,             // the network is up: box with the error icon
        NetworkDown,            // the shared message dialog, OK only
        DevelopmentOpenFailed,  // development mode: plain box
    };
    Kind kind = Kind::None;
    QString message;  // the text to show, passwords masked
};
// The failure of the latest basADODB_InitGCNT (kind None after a success).
const GcntFailure& lastGcntFailure();

// Opens gCNT at start-up from the stored connection text of the application. When it
// cannot, it answers false and leaves the reason in lastGcntFailure().
bool basADODB_InitGCNT(const QString& apid = QString(), const QVariant& commandTimeout = {});
bool ConnectADO(const QString& connectionText, Connection& cn, const QVariant& commandTimeout = {});
// Sets gDBType, gDateQuot, gSQLNow and gNewRNoSQL for the connection (gCNT when null),
// recognised from `text` when it is not empty, else from the connection's own text.
void basADODB_SetDBType(Connection* cn = nullptr, const QString& text = QString());
bool basADODB_SetINIGCNT();
bool basADODB_InitINIgCNT();
bool ConnectADB(const QString& connectionText);
bool ConnectMDB(const QString& path, Connection& cn);
bool ConnectSQL(const QString& server, const QString& catalog, const QString& user,
                const QString& password, Connection& cn);
QVariant GetDBServerDate();
void ShowADOErrors(Connection& cn);

// Start-up's two ways, chosen by ChkIDE(); callable directly by tests.
bool initGCNT(bool development, const QString& apid, const QVariant& commandTimeout);
// The network test behind the failure wording (default: sysinfo::isNetworkAlive).
void setNetworkProbe(std::function<bool()> probe);
