/*
 * Turns values into SQL literals and date texts, and reads date texts back. readParts takes a
 * QDate, a QDateTime, or text of year, month and day split by "/", "-" or gDateSep, with an
 * optional time. QuotDate writes such a value in the form that gDateQuot selects. DBDateDisp
 * writes it in a named display form or through a mask that applyMask fills. readDisplayDate
 * reverses those forms: first the gCalendar mask through readMask, then separated or bare-digit
 * dates through readDisplayDay. QuotStr trims blanks from strings and doubles their apostrophes.
 */
#include "db/literals.h"

#include "core/globals.h"
#include "core/runerror.h"

namespace {

// Digits only, at least one: QString::toInt would also take signs and blanks.
std::optional<int> digits(QStringView s) {
    // Nine digits at most keep v below 10^9, so v * 10 + digit cannot overflow int. For example,
    // "2024" builds up as 2, 20, 202, 2024.
    if (s.isEmpty() || s.size() > 9) return std::nullopt;
    int v = 0;
    for (QChar c : s) {
        // Any other character fails the whole text, so "+1", " 1" and "1.0" give nothing.
        if (c < u'0' || c > u'9') return std::nullopt;
        v = v * 10 + (c.unicode() - u'0');
    }
    return v;
}

// Year, month and day split by sep: exactly two separators, digits between them.
std::optional<QDate> readYmdWith(QStringView text, QStringView sep, bool* split) {
    const qsizetype a = text.indexOf(sep);
    if (a < 0) return std::nullopt;
    const qsizetype b = text.indexOf(sep, a + sep.size());
    // The second separator is searched after the first one, and any third separator rejects the
    // form: "2024/1/2/3" fails.
    if (b < 0 || text.indexOf(sep, b + sep.size()) >= 0) return std::nullopt;
    *split = true;
    const auto y = digits(text.left(a));
    const auto m = digits(text.mid(a + sep.size(), b - a - sep.size()));
    const auto d = digits(text.mid(b + sep.size()));
    // Only the year range is checked here. Month and day ranges are left to QDate, so "2023/02/29"
    // fails isValid.
    if (!y || !m || !d || *y < 1 || *y > 9999) return std::nullopt;
    const QDate date(*y, *m, *d);
    if (!date.isValid()) return std::nullopt;
    return date;
}

// Tries "/" and then "-". The first one that occurs exactly twice decides the result. "2024/01-02"
// has one of each, so neither splits it.
std::optional<QDate> readYmd(QStringView text) {
    bool split = false;
    for (QStringView sep : {QStringView(u"/"), QStringView(u"-")}) {
        const auto date = readYmdWith(text, sep, &split);
        if (split) return date;
    }
    // gDateSep is tried last, and only when it is non-empty.
    if (!gDateSep.isEmpty()) return readYmdWith(text, gDateSep, &split);
    return std::nullopt;
}

std::optional<QTime> readTime(QStringView text) {
    const QList<QStringView> parts = text.split(u':');
    // Hours and minutes are required and seconds are optional. "8:05" reads as 08:05:00, while "8"
    // or "1:2:3:4" give nothing.
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    const auto h = digits(parts[0]);
    const auto m = digits(parts[1]);
    const auto s = parts.size() == 3 ? digits(parts[2]) : std::optional<int>(0);
    if (!h || !m || !s) return std::nullopt;
    const QTime time(*h, *m, *s);
    if (!time.isValid()) return std::nullopt;
    return time;
}

QString twoDigits(int v) {
    return QString::number(v).rightJustified(2, u'0');
}

QString minguoYear(int year) {
    // Minguo years count from 1911: 2024 gives "113" and 1990 gives "79". Years before 1911 are
    // written with a minus sign, so 1900 gives "-11".
    const int m = year - 1911;
    return m < 0 ? u'-' + twoDigits(-m) : twoDigits(m);
}

// Scans the mask left to right and tries "yyyy" before "yy", so a four-digit year is never read as
// two short ones. Any other character, including lowercase "mm", is copied as it is. For
// 2024-03-05, "dd.MM.yyyy" gives "05.03.2024".
QString applyMask(const QDate& d, const QString& mask) {
    QString out;
    for (qsizetype i = 0; i < mask.size();) {
        const QStringView rest = QStringView(mask).mid(i);
        if (rest.startsWith(u"yyyy") || rest.startsWith(u"YYYY")) {
            out += QString::number(d.year()).rightJustified(4, u'0');
            i += 4;
        } else if (rest.startsWith(u"yy") || rest.startsWith(u"YY")) {
            // Keeps the last two digits, so 2005 gives "05".
            out += twoDigits(d.year() % 100);
            i += 2;
        } else if (rest.startsWith(u"MM")) {
            out += twoDigits(d.month());
            i += 2;
        } else if (rest.startsWith(u"dd") || rest.startsWith(u"DD")) {
            out += twoDigits(d.day());
            i += 2;
        } else {
            out += mask[i];
            ++i;
        }
    }
    return out;
}

bool isValidDateText(const QString& text) {
    // Trims first, so surrounding blanks do not make the text invalid.
    return readYmd(QStringView(text).trimmed()).has_value();
}

}  // namespace

