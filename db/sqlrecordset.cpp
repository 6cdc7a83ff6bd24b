/*
 * Forward-only result set over one of three sources: rows copied into memory (m_q stays null and
 * m_pos walks m_rows), a query it owns in m_own, or a kept CachedQuery borrowed until close. Each
 * constructor settles eof before any read. The in-memory one checks whether there are rows; the
 * others fetch the first row. moveNext and valueAt then branch on m_q, and name lookups share a
 * position hash with the kept statement. close releases each source its own way, runs once only,
 * and the destructor calls it.
 */
#include "db/sqlrecordset.h"

#include "core/runerror.h"

namespace {

// ADO's numbers for the faults of a result set.
constexpr long kErrItemNotFound = 3265;
constexpr long kErrBofEof = 3021;

[[noreturn]] void throwBofEof() {
    throw RunError(kErrBofEof, QStringLiteral("BOF 或 EOF 為真，或目前的記錄已被刪除。"));
}

[[noreturn]] void throwItemNotFound(const QString& item) {
    throw RunError(kErrItemNotFound,
                   QStringLiteral("在集合中找不到對應於要求名稱或序數的項目: ") + item);
}

}  // namespace

// A null field gives an empty QString; anything else goes through QVariant::toString.
QString Recordset::text(const QString& name) const {
    const QVariant v = value(name);
    return v.isNull() ? QString() : v.toString();
}

QString Recordset::text(int index) const {
    const QVariant v = value(index);
    return v.isNull() ? QString() : v.toString();
}

SqlRecordset::SqlRecordset(Rows&& rows, std::shared_ptr<CachedQuery> names,
                           std::shared_ptr<const bool> session)
    : m_names(std::move(names)),
      m_q(nullptr),
      m_rows(std::move(rows.rows)),
      m_record(std::move(rows.record)),
      m_session(std::move(session)) {
    m_eof = m_rows.isEmpty();
    // The kept statement's names are used only when their count matches the record's. With 3 names
    // against a 4-column record, m_fieldNames stays empty and indexOf reads m_record.fieldName
    // instead.
    if (rows.names.size() == m_record.count()) m_fieldNames = std::move(rows.names);
}

// m_q points into m_own and m_record reads through m_q. The header declares m_own before m_q and
// m_q before m_record, so they are initialised in that order.
SqlRecordset::SqlRecordset(QSqlQuery&& query, std::shared_ptr<const bool> session)
    : m_own(std::move(query)),
      m_q(&*m_own),
      m_record(m_q->record()),
      m_session(std::move(session)) {
    m_eof = !m_q->next();
}

SqlRecordset::SqlRecordset(std::shared_ptr<CachedQuery> cached, std::shared_ptr<const bool> session)
    : m_cached(std::move(cached)),
      m_q(&m_cached->query),
      m_record(recordOf(*m_cached)),
      m_session(std::move(session)) {
    m_eof = !m_q->next();
}

void SqlRecordset::moveNext() {
    if (eof()) throwBofEof();
    if (!m_q)
        m_eof = ++m_pos >= m_rows.size();
    else
        m_eof = !m_q->next();
}

void SqlRecordset::close() {
    if (m_closed) return;
    m_closed = true;
    m_eof = true;
    if (!m_q) {
        m_rows.clear();
    } else if (m_cached) {
        if (!m_cached->dead) m_cached->query.finish();
        m_cached->busy = false;
    } else if (!m_session || *m_session) {
        // A statement that ended with its connection is not touched again.
        m_own->finish();
    }
}

QStringList SqlRecordset::fieldNames() const {
    QStringList names;
    for (int i = 0; i < m_record.count(); ++i) names.append(m_record.fieldName(i));
    return names;
}

QVariant SqlRecordset::value(const QString& name) const {
    const int i = indexOf(name);
    if (i < 0) throwItemNotFound(name);
    return valueAt(i);
}

QVariant SqlRecordset::value(int index) const {
    if (index < 0 || index >= m_record.count()) throwItemNotFound(QString::number(index));
    return valueAt(index);
}

QSqlRecord SqlRecordset::recordOf(CachedQuery& c) {
    if (!c.fixedRecord) return c.query.record();
    if (!c.hasRecord) {
        c.record = c.query.record();
        c.fieldNames.clear();
        c.hasRecord = true;
    }
    return c.record;
}

int SqlRecordset::indexOf(const QString& name) const {
    const std::shared_ptr<CachedQuery>& kept = m_cached ? m_cached : m_names;
    if (!kept) return m_record.indexOf(name);
    QHash<QString, int>& names = kept->names;
    const auto it = names.constFind(name);
    if (it != names.constEnd()) {
        if (kept->fixedRecord) return *it;
        // SQLite may have re-read the columns since: the position must still be the name's.
        if (*it < m_record.count()) {
            const QString found =
                m_fieldNames.isEmpty() ? m_record.fieldName(*it) : m_fieldNames.at(*it);
            // An exact match is tried first, then a case-insensitive one, so a name asked for in
            // other letter cases still hits the cached position.
            if (found == name || found.compare(name, Qt::CaseInsensitive) == 0) return *it;
        }
    }
    const int i = m_record.indexOf(name);
    if (i >= 0) {
        // At 256 entries the hash is emptied before the insert, so many one-off names cannot grow
        // it without bound.
        if (names.size() >= 256) names.clear();
        names.insert(name, i);
    }
    return i;
}

// Checked on every read, so once the kept statement dies or the session ends mid-walk, reads throw
// BOF/EOF rather than touching the query.
QVariant SqlRecordset::valueAt(int i) const {
    if (eof()) throwBofEof();
    return m_q ? m_q->value(i) : m_rows.at(m_pos).at(i);
}
