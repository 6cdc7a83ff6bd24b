#include "platform/codepage.h"

#include <iconv.h>

#include <QStringDecoder>
#include <cerrno>
#include <vector>

namespace {

QString& currentName() {
    static QString name = [] {
        const QByteArray env = qgetenv("QV_CODEPAGE");
        return env.isEmpty() ? QStringLiteral("CP950") : QString::fromLatin1(env);
    }();
    return name;
}

// Converts with iconv; characters that cannot be converted become '?' so that no text
// is ever lost as a whole.
QByteArray convert(const QByteArray& in, const char* to, const char* from, int badUnit,
                   const QByteArray& replacement) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    QByteArray out;
    out.reserve(in.size() * 2 + 16);
    std::vector<char> buf(4096);
    char* src = const_cast<char*>(in.constData());
    size_t srcLeft = size_t(in.size());
    while (srcLeft > 0) {
        char* dst = buf.data();
        size_t dstLeft = buf.size();
        size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf.data(), qsizetype(buf.size() - dstLeft));
        if (rc == size_t(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: skip one unit of input and put a replacement in its place.
            size_t unit = size_t(badUnit);
            // A UTF-16 surrogate pair is one character: replace it once.
            if (unit == 2 && srcLeft >= 4 && (static_cast<unsigned char>(src[1]) & 0xFC) == 0xD8)
                unit = 4;
            size_t skip = std::min(srcLeft, unit);
            src += skip;
            srcLeft -= skip;
            out.append(replacement);
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* dst = buf.data();
    size_t dstLeft = buf.size();
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buf.data(), qsizetype(buf.size() - dstLeft));
    iconv_close(cd);
    return out;
}

}  // namespace

QString CodePage::name() {
    return currentName();
}

void CodePage::setName(const QString& iconvName) {
    currentName() = iconvName;
}

QByteArray CodePage::encode(const QString& text) {
    if (text.isEmpty()) return {};
    const QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return convert(utf16, currentName().toLatin1().constData(), "UTF-16LE", 2, "?");
}

QString CodePage::decode(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    const QByteArray utf16 = convert(bytes, "UTF-16LE", currentName().toLatin1().constData(), 1,
                                     QByteArray("\xFD\xFF", 2));
    return QString(reinterpret_cast<const QChar*>(utf16.constData()), utf16.size() / 2);
}

QString CodePage::decodeFile(const QByteArray& bytes) {
    bool nonAscii = false;
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            nonAscii = true;
            break;
        }
    }
    if (nonAscii) {
        QStringDecoder utf8(QStringDecoder::Utf8);
        QString text = utf8.decode(bytes);
        if (!utf8.hasError()) return text;
    }
    return decode(bytes);
}