namespace {

// A date and time read from a value, without the time-zone work of QDateTime: these
// routines run for every statement that carries a date.
struct DateParts {
    QDate date;
    // These stay 0 for values without a time, so a bare date formats as 00:00:00.
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// QDate and QDateTime values are taken as they are. Any other value that converts to a string is
// read as text. Null or invalid values, empty text, and text that readYmd or readTime reject all
// give nothing.
std::optional<DateParts> readParts(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QDate: {
            const QDate d = value.toDate();
            if (d.isValid()) return DateParts{d};
            return std::nullopt;
        }
        case QMetaType::QDateTime: {
            const QDateTime dt = value.toDateTime();
            if (!dt.isValid()) return std::nullopt;
            const QTime t = dt.time();
            return DateParts{dt.date(), t.hour(), t.minute(), t.second()};
        }
        default:
            break;
    }
    if (value.isNull() || !value.canConvert<QString>()) return std::nullopt;
    const QString whole = value.toString();
    const QStringView text = QStringView(whole).trimmed();
    if (text.isEmpty()) return std::nullopt;
    // Date and time separated by a blank or the ISO "T"; a trailing fraction is dropped.
    QStringView datePart = text;
    QStringView timePart;
    // Starting at index 1 keeps the date part non-empty. The first blank or "T" splits the text,
    // so "2024-01-02T08:30:15.250" gives date "2024-01-02" and time "08:30:15".
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (text[i] == u' ' || text[i] == u'T') {
            datePart = text.left(i);
            timePart = text.mid(i + 1).trimmed();
            const qsizetype dot = timePart.indexOf(u'.');
            // Only a dot after at least one character cuts the fraction. A leading dot stays in
            // the time and makes readTime fail.
            if (dot > 0) timePart = timePart.left(dot);
            break;
        }
    }
    const auto date = readYmd(datePart);
    if (!date) return std::nullopt;
    DateParts parts{*date};
    // Without a time part the value is midnight. A bad time rejects the whole value, even when the
    // date is valid.
    if (!timePart.isEmpty()) {
        const auto t = readTime(timePart);
        if (!t) return std::nullopt;
        parts.hour = t->hour();
        parts.minute = t->minute();
        parts.second = t->second();
    }
    return parts;
}

// Writes the digits into buf lowest first, pads with zeros up to width, then copies the digits
// back in reverse. Negative values are written as 0. For example, 7 at width 2 gives "07", and
// 12345 at width 4 stays "12345".
void appendPadded(QString& out, int value, int width) {
    char buf[12];
    int n = 0;
    unsigned v = unsigned(value < 0 ? 0 : value);
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v && n < 11);
    for (int i = n; i < width; ++i) out += u'0';
    while (n) out += QLatin1Char(buf[--n]);
}

// "yyyy<ds>MM<ds>dd hh:mm:ss" with the date separator given.
QString formatParts(const DateParts& p, char16_t dateSep) {
    QString out;
    // 19 is the length of "yyyy/MM/dd hh:mm:ss" with a four-digit year.
    out.reserve(19);
    appendPadded(out, p.date.year(), 4);
    out += dateSep;
    appendPadded(out, p.date.month(), 2);
    out += dateSep;
    appendPadded(out, p.date.day(), 2);
    out += u' ';
    appendPadded(out, p.hour, 2);
    out += u':';
    appendPadded(out, p.minute, 2);
    out += u':';
    appendPadded(out, p.second, 2);
    return out;
}

}  // namespace

bool isDateValue(const QVariant& value) {
    // Uses the same reading as QuotDate, so true exactly when QuotDate would not write NULL.
    return readParts(value).has_value();
}

std::optional<QDateTime> readDateValue(const QVariant& value) {
    const auto p = readParts(value);
    if (!p) return std::nullopt;
    // The seconds are kept, but any fraction was already dropped by readParts.
    return QDateTime(p->date, QTime(p->hour, p->minute, p->second));
}

