#pragma once

#include <QList>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariantList>
#include <memory>
#include <optional>

#include "db/connection.h"
#include "db/keptcache.h"

// The result sets a connection hands out, over one of three sources: rows read whole into
// memory, a query of the result's own, or a kept statement borrowed until the result closes.

// A result read whole into memory: its columns and rows.
struct Rows {
    QSqlRecord record;
    QList<QVariantList> rows;
    // The record's column names, when its kept statement knows them (cheaper to compare than
    // the record's own, which copies a field per look).
    QStringList names;
};

class SqlRecordset final : public Recordset {
public:
    // A result read whole; `names` (optional) is the kept statement whose name positions it
    // shares. The statement itself is not touched again.
    SqlRecordset(Rows&& rows, std::shared_ptr<CachedQuery> names,
                 std::shared_ptr<const bool> session);
    // `session`, when given, is false once the connection has closed: the result ends then.
    SqlRecordset(QSqlQuery&& query, std::shared_ptr<const bool> session);
    SqlRecordset(std::shared_ptr<CachedQuery> cached, std::shared_ptr<const bool> session);
    ~SqlRecordset() override { close(); }

    bool eof() const override {
        return m_eof || (m_cached && m_cached->dead) || (m_session && !*m_session);
    }
    void moveNext() override;
    void close() override;
    int fieldCount() const override { return m_record.count(); }
    QStringList fieldNames() const override;
    QVariant value(const QString& name) const override;
    QVariant value(int index) const override;

private:
    static QSqlRecord recordOf(CachedQuery& c);
    int indexOf(const QString& name) const;
    QVariant valueAt(int i) const;

    std::optional<QSqlQuery> m_own;
    std::shared_ptr<CachedQuery> m_cached;
    std::shared_ptr<CachedQuery> m_names;
    QSqlQuery* m_q;
    QList<QVariantList> m_rows;
    qsizetype m_pos = 0;
    QSqlRecord m_record;
    QStringList m_fieldNames;  // m_record's, when known
    std::shared_ptr<const bool> m_session;
    bool m_eof = true;
    bool m_closed = false;
};
