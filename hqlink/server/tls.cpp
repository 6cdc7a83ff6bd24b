/*
 * Provides the server's optional TLS and a command that makes its key and certificate. LinkServer
 * wraps each accepted descriptor in a QSslSocket carrying the loaded configuration when TLS is on,
 * or in a plain QTcpSocket otherwise, and queues it as a pending connection. loadServerTls reads
 * the PEM chain and private key named in ServerConfig into a QSslConfiguration, which stays null
 * when no certificate is set. runTlsSelfSignedCommand makes an EC key and a self-signed
 * certificate with the openssl program and prints the SHA-256 fingerprint that stores pin.
 */
#include "hqlink/server/tls.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <cstdio>

#include "hqlink/server/config.h"

namespace {

const char* const kUsage =
    "usage: qhq-server tls-selfsigned DIR [--days N] [--name NAME]\n"
    "  Writes DIR/qhq-server.key (readable by owner and group only) and DIR/qhq-server.crt, a\n"
    "  self-signed certificate (EC P-256, N days, default 3650, common name NAME, default\n"
    "  qhq-server), with the openssl command; prints the SHA-256 fingerprint that stores pin in\n"
    "  their parameter TKQHQTLS. Existing files are not overwritten.\n";

QString hexFingerprint(const QSslCertificate& cert) {
    // The result is colon-separated upper-case hex: the 32 digest bytes become 64 hex digits with
    // 31 colons, 95 characters in all.
    return QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

}  // namespace

QTcpSocket* LinkServer::makeSocket(qintptr descriptor) {
    QTcpSocket* socket = nullptr;
    if (tlsOn()) {
        auto* tls = new QSslSocket;
        // The socket only carries the configuration; no handshake is started here, so it acts as a
        // plain socket until encryption is started on it.
        tls->setSslConfiguration(m_tls);
        socket = tls;
    } else {
        socket = new QTcpSocket;
    }
    // Returns null when the descriptor cannot be taken over. The socket is freed, and what happens
    // to the descriptor is left to the caller.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return nullptr;
    }
    return socket;
}

void LinkServer::incomingConnection(qintptr descriptor) {
    QTcpSocket* socket = makeSocket(descriptor);
    if (!socket) {
        ::close(int(descriptor));
        return;
    }
    // Parented to the server so it is freed along with it unless it is reparented later.
    socket->setParent(this);
    addPendingConnection(socket);
}

bool loadServerTls(const ServerConfig& config, QSslConfiguration& tls, QString& error) {
    // Reset first, so every false return and the no-certificate case leave a null configuration,
    // which tlsOn reads as plain links.
    tls = QSslConfiguration();
    if (config.tlsCertificate.isEmpty()) return true;
    if (!QSslSocket::supportsSsl()) {
        error = QStringLiteral("tls/certificate is set but Qt has no TLS backend (backends: %1)")
                    .arg(QSslSocket::availableBackends().join(u' '));
        return false;
    }
    QFile certFile(config.tlsCertificate);
    if (!certFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("tls/certificate: cannot read %1").arg(config.tlsCertificate);
        return false;
    }
    // fromData returns every certificate in the file in order. The first must parse; the whole
    // list is sent as the local chain.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        error =
            QStringLiteral("tls/certificate: no PEM certificate in %1").arg(config.tlsCertificate);
        return false;
    }
    QFile keyFile(config.tlsKey);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("tls/key: cannot read %1").arg(config.tlsKey);
        return false;
    }
    const QByteArray pem = keyFile.readAll();
    QSslKey key;
    // The file does not say which algorithm the key uses, so EC, RSA and DSA are tried in that
    // order and the first non-null key is kept. No passphrase is given, so an encrypted key loads
    // under none of them.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem);
        if (!key.isNull()) break;
    }
    if (key.isNull()) {
        error = QStringLiteral("tls/key: no unencrypted PEM private key in %1").arg(config.tlsKey);
        return false;
    }
    // Starting from the default configuration keeps Qt's other defaults; only the chain, key,
    // protocol floor and peer verification change.
    tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Stores prove themselves by their greeting, inside the encrypted link.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return true;
}

QString certificateFingerprint(const QSslConfiguration& tls) {
    return hexFingerprint(tls.localCertificate());
}

qint64 unsentBytes(const QTcpSocket* socket) {
    // Once encrypted, bytesToWrite counts plaintext not yet encrypted and encryptedBytesToWrite
    // counts encrypted bytes still queued, so both are added. A plain or not-yet-encrypted socket
    // has only the first count.
    if (const auto* tls = qobject_cast<const QSslSocket*>(socket); tls && tls->isEncrypted())
        return tls->bytesToWrite() + tls->encryptedBytesToWrite();
    return socket->bytesToWrite();
}

