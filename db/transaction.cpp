#include "db/transaction.h"

#include <QSqlDatabase>

#include "core/runerror.h"
#include "db/connection.h"

bool Transaction::supported(const Connection& cn) {
    const QString driver = cn.database().driverName();
    return driver == u"QSQLITE" || driver == u"QPSQL";
}

void Transaction::begin() {
    if (!supported(m_cn)) return;
    m_open = true;
    m_cn.execute(m_cn.database().driverName() == u"QSQLITE" ? QStringLiteral("BEGIN IMMEDIATE")
                                                           : QStringLiteral("BEGIN"));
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
