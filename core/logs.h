#pragma once

#include <QString>

// Activity log and plain text files, 8-bit code page, CR LF, append-and-close per record.
void WriteLog(const QString& text, const QString& path = QString());
void WriteTEXT(const QString& text, const QString& path);
// Start-up size limits, in units of 1024 bytes.
void CheckLogSize(int limit = 100);
void CheckErrSize(int limit = 100);
