#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTcpServer>

struct ServerConfig;
class QTcpSocket;

// The first byte of a TLS handshake (a record of type "handshake"); a frame of the link
// begins with its tag's letters, never with this.
inline constexpr char kTlsHandshakeByte = 0x16;

// The listening socket: with a certificate set, every connection gets a socket that can turn
// to TLS when the store's first byte asks for it; without one, plain sockets as ever.
class LinkServer final : public QTcpServer {
public:
    using QTcpServer::QTcpServer;
    // The server's certificate and key; a null configuration keeps the link plain.
    void setTls(const QSslConfiguration& tls) { m_tls = tls; }
    bool tlsOn() const { return !m_tls.isNull(); }
    // A socket for an accepted descriptor (also for one taken back from parking).
    QTcpSocket* makeSocket(qintptr descriptor);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration m_tls;
};

// Loads tls/certificate and tls/key (PEM); false with a message naming the setting. Without a
// certificate the configuration stays null.
bool loadServerTls(const ServerConfig& config, QSslConfiguration& tls, QString& error);
// The certificate's SHA-256 fingerprint as stores pin it (TKQHQTLS).
QString certificateFingerprint(const QSslConfiguration& tls);
// Bytes waiting to go out, encrypted ones included.
qint64 unsentBytes(const QTcpSocket* socket);
// `qhq-server tls-selfsigned DIR`: a key and a self-signed certificate made by the openssl
// command, and the fingerprint to pin.
int runTlsSelfSignedCommand(const QStringList& args);
