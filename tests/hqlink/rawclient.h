#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include "tests/support/testsupport.h"

namespace testsupport {

// Everything a store may run, for what the statement check would otherwise refuse first.
QMap<QString, QString> openPolicy();

// A connection of its own to a test database, to lay out rows and look at them beside the
// server. exec() and value() throw with the database's text on a failure.
class Db {
public:
    Db(const PgServer& pg, const QString& database);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    void exec(const QString& sql);
    // The first column of the first row; "<none>" without a row.
    QString value(const QString& sql);

private:
    QString m_name;
};

// A store speaking the wire format by hand, for what the link itself never sends.
class RawClient {
public:
    explicit RawClient(quint16 port);
    void send(const QByteArray& bytes);
    // The next frame, terminator cut; empty when the connection closed first.
    QByteArray frame();
    bool closedByServer();
    // The greeting with `code`; the first frame after it.
    QByteArray greet(const QString& code);
    QTcpSocket s;

private:
    QByteArray m_buffer;
};

// One change as a store sends it, on a fresh connection from `from` (a loopback address, in
// host order) with blocking calls, for threads: the greeting with `code`, then `frame`; the
// first frame after it (its answer), empty when none came within `waitSec`.
QByteArray blockingExchange(quint16 port, quint32 from, const QByteArray& frame, int waitSec,
                            const QByteArray& code);

// What headquarters' register of conflicts holds of a voucher: "sender:kind" in order.
QString registered(const PgServer& pg, const QString& database, const QString& no);

// Runs one of the server's database scripts (by its file name) as the test server's superuser
// with psql variables ("store=S001"). Empty when it ran through, else what went wrong.
QString runPsqlScript(const PgServer& pg, const QString& script, const QStringList& variables);

// Runs the server's database setup script as the test server's superuser: database and login
// `name` with `password`, and any further psql variables ("temp_file_limit=2MB"). Empty when it
// ran through, else what went wrong.
QString runSetupSql(const PgServer& pg, const QString& name, const QString& password,
                    const QStringList& variables = {});

}  // namespace testsupport
