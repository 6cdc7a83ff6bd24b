#include "tests/hqlink/hqserver_fixture.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <csignal>

namespace testsupport {

QString HqServerProcess::executable() {
    return QStringLiteral(QHQ_SERVER_PATH);
}

HqServerProcess::~HqServerProcess() {
    stop();
}

bool HqServerProcess::start(const PgServer& pg, const QString& database,
                            const HqServerOptions& options) {
    stop();
    m_dir = std::make_unique<QTemporaryDir>();
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& key : env.keys())
        if (key.startsWith(QLatin1String("QHQ_"))) env.remove(key);
    env.insert(QStringLiteral("QHQ_DB_HOST"), pg.host);
    env.insert(QStringLiteral("QHQ_DB_PORT"), QString::number(pg.port));
    env.insert(QStringLiteral("QHQ_DB_NAME"), database);
    env.insert(QStringLiteral("QHQ_DB_USER"), pg.user);
    env.insert(QStringLiteral("QHQ_DB_PASSWORD"), pg.password);
    if (!options.accessCode.isEmpty())
        env.insert(QStringLiteral("QHQ_ACCESS_CODE"), options.accessCode);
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
    if (m_process->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_process->processId()), SIGTERM);
        if (!m_process->waitForFinished(15000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    if (m_process->exitStatus() == QProcess::NormalExit) code = m_process->exitCode();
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
    if (!p.waitForFinished(30000)) return o;
    o.exitCode = p.exitCode();
    o.bytes = p.readAllStandardOutput();
    o.out = QString::fromUtf8(o.bytes);
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

}  // namespace testsupport
