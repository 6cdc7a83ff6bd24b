/*
 * Formats error records and delivers them: ReportRunError beeps, appends the record, shows it in a
 * warning box and restores the pointer, each step skipped on its own fault so the others still
 * run; LogRunError only appends.
 */
#include "core/runerror.h"

#include <QFile>

#include "core/globals.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"

namespace {

const QString kCrLf = QStringLiteral("\r\n");

void appendErrorRecord(const QString& message) {
    // Without an error file, or when it cannot be opened, the record is dropped silently.
    if (gErrFile.isEmpty()) return;
    const QString stamp =
        Clock::now().toString(QStringLiteral("'**記錄時間 - 'yy/MM/dd, HH:mm:ss' '"));
    QFile file(gErrFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write(CodePage::encode(stamp + kCrLf + message));
    file.close();
}

}  // namespace

QString runErrorMessage(const QString& name, const RunError& error) {
    // A description of several lines (a driver's text) ends its lines as the record does.
    QString description = error.description();
    // CR LF first becomes LF so that it is not doubled; then each lone CR becomes LF and every LF
    // becomes CR LF, so "a CR LF b CR c" ends as "a CR LF b CR LF c".
    description.replace(kCrLf, QStringLiteral("\n")).replace(u'\r', u'\n').replace(u'\n', kCrLf);
    return QStringLiteral("處理程序: (") + name + u')' + kCrLf +
           QStringLiteral("執行錯誤, 代碼: ") + QString::number(error.number()) + kCrLf +
           QStringLiteral("訊息: ") + kCrLf + QStringLiteral("     ") + description + kCrLf + kCrLf;
}

RunError toRunError(const std::exception& e) {
    return RunError(kErrInternal, QString::fromUtf8(e.what()));
}

void ReportRunError(const QString& name, const RunError& error) {
    UiHost& host = uiHost();
    skipFault([&] { host.beep(); });
    const QString message = runErrorMessage(name, error);
    skipFault([&] { appendErrorRecord(message); });
    skipFault([&] { host.messageBox(message, MsgIcon::Warning, sysinfo::programBaseName()); });
    skipFault([&] { host.setBusyPointer(false); });
}

void LogRunError(const QString& name, const RunError& error) {
    skipFault([&] { appendErrorRecord(runErrorMessage(name, error)); });
}
