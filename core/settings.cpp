/*
 * Reads start-up settings and offers small platform helpers. InitGlobal fixes the settings, log
 * and error file paths, trims both files, then fills the process-wide values from the PARAM
 * section through ReadINI, which turns any read fault into an empty value so that a default
 * applies. The remaining functions check paths, run a command and wait for it, XOR-encode text and
 * place a window.
 */
#include "core/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "core/globals.h"
#include "core/logs.h"
#include "core/runerror.h"
#include "platform/ini.h"
#include "platform/placement.h"
#include "platform/process.h"
#include "platform/sysinfo.h"

namespace {
const QString kParam = QStringLiteral("PARAM");
constexpr int kUserIdLength = 20;
constexpr int kNameBuffer = 254;
}  // namespace

QString datFolder() {
    return sysinfo::programDir() + QStringLiteral("/../DAT/");
}

QString logFolder() {
    return sysinfo::programDir() + QStringLiteral("/../LOG/");
}

void InitGlobal(const QString& fileName, const QString& folder) {
    runGuarded(QStringLiteral("InitGlobal"), [&] {
        // Relative paths used afterwards resolve against the program's folder.
        QDir::setCurrent(sysinfo::programDir());
        const QString file = fileName.isEmpty() ? QStringLiteral("ZEDAZOZ.INI") : fileName;
        const QString base = sysinfo::programBaseName();
        if (folder.isEmpty()) {
            // The paths must be set before the size checks and reads below, which use gLogFile,
            // gErrFile and gIniFile.
            gIniFile = datFolder() + file;
            gLogFile = logFolder() + base + QStringLiteral(".LOG");
            gErrFile = logFolder() + base + QStringLiteral(".ERR");
        } else {
            gIniFile = folder + u'/' + file;
            gLogFile = folder + u'/' + base + QStringLiteral(".LOG");
            gErrFile = folder + u'/' + base + QStringLiteral(".ERR");
        }
        // A limit of 1000 here means 1,024,000 bytes.
        CheckLogSize(1000);
        CheckErrSize(1000);

        auto read = [](const char* key) { return ReadINI(gIniFile, kParam, QLatin1String(key)); };
        auto orDefault = [](const QString& v, const QString& d) { return v.isEmpty() ? d : v; };
        gCustName = read("CustName");
        gCorpName = read("CorpName");
        gCalendar = orDefault(read("Calendar"), QStringLiteral("YYYY/MM/DD"));
        gDateSep = orDefault(read("DateSep"), QStringLiteral("/"));
        gLogoFile = read("LogoFile");
        gPrintCheckLogo = read("PrintCheckLogo");
        if (!gPrintCheckLogo.isEmpty()) gPrintCheckLogo = datFolder() + gPrintCheckLogo;
        const QString defUser = read("DefUserID");
        // A DefUserID is used as written, while the system user name is cut to 20 characters.
        gUserID = defUser.isEmpty() ? GetWinUserName().left(kUserIdLength) : defUser;
        gLoginWS = GetWinComputerName();
        gAmtFmt = orDefault(read("AmtFmt"), QStringLiteral("#,##0"));
        gCaptionFile = read("CaptionFile");
        gDateQuot = QStringLiteral("'");
    });
}

QString ReadINI(const QString& file, const QString& section, const QString& key) {
    QString value;
    skipFault([&] { value = readProfileString(file, section, key); });
    return value;
}

// A value of " 12 " gives 12; an empty, non-numeric, zero or negative value gives the fallback.
int ReadParamCount(const QString& key, int fallback) {
    bool ok = false;
    const int n = ReadINI(gIniFile, QStringLiteral("PARAM"), key).trimmed().toInt(&ok);
    return ok && n > 0 ? n : fallback;
}

QString GetWinUserName() {
    return sysinfo::userName().left(kNameBuffer);
}

QString GetWinComputerName() {
    return sysinfo::computerName().left(kNameBuffer);
}

// False for an empty path and for a folder.
bool FileExists(const QString& path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

bool DirExists(const QString& path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    return info.exists() && info.isDir();
}

bool ChkIDE() {
#ifdef QV_DEVELOPMENT_BUILD
    // Only a development build can report true, and only when the variable is exactly "1".
    return qEnvironmentVariable("QV_DEVELOPMENT_MODE") == QStringLiteral("1");
#else
    return false;
#endif
}

int RunAndWait(const QString& command, int style) {
    if (style < 0 || style > 6) style = 6;  // minimized without focus; no meaning here
    // Quoting is honoured: '"my app" -x' runs the program "my app" with the single argument -x; an
    // empty command starts nothing.
    QStringList parts = QProcess::splitCommand(command);
    if (parts.isEmpty()) return kRunStartErrorOffset + 2;
    const QString program = parts.takeFirst();
    return runProcessAndWait(program, parts);
}

QString Encrypt(const QString& text, const QString& key) {
    QString result;
    runGuarded(QStringLiteral("Encrypt"), [&] {
        // Empty text gives an empty result before the key is checked; an empty key is reported and
        // also gives an empty result.
        if (text.isEmpty()) return;
        if (key.isEmpty()) throw RunError(kErrInvalidCall, QStringLiteral("加密鍵不可空白"));
        // XOR per UTF-16 unit: the same as the code-page form for ASCII text and keys, and
        // it always gives the text back on the second call.
        QString out = text;
        // The key repeats by position: with a three-unit key, unit 4 of the text is combined with
        // key unit 1.
        for (qsizetype i = 0; i < out.size(); ++i)
            out[i] = QChar(out[i].unicode() ^ key[i % key.size()].unicode());
        result = out;
    });
    return result;
}

void SetFormBottomRight(QObject* form) {
    skipFault([&] { placement::place(form, placement::Anchor::BottomRight); });
}
