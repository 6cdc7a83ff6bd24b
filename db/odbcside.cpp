#include "db/odbcside.h"

#include <sql.h>
#include <sqlext.h>

#include <QRegularExpression>
#include <QSqlDriver>

#include "core/runerror.h"
#include "db/connstr.h"
#include "db/errorlist.h"
#include "db/shaper.h"

namespace {

// A value as a connection text writes it: braced when it holds a separator or a blank.
QString braced(const QString& value) {
    const bool brace = value.contains(u';') || value.contains(u' ') || value.startsWith(u'{');
    return brace ? u'{' + value + u'}' : value;
}

enum class TxStatement { None, Begin, Commit, Rollback };

TxStatement txStatement(const QString& sql) {
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*(begin|start|commit|end|rollback)(\s+(work|transaction))?\s*;?\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(sql);
    if (!m.hasMatch()) return TxStatement::None;
    const QString word = m.captured(1).toLower();
    const QString what = m.captured(3).toLower();
    if (word == u"start") return what == u"transaction" ? TxStatement::Begin : TxStatement::None;
    if (word == u"begin") return TxStatement::Begin;
    if (word == u"rollback") return TxStatement::Rollback;
    return TxStatement::Commit;
}

}  // namespace

QString OdbcSide::databaseName(const ConnText& ct) {
    QStringList dropped{QStringLiteral("Provider")};
    bool named = false;
    QString secret;
    for (const auto& p : ct.pairs()) {
        if (!isPasswordKey(p.first)) continue;
        dropped.append(p.first);
        if (!named) secret = p.second;
        named = true;
    }
    // PWD before Password=, as the PostgreSQL path reads it; the driver would take the last.
    if (ct.has(QStringLiteral("PWD"))) secret = ct.value(QStringLiteral("PWD"));
    QString text = ct.without(dropped);
    if (named)
        text +=
            (text.isEmpty() ? QStringLiteral("PWD=") : QStringLiteral(";PWD=")) + braced(secret);
    // Qt's driver takes a text naming neither a driver nor a server for a DSN's name and puts
    // "DSN=" before it: a DSN text goes without its own.
    const bool full = text.contains(u"DRIVER=", Qt::CaseInsensitive) ||
                      text.contains(u"SERVER=", Qt::CaseInsensitive);
    if (full || !ct.has(QStringLiteral("DSN"))) return text;
    const QString rest = ConnText(text).without({QStringLiteral("DSN")});
    // The driver manager reads a data source's name as written, braces and all.
    const QString dsn = ct.value(QStringLiteral("DSN"));
    return rest.isEmpty() ? dsn : dsn + u';' + rest;
}

void OdbcSide::attach(const QSqlDatabase& db) {
    m_dbc = nullptr;
    const QVariant handle = db.driver()->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "void*") == 0)
        m_dbc = *static_cast<void* const*>(handle.constData());
}

void OdbcSide::detach() {
    m_dbc = nullptr;
    m_broken = false;
    m_inTransaction = false;
    m_lostTransaction = false;
}

bool OdbcSide::sessionBad() const {
    if (!m_dbc) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    return SQL_SUCCEEDED(SQLGetConnectAttr(m_dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
           dead == SQL_CD_TRUE;
}

void OdbcSide::fail(const QString& why, const QString& sqlState) {
    m_errors.set(kErrGeneric, why, QStringLiteral("QODBC"), sqlState);
    m_errors.raise();
}

void OdbcSide::reopenIfLost(const QString& given, const std::function<bool()>& reopen) {
    if (!m_broken) {
        if (!sessionBad()) return;
        m_broken = true;
        m_lostTransaction = m_lostTransaction || m_inTransaction;
    }
    // Opening again closes first, which forgets the transaction: it stays lost.
    const bool lost = m_lostTransaction;
    const bool opened = reopen();
    m_lostTransaction = lost;
    m_broken = !opened;
    if (opened) return;
    if (txStatement(given) == TxStatement::Rollback) {
        m_lostTransaction = false;
        m_inTransaction = false;
    }
    const QString why = m_errors.isEmpty() ? QString() : m_errors.first().description;
    fail(QStringLiteral("資料庫連線已中斷，重新連線失敗: ") + why, QStringLiteral("08006"));
}

void OdbcSide::refuseInLostTransaction(const QString& given) {
    if (!m_lostTransaction) return;
    const TxStatement t = txStatement(given);
    if (t == TxStatement::Rollback) {
        m_lostTransaction = false;
        return;
    }
    if (t == TxStatement::Commit) m_lostTransaction = false;
    fail(QStringLiteral("資料庫連線曾中斷，進行中的交易已遺失，敘述未執行；交易內的變更均未寫入。"),
         QStringLiteral("08006"));
}

std::optional<bool> OdbcSide::runTransactionStatement(const QString& given, QSqlDatabase& db) {
    switch (txStatement(given)) {
        case TxStatement::None:
            return std::nullopt;
        case TxStatement::Begin:
            if (!db.transaction()) return false;
            m_inTransaction = true;
            return true;
        case TxStatement::Commit:
            // A failed COMMIT leaves the transaction to the caller's ROLLBACK, which also
            // turns autocommit on again.
            if (!db.commit()) return false;
            m_inTransaction = false;
            return true;
        case TxStatement::Rollback: {
            const bool ok = db.rollback();
            m_inTransaction = false;
            // Autocommit may still be off: nothing of this session may be committed later, so
            // the next statement runs on a new one.
            if (!ok) m_broken = true;
            return ok;
        }
    }
    return std::nullopt;
}
