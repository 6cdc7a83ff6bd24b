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

// One converter per direction and thread, opened again only when the code page changes:
// opening one costs more than converting a frame.
class Converter {
public:
    ~Converter() { reset(); }
    iconv_t get(const char* to, const char* from) {
        if (m_cd != invalid() && m_to == to && m_from == from) {
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
            return m_cd;
        }
        reset();
        m_cd = iconv_open(to, from);
        m_to = to;
        m_from = from;
        return m_cd;
    }

    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

private:
    void reset() {
        if (m_cd != invalid()) iconv_close(m_cd);
        m_cd = invalid();
    }
    iconv_t m_cd = invalid();
    QByteArray m_to, m_from;
};

// Converts with iconv; characters that cannot be converted become '?' so that no text
// is ever lost as a whole.
QByteArray convert(Converter& converter, const QByteArray& in, const char* to, const char* from,
                   int badUnit, const QByteArray& replacement) {
    iconv_t cd = converter.get(to, from);
    if (cd == Converter::invalid()) return {};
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
    return out;
}

Converter& encoder() {
    static thread_local Converter c;
    return c;
}

Converter& decoder() {
    static thread_local Converter c;
    return c;
}

// Whether the code page writes ASCII as the same bytes (Big5 and most others do), so that
// ASCII text, the bulk of frames and statements, needs no conversion. Checked once per code
// page and thread.
bool asciiUnchanged(const QString& name) {
    static thread_local QString checked;
    static thread_local bool unchanged = false;
    if (checked != name || checked.isEmpty()) {
        QByteArray ascii(128, '\0');
        QString text(128, QChar(0));
        for (int i = 0; i < 128; ++i) {
            ascii[i] = char(i);
            text[i] = QChar(i);
        }
        const QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        const QByteArray nameBytes = name.toLatin1();
        unchanged = convert(encoder(), utf16, nameBytes.constData(), "UTF-16LE", 2, "?") == ascii &&
                    convert(decoder(), ascii, "UTF-16LE", nameBytes.constData(), 1, "?") == utf16;
        checked = name;
    }
    return unchanged;
}

bool isAscii(const QString& text) {
    for (const QChar ch : text)
        if (ch.unicode() >= 0x80) return false;
    return true;
}

bool isAscii(const QByteArray& bytes) {
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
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
    const QString& name = currentName();
    if (isAscii(text) && asciiUnchanged(name)) return text.toLatin1();
    const QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return convert(encoder(), utf16, name.toLatin1().constData(), "UTF-16LE", 2, "?");
}

QString CodePage::decode(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    const QString& name = currentName();
    if (isAscii(bytes) && asciiUnchanged(name)) return QString::fromLatin1(bytes);
    const QByteArray utf16 = convert(decoder(), bytes, "UTF-16LE", name.toLatin1().constData(),
                                     1, QByteArray("\xFD\xFF", 2));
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
