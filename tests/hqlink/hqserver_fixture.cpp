/*
 * Runs the real headquarters server as a child process for tests, and its one-shot commands, both
 * against one PostgreSQL database. start first gives the database the codes table and roles when a
 * DEFAULT store is wanted. It then builds an environment with every inherited QHQ_ variable
 * removed before the database settings and options go in, and blocks until the server prints its
 * listening line, taking the port from it. stop sends SIGTERM and kills only after a wait; start
 * and the destructor both go through it, so one object runs one server at a time. storeCode makes
 * a store's code once through runServerCommand and keeps it for the rest of the test program.
 */
#include "tests/hqlink/hqserver_fixture.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QHash>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <csignal>
#include <stdexcept>

namespace testsupport {

// The table of codes and the roles statements run as, in a database not made by setup.sql.
void prepareStoreCodes(const PgServer& pg, const QString& database, const QString& defaultCode) {
    const QString name = QStringLiteral("codes-") + QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase db = openPgDatabase(pg, database, name);
        QSqlQuery q(db);
        const auto run = [&](const QString& sql) {
            if (!q.exec(sql)) throw std::runtime_error(q.lastError().text().toStdString());
        };
        // to_regclass gives null for a table that does not exist, so the single row reads true
        // only in a database without qhq_store; a database made by setup.sql, or one prepared
        // before, skips the roles, the table and the grants.
        run(QStringLiteral("select to_regclass('public.qhq_store') is null"));
        if (q.next() && q.value(0).toBool()) {
            // Roles belong to the whole server, shared by tests running at once.
            for (const char* role : {"qhq_store", "qhq_reader"})
                run(QStringLiteral("do $$ begin create role %1 nologin; exception when "
                                   "duplicate_object or unique_violation then null; end $$")
                        .arg(QLatin1String(role)));
            run(QStringLiteral(
                "create table if not exists qhq_store (StoreID varchar(10) primary key, CodeHash "
                "char(64) not null unique, Created timestamp not null, Rotated timestamp, "
                "Revoked timestamp)"));
            // The grant on all tables also covers qhq_store itself, which is why the revoke comes
            // after it and takes the codes table back from both roles; the default privileges give
            // the same rights on tables created later in public, such as those a test makes after
            // this call.
            for (const char* grant :
                 {"grant all on all tables in schema public to qhq_store",
                  "grant all on all sequences in schema public to qhq_store",
                  "grant select on all tables in schema public to qhq_reader",
                  "revoke all on qhq_store from qhq_store, qhq_reader",
                  "alter default privileges in schema public grant all on tables to qhq_store",
                  "alter default privileges in schema public grant all on sequences to qhq_store",
                  "alter default privileges in schema public grant select on tables to "
                  "qhq_reader"})
                run(QLatin1String(grant));
        }
        if (!defaultCode.isEmpty()) {
            // Only the hex SHA-256 digest is stored: 64 characters, the width of the CodeHash
            // column.
            const QByteArray hash =
                QCryptographicHash::hash(defaultCode.toUtf8(), QCryptographicHash::Sha256).toHex();
            run(QStringLiteral("insert into qhq_store (StoreID, CodeHash, Created) values "
                               "('DEFAULT', '%1', localtimestamp) on conflict do nothing")
                    .arg(QString::fromLatin1(hash)));
        }
    }
    QSqlDatabase::removeDatabase(name);
}

QString HqServerProcess::executable() {
    return QStringLiteral(QHQ_SERVER_PATH);
}

HqServerProcess::~HqServerProcess() {
    stop();
}

