#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// QV318 --batch FILE: a list of vouchers through the engine, without a window.
namespace batchcli {

enum ExitCode : int {
    kAllDone = 0,
    kSomeRefused = 1,  // refused, unreadable or not sent to headquarters; or stopped early
    kUsage = 2,        // bad arguments, a list that cannot be read, an --out that cannot be written
    kCannotRun = 3,  // the start refused (database, sign-in, run right), no right for the operation
};

extern const char kUsageText[];

// One record of the list, by the line it starts on. Nothing is checked here but its form.
struct Record {
    int line = 0;
    QStringList fields;
    QString malformed;  // the quotes are not right: why
};

// The records of a decoded list: comma-separated, fields in double quotes where they hold a
// comma (a quote doubled inside), LF or CRLF line ends. Blank lines give no record.
QList<Record> readRecords(const QString& text);

// The whole run: arguments, the start sequence, the list; gives the exit code.
int run(int argc, char** argv);

}  // namespace batchcli
