#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QSslError>
#include <QSslSocket>
#include <QString>
#include <QTcpSocket>
#include <functional>
#include <memory>

class GridModel;

// Link settings (set by the form's start-up before the first use), shared by every link.
extern qint16 gTCPWaitSec;   // reply wait in seconds, counted as ten 100 ms rounds each
extern QString gTCPEndChar;  // frame terminator, the character with code 3
// Access code of the greeting; a setting (INI [PARAM] "TCPAccessCode") whose default is "6093".
extern QString gTCPAccessCode;
// Largest reply payload taken, in bytes (INI [PARAM] "TCPMaxFrameBytes", default 4 MiB as the
// server's bound on its answers): a longer reply, or that much without a terminator, fails the
// command and drops the connection.
extern qint64 gTCPMaxFrameBytes;
// How long the link of a single voucher stays open for the clerk's next one, in seconds (INI
// [PARAM] "TCPKeepSec", default 10; 0 closes it at once). The server's idle timeout closes
// what is left.
extern int gTCPKeepSec;

// The server certificate's SHA-256 fingerprint that the link pins (store parameter
// "TKQHQTLS": hex digits, colons, blanks and case ignored; several separated by commas while a
// certificate is changed). Empty: the link travels in clear. Read at every connect.
extern QString gTCPTls;

// Reads the store parameter "TKQHQTLS" into gTCPTls (from gCNT, like "TKQHQIP").
void LoadTCPStoreParams();
// The fingerprints a "TKQHQTLS" value names, 32 bytes each; false when any of them is not 64
// hex digits.
bool parseTlsPins(const QString& text, QList<QByteArray>& pins);
// A digest as the operator reads it: upper-case hex pairs joined by colons.
QString fingerprintText(const QByteArray& digest);

// Reads the link's settings from the settings file (gIniFile): "TCPAccessCode" and
// "TCPMaxFrameBytes" and "TCPKeepSec" in [PARAM]. An absent, empty or unusable key keeps the
// default.
void LoadTCPSettings();
// Back to the settings' values before start-up (tests).
void resetTCPState();

// The form's socket control (Winsock1): owns the socket and handles its three events
// without any knowledge of the form. The form learns about its mode label and status
// line through the signals; boxes go through uiHost().
class TcpLink final : public QObject {
    Q_OBJECT
public:
    explicit TcpLink(QObject* parent = nullptr);
    ~TcpLink() override;

    // Closes whatever state the socket is in; never throws.
    void close() noexcept;
    // Starts a fresh connection (the socket is closed first).
    // With gTCPTls set the connection is encrypted and the server's certificate must match it
    // before anything is sent; a wrong one is refused with a notice (see tlsRefusal()).
    void connectTo(const QString& host, quint16 port);
    // Sends text + nothing else (callers add the terminator); throws RunError when the
    // socket is not connected.
    void sendData(const QString& text);
    QAbstractSocket::SocketState state() const { return m_socket->state(); }
    // The link is encrypted (its greeting went, or goes, inside TLS).
    bool isEncrypted() const { return m_tls && m_socket == m_tls.get() && m_tls->isEncrypted(); }
    // No frame can arrive any more: the socket is closed and nothing is left to read.
    bool isDead() const;

    // Waits up to `rounds` x 100 ms for `done()` to become true, letting events run;
    // ends as soon as a socket event makes it true (or the socket dies).
    template <typename Pred>
    void waitRounds(int rounds, Pred done) {
        waitImpl(
            rounds, [](void* p) { return (*static_cast<Pred*>(p))(); }, &done);
    }

    // Link state, written by the socket events and read by the operations. Each link has its
    // own, so two links (say a drain and a live forward) never see each other's replies.
    bool gTCPReplied = false;    // a complete reply frame has arrived
    QString gTCPStatus;          // status field of the last reply frame
    QString gTCPReply;           // payload of the last reply frame
    qint64 gTCPRows = -1;        // number field of the last reply frame (rows affected or
                                 // returned), -1 when it does not read as one
    bool gTCPConnected = false;  // the server acknowledged the greeting
    QString gTCPName;            // name field of the last frame sent as greeting or received
    // Received bytes not yet taken as frames: the start of a frame whose terminator has not
    // arrived, after frames held back behind an answer (see Awaiting). Kept as bytes so a
    // multibyte character split between two pieces decodes whole.
    QByteArray TCPPending;
    // The failure boxes of replies are left to the caller: a timed sending shows one box per
    // new reason, not one per tick. (The closing notice "TCPCLS" never shows one: idle, the
    // link closes quietly; awaited, it is the command's failure, which its caller reports.)
    bool quietReplies = false;