bool HqServerProcess::start(const PgServer& pg, const QString& database,
                            const HqServerOptions& options) {
    stop();
    // The codes table and the DEFAULT row are prepared only for the build at QHQ_SERVER_PATH, not
    // for another executable; a failure there comes back as false, with the exception text in
    // error().
    if (options.defaultCodeStore && options.executable.isEmpty()) {
        try {
            prepareStoreCodes(pg, database, QStringLiteral("6093"));
        } catch (const std::exception& e) {
            m_error = QString::fromStdString(e.what());
            return false;
        }
    }
    m_dir = std::make_unique<QTemporaryDir>();
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inherited QHQ_ variables are removed so the caller's shell settings cannot change the server
    // under test; entries from options.env are inserted last and override anything set before
    // them, the database settings included.
    for (const QString& key : env.keys())
        if (key.startsWith(QLatin1String("QHQ_"))) env.remove(key);
    env.insert(QStringLiteral("QHQ_DB_HOST"), pg.host);
    env.insert(QStringLiteral("QHQ_DB_PORT"), QString::number(pg.port));
    env.insert(QStringLiteral("QHQ_DB_NAME"), database);
    env.insert(QStringLiteral("QHQ_DB_USER"), pg.user);
    env.insert(QStringLiteral("QHQ_DB_PASSWORD"), pg.password);
    if (!options.sharedCode.isEmpty())
        env.insert(QStringLiteral("QHQ_SHARED_CODE"), options.sharedCode);
    if (options.maxFrameBytes > 0)
        env.insert(QStringLiteral("QHQ_MAX_FRAME_BYTES"), QString::number(options.maxFrameBytes));
    if (options.idleTimeoutSec > 0)
        env.insert(QStringLiteral("QHQ_IDLE_TIMEOUT_SEC"), QString::number(options.idleTimeoutSec));
    if (options.dbWorkers > 0)
        env.insert(QStringLiteral("QHQ_DB_WORKERS"), QString::number(options.dbWorkers));
    if (!options.dbOptions.isEmpty())
        env.insert(QStringLiteral("QHQ_DB_OPTIONS"), options.dbOptions);
    for (auto it = options.env.begin(); it != options.env.end(); ++it)
        env.insert(it.key(), it.value());
    m_process->setProcessEnvironment(env);
    m_process->setStandardErrorFile(m_dir->filePath(QStringLiteral("qhq-server.log")));
    m_process->start(options.executable.isEmpty() ? executable() : options.executable,
                     {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                      QStringLiteral("--port"), QString::number(options.port)});
    if (!m_process->waitForStarted(10000)) {
        m_error = m_process->errorString();
        return false;
    }
    // The first line on standard output: "listening ADDRESS PORT".
    const QDeadlineTimer deadline(15000);
    // Loops until a whole line is buffered, giving up when the process no longer runs, the 15 s
    // deadline has passed or a read wait times out; qMax keeps each wait at least 1 ms as the
    // deadline runs out.
    while (!m_process->canReadLine()) {
        if (m_process->state() != QProcess::Running || deadline.hasExpired() ||
            !m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (m_process->canReadLine()) break;
            m_error = QStringLiteral("qhq-server did not start: ") + log();
            m_process->kill();
            m_process->waitForFinished(5000);
            return false;
        }
    }
    const QList<QByteArray> parts = m_process->readLine().trimmed().split(' ');
    m_port = parts.size() == 3 ? quint16(parts.at(2).toUInt()) : 0;
    if (m_port == 0) {
        m_error = QStringLiteral("unexpected first line from qhq-server");
        return false;
    }
    return true;
}

int HqServerProcess::stop() {
    if (!m_process) return -1;
    int code = -1;
    // SIGTERM lets the server finish work in flight; only after 15 s is it killed, with 5 s more
    // to wait for the exit.
    if (m_process->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_process->processId()), SIGTERM);
        if (!m_process->waitForFinished(15000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // A killed process does not end normally, so the result stays -1; a normal exit gives its own
    // code, which may be nonzero.
    if (m_process->exitStatus() == QProcess::NormalExit) code = m_process->exitCode();
    // Only the process is released: the log directory stays, so log() still reads after stop.
    m_process.reset();
    return code;
}

void HqServerProcess::terminate() {
    if (m_process && m_process->state() != QProcess::NotRunning)
        ::kill(pid_t(m_process->processId()), SIGTERM);
}

bool HqServerProcess::isRunning() const {
    return m_process && m_process->state() == QProcess::Running;
}

qint64 HqServerProcess::pid() const {
    return m_process ? m_process->processId() : 0;
}

QString HqServerProcess::log() const {
    return m_dir ? QString::fromUtf8(readBytes(m_dir->filePath(QStringLiteral("qhq-server.log"))))
                 : QString();
}

QString storeCode(const PgServer& pg, const QString& database, const QString& store) {
    // The cache lives for the whole test program, keyed by database and store, as in "name/S001";
    // a later call for the same pair returns the same code without running the server command.
    static QHash<QString, QString> made;
    const QString key = database + u'/' + store;
    if (const auto it = made.constFind(key); it != made.cend()) return *it;
    prepareStoreCodes(pg, database, {});
    const CommandOutput added =
        runServerCommand({QStringLiteral("stores"), QStringLiteral("add"), store}, pg, database,
                         pg.user, pg.password);
    // The code is the command's trimmed standard output; a nonzero exit or an empty output throws
    // with its standard error.
    const QString code = added.out.trimmed();
    if (added.exitCode != 0 || code.isEmpty())
        throw std::runtime_error("qhq-server stores add: " + added.err.toStdString());
    made.insert(key, code);
    return code;
}

CommandOutput runServerCommand(const QStringList& args, const PgServer& pg, const QString& database,
                               const QString& user, const QString& password,
                               const QString& dbPort) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& key : env.keys())
        if (key.startsWith(QLatin1String("QHQ_"))) env.remove(key);
    env.insert(QStringLiteral("QHQ_DB_HOST"), pg.host);
    env.insert(QStringLiteral("QHQ_DB_PORT"), dbPort.isEmpty() ? QString::number(pg.port) : dbPort);
    env.insert(QStringLiteral("QHQ_DB_NAME"), database);
    env.insert(QStringLiteral("QHQ_DB_USER"), user);
    env.insert(QStringLiteral("QHQ_DB_PASSWORD"), password);
    p.setProcessEnvironment(env);
    p.start(HqServerProcess::executable(), args);
    CommandOutput o;
    // After 30 s without finishing, the result keeps exit code -1 and empty outputs.
    if (!p.waitForFinished(30000)) return o;
    o.exitCode = p.exitCode();
    o.bytes = p.readAllStandardOutput();
    o.out = QString::fromUtf8(o.bytes);
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

}  // namespace testsupport
