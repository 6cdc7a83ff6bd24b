#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <optional>

// SQL literals and the date display forms. All SQL text is built with QuotStr and QuotDate.
QString QuotStr(const QString& value);
QVariant QuotStr(const QVariant& value);
QString QuotDate(const QVariant& value, const QString& provider = QString());
QString DBDateDisp(const QVariant& value, const QString& form = QString());
QString DBDateSave(const QString& text);
QString dateAddSep(const QString& text);

// A date value, or a text that reads as one: year, month, day separated by "/", "-" or the
// date separator, optionally followed by a time. Days that do not exist are rejected.
std::optional<QDateTime> readDateValue(const QVariant& value);
// Whether QuotDate writes the value as a date (rather than NULL).
bool isDateValue(const QVariant& value);

// A date written in any form that DBDateDisp or DBDateSave give (the display forms, the
// Calendar setting's own mask, storage text, also followed by a time). Short years are read
// as the Calendar setting writes them: Minguo for its Minguo forms, else 2000 to 2099.
std::optional<QDate> readDisplayDate(const QString& text);