    // What the running operation waits for. The first frame that answers it ends the wait;
    // the frames after it wait in TCPPending until the operation has taken its answer, and
    // are then taken in order as late replies.
    enum class Awaiting { Nothing, Greeting, Reply };
    // Frames held back from an earlier wait are taken first, before the caller resets the
    // state for its own send.
    void beginAwait(Awaiting what);
    void endAwait();

    // One command whose answer is waited for elsewhere (see waitLinks), so several links can
    // have one each on the way. Sends tag + command + "00" + text; a socket that is not
    // connected (the server closed it while it lay idle) is not written to, and the command
    // is done at once without an answer. Throws RunError when the write fails.
    void startCommand(const QString& tag, const QString& command, const QString& text);
    // The answer came, none can come any more, or the reply wait (gTCPWaitSec) is over.
    bool commandDone() const;
    qint64 commandMsLeft() const { return m_commandDeadline.remainingTime(); }
    // Ends the wait; true when the answer came and succeeded.
    bool finishCommand();

public Q_SLOTS:
    // The socket control's events.
    void Connect();
    void DataArrival();
    void Error(QAbstractSocket::SocketError number);
    void Encrypted();
    void SslErrors(const QList<QSslError>& errors);

Q_SIGNALS:
    // The form's mode label (lblMode) text: "Connected.  " once the greeting is answered,
    // empty again when that link closes or fails.
    void modeLabelChanged(const QString& text);
    // The form's status-message line is to be cleared.
    void statusLineCleared();
    // Something the waits may be waiting for happened.
    void linkEvent();

private:
    void waitImpl(int rounds, bool (*done)(void*), void* ctx);
    // Takes every complete frame in TCPPending (reading the socket first), in order.
    void takeFrames();
    void parseFrame(const QByteArray& frame);
    void failOversizeFrame();
    void onStateChanged(QAbstractSocket::SocketState state);
    void watch(QTcpSocket* socket);
    bool pinned(const QByteArray& digest) const;
    // Ends the connection before anything was sent, with the notice the caller reports.
    void reportTls(const QString& notice, const QString& logged);

    // The plain socket serves the link unless a fingerprint is pinned; then the TLS one does.
    QSslSocket& tlsSocket();
    QTcpSocket m_plain;
    std::unique_ptr<QSslSocket> m_tls;
    QTcpSocket* m_socket = &m_plain;
    QList<QByteArray> m_pins;
    // Between the TCP connection and the checked certificate: a close then is told.
    bool m_handshaking = false;
    QString m_refusal, m_refusalLog;  // why the certificate was refused
    Awaiting m_awaiting = Awaiting::Nothing;
    bool m_answered = false;   // the awaited frame has arrived: hold the ones after it
    bool m_taking = false;     // inside takeFrames (a box it shows lets events run)
    bool m_announced = false;  // the mode label says the link is connected
    QDeadlineTimer m_commandDeadline{0};
};

// Waits up to `ms` for `done()` to become true, letting events run; ends as soon as an event
// of one of the links makes it true.
void waitLinks(const QList<TcpLink*>& links, qint64 ms, const std::function<bool()>& done);

// Connects to the command server and sends the greeting; true when the server
// acknowledged it within the connect wait (70 rounds). The third argument is ignored.
bool basSOCKET_Connect_TCPSrv(const QString& host, const QString& port, const QString& unused,
                              TcpLink& link);
// Sends tag + command + "00" + statement; true when a reply with status "00" arrived within
// gTCPWaitSec, its payload then in `reply`.
bool basSOCKET_SEND_TCPCMD(const QString& tag, const QString& command, const QString& sql,
                           QString& reply, TcpLink& link);
// Sends tag + "SERVER" + code + statement; true when the reply's status is "00".
bool basSOCKET_UpdateData(const QString& tag, const QString& sql, const QString& unused,
                          TcpLink& link, const QString& code = QStringLiteral("00"));
// Runs a query at the server; the value is the second ";" item of the payload.
bool basSOCKET_SelectField(const QString& tag, const QString& sql, QString& value, TcpLink& link);
// Runs a query at the server and fills the grid with its table; true (grid untouched)
// when no reply came.
bool basSOCKET_SelectData(const QString& tag, const QString& sql, GridModel& grid, TcpLink& link,
                          bool includeHeader);
// Sleeps the thread for the whole number of milliseconds in seconds x 1000.
void WaitSeconds(float seconds);