// Apostrophes are counted first so the output can be allocated at its exact size: trimmed length,
// plus one per apostrophe, plus two quotes. "  O'Neil " gives 'O''Neil'. Only U+0020 is trimmed,
// and an all-blank value gives ''.
QString QuotStr(const QString& value) {
    // Blanks off both ends, every apostrophe doubled, in one pass: this runs for every value
    // of every statement.
    const QChar* src = value.constData();
    qsizetype b = 0;
    qsizetype e = value.size();
    while (b < e && src[b] == u' ') ++b;
    while (e > b && src[e - 1] == u' ') --e;
    qsizetype quotes = 0;
    for (qsizetype i = b; i < e; ++i) quotes += src[i] == u'\'';
    // Uninitialized is enough here because the loops below write every character of out.
    QString out(e - b + quotes + 2, Qt::Uninitialized);
    QChar* dst = out.data();
    *dst++ = u'\'';
    for (qsizetype i = b; i < e; ++i) {
        *dst++ = src[i];
        if (src[i] == u'\'') *dst++ = u'\'';
    }
    *dst = u'\'';
    return out;
}

QVariant QuotStr(const QVariant& value) {
    // A null variant is quoted as an empty string, giving ''.
    return QVariant(QuotStr(value.isNull() ? QString() : value.toString()));
}

// An unreadable value gives unquoted NULL. gDateQuot "TO_DATE" wraps the value in TO_DATE with an
// explicit format. "'" writes it as "yyyy-MM-dd hh:mm:ss". Any other gDateQuot text is put on both
// sides of "yyyy/MM/dd hh:mm:ss".
QString QuotDate(const QVariant& value, const QString& provider) {
    QString result;
    runGuarded(QStringLiteral("QuotDate"), [&] {
        const auto p = readParts(value);
        if (!p) {
            result = QStringLiteral("NULL");
            return;
        }
        auto toDate = [&] {
            return QStringLiteral("TO_DATE('") + formatParts(*p, u'/') +
                   QStringLiteral("','YYYY/MM/DD HH24:MI:SS')");
        };
        if (gDateQuot == QStringLiteral("TO_DATE")) {
            result = toDate();
        } else if (gDateQuot == QStringLiteral("'")) {
            QString text = formatParts(*p, u'-');
            // The time is dropped at midnight only, so "2024-01-02 00:00:00" is written as
            // '2024-01-02'.
            if (text.endsWith(QStringLiteral("00:00:00"))) text.truncate(10);
            result = u'\'' + text + u'\'';
        } else {
            result = gDateQuot + formatParts(*p, u'/') + gDateQuot;
        }
        // The provider "MSDAORA" always gets TO_DATE, overriding what gDateQuot chose above.
        if (provider == QStringLiteral("MSDAORA")) result = toDate();
    });
    return result;
}

// An empty form falls back to gCalendar, and an unreadable value gives an empty string. Six forms
// are written by name, and the slashed ones put gDateSep between the fields. Any other form is a
// mask for applyMask. For 2024-03-05, "CCMMDD" gives "1130305".
QString DBDateDisp(const QVariant& value, const QString& form) {
    QString result;
    runGuarded(QStringLiteral("DBDateDisp"), [&] {
        const auto p = readParts(value);
        if (!p) return;
        const QDate d = p->date;
        const QString f = form.isEmpty() ? gCalendar : form;
        const QString mm = twoDigits(d.month());
        const QString dd = twoDigits(d.day());
        if (f == QStringLiteral("CCMMDD")) {
            result = minguoYear(d.year()) + mm + dd;
        } else if (f == QStringLiteral("YYYY/MM")) {
            // This form always uses "/", whatever gDateSep is.
            result = QString::number(d.year()).rightJustified(4, u'0') + u'/' + mm;
        } else if (f == QStringLiteral("YYMMDD")) {
            result = twoDigits(d.year() % 100) + mm + dd;
        } else if (f == QStringLiteral("CC/MM/DD")) {
            result = minguoYear(d.year()) + gDateSep + mm + gDateSep + dd;
        } else if (f == QStringLiteral("YYYY/MM/DD")) {
            result =
                QString::number(d.year()).rightJustified(4, u'0') + gDateSep + mm + gDateSep + dd;
        } else if (f == QStringLiteral("YY/MM/DD")) {
            result = twoDigits(d.year() % 100) + gDateSep + mm + gDateSep + dd;
        } else {
            result = applyMask(d, f);
        }
    });
    return result;
}

