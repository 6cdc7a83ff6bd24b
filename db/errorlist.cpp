/*
 * Records one failure at a time, either from given fields or from a QSqlError, with its
 * description scrubbed of the password before it is stored. raise() throws that failure as a
 * RunError.
 */
#include "db/errorlist.h"

#include "core/runerror.h"
#include "db/connstr.h"

QString ErrorList::scrub(QString s) const {
    // A secret shorter than three characters is not replaced. maskPassword still masks any
    // key=value password.
    if (m_secret.size() >= 3) s.replace(m_secret, QStringLiteral("****"));
    return maskPassword(s);
}

void ErrorList::set(long number, const QString& description, const QString& source,
                    const QString& sqlState, long native) {
    m_list.clear();
    m_list.append({number, scrub(description), source, sqlState, native});
}

void ErrorList::set(const QSqlError& e, const QString& source, bool withState) {
    const QString code = e.nativeErrorCode();
    bool ok = false;
    // A code that is not a number gives kErrGeneric and a native code of 0. For example, driver
    // text "Unable to execute" and database text "no such table" become "Unable to execute: no
    // such table".
    const long num = code.toLong(&ok);
    QString text = e.databaseText();
    if (!e.driverText().isEmpty() && !text.contains(e.driverText()))
        text = text.isEmpty() ? e.driverText() : e.driverText() + QStringLiteral(": ") + text;
    set(ok ? num : kErrGeneric, text.trimmed(), source, withState ? code : QString(), ok ? num : 0);
}

void ErrorList::raise() const {
    // The list must not be empty here.
    throw RunError(m_list.first().number, m_list.first().description);
}
