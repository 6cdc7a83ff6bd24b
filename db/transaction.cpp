#include "db/transaction.h"

#include <QSqlDatabase>
#include <QSqlDriver>

#include "core/runerror.h"
#include "db/connection.h"
#include "db/errorlist.h"

bool Transaction::supported(const Connection& cn) {
    const QSqlDatabase db = cn.database();
    const QString driver = db.driverName();
    // Through ODBC, a driver that has transactions runs ours as its own.
    return driver == u"QSQLITE" || driver == u"QPSQL" ||
           (driver == u"QODBC" && db.driver()->hasFeature(QSqlDriver::Transactions));
}

namespace {
QString beginText(const Connection& cn) {
    return cn.database().driverName() == u"QSQLITE" ? QStringLiteral("BEGIN IMMEDIATE")
                                                    : QStringLiteral("BEGIN");
}
}  // namespace

void Transaction::begin() {
    if (!supported(m_cn)) {
        // Through an ODBC driver without transactions a change and what must commit with it
        // (its entry for headquarters) could be kept apart.
        if (m_cn.database().driverName() == u"QODBC")
            throw RunError(
                kErrGeneric,
                QStringLiteral("此 ODBC 驅動程式不支援交易，變更無法與其紀錄一併寫入，未執行。"));
        return;
    }
    m_open = true;
    m_cn.execute(beginText(m_cn));
}

std::unique_ptr<Recordset> Transaction::beginWith(const QString& sql) {
    if (!supported(m_cn)) return m_cn.query(sql);
    m_open = true;
    return m_cn.beginAndQuery(beginText(m_cn), sql);
}

QList<Connection::StepResult> Transaction::commitWith(const QList<Connection::Step>& steps) {
    auto results = m_cn.executeAndCommit(steps, m_open);
    m_open = false;
    return results;
}

void Transaction::commit() {
    if (!m_open) return;
    m_cn.execute(QStringLiteral("COMMIT"));
    m_open = false;
}

void Transaction::rollback() noexcept {
    if (!m_open) return;
    m_open = false;
    skipFault([&] { m_cn.execute(QStringLiteral("ROLLBACK")); });
}
