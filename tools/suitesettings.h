#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QTextStream;

// The administrators' stand-in for the suite's menu program: reads and writes the per-user
// settings store that the programs read, stores the store database's connection text and
// scrambled password, and starts a program with the signed-in user handed over.
namespace suitesettings {

enum ExitCode { kOk = 0, kFailed = 1, kUsage = 2 };

// Reads the password for store-password: standard input when it is not a terminal,
// otherwise a prompt without echo. Empty optional when nothing could be read.
using PasswordReader = std::function<std::optional<QString>()>;
std::optional<QString> readPasswordFromConsole();

// Runs one command line (arguments without the program name). Output and errors go to the
// given streams; the answer is the process exit code.
int run(const QStringList& arguments, QTextStream& out, QTextStream& err,
        const PasswordReader& readPassword = readPasswordFromConsole);

// A listed value as `list` shows it: passwords masked, scrambled passwords hidden.
QString shownValue(const QString& app, const QString& section, const QString& value);

}  // namespace suitesettings
