#pragma once

#include <QString>

// User, computer and program identity, and the file services the suite relies on.
namespace sysinfo {
QString userName();
// Tests stand in another login name; an empty text goes back to the real one.
void setUserName(const QString& name);
QString computerName();
// Folder and base name of the running program; tests and tools may pretend to be
// another program (setProgramPath) so that log names and rights follow it.
QString programDir();
QString programBaseName();
void setProgramPath(const QString& fullPath);
// Whether any network interface other than loopback is up.
bool isNetworkAlive();
}  // namespace sysinfo
