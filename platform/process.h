#pragma once

#include <QString>
#include <QStringList>

// Starts a program with an argument list (never through a shell) and waits for it,
// letting events run every 100 ms. Gives the exit code, or a negative error code when
// the program could not be started (2 for "not found" plus the fixed offset).
int runProcessAndWait(const QString& program, const QStringList& arguments);

constexpr int kRunStartErrorOffset = -2147221504;

// Starts a program with an argument list (never through a shell) and does not wait for it.
// False when it could not be started; `error` then says why.
bool startProcessDetached(const QString& program, const QStringList& arguments,
                          QString* error = nullptr);
