#pragma once

#include <QByteArray>
#include <QString>

// The workstation's 8-bit "ANSI" code page (Big5 / CP950 by default) for log files,
// settings and caption files and the headquarters frames.
class CodePage final {
public:
    // iconv name of the code page; "CP950" unless set (QV_CODEPAGE in the environment).
    static QString name();
    static void setName(const QString& iconvName);

    static QByteArray encode(const QString& text);
    static QString decode(const QByteArray& bytes);
    // Settings files: valid UTF-8 with non-ASCII bytes is taken as UTF-8, anything else
    // is decoded from the code page.
    static QString decodeFile(const QByteArray& bytes);
    // Length of text in bytes of the code page.
    static int byteLength(const QString& text) { return int(encode(text).size()); }
};
