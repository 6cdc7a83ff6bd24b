#pragma once

// The start of a helper program that plays a till or workstation in its own process: a
// program folder with its logs (argv[1]), the given clerk and the tests' fixed clock.

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QString>
#include <QTime>

#include "core/globals.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"

inline bool startHelper(int argc, char** argv, const QString& clerk) {
    if (argc < 2) return false;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir(folder).mkpath(QStringLiteral("LOG"));
    sysinfo::setProgramPath(folder + QStringLiteral("/PRG/QV318"));
    InitGlobal(QString(), folder + QStringLiteral("/LOG"));
    gUserID = clerk;
    Clock::set(QDateTime(QDate(2024, 5, 1), QTime(10, 5, 0)));
    return true;
}