// Gives storage text when the typed text reads as a valid date, and an empty string otherwise.
QString DBDateSave(const QString& text) {
    QString result;
    runGuarded(QStringLiteral("DBDateSave"), [&] {
        const QString t = text.trimmed();
        if (gCalendar == QStringLiteral("CC/MM/DD")) {
            if (text.size() != 8) return;
            // Takes a two-digit Minguo year from the first two characters and adds 1911, so
            // "99/03/05" becomes "2010/03/05". A non-digit year counts as 0, giving 1911.
            const int year = digits(QStringView(t).left(2)).value_or(0) + 1911;
            const QString candidate =
                QString::number(year) + u'/' + t.mid(3, 2) + u'/' + t.right(2);
            if (isValidDateText(candidate)) result = candidate;
        } else if (gCalendar == QStringLiteral("YYYY/MM/DD") ||
                   gCalendar == QStringLiteral("yyyy-MM-dd") ||
                   gCalendar == QStringLiteral("yyyy-MM-DD") ||
                   gCalendar == QStringLiteral("YYYY-MM-DD")) {
            // The text must be ten characters long and read as a date. It is then kept exactly as
            // typed.
            if (text.size() != 10) return;
            if (isValidDateText(t)) result = t;
        } else {
            // Any other gCalendar treats the text as a two-digit year form: "24/03/05" becomes
            // "2024/03/05".
            const QString candidate = QStringLiteral("20") + t;
            if (isValidDateText(candidate)) result = candidate;
        }
    });
    return result;
}

// Text that already holds gDateSep is kept as it is. Six characters split 2-2-2 and eight split
// 4-2-2, with gDateSep between the parts. Any other length gives an empty string. For example,
// "20240305" with "/" gives "2024/03/05". The characters are not checked to be digits.
QString dateAddSep(const QString& text) {
    QString result;
    runGuarded(QStringLiteral("dateAddSep"), [&] {
        if (!gDateSep.isEmpty() && text.contains(gDateSep)) {
            result = text;
        } else if (text.size() == 6) {
            result = text.left(2) + gDateSep + text.mid(2, 2) + gDateSep + text.mid(4, 2);
        } else if (text.size() == 8) {
            result = text.left(4) + gDateSep + text.mid(4, 2) + gDateSep + text.mid(6, 2);
        }
    });
    return result;
}