int runTlsSelfSignedCommand(const QStringList& args) {
    QString dir, name = QStringLiteral("qhq-server");
    int days = 3650;
    // Index 0 is the program and index 1 the command name. --days and --name each consume the word
    // that follows them.
    for (qsizetype i = 2; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == QLatin1String("--days") && i + 1 < args.size()) {
            bool ok = false;
            days = args.at(++i).toInt(&ok);
            // Accepts 1 to 36500 days. A non-number fails toInt and exits 2, just as an
            // out-of-range value does.
            if (!ok || days < 1 || days > 36500) {
                std::fprintf(stderr, "qhq-server: bad --days %s\n%s", qPrintable(args.at(i)),
                             kUsage);
                return 2;
            }
        } else if (a == QLatin1String("--name") && i + 1 < args.size()) {
            name = args.at(++i);
        } else if (!a.startsWith(u'-') && dir.isEmpty()) {
            dir = a;
        } else {
            std::fprintf(stderr, "qhq-server: unknown option %s\n%s", qPrintable(a), kUsage);
            return 2;
        }
    }
    // The name goes unquoted into both -subj /CN= and the DNS subjectAltName. Only 1 to 64
    // letters, digits, dots and hyphens are allowed, so a slash or equals sign cannot add subject
    // fields.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9.-]{1,64}$"));
    if (dir.isEmpty() || !plainName.match(name).hasMatch()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        std::fputs("qhq-server: the openssl command is not installed (Debian: openssl)\n", stderr);
        return 1;
    }
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "qhq-server: cannot create %s\n", qPrintable(dir));
        return 1;
    }
    const QString keyPath = QDir(dir).filePath(QStringLiteral("qhq-server.key"));
    const QString certPath = QDir(dir).filePath(QStringLiteral("qhq-server.crt"));
    // Refusing when either file exists leaves an existing key and certificate untouched, along
    // with the fingerprint that stores pinned.
    for (const QString& path : {keyPath, certPath}) {
        if (QFileInfo::exists(path)) {
            std::fprintf(stderr, "qhq-server: %s exists; not overwritten\n", qPrintable(path));
            return 1;
        }
    }
    // The key is born readable by its owner only; the group (the service's) may read it after.
    QFile key(keyPath);
    // NewOnly also fails if the file appeared after the check above.
    if (!key.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        !key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        std::fprintf(stderr, "qhq-server: cannot create %s\n", qPrintable(keyPath));
        return 1;
    }
    key.close();
    QProcess p;
    // The channels are merged so that, on failure, readAll holds everything openssl printed.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(openssl, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                      QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                      QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                      QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath,
                      QStringLiteral("-days"), QString::number(days), QStringLiteral("-subj"),
                      QStringLiteral("/CN=") + name, QStringLiteral("-addext"),
                      QStringLiteral("subjectAltName=DNS:") + name});
    // Waits at most 60 seconds. A timeout, a crash or a nonzero exit removes both files, including
    // the key file created above, so a rerun is not stopped by the exists check.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "qhq-server: openssl failed:\n%s\n", p.readAll().constData());
        QFile::remove(keyPath);
        QFile::remove(certPath);
        return 1;
    }
    // Group read access is added only after openssl has written the key.
    QFile::setPermissions(
        keyPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    QFile certFile(certPath);
    // The written file is parsed back, so the printed fingerprint is that of the certificate
    // actually on disk.
    const QSslCertificate cert = certFile.open(QIODevice::ReadOnly)
                                     ? QSslCertificate(&certFile, QSsl::Pem)
                                     : QSslCertificate();
    if (cert.isNull()) {
        std::fprintf(stderr, "qhq-server: cannot read back %s\n", qPrintable(certPath));
        return 1;
    }
    std::printf("certificate: %s\nkey: %s\nSHA-256 fingerprint (store parameter TKQHQTLS): %s\n",
                qPrintable(certPath), qPrintable(keyPath), qPrintable(hexFingerprint(cert)));
    // Absolute paths are printed so they hold whatever directory the server later runs from.
    std::printf("server settings: tls/certificate = %s, tls/key = %s\n",
                qPrintable(QFileInfo(certPath).absoluteFilePath()),
                qPrintable(QFileInfo(keyPath).absoluteFilePath()));
    return 0;
}
