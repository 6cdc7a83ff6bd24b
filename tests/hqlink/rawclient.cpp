/*
 * Helpers for the headquarters-link tests. Db gives each instance its own named Qt SQL connection
 * to look at rows. RawClient speaks the terminator-delimited frames over a QTcpSocket, buffering
 * bytes across reads. blockingExchange does one greeting and frame with plain POSIX sockets so it
 * can run on worker threads. The remaining functions query the conflict register or run the
 * server's SQL scripts through psql.
 */
#include "tests/hqlink/rawclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>
#include <stdexcept>

namespace testsupport {

namespace {
const QByteArray kEnd("\x03", 1);
}

QMap<QString, QString> openPolicy() {
    return {{QStringLiteral("QHQ_POLICY_STATEMENTS"), QStringLiteral("*")},
            {QStringLiteral("QHQ_POLICY_WRITE_TABLES"), QStringLiteral("*")},
            {QStringLiteral("QHQ_POLICY_READ_TABLES"), QStringLiteral("*")},
            {QStringLiteral("QHQ_POLICY_FUNCTIONS"), QStringLiteral("*")}};
}

// A UUID in the connection name keeps several live Db objects, even on one database, from sharing
// a Qt connection.
Db::Db(const PgServer& pg, const QString& database)
    : m_name(QStringLiteral("hq-test-") + QUuid::createUuid().toString(QUuid::Id128)) {
    openPgDatabase(pg, database, m_name);
}

Db::~Db() {
    // database(name, false) fetches the connection without reopening it, so it can be closed
    // before removal.
    QSqlDatabase::database(m_name, false).close();
    QSqlDatabase::removeDatabase(m_name);
}

void Db::exec(const QString& sql) {
    QSqlQuery q(QSqlDatabase::database(m_name));
    if (!q.exec(sql)) throw std::runtime_error(q.lastError().text().toStdString());
}

QString Db::value(const QString& sql) {
    QSqlQuery q(QSqlDatabase::database(m_name));
    if (!q.exec(sql)) throw std::runtime_error(q.lastError().text().toStdString());
    return q.next() ? q.value(0).toString() : QStringLiteral("<none>");
}

RawClient::RawClient(quint16 port) {
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    s.waitForConnected(5000);
}

void RawClient::send(const QByteArray& bytes) {
    s.write(bytes);
    s.flush();
}

// Appends whatever arrives until a terminator shows up. Gives up after 10 s, or when nothing
// arrives, the socket is no longer connected and nothing is buffered. Bytes after the terminator
// stay in m_buffer for the next call.
QByteArray RawClient::frame() {
    const QDeadlineTimer deadline(10000);
    qsizetype p;
    while ((p = m_buffer.indexOf(kEnd)) < 0) {
        if (deadline.hasExpired()) return {};
        if (!s.waitForReadyRead(100) && s.state() != QAbstractSocket::ConnectedState &&
            s.bytesAvailable() == 0)
            return {};
        m_buffer += s.readAll();
    }
    const QByteArray f = m_buffer.left(p);
    // p + 1 drops the terminator as well as the frame.
    m_buffer.remove(0, p + 1);
    return f;
}

bool RawClient::closedByServer() {
    if (s.state() == QAbstractSocket::UnconnectedState) return true;
    // The state is checked again after a failed wait, because the socket may have dropped by the
    // time the wait returns.
    return s.waitForDisconnected(10000) || s.state() == QAbstractSocket::UnconnectedState;
}

QByteArray RawClient::greet(const QString& code) {
    send(QByteArray("QHQ TCPCNT00") + code.toLatin1() + kEnd);
    return frame();
}

QByteArray blockingExchange(quint16 port, quint32 from, const QByteArray& frame, int waitSec,
                            const QByteArray& code) {
    constexpr char kEnd = '\x03';
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    // Port 0 lets the kernel pick the local port, while the source address is `from`, for example
    // another 127.x address.
    own.sin_addr.s_addr = htonl(from);
    ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_RCVTIMEO makes recv fail after waitSec, so next() returns empty instead of blocking
    // forever.
    timeval wait{waitSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    QByteArray in;
    const auto next = [&]() -> QByteArray {
        char buf[512];
        for (;;) {
            // Frames already buffered are returned before reading again.
            const qsizetype end = in.indexOf(kEnd);
            if (end >= 0) {
                const QByteArray f = in.left(end);
                in.remove(0, end + 1);
                return f;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return {};
            in.append(buf, n);
        }
    };
    const auto say = [&](const QByteArray& bytes) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    };
    QByteArray answer;
    // Each step runs only if the one before succeeded. The reply to the greeting must carry
    // "TCPCNT00" right after a 4-byte tag before the frame is sent.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        say(QByteArray("QHQ TCPCNT00") + code + kEnd) && next().mid(4, 8) == "TCPCNT00" &&
        say(frame + kEnd))
        answer = next();
    ::close(fd);
    return answer;
}

QString registered(const PgServer& pg, const QString& database, const QString& no) {
    return Db(pg, database)
        .value(QStringLiteral("select coalesce(string_agg(SenderStoreID || ':' || Kind, ' ' order "
                              "by RNo), '') from tk_conflict where TKNo = '%1'")
                   .arg(no));
}

QString runPsqlScript(const PgServer& pg, const QString& script, const QStringList& variables) {
    // psql on PATH comes first. Otherwise the first executable
    // /usr/lib/postgresql/<version>/bin/psql found, in directory-listing order, is used.
    QStringList psqls{QStandardPaths::findExecutable(QStringLiteral("psql"))};
    psqls +=
        QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QString psql = psqls.first();
    for (const QString& v : psqls.mid(1)) {
        const QString candidate = QStringLiteral("/usr/lib/postgresql/%1/bin/psql").arg(v);
        // The empty check means a later version never replaces a psql already chosen.
        if (psql.isEmpty() && QFileInfo(candidate).isExecutable()) psql = candidate;
    }
    if (psql.isEmpty()) return QStringLiteral("psql not found");
    QStringList args{QStringLiteral("-h"),     pg.host,
                     QStringLiteral("-p"),     QString::number(pg.port),
                     QStringLiteral("-U"),     pg.user,
                     QStringLiteral("-d"),     QStringLiteral("postgres"),
                     QStringLiteral("-q")};
    for (const QString& v : variables) args << QStringLiteral("-v") << v;
    args << QStringLiteral("-f") << QStringLiteral(QV_SOURCE_DIR "/hqlink/server/") + script;
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The password goes in through the environment so that psql does not prompt.
    env.insert(QStringLiteral("PGPASSWORD"), pg.password);
    run.setProcessEnvironment(env);
    run.start(psql, args);
    if (!run.waitForFinished(60000)) return script + QStringLiteral(" did not finish");
    if (run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        return script + QStringLiteral(" failed: ") + QString::fromUtf8(run.readAllStandardError());
    return {};
}

QString runSetupSql(const PgServer& pg, const QString& name, const QString& password,
                    const QStringList& variables) {
    // Setup variables come first and the caller's extra variables follow them.
    return runPsqlScript(pg, QStringLiteral("setup.sql"),
                         QStringList{QStringLiteral("password=") + password,
                                     QStringLiteral("login=") + name,
                                     QStringLiteral("database=") + name,
                                     QStringLiteral("schema=" QV_SOURCE_DIR
                                                    "/db/schema/pg/voucher.sql")} +
                             variables);
}

}  // namespace testsupport