namespace {

bool isNamedForm(const QString& form) {
    // These six forms are the ones DBDateDisp writes by name. Any other gCalendar value is read as
    // a mask.
    for (const char* f : {"CCMMDD", "YYYY/MM", "YYMMDD", "CC/MM/DD", "YYYY/MM/DD", "YY/MM/DD"})
        if (form == QLatin1String(f)) return true;
    return false;
}

std::optional<QDate> dateOf(int year, int month, int day) {
    const QDate d(year, month, day);
    if (!d.isValid()) return std::nullopt;
    return d;
}

// The inverse of applyMask: each field takes exactly its digits, everything else must match.
std::optional<QDate> readMask(QStringView text, const QString& mask) {
    // day starts at 1, so a mask without a day reads as the first of the month. year and month
    // start at -1, so a mask lacking either one rejects the text.
    int year = -1, month = -1, day = 1;
    qsizetype pos = 0;
    auto take = [&](qsizetype n) -> std::optional<int> {
        // A field that runs past the end of the text fails, so each field needs exactly its width:
        // "5.3.2024" does not match "dd.MM.yyyy".
        if (pos + n > text.size()) return std::nullopt;
        const auto v = digits(text.mid(pos, n));
        pos += n;
        return v;
    };
    for (qsizetype i = 0; i < mask.size();) {
        const QStringView rest = QStringView(mask).mid(i);
        std::optional<int> v;
        if (rest.startsWith(u"yyyy") || rest.startsWith(u"YYYY")) {
            if (!(v = take(4))) return std::nullopt;
            year = *v;
            i += 4;
        } else if (rest.startsWith(u"yy") || rest.startsWith(u"YY")) {
            if (!(v = take(2))) return std::nullopt;
            // Two-digit mask years are always read as 2000 to 2099.
            year = 2000 + *v;
            i += 2;
        } else if (rest.startsWith(u"MM")) {
            if (!(v = take(2))) return std::nullopt;
            month = *v;
            i += 2;
        } else if (rest.startsWith(u"dd") || rest.startsWith(u"DD")) {
            if (!(v = take(2))) return std::nullopt;
            day = *v;
            i += 2;
        } else {
            // Every non-field character of the mask must appear in the text at the same place.
            if (pos >= text.size() || text[pos] != mask[i]) return std::nullopt;
            ++pos;
            ++i;
        }
    }
    // Text left over after the mask ends rejects the match.
    if (pos != text.size() || year < 1 || month < 0) return std::nullopt;
    return dateOf(year, month, day);
}

// A date without its time: separated year, month (and day), or bare digits.
std::optional<QDate> readDisplayDay(QStringView text) {
    // Only the two CC forms make a two-digit year Minguo.
    const bool minguo =
        gCalendar == QLatin1String("CCMMDD") || gCalendar == QLatin1String("CC/MM/DD");
    // Four digits are a Gregorian year; three only come from the Minguo forms; two are
    // Minguo or 20xx as the setting writes them.
    auto yearOf = [&](QStringView y) -> std::optional<int> {
        const auto v = digits(y);
        if (!v) return std::nullopt;
        if (y.size() == 4) return *v;
        if (y.size() == 3) return *v + 1911;
        if (y.size() == 2) return minguo ? *v + 1911 : 2000 + *v;
        return std::nullopt;
    };
    auto monthOrDay = [](QStringView s) -> std::optional<int> {
        // Accepts one or two digits, so both "3" and "03" read as 3.
        return s.size() <= 2 ? digits(s) : std::nullopt;
    };

    QStringList seps = {QStringLiteral("/"), QStringLiteral("-")};
    // gDateSep is added only when it does not start with a digit, so bare-digit text is never
    // split by it.
    if (!gDateSep.isEmpty() && !gDateSep.front().isDigit()) seps.append(gDateSep);
    for (const QString& sep : seps) {
        // The first separator found in the text decides the result. "2024/03-05" splits by "/",
        // its month "03-05" fails, and no other separator is tried.
        if (!text.contains(sep)) continue;
        const QList<QStringView> parts = text.split(QStringView(sep));
        if (parts.size() == 3) {
            const auto y = yearOf(parts[0]);
            const auto m = monthOrDay(parts[1]);
            const auto d = monthOrDay(parts[2]);
            if (!y || !m || !d) return std::nullopt;
            return dateOf(*y, *m, *d);
        }
        if (parts.size() == 2 && parts[0].size() == 4) {  // a month ("YYYY/MM"): its first day
            const auto y = digits(parts[0]);
            const auto m = monthOrDay(parts[1]);
            if (!y || !m) return std::nullopt;
            return dateOf(*y, *m, 1);
        }
        return std::nullopt;
    }
    // Bare digits must be six to eight long. The last four are MMdd and the rest is the year:
    // "1130305" gives 2024-03-05 and "20240305" gives 2024-03-05.
    if (!digits(text)) return std::nullopt;
    const qsizetype n = text.size();
    if (n < 6 || n > 8) return std::nullopt;
    const auto y = yearOf(text.left(n - 4));
    if (!y) return std::nullopt;
    // Every character was checked as a digit above, so these look-ups always hold a value.
    return dateOf(*y, *digits(text.mid(n - 4, 2)), *digits(text.right(2)));
}

}  // namespace

// Trims the text and tries the gCalendar mask on all of it. It then splits off a time, which must
// read as a time, and tries the mask again on the date alone. Last comes readDisplayDay. The time
// is checked but never returned.
std::optional<QDate> readDisplayDate(const QString& text) {
    const QStringView t = QStringView(text).trimmed();
    if (t.isEmpty()) return std::nullopt;
    // The setting's own mask first: its order of the fields may read otherwise elsewhere.
    if (!isNamedForm(gCalendar))
        if (const auto d = readMask(t, gCalendar)) return d;
    // A time after a blank (or the ISO "T") must be a time; a fraction is dropped.
    QStringView day = t;
    for (qsizetype i = 1; i < t.size(); ++i) {
        if (t[i] == u' ' || t[i] == u'T') {
            day = t.left(i);
            QStringView time = t.mid(i + 1).trimmed();
            const qsizetype dot = time.indexOf(u'.');
            if (dot > 0) time = time.left(dot);
            // A time that does not read rejects the whole text: "2024/03/05 25:00" gives nothing.
            if (!readTime(time)) return std::nullopt;
            break;
        }
    }
    // The mask is retried only when a time was cut off; otherwise this would repeat the first try.
    if (day.size() != t.size() && !isNamedForm(gCalendar))
        if (const auto d = readMask(day, gCalendar)) return d;
    return readDisplayDay(day);
}
