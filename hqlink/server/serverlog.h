#pragma once

#include <QString>

// One line on standard error (and in the log file when one is set); safe from any thread.
void serverLog(const QString& text);
void setServerLogFile(const QString& path);
