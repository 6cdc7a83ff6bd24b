#include "hqlink/tcplink.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "core/globals.h"
#include "core/logs.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/params.h"
#include "hqlink/protocol.h"
#include "platform/codepage.h"
#include "platform/gridmodel.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"

qint16 gTCPWaitSec = 10;
QString gTCPEndChar = QString(QLatin1Char(hqproto::kTerminator));
QString gTCPAccessCode = QLatin1String(hqproto::kDefaultAccessCode);
qint64 gTCPMaxFrameBytes = hqproto::kMaxFrameBytes;
namespace {
constexpr int kDefaultKeepSec = 10;
}
int gTCPKeepSec = kDefaultKeepSec;
QString gTCPTls;

namespace {

const QString kOk = QLatin1String(hqproto::kOk);
const QString kGreeting = QLatin1String(hqproto::kGreeting);
const QString kClosing = QLatin1String(hqproto::kClosing);
const QString kRunStatement = QLatin1String(hqproto::kRunStatement);
const QString kRunQuery = QLatin1String(hqproto::kRunQuery);
constexpr int kConnectRounds = 70;
constexpr int kRoundMs = 100;
// The error a socket control raises when it is asked to send while not connected.
constexpr long kErrWrongState = 40006;

int replyRounds() {
    return qMax<int>(0, gTCPWaitSec) * 10;
}

// A "TCPCLS" frame announces that the server is going away; it is never the answer to
// the command that happens to be waiting, whatever its status says.
bool replySucceeded(const TcpLink& link) {
    return link.gTCPStatus == kOk && link.gTCPName.compare(kClosing, Qt::CaseInsensitive) != 0;
}

// Of a failure text, the box shows this many characters and "…".
constexpr qsizetype kShownChars = 500;

QString readablePiece(const QString& text) {
    qsizetype n = kShownChars;
    if (text.at(n - 1).isHighSurrogate()) --n;
    return text.left(n) + QChar(0x2026);
}

// Marks the operation's wait for the link; ends it on every path, faults included.
class AwaitScope {
public:
    AwaitScope(TcpLink& link, TcpLink::Awaiting what) : m_link(link) { link.beginAwait(what); }
    ~AwaitScope() { m_link.endAwait(); }
    AwaitScope(const AwaitScope&) = delete;
    AwaitScope& operator=(const AwaitScope&) = delete;

private:
    TcpLink& m_link;
};

bool validHost(const QString& host) {
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$"));
    if (QHostAddress(host).protocol() != QAbstractSocket::UnknownNetworkLayerProtocol) return true;
    return name.match(host).hasMatch();
}

// What a self-signed certificate raises against a workstation that trusts no one in
// particular: taken only from the certificate the store pinned.
bool chainOrName(QSslError::SslError e) {
    switch (e) {
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
        case QSslError::HostNameMismatch:
            return true;
        default:
            return false;
    }
}

const QString kTlsNotSent = QStringLiteral("，未傳送");

}  // namespace

bool parseTlsPins(const QString& text, QList<QByteArray>& pins) {
    pins.clear();
    static const QRegularExpression sep(QStringLiteral("[,;]"));
    static const QRegularExpression noise(QStringLiteral("[:\\s-]"));
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    for (QString item : text.split(sep, Qt::SkipEmptyParts)) {
        item.remove(noise);
        if (item.isEmpty()) continue;
        if (!hex.match(item).hasMatch()) return false;
        pins.append(QByteArray::fromHex(item.toLatin1()));
    }
    return true;
}

