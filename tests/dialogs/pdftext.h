/*
 * Reads a PDF written by Qt well enough for tests to check it. pageCount counts the leaf page
 * objects. pages works in stages: it splits the file into numbered objects and inflates Flate
 * streams, then builds a glyph-to-text map for each font resource from its ToUnicode CMap. It then
 * walks each page's content stream to rebuild that page's text. Nothing is cached, so each call
 * parses the whole file again, and only object headers with generation 0 are recognised.
 */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtEndian>

// Reads back what a PDF written by Qt says: the number of pages and the text of each page,
// decoded through the fonts' ToUnicode maps (Qt draws text as glyph numbers in hex).
namespace pdftext {

inline int pageCount(const QByteArray& pdf) {
    // The negative lookahead keeps the /Type /Pages tree node out of the count. Latin-1 maps each
    // byte to one character, so binary stream bytes are counted like any others.
    static const QRegularExpression page(QStringLiteral("/Type\\s*/Page(?!s)"));
    return int(QString::fromLatin1(pdf).count(page));
}

namespace detail {

struct Object {
    QByteArray dict;
    QByteArray stream;  // inflated
};

inline QHash<int, Object> objects(const QByteArray& pdf) {
    QHash<int, Object> out;
    static const QRegularExpression head(QStringLiteral("(\\d+) 0 obj"));
    const QString latin = QString::fromLatin1(pdf);
    auto it = head.globalMatch(latin);
    while (it.hasNext()) {
        const auto m = it.next();
        // With Latin-1 there is one character per byte, so offsets into latin are also byte
        // offsets into pdf.
        const int start = int(m.capturedEnd());
        const int end = int(pdf.indexOf("endobj", start));
        // An object with no closing endobj ends the scan, and every object after it is dropped.
        if (end < 0) break;
        const QByteArray body = pdf.mid(start, end - start);
        Object o;
        const int s = int(body.indexOf("stream"));
        if (s < 0) {
            o.dict = body;
        } else {
            o.dict = body.left(s);
            // Skips the 6-byte keyword and then one end-of-line (CRLF or LF), so data points at
            // the first byte of the stream.
            int data = s + 6;
            if (body.mid(data, 2) == "\r\n")
                data += 2;
            else if (body.at(data) == '\n')
                data += 1;
            QByteArray raw = body.mid(data, body.lastIndexOf("endstream") - data);
            if (o.dict.contains("/FlateDecode")) {
                // qUncompress expects a 4-byte big-endian expected length before the zlib data.
                // Eight times the compressed size serves as that hint, so 100 compressed bytes
                // give a hint of 800.
                QByteArray sized(4, '\0');
                qToBigEndian<quint32>(quint32(raw.size() * 8), sized.data());
                raw = qUncompress(sized + raw);
            }
            o.stream = raw;
        }
        // Objects are keyed by number alone, so a later object with the same number replaces the
        // earlier one.
        out.insert(m.captured(1).toInt(), o);
    }
    return out;
}

inline QHash<uint, QString> toUnicode(const QByteArray& cmap) {
    QHash<uint, QString> map;
    // Decodes hex as UTF-16BE, two bytes per character, and drops a trailing odd byte; for example
    // 00410042 gives "AB".
    auto unicode = [](const QByteArray& hex) {
        QString s;
        const QByteArray bytes = QByteArray::fromHex(hex);
        for (int i = 0; i + 1 < bytes.size(); i += 2)
            s += QChar(ushort((uchar(bytes[i]) << 8) | uchar(bytes[i + 1])));
        return s;
    };
    static const QRegularExpression range(
        QStringLiteral("<([0-9a-fA-F]+)>\\s*<([0-9a-fA-F]+)>\\s*(\\[[^\\]]*\\]|<[0-9a-fA-F]+>)"));
    static const QRegularExpression hex(QStringLiteral("<([0-9a-fA-F]+)>"));
    const QString text = QString::fromLatin1(cmap);
    int at = 0;
    while ((at = int(text.indexOf(QStringLiteral("beginbfrange"), at))) >= 0) {
        const int end = int(text.indexOf(QStringLiteral("endbfrange"), at));
        auto it = range.globalMatch(text.mid(at, end - at));
        while (it.hasNext()) {
            const auto m = it.next();
            const uint lo = m.captured(1).toUInt(nullptr, 16),
                       hi = m.captured(2).toUInt(nullptr, 16);
            const QString dst = m.captured(3);
            // Array form: each code takes the next array entry, stopping when either hi or the
            // array runs out.
            if (dst.startsWith(u'[')) {
                auto h = hex.globalMatch(dst);
                for (uint c = lo; c <= hi && h.hasNext(); ++c)
                    map[c] = unicode(h.next().captured(1).toLatin1());
            } else {
                const QString first =
                    unicode(m.captured(3).mid(1, m.captured(3).size() - 2).toLatin1());
                // Offset form: the first destination character is stepped once per code, so <0003>
                // <0005> <0041> maps 3, 4 and 5 to A, B and C.
                for (uint c = lo; c <= hi; ++c)
                    map[c] = QString(QChar(first.at(0).unicode() + (c - lo)));
            }
        }
        at = end;
    }
    at = 0;
    static const QRegularExpression pair(QStringLiteral("<([0-9a-fA-F]+)>\\s*<([0-9a-fA-F]+)>"));
    // bfchar sections are read after the ranges, so a code listed in both keeps its bfchar value.
    while ((at = int(text.indexOf(QStringLiteral("beginbfchar"), at))) >= 0) {
        const int end = int(text.indexOf(QStringLiteral("endbfchar"), at));
        auto it = pair.globalMatch(text.mid(at, end - at));
        while (it.hasNext()) {
            const auto m = it.next();
            map[m.captured(1).toUInt(nullptr, 16)] = unicode(m.captured(2).toLatin1());
        }
        at = end;
    }
    return map;
}

}  // namespace detail

// The text of every page in page order; glyphs in the order they were drawn.
inline QStringList pages(const QByteArray& pdf) {
    using namespace detail;
    const QHash<int, Object> all = objects(pdf);
    // Font resource name -> its ToUnicode map.
    QHash<QString, QHash<uint, QString>> fonts;
    static const QRegularExpression fontRef(QStringLiteral("/(\\w+)\\s+(\\d+) 0 R"));
    static const QRegularExpression toUni(QStringLiteral("/ToUnicode\\s+(\\d+) 0 R"));
    static const QRegularExpression contents(QStringLiteral("/Contents\\s+(\\d+) 0 R"));
    static const QRegularExpression fontDict(QStringLiteral("/Font\\s*<<([^>]*)>>"));
    // Every object's dictionary is searched, so font dictionaries inline in a page and in separate
    // resource objects are both found. The map is keyed by resource name only.
    for (auto o = all.cbegin(); o != all.cend(); ++o) {
        // Resource dictionaries, inline in a page or objects of their own.
        const auto f = fontDict.match(QString::fromLatin1(o->dict));
        if (!f.hasMatch()) continue;
        auto it = fontRef.globalMatch(f.captured(1));
        while (it.hasNext()) {
            const auto m = it.next();
            const QString font = QString::fromLatin1(all.value(m.captured(2).toInt()).dict);
            const auto u = toUni.match(font);
            if (u.hasMatch())
                fonts.insert(m.captured(1), toUnicode(all.value(u.captured(1).toInt()).stream));
        }
    }
    QStringList out;
    // Group 1 is a font selection and group 2 a hex string. Brackets and show operators are
    // matched only so they are consumed in order.
    static const QRegularExpression token(
        QStringLiteral("/(\\w+)\\s+[-\\d.]+\\s+Tf|<([0-9a-fA-F]*)>|(\\[)|(\\])|Tj|TJ"));
    QList<int> pageObjects;
    for (auto o = all.cbegin(); o != all.cend(); ++o)
        if (QString::fromLatin1(o->dict).contains(
                QRegularExpression(QStringLiteral("/Type\\s*/Page(?!s)"))))
            pageObjects << o.key();
    // Pages are taken in ascending object-number order.
    std::sort(pageObjects.begin(), pageObjects.end());
    for (int p : pageObjects) {
        const auto c = contents.match(QString::fromLatin1(all.value(p).dict));
        // A page without a Contents reference adds no entry, so the list can be shorter than
        // pageCount.
        if (!c.hasMatch()) continue;
        const QString stream = QString::fromLatin1(all.value(c.captured(1).toInt()).stream);
        QHash<uint, QString> font;
        QString text;
        auto it = token.globalMatch(stream);
        while (it.hasNext()) {
            const auto m = it.next();
            if (!m.captured(1).isEmpty()) {
                font = fonts.value(m.captured(1));
            } else if (m.capturedStart(2) >= 0) {
                const QString hex = m.captured(2);
                // Each glyph is four hex digits. For example, <00250026> looks up 0x25 and then
                // 0x26, and glyphs missing from the map, or shown before any Tf, add nothing.
                for (int i = 0; i + 4 <= hex.size(); i += 4)
                    text += font.value(hex.mid(i, 4).toUInt(nullptr, 16));
            }
        }
        out << text;
    }
    return out;
}

}  // namespace pdftext
