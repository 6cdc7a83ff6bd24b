/*
 * Runs three headquarters server processes against one scratch PostgreSQL database and drives the
 * store-side link against them. One server requires TLS, one offers it and one has no certificate,
 * and the first two share an openssl-made self-signed pair. Each test sets the pin in gTCPTls,
 * connects through basSOCKET_Connect_TCPSrv and checks the outcome three ways: the link's state,
 * the boxes captured by the headless UI host, and the server's log text or database rows. Servers,
 * database and certificate pairs live for the whole suite. SetUp resets the per-test globals and
 * the UI host.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>

#include "core/globals.h"
#include "hqlink/tcplink.h"
#include "platform/codepage.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"

namespace {

// Frame terminator appended to every frame the hand-written greetings below send.
const QByteArray kEnd("\x03", 1);
// Tag passed as the first argument of each statement sent through basSOCKET_SEND_TCPCMD.
const QString kTag = QStringLiteral("QHQ ");

// Created once in the suite database. Rows persist across tests and (TKType, TKNo) is unique, so
// each test inserts its own voucher numbers ("T…", "M…").
const char* const kCreateTkI =
    "create table tk_i (RNo serial primary key, TKType varchar(10), TKNo varchar(30), "
    "TKDateU date, UStoreID varchar(10), TKRemark varchar(100), UpdDate timestamp, "
    "unique (TKType, TKNo))";

using testsupport::Db;

struct Pair {
    QString certificate, key, fingerprint;  // fingerprint as openssl prints it
};

// Merges stderr into stdout and waits up to 60 s. A crashed process reports exit code -1, and the
// caller gets all the text either way.
QString run(const QString& program, const QStringList& args, int* exitCode = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    p.waitForFinished(60000);
    if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAll());
}

// Keeps what follows the first '=' in openssl's output, trimmed: the colon-separated upper-case
// SHA-256 fingerprint.
QString opensslFingerprint(const QString& certificate) {
    const QString out =
        run(QStringLiteral("openssl"),
            {QStringLiteral("x509"), QStringLiteral("-in"), certificate, QStringLiteral("-noout"),
             QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
    return out.section(u'=', 1).trimmed();
}

// A key and a self-signed certificate, made the way an operator would by hand.
Pair makePair(const QTemporaryDir& dir, const QString& name) {
    // The fingerprint stays empty until the files exist and openssl can read the certificate back.
    Pair p{dir.filePath(name + QStringLiteral(".crt")),
           dir.filePath(name + QStringLiteral(".key")),
           {}};
    // -nodes leaves the key unencrypted so the server can load it. The exit code is ignored, and a
    // failure shows up as an empty fingerprint.
    run(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
         QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), p.key,
         QStringLiteral("-out"), p.certificate, QStringLiteral("-days"), QStringLiteral("30"),
         QStringLiteral("-subj"), QStringLiteral("/CN=") + name});
    p.fingerprint = opensslFingerprint(p.certificate);
    return p;
}

int count(const QString& text, const QString& what) {
    return int(text.count(what));
}

// Polls the server's log while pumping the event loop in 20 ms slices for up to 10 s. The final
// check is repeated so that a condition met just as the deadline passes still counts.
bool awaitLog(const testsupport::HqServerProcess& server,
              const std::function<bool(const QString&)>& done) {
    const QDeadlineTimer deadline(10000);
    while (!done(server.log()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done(server.log());
}

class HqTlsTest : public ::testing::Test {
protected:
    // Values index s_servers, so their order must match its three slots.
    enum Kind { Required, Offered, Plain };

    // Without a test PostgreSQL server this returns at once and starts no servers.
    static void SetUpTestSuite() {
        const auto pg = testsupport::testPg();
        if (!pg) return;
        s_pg = *pg;
        s_dir = new QTemporaryDir;
        s_pair = makePair(*s_dir, QStringLiteral("hq"));
        s_other = makePair(*s_dir, QStringLiteral("impostor"));
        // An ASSERT inside a static function only returns from it, so the servers below are then
        // never started.
        ASSERT_FALSE(s_pair.fingerprint.isEmpty()) << "the openssl command made no certificate";
        s_dbName = testsupport::createPgDatabase(s_pg, QStringLiteral("qv_hqtls"));
        Db(s_pg, s_dbName).exec(QLatin1String(kCreateTkI));
        // All three servers share one database and, except Plain, one certificate. Only
        // QHQ_TLS_REQUIRED tells Required from Offered.
        for (const Kind kind : {Required, Offered, Plain}) {
            testsupport::HqServerOptions options;
            if (kind != Plain) {
                options.env.insert(QStringLiteral("QHQ_TLS_CERTIFICATE"), s_pair.certificate);
                options.env.insert(QStringLiteral("QHQ_TLS_KEY"), s_pair.key);
                options.env.insert(
                    QStringLiteral("QHQ_TLS_REQUIRED"),
                    kind == Required ? QStringLiteral("true") : QStringLiteral("false"));
            }
            // A 2 s greeting limit and a 1024-byte pre-greeting limit keep
            // StrangersOverTlsAreBoundLikeOthers quick. That test checks these exact numbers in
            // the log.
            options.env.insert(QStringLiteral("QHQ_GREETING_TIMEOUT_SEC"), QStringLiteral("2"));
            options.env.insert(QStringLiteral("QHQ_PRE_GREETING_BYTES"), QStringLiteral("1024"));
            // Stored before start() so that TearDownTestSuite deletes a server that failed to
            // start, too.
            s_servers[kind] = new testsupport::HqServerProcess;
            if (!s_servers[kind]->start(s_pg, s_dbName, options))
                ADD_FAILURE() << s_servers[kind]->error().toStdString();
        }
    }
    static void TearDownTestSuite() {
        for (auto*& server : s_servers) {
            delete server;
            server = nullptr;
        }
        if (!s_dbName.isEmpty()) testsupport::dropPgDatabase(s_pg, s_dbName);
        s_dbName.clear();
        delete s_dir;
        s_dir = nullptr;
    }
    // Each test gets a fresh UI host to capture boxes and fresh TCP globals. The log and error
    // files go into the test's own temporary directory, where AWrongOrBadPinSendsNothing reads
    // gLogFile back.
    void SetUp() override {
        setUiHost(&host);
        resetTCPState();
        gTCPWaitSec = 5;
        gLogFile = dir.filePath(QStringLiteral("QV318.LOG"));
        gErrFile = dir.filePath(QStringLiteral("QV318.ERR"));
    }
    // The link is closed while the UI host is still set, so anything shown during the close is
    // still captured.
    void TearDown() override {
        link.close();
        setUiHost(nullptr);
        gLogFile.clear();
        gErrFile.clear();
    }
    static testsupport::HqServerProcess& server(Kind kind) { return *s_servers[kind]; }
    bool connectTo(Kind kind, TcpLink& l) {
        return basSOCKET_Connect_TCPSrv(server(kind).host(), server(kind).portText(), {}, l);
    }
    // Marks type-A voucher `no` as redeemed at `store`. It returns whether the send succeeded and
    // discards the reply text.
    bool redeem(TcpLink& l, const QString& no, const QString& store) {
        QString reply;
        return basSOCKET_SEND_TCPCMD(
            kTag, QStringLiteral("SERVER"),
            QStringLiteral("update tk_i set ustoreid = '%1' , tkremark = '門市回收' Where tktype = "
                           "'A'   and tkno = '%2'")
                .arg(store, no),
            reply, l);
    }
    // Texts of every box shown since the last clear, in order.
    QStringList boxes() const {
        QStringList texts;
        for (const auto& s : host.shown) texts << s.text;
        return texts;
    }

    static inline testsupport::PgServer s_pg;
    static inline QString s_dbName;
    static inline QTemporaryDir* s_dir = nullptr;
    static inline Pair s_pair, s_other;
    static inline testsupport::HqServerProcess* s_servers[3] = {};
    QTemporaryDir dir;
    HeadlessUiHost host;
    TcpLink link;
};

// Every accepted spelling of the pin must give an encrypted link. Three statements then travel
// over a single TLS session.
TEST_F(HqTlsTest, ThePinnedCertificateCarriesStatementsOnOneHandshake) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(
        QStringLiteral("insert into tk_i (TKType, TKNo) values ('A', 'T0001'), ('A', 'T0002'), "
                       "('A', 'T0003')"));
    // However the fingerprint was copied: openssl's colons, bare lower-case hex, blanks.
    const QString bare = s_pair.fingerprint.toLower().remove(u':');
    // Four pins: openssl's own form; bare lower-case hex; the 64 hex digits split 32 + 32 with
    // blanks around; a comma list whose right fingerprint comes second.
    const QStringList spellings{s_pair.fingerprint, bare,
                                u' ' + bare.left(32) + u' ' + bare.mid(32) + u' ',
                                s_other.fingerprint + u',' + s_pair.fingerprint};
    for (const QString& pin : spellings) {
        SCOPED_TRACE(pin.toStdString());
        gTCPTls = pin;
        TcpLink l;
        ASSERT_TRUE(connectTo(Required, l)) << l.gTCPReply.toStdString();
        EXPECT_TRUE(l.isEncrypted());
        l.close();
    }
    // Baseline taken after the loop's connections, so the check below counts only the link opened
    // next.
    const int handshakes = count(server(Required).log(), QStringLiteral(" encrypted: TLS"));
    gTCPTls = s_pair.fingerprint;
    ASSERT_TRUE(connectTo(Required, link));
    for (const QString no :
         {QStringLiteral("T0001"), QStringLiteral("T0002"), QStringLiteral("T0003")})
        ASSERT_TRUE(redeem(link, no, QStringLiteral("S01"))) << link.gTCPReply.toStdString();
    EXPECT_EQ(db.value(QStringLiteral("select string_agg(ustoreid || tkremark, ',' order by tkno) "
                                      "from tk_i where tkno like 'T%'")),
              QStringLiteral("S01門市回收,S01門市回收,S01門市回收"));
    // Three statements, one handshake: the link is kept.
    EXPECT_EQ(count(server(Required).log(), QStringLiteral(" encrypted: TLS")), handshakes + 1);
    EXPECT_TRUE(boxes().isEmpty()) << boxes().join(u'|').toStdString();
}

TEST_F(HqTlsTest, AWrongOrBadPinSendsNothing) {
    QV_REQUIRE_PG(pg);
    // Three pins: a well-formed fingerprint of the other certificate; a far too short one; the
    // right one with its last hex digit replaced by "ZZ" (95 characters become 96).
    const struct {
        QString pin;
        QString notice;
    } cases[] = {
        {s_other.fingerprint, QStringLiteral("總部憑證指紋不符，未傳送")},
        {QStringLiteral("AB:CD:EF"),
         QStringLiteral("總部憑證指紋設定錯誤（門市參數 TKQHQTLS），未傳送")},
        {s_pair.fingerprint.left(94) + QStringLiteral("ZZ"),
         QStringLiteral("總部憑證指紋設定錯誤（門市參數 TKQHQTLS），未傳送")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin.toStdString());
        host.shown.clear();
        // Log snapshot taken before connecting, so only this case's lines are compared.
        const QString before = server(Offered).log();
        gTCPTls = c.pin;
        EXPECT_FALSE(connectTo(Offered, link));
        EXPECT_EQ(boxes(), QStringList{c.notice});
        // The notice also becomes the link's reply text.
        EXPECT_EQ(link.gTCPReply, c.notice);  // what the outbox records
        EXPECT_TRUE(CodePage::decode(testsupport::readBytes(gLogFile)).contains(c.notice));
        link.close();
        // Only the first case is well formed, so only it gets as far as a TLS handshake. The
        // server must then log the connection and disconnection but no greeting and no TCPCNT.
        if (c.notice.contains(QStringLiteral("不符"))) {
            // It reached the server, which heard the handshake end and nothing else.
            ASSERT_TRUE(awaitLog(server(Offered), [&](const QString& log) {
                return count(log, QStringLiteral(" disconnected")) >
                       count(before, QStringLiteral(" disconnected"));
            }));
            const QString after = server(Offered).log().mid(before.size());
            EXPECT_TRUE(after.contains(QStringLiteral("connected from"))) << after.toStdString();
            EXPECT_FALSE(after.contains(QStringLiteral("greet"))) << after.toStdString();
            EXPECT_FALSE(after.contains(QStringLiteral("TCPCNT"))) << after.toStdString();
        } else {
            // A malformed pin is rejected before any socket opens, so the server log is unchanged.
            EXPECT_EQ(server(Offered).log(), before);  // never even connected
        }
    }
}

TEST_F(HqTlsTest, PlainAndTlsMustMatchOnBothEnds) {
    QV_REQUIRE_PG(pg);
    // A plain store at a server that requires TLS hears why.
    gTCPTls.clear();
    // Empty pin means plain. The Required server refuses it and the link ends with status "10" and
    // one box that names the setting TKQHQTLS.
    EXPECT_FALSE(connectTo(Required, link));
    EXPECT_EQ(link.gTCPStatus, QStringLiteral("10"));
    ASSERT_EQ(boxes().size(), 1);
    EXPECT_TRUE(boxes().first().contains(QStringLiteral("總部只接受加密連線")))
        << boxes().first().toStdString();
    EXPECT_TRUE(boxes().first().contains(QStringLiteral("TKQHQTLS")));
    EXPECT_TRUE(awaitLog(server(Required), [](const QString& log) {
        return log.contains(QStringLiteral("plain connection refused: tls/required"));
    }));
    link.close();

    // A TLS store at a server without a certificate: a clear failure, nothing sent in clear.
    host.shown.clear();
    gTCPTls = s_pair.fingerprint;
    // The client starts TLS with a server that has no certificate. It must fail with one box, and
    // the server must never log a greeting.
    EXPECT_FALSE(connectTo(Plain, link));
    ASSERT_EQ(boxes().size(), 1);
    EXPECT_TRUE(boxes().first().startsWith(QStringLiteral("無法與總部建立加密連線，未傳送")))
        << boxes().first().toStdString();
    EXPECT_TRUE(awaitLog(server(Plain), [](const QString& log) {
        return log.contains(QStringLiteral("began a TLS handshake, but no tls/certificate is set"));
    }));
    EXPECT_FALSE(server(Plain).log().contains(QStringLiteral("greeted")));
}

TEST_F(HqTlsTest, AServerThatOffersTlsServesPlainStoresToo) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(
        QStringLiteral("insert into tk_i (TKType, TKNo) values ('A', 'M0001'), ('A', 'M0002')"));
    // gTCPTls is read at connect time, so changing it between the two connections gives one
    // encrypted and one plain link open side by side.
    gTCPTls = s_pair.fingerprint;
    TcpLink encrypted;
    ASSERT_TRUE(connectTo(Offered, encrypted)) << encrypted.gTCPReply.toStdString();
    gTCPTls.clear();
    TcpLink plain;
    ASSERT_TRUE(connectTo(Offered, plain)) << plain.gTCPReply.toStdString();
    EXPECT_TRUE(encrypted.isEncrypted());
    EXPECT_FALSE(plain.isEncrypted());
    // Both open at once, each its own statement.
    EXPECT_TRUE(redeem(encrypted, QStringLiteral("M0001"), QStringLiteral("S01")));
    EXPECT_TRUE(redeem(plain, QStringLiteral("M0002"), QStringLiteral("S02")));
    EXPECT_EQ(db.value(QStringLiteral("select string_agg(ustoreid, ',' order by tkno) from tk_i "
                                      "where tkno like 'M%'")),
              QStringLiteral("S01,S02"));
    EXPECT_TRUE(boxes().isEmpty()) << boxes().join(u'|').toStdString();
}

// The protections of connections that have not greeted hold inside TLS too.
TEST_F(HqTlsTest, StrangersOverTlsAreBoundLikeOthers) {
    QV_REQUIRE_PG(pg);
    // Raw QSslSocket with verification off, because the server's certificate is self-signed and no
    // pin is checked here. With silentFirst the client stays quiet for 500 ms before starting TLS.
    auto open = [&](QSslSocket& s, bool silentFirst) {
        s.setPeerVerifyMode(QSslSocket::VerifyNone);
        s.connectToHost(server(Offered).host(), server(Offered).port());
        if (!s.waitForConnected(5000)) return false;
        // Silent a while, so the server sets it aside before its first byte.
        // (Nothing outside tells when the server did: the wait is longer than that.)
        if (silentFirst) QThread::msleep(500);
        s.startClientEncryption();
        return s.waitForEncrypted(5000);
    };
    // Sends a greeting, reads until a terminator, 5 s or a 200 ms lull, and returns the first 12
    // bytes. A welcome reply starts with "QHQ TCPCNT00".
    auto greet = [](QSslSocket& s) {
        s.write(QByteArray("QHQ TCPCNT006093") + kEnd);
        QByteArray got;
        const QDeadlineTimer deadline(5000);
        while (!got.contains(kEnd) && !deadline.hasExpired() && s.waitForReadyRead(200))
            got += s.readAll();
        return got.left(12);
    };
    // Up to 8 s, well beyond the server's 2 s greeting limit.
    auto closed = [](QSslSocket& s) {
        return s.state() == QAbstractSocket::UnconnectedState || s.waitForDisconnected(8000);
    };

    // Silent before TLS, yet still greeted afterwards.
    QSslSocket parked;
    ASSERT_TRUE(open(parked, true)) << parked.errorString().toStdString();
    EXPECT_EQ(greet(parked), QByteArray("QHQ TCPCNT00"));

    // A store slow in the middle of its handshake (checking the certificate) is not set
    // aside there: the handshake goes on where it stood.
    QSslSocket slow;
    // The self-signed certificate raises sslErrors. Sleeping 500 ms there stalls the handshake
    // midway before it goes on.
    QObject::connect(&slow, &QSslSocket::sslErrors, &slow, [&slow] {
        QThread::msleep(500);
        slow.ignoreSslErrors();
    });
    slow.connectToHostEncrypted(server(Offered).host(), server(Offered).port());
    ASSERT_TRUE(slow.waitForEncrypted(5000)) << slow.errorString().toStdString();
    EXPECT_EQ(greet(slow), QByteArray("QHQ TCPCNT00"));

    // TLS is up but no greeting follows, so the 2 s limit must close it.
    QSslSocket silent;
    ASSERT_TRUE(open(silent, false));
    EXPECT_TRUE(closed(silent));
    QSslSocket chatty;
    // 2048 bytes without a greeting, over the 1024-byte limit.
    ASSERT_TRUE(open(chatty, false));
    chatty.write(QByteArray(2048, 'x'));
    EXPECT_TRUE(closed(chatty));
    const QString log = server(Offered).log();
    EXPECT_TRUE(log.contains(QStringLiteral("did not greet within 2 s")));
    EXPECT_TRUE(log.contains(QStringLiteral("sent over 1024 bytes without greeting")));
}

// The server's tls-selfsigned command writes qhq-server.crt and qhq-server.key into the given
// directory. It prints the fingerprint after "TKQHQTLS): " and must refuse to overwrite an
// existing pair.
TEST_F(HqTlsTest, TheServerMakesAPairAndRefusesHalfASetting) {
    QV_REQUIRE_PG(pg);
    const QString exe = testsupport::HqServerProcess::executable();
    const QString made = dir.filePath(QStringLiteral("tls"));
    int code = -1;
    const QString out = run(exe, {QStringLiteral("tls-selfsigned"), made}, &code);
    ASSERT_EQ(code, 0) << out.toStdString();
    const QString crt = made + QStringLiteral("/qhq-server.crt");
    const QString key = made + QStringLiteral("/qhq-server.key");
    const QString printed =
        QRegularExpression(QStringLiteral("TKQHQTLS\\): ([0-9A-F:]{95})")).match(out).captured(1);
    EXPECT_EQ(printed, opensslFingerprint(crt)) << out.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(key).constData(), &st), 0);
    // The key is readable by owner and group only, writable by owner.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Never over a pair in use.
    const QByteArray before = testsupport::readBytes(key);
    // Comma expression: run() fills `code`, then `code` is compared. A second run must exit 1 and
    // leave the key's bytes unchanged.
    EXPECT_EQ((run(exe, {QStringLiteral("tls-selfsigned"), made}, &code), code), 1);
    EXPECT_EQ(testsupport::readBytes(key), before);

    // The pair serves, pinned by what the command printed.
    testsupport::HqServerProcess made_server;
    testsupport::HqServerOptions options;
    options.env.insert(QStringLiteral("QHQ_TLS_CERTIFICATE"), crt);
    options.env.insert(QStringLiteral("QHQ_TLS_KEY"), key);
    // "yes" is accepted as a true value for the required setting.
    options.env.insert(QStringLiteral("QHQ_TLS_REQUIRED"), QStringLiteral("yes"));
    ASSERT_TRUE(made_server.start(pg, s_dbName, options)) << made_server.error().toStdString();
    gTCPTls = printed;
    EXPECT_TRUE(basSOCKET_Connect_TCPSrv(made_server.host(), made_server.portText(), {}, link));
    EXPECT_TRUE(
        made_server.log().contains(QStringLiteral("TLS required, certificate SHA-256 ") + printed));

    // Settings that cannot work stop the start with the setting named.
    const struct {
        QMap<QString, QString> env;
        QString message;
    } bad[] = {
        {{{QStringLiteral("QHQ_TLS_REQUIRED"), QStringLiteral("true")}},
         QStringLiteral("tls/required needs tls/certificate")},
        {{{QStringLiteral("QHQ_TLS_CERTIFICATE"), crt}},
         QStringLiteral("tls/certificate and tls/key go together")},
        {{{QStringLiteral("QHQ_TLS_CERTIFICATE"), crt}, {QStringLiteral("QHQ_TLS_KEY"), crt}},
         QStringLiteral("tls/key: no unencrypted PEM private key")},
        {{{QStringLiteral("QHQ_TLS_CERTIFICATE"), key}, {QStringLiteral("QHQ_TLS_KEY"), key}},
         QStringLiteral("tls/certificate: no PEM certificate")},
        {{{QStringLiteral("QHQ_TLS_REQUIRED"), QStringLiteral("maybe")}},
         QStringLiteral("bad value for tls/required")},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.message.toStdString());
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // QHQ_ variables inherited from the test's own environment are stripped, so only the
        // case's variables reach the server.
        for (const QString& k : env.keys())
            if (k.startsWith(QLatin1String("QHQ_"))) env.remove(k);
        for (auto it = b.env.begin(); it != b.env.end(); ++it) env.insert(it.key(), it.value());
        p.setProcessEnvironment(env);
        // Port 0 so that a configuration the server accepts would not clash over a fixed port.
        p.start(exe, {QStringLiteral("--port"), QStringLiteral("0")});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2);
        EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains(b.message));
    }
}

}  // namespace
