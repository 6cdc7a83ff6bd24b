#pragma once

#include <QString>

// One line on standard error (and in the log file when one is set); safe from any thread.
void serverLog(const QString& text);
// Sets the log file, created readable by its owner and group only; false when it cannot be
// opened (the log then goes to standard error only).
bool setServerLogFile(const QString& path);
// Opens the log file again under its name, after a log rotation moved the old one away.
bool reopenServerLog();