QString fingerprintText(const QByteArray& digest) {
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

void LoadTCPStoreParams() {
    QString pin;
    gTCPTls = getParamValue(QStringLiteral("TKQHQTLS"), pin) ? pin.trimmed() : QString();
}

void LoadTCPSettings() {
    const QString code =
        ReadINI(gIniFile, QStringLiteral("PARAM"), QStringLiteral("TCPAccessCode")).trimmed();
    gTCPAccessCode = code.isEmpty() ? QLatin1String(hqproto::kDefaultAccessCode) : code;
    bool ok = false;
    const qint64 maxBytes =
        ReadINI(gIniFile, QStringLiteral("PARAM"), QStringLiteral("TCPMaxFrameBytes"))
            .trimmed()
            .toLongLong(&ok);
    gTCPMaxFrameBytes = ok && maxBytes > 0 ? maxBytes : hqproto::kMaxFrameBytes;
    const int keep = ReadINI(gIniFile, QStringLiteral("PARAM"), QStringLiteral("TCPKeepSec"))
                         .trimmed()
                         .toInt(&ok);
    gTCPKeepSec = ok && keep >= 0 ? keep : kDefaultKeepSec;
}

void resetTCPState() {
    gTCPWaitSec = 10;
    gTCPEndChar = QString(QLatin1Char(hqproto::kTerminator));
    gTCPAccessCode = QLatin1String(hqproto::kDefaultAccessCode);
    gTCPMaxFrameBytes = hqproto::kMaxFrameBytes;
    gTCPKeepSec = kDefaultKeepSec;
    gTCPTls.clear();
}

TcpLink::TcpLink(QObject* parent) : QObject(parent) {
    watch(&m_plain);
    connect(&m_plain, &QTcpSocket::connected, this, &TcpLink::Connect);
}

// Made on the first encrypted connection only: a store that never encrypts never loads TLS.
QSslSocket& TcpLink::tlsSocket() {
    if (m_tls) return *m_tls;
    m_tls = std::make_unique<QSslSocket>();
    watch(m_tls.get());
    connect(m_tls.get(), &QSslSocket::connected, this, [this] { m_handshaking = true; });
    // Encrypted, the greeting waits for the certificate to be checked.
    connect(m_tls.get(), &QSslSocket::encrypted, this, &TcpLink::Encrypted);
    connect(m_tls.get(), &QSslSocket::sslErrors, this, &TcpLink::SslErrors);
    QSslConfiguration tls = m_tls->sslConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // The pin is the only trust: no authority's say makes another certificate good.
    tls.setCaCertificates({});
    m_tls->setSslConfiguration(tls);
    return *m_tls;
}

void TcpLink::watch(QTcpSocket* socket) {
    connect(socket, &QTcpSocket::readyRead, this, &TcpLink::DataArrival);
    connect(socket, &QTcpSocket::errorOccurred, this, &TcpLink::Error);
    connect(socket, &QTcpSocket::stateChanged, this, &TcpLink::onStateChanged);
    // Read in pieces: what waits behind a held frame stays with the system, not in memory.
    socket->setReadBufferSize(64 * 1024);
}

TcpLink::~TcpLink() {
    // The window's label may be gone already.
    m_announced = false;
    close();
    if (m_tls) m_tls->disconnect(this);
}

void TcpLink::close() noexcept {
    m_handshaking = false;
    skipFault([&] { m_socket->abort(); });
}

void TcpLink::connectTo(const QString& host, quint16 port) {
    m_handshaking = false;
    m_socket->abort();
    // A partial frame of an earlier connection must not prefix this one's replies.
    TCPPending.clear();
    m_refusal.clear();
    if (gTCPTls.isEmpty()) {
        m_socket = &m_plain;
        m_socket->connectToHost(host, port);
        return;
    }
    m_socket = &tlsSocket();
    // A pin that cannot match anything is no reason to talk in clear.
    if (!parseTlsPins(gTCPTls, m_pins) || m_pins.isEmpty()) {
        reportTls(QStringLiteral("總部憑證指紋設定錯誤（門市參數 TKQHQTLS）") + kTlsNotSent,
                  QStringLiteral("TKQHQTLS is not a SHA-256 fingerprint: ") + gTCPTls);
        return;
    }
    if (!QSslSocket::supportsSsl()) {
        reportTls(QStringLiteral("本機無法建立加密連線（缺少 TLS 程式庫）") + kTlsNotSent,
                  QStringLiteral("no TLS backend: ") + QSslSocket::activeBackend());
        return;
    }
    m_tls->connectToHostEncrypted(host, port);
}

bool TcpLink::pinned(const QByteArray& digest) const {
    return !digest.isEmpty() && m_pins.contains(digest);
}

void TcpLink::SslErrors(const QList<QSslError>& errors) {
    QSslCertificate cert = m_tls->peerCertificate();
    if (cert.isNull() && !errors.isEmpty()) cert = errors.first().certificate();
    const QByteArray digest = cert.digest(QCryptographicHash::Sha256);
    if (!pinned(digest)) {
        m_refusal = QStringLiteral("總部憑證指紋不符") + kTlsNotSent;
        m_refusalLog = QStringLiteral("server certificate SHA-256 %1 is not the pinned one")
                           .arg(fingerprintText(digest));
        return;
    }
    QStringList other;
    for (const QSslError& e : errors)
        if (!chainOrName(e.error())) other << e.errorString();
    if (!other.isEmpty()) {
        m_refusal =
            QStringLiteral("總部憑證無效：") + other.join(QStringLiteral("; ")) + kTlsNotSent;
        m_refusalLog = QStringLiteral("pinned server certificate refused: ") + other.join(u';');
        return;
    }
    m_tls->ignoreSslErrors();
}

void TcpLink::Encrypted() {
    // A certificate an authority vouches for raises no errors: it must still be the pinned one.
    const QByteArray digest = m_tls->peerCertificate().digest(QCryptographicHash::Sha256);
    if (!pinned(digest)) {
        m_refusal = QStringLiteral("總部憑證指紋不符") + kTlsNotSent;
        m_refusalLog = QStringLiteral("server certificate SHA-256 %1 is not the pinned one")
                           .arg(fingerprintText(digest));
        m_tls->abort();
        return;
    }
    m_handshaking = false;
    Connect();
}

void TcpLink::reportTls(const QString& notice, const QString& logged) {
    gTCPReply = notice;
    gTCPStatus.clear();
    skipFault([&] { WriteLog(notice + QStringLiteral(": ") + logged); });
    if (!quietReplies) uiHost().messageBox(notice, MsgIcon::Critical, sysinfo::programBaseName());
}

void TcpLink::sendData(const QString& text) {
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        throw RunError(kErrWrongState,
                       QStringLiteral("Wrong protocol or connection state for the requested "
                                      "transaction or request"));
    const QByteArray bytes = CodePage::encode(text);
    if (m_socket->write(bytes) != bytes.size())
        throw RunError(kErrInternal, m_socket->errorString());
    m_socket->flush();
}

bool TcpLink::isDead() const {
    return m_socket->state() == QAbstractSocket::UnconnectedState &&
           m_socket->bytesAvailable() == 0;
}

void TcpLink::waitImpl(int rounds, bool (*done)(void*), void* ctx) {
    waitLinks({this}, qint64(rounds) * kRoundMs, [&] { return done(ctx) || isDead(); });
}

void TcpLink::Connect() {
    runGuarded(QStringLiteral("fmQV318_Winsock1_Connect"), [&] {
        gTCPName = kGreeting;
        sendData(QLatin1String(hqproto::kTag) + kGreeting + kOk + gTCPAccessCode + gTCPEndChar);
    });
}

void TcpLink::DataArrival() {
    runGuarded(QStringLiteral("fmQV318_Winsock1_DataArrival"), [&] { takeFrames(); });
    emit linkEvent();
}

void TcpLink::beginAwait(Awaiting what) {
    m_awaiting = Awaiting::Nothing;
    takeFrames();
    m_answered = false;
    m_awaiting = what;
}

void TcpLink::endAwait() {
    m_awaiting = Awaiting::Nothing;
    m_answered = false;
    // Queued: the caller reads the state of its own answer before later frames change it.
    if (!TCPPending.isEmpty() || m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &TcpLink::DataArrival, Qt::QueuedConnection);
}

void TcpLink::startCommand(const QString& tag, const QString& command, const QString& text) {
    beginAwait(Awaiting::Reply);
    gTCPReplied = false;
    gTCPStatus.clear();
    gTCPName.clear();
    gTCPReply.clear();
    gTCPRows = -1;
    m_commandDeadline = QDeadlineTimer(0);
    if (m_socket->state() != QAbstractSocket::ConnectedState) return;
    try {
        sendData(tag + command + kOk + text + gTCPEndChar);
    } catch (...) {
        endAwait();
        throw;
    }
    m_commandDeadline = QDeadlineTimer(qint64(replyRounds()) * kRoundMs);
}

bool TcpLink::commandDone() const {
    return gTCPReplied || isDead() || m_commandDeadline.hasExpired();
}

bool TcpLink::finishCommand() {
    const bool ok = gTCPReplied && replySucceeded(*this);
    gTCPReplied = false;
    endAwait();
    return ok;
}

void waitLinks(const QList<TcpLink*>& links, qint64 ms, const std::function<bool()>& done) {
    const QDeadlineTimer deadline(ms);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (TcpLink* link : links)
        QObject::connect(link, &TcpLink::linkEvent, &loop, &QEventLoop::quit);
    while (!done()) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0) break;
        timer.start(int(qMin<qint64>(left, kRoundMs)));
        loop.exec();
        timer.stop();
        uiHost().processEvents();
    }
}

