#pragma once

#include <QObject>
#include <QString>

// Loads ZEDAZOZ.INI [PARAM] and the folder layout into the globals.
void InitGlobal(const QString& fileName = QString(), const QString& folder = QString());
QString ReadINI(const QString& file, const QString& section, const QString& key);
// A count from ZEDAZOZ.INI [PARAM]: a whole number above zero, or `fallback` when the key is
// missing, empty or anything else.
int ReadParamCount(const QString& key, int fallback);
QString GetWinUserName();
QString GetWinComputerName();
bool FileExists(const QString& path);
bool DirExists(const QString& path);
// Development mode: only a build configured with QV_DEVELOPMENT asked at run time
// (QV_DEVELOPMENT_MODE=1) answers true.
bool ChkIDE();
// Runs a command line (program and arguments, never a shell) and waits for it. The
// window style (0 to 6, default 6) is accepted and has no meaning here.
int RunAndWait(const QString& command, int style = 6);
QString Encrypt(const QString& text, const QString& key);
// Puts a window at the bottom right of the screen, by its frame, inside the available area.
void SetFormBottomRight(QObject* form);
// The program folder + the DAT folder beside it, as the settings paths are built.
QString datFolder();
QString logFolder();