void TcpLink::takeFrames() {
    // A box shown for one frame lets events run; the pass already running goes on from where
    // it stands, so frames are still taken one after the other.
    if (m_taking) return;
    m_taking = true;
    const auto done = qScopeGuard([this] { m_taking = false; });
    const QByteArray end = CodePage::encode(gTCPEndChar.left(1));
    // The bound is on the payload, as the server's on its answers.
    const qint64 maxFrame = hqproto::kReplyPayloadPos + gTCPMaxFrameBytes;
    for (;;) {
        if (m_awaiting != Awaiting::Nothing && m_answered) return;
        const qsizetype p = end.isEmpty() ? -1 : TCPPending.indexOf(end);
        if (p < 0) {
            if (TCPPending.size() > maxFrame) {
                failOversizeFrame();
                return;
            }
            if (m_socket->bytesAvailable() <= 0) return;
            TCPPending += m_socket->readAll();
            continue;
        }
        if (p > maxFrame) {
            failOversizeFrame();
            return;
        }
        const QByteArray frame = TCPPending.left(p);
        TCPPending.remove(0, p + end.size());
        parseFrame(frame);
    }
}

void TcpLink::failOversizeFrame() {
    // No frame boundary can be trusted after this: the connection goes.
    TCPPending.clear();
    TCPPending.squeeze();
    m_socket->abort();
    const QString text =
        QStringLiteral("總部主機的回覆超過 %1 位元組，已中斷連線").arg(gTCPMaxFrameBytes);
    gTCPReply = text;
    gTCPStatus.clear();
    gTCPName.clear();
    gTCPReplied = true;
    if (m_awaiting != Awaiting::Nothing) m_answered = true;
    skipFault([&] { WriteLog(text); });
    uiHost().messageBox(text, MsgIcon::Critical, sysinfo::programBaseName());
}

void TcpLink::parseFrame(const QByteArray& frame) {
    const QString text = CodePage::decode(frame);
    const QString name = text.mid(hqproto::kCommandPos, hqproto::kCommandLen);
    // A server that acknowledges the greeting twice: the second acknowledgement is no
    // answer to the command that waits.
    if (m_awaiting == Awaiting::Reply && name.compare(kGreeting, Qt::CaseInsensitive) == 0) {
        skipFault([&] { WriteLog(QStringLiteral("TCPCNT again while a command waits, ignored")); });
        return;
    }
    gTCPReply = text.mid(hqproto::kReplyPayloadPos);
    gTCPStatus = text.mid(hqproto::kCodePos, hqproto::kCodeLen);
    const QString rows = text.mid(hqproto::kNumberPos, hqproto::kNumberLen);
    const bool numeric =
        rows.size() == hqproto::kNumberLen &&
        std::all_of(rows.cbegin(), rows.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    gTCPRows = numeric ? rows.toLongLong() : -1;
    gTCPName = name;
    gTCPReplied = true;
    // The connect wait goes on past a frame too short to hold a status.
    if (m_awaiting == Awaiting::Reply ||
        (m_awaiting == Awaiting::Greeting && !gTCPStatus.isEmpty()))
        m_answered = true;
    emit statusLineCleared();
    if (name.compare(kClosing, Qt::CaseInsensitive) == 0) {
        // The server is going away. With nothing on the way this is no failure of the clerk's:
        // the kept link closes quietly. Awaited, it is that command's failure, which its
        // caller reports (and may open the link again): one report, however many links heard
        // the notice.
        skipFault([&] { WriteLog(QStringLiteral("TCPCLS: ") + gTCPReply); });
        if (m_awaiting == Awaiting::Nothing) m_socket->abort();
        return;
    }
    if (gTCPStatus != kOk) {
        if (!gTCPReply.isEmpty()) {
            // A box is read, not scrolled: a long text is shown in part and logged whole.
            const bool cut = gTCPReply.size() > kShownChars;
            if (cut) skipFault([&] { WriteLog(QStringLiteral("總部回覆: ") + gTCPReply); });
            if (!quietReplies)
                uiHost().messageBox(cut ? readablePiece(gTCPReply) : gTCPReply, MsgIcon::Critical,
                                    sysinfo::programBaseName());
        }
        return;
    }
    const QString upper = gTCPName.toUpper();
    if (upper == kGreeting) {
        gTCPConnected = true;
        m_announced = true;
        emit modeLabelChanged(QStringLiteral("Connected.  "));
    }
}

void TcpLink::onStateChanged(QAbstractSocket::SocketState state) {
    if (sender() != m_socket) return;
    // Gone before the handshake was through: nothing was sent, and the clerk hears why.
    if (state == QAbstractSocket::UnconnectedState && m_handshaking) {
        m_handshaking = false;
        if (!m_refusal.isEmpty())
            reportTls(m_refusal, m_refusalLog);
        else
            reportTls(QStringLiteral("無法與總部建立加密連線") + kTlsNotSent,
                      m_socket->errorString());
    }
    // The mode label says "Connected." only while a greeted link is open.
    if (state == QAbstractSocket::UnconnectedState && m_announced) {
        m_announced = false;
        emit modeLabelChanged(QString());
    }
    emit linkEvent();
}

void TcpLink::Error(QAbstractSocket::SocketError number) {
    // The peer closing is the control's Close event, not an error.
    if (number != QAbstractSocket::RemoteHostClosedError) {
        skipFault([&] {
            gMsg = QStringLiteral("WinsockERROR: ") + m_socket->errorString() +
                   QStringLiteral(", (") + QString::number(int(number)) + u')';
            WriteLog(gMsg);
        });
    }
    emit linkEvent();
}

bool basSOCKET_Connect_TCPSrv(const QString& host, const QString& port, const QString& unused,
                              TcpLink& link) {
    Q_UNUSED(unused);
    bool result = false;
    runGuarded(QStringLiteral("basSOCKET_Connect_TCPSrv"), [&] {
        bool ok = false;
        const uint portNo = port.trimmed().toUInt(&ok);
        if (!ok || portNo == 0 || portNo > 65535)
            throw RunError(kErrInvalidCall, QStringLiteral("Invalid port: ") + port);
        if (!validHost(host))
            throw RunError(kErrInvalidCall, QStringLiteral("Invalid host: ") + host);
        link.close();
        link.gTCPConnected = false;
        link.gTCPStatus.clear();
        link.gTCPReply.clear();
        link.connectTo(host, quint16(portNo));
        const AwaitScope awaiting(link, TcpLink::Awaiting::Greeting);
        link.gTCPStatus.clear();
        link.waitRounds(kConnectRounds, [&link] { return !link.gTCPStatus.isEmpty(); });
        result = link.gTCPConnected;
    });
    return result;
}

bool basSOCKET_SEND_TCPCMD(const QString& tag, const QString& command, const QString& sql,
                           QString& reply, TcpLink& link) {
    bool result = false;
    runGuarded(QStringLiteral("basSOCKET_SEND_TCPCMD"), [&] {
        const AwaitScope awaiting(link, TcpLink::Awaiting::Reply);
        link.gTCPReply.clear();
        link.gTCPReplied = false;
        link.sendData(tag + command + kOk + sql + gTCPEndChar);
        uiHost().processEvents();
        link.waitRounds(replyRounds(), [&link] { return link.gTCPReplied; });
        if (link.gTCPReplied) {
            link.gTCPReplied = false;
            if (replySucceeded(link)) {
                reply = link.gTCPReply;
                result = true;
            }
        }
    });
    return result;
}

bool basSOCKET_UpdateData(const QString& tag, const QString& sql, const QString& unused,
                          TcpLink& link, const QString& code) {
    Q_UNUSED(unused);
    bool result = false;
    runGuarded(QStringLiteral("basSOCKET_UpdateData"), [&] {
        const AwaitScope awaiting(link, TcpLink::Awaiting::Reply);
        link.gTCPReplied = false;
        link.gTCPStatus.clear();
        link.sendData(tag + kRunStatement + code + sql + gTCPEndChar);
        uiHost().processEvents();
        link.waitRounds(replyRounds(), [&link] { return link.gTCPReplied; });
        result = replySucceeded(link);
    });
    return result;
}

bool basSOCKET_SelectField(const QString& tag, const QString& sql, QString& value, TcpLink& link) {
    bool result = false;
    runGuarded(QStringLiteral("basSOCKET_SelectField"), [&] {
        const AwaitScope awaiting(link, TcpLink::Awaiting::Reply);
        link.gTCPReply.clear();
        link.gTCPReplied = false;
        link.sendData(tag + kRunQuery + kOk + sql + gTCPEndChar);
        uiHost().processEvents();
        link.waitRounds(replyRounds(), [&link] { return link.gTCPReplied; });
        if (!link.gTCPReplied) return;
        link.gTCPReplied = false;
        if (!replySucceeded(link)) return;
        const QStringList items = link.gTCPReply.split(u';');
        // A table with its heading only has no value: a plain "no", not a fault.
        if (items.size() < 2) {
            value.clear();
            return;
        }
        value = items.at(1);
        result = true;
    });
    return result;
}

bool basSOCKET_SelectData(const QString& tag, const QString& sql, GridModel& grid, TcpLink& link,
                          bool includeHeader) {
    bool result = false;
    runGuarded(QStringLiteral("basSOCKET_SelectData"), [&] {
        const AwaitScope awaiting(link, TcpLink::Awaiting::Reply);
        link.gTCPReply.clear();
        link.gTCPReplied = false;
        link.sendData(tag + kRunQuery + kOk + sql + gTCPEndChar);
        uiHost().processEvents();
        link.waitRounds(replyRounds(), [&link] { return link.gTCPReplied; });
        if (!link.gTCPReplied) {
            result = true;
            return;
        }
        link.gTCPReplied = false;
        grid.setRowCount(0);
        if (link.gTCPReply.isEmpty() || !replySucceeded(link)) return;
        const QStringList rows = link.gTCPReply.split(u';');
        grid.setColumnCount(int(rows.first().split(u'\t').size()));
        for (qsizetype i = includeHeader ? 0 : 1; i < rows.size(); ++i) grid.appendLine(rows.at(i));
        result = true;
    });
    return result;
}

void WaitSeconds(float seconds) {
    const long ms = std::lround(double(seconds) * 1000.0);
    if (ms > 0) QThread::msleep(ulong(ms));
}
