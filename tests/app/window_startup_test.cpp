/*
 * Tests how the window connects to a database at start-up, driven by the TKHost parameter and by
 * HQDB keys in an ini file with a [PARAM] section. The store value S keeps the store's SQLite
 * link. A host whose headquarters database cannot be reached closes the link, shows one message,
 * logs it and leaves the form untouched. A reachable PostgreSQL database becomes the link and
 * supplies the parameters, the types and the voucher rows.
 */
#include <QSqlQuery>
#include <QTcpServer>

#include "db/adodb.h"
#include "db/schema.h"
#include "platform/codepage.h"
#include "tests/app/window_fixture.h"

namespace {

// The one message the window shows when the headquarters database cannot be reached; the log line
// also starts with it.
const QString kNoHqDb = QStringLiteral("無法連線到總部票券資料庫,票券作業不能作業");

class StartupTest : public WindowTest {
protected:
    void writeIni(const QString& body) {
        // The ini file is written as a [PARAM] section with CRLF line ends and the encoding of
        // CodePage::encode.
        testsupport::writeBytes(gIniFile, CodePage::encode(QStringLiteral("[PARAM]\r\n") + body));
    }
    QString logText() const { return CodePage::decode(testsupport::readBytes(gLogFile)); }
};

// A loopback port that nobody listens on.
quint16 closedPort() {
    // Listens on a free port and closes it at once, which gives a port number that nothing is
    // listening on.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

TEST_F(StartupTest, StoreHostMeansNoDirectLink) {
    SetParamValue(QStringLiteral("TKHost"), QStringLiteral("S"));
    load();
    EXPECT_TRUE(gCNT.isOpen());
    EXPECT_EQ(gDBType, QStringLiteral("SQLITE"));
    EXPECT_TRUE(host.messages().isEmpty());
}

TEST_F(StartupTest, AnUnreachableHeadquartersDatabaseEndsTheProgram) {
    // Every host in the loop tries this closed port.
    writeIni(QStringLiteral("HQDBPort=%1\r\n").arg(closedPort()));
    // A host that tries to add keys to the connection text is refused like an unreachable
    // one, before anything is opened.
    for (const QString& hqHost :
         {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1;PORT=5433"), QStringLiteral("{x}"),
          QStringLiteral("a=b")}) {
        SCOPED_TRACE(hqHost.toStdString());
        // A failed load closes gCNT, so each later pass reopens the store database before it sets
        // TKHost.
        if (!gCNT.isOpen()) {
            ASSERT_TRUE(gCNT.open(db.connectionText));
        }
        SetParamValue(QStringLiteral("TKHost"), hqHost);
        host.clear();
        // The false argument is passed because the window is expected to end its start-up here.
        load(false);
        EXPECT_FALSE(gCNT.isOpen());
        ASSERT_EQ(host.messages(), QStringList({kNoHqDb}));
        EXPECT_EQ(host.shown[0].request.returnMode, QStringLiteral("N"));
        EXPECT_EQ(host.shown[0].request.title, QStringLiteral("訊息視窗"));
        // The log line is the message, a semicolon, the host as given, then CRLF, so a host such
        // as a=b shows in it unchanged.
        EXPECT_TRUE(logText().contains(kNoHqDb + u';' + hqHost + QStringLiteral("\r\n")))
            << logText().toStdString();
        // Nothing else ran: the boxes keep their designed state.
        EXPECT_EQ(box(QStringLiteral("txtTKDateU(0)"))->text(), QString());
    }
}

TEST_F(StartupTest, AReachableHeadquartersDatabaseGivesTheParametersAndTypes) {
    QV_REQUIRE_PG(pg);
    const QString name = QStringLiteral("QHQ");
    // Drops any QHQ database left by an earlier run before it is created again.
    testsupport::dropPgDatabase(pg, name);
    {
        QSqlDatabase admin = testsupport::openPgDatabase(pg, QStringLiteral("postgres"),
                                                         QStringLiteral("qhq_admin"));
        QSqlQuery(admin).exec(
            QStringLiteral("CREATE DATABASE \"QHQ\" ENCODING 'UTF8' TEMPLATE "
                           "template0"));
        // The admin handle sits in its own scope, so it is gone before removeDatabase drops the
        // qhq_admin connection name.
        admin.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("qhq_admin"));
    {
        Connection hq;
        ASSERT_TRUE(hq.open(testsupport::pgConnectionText(pg, name)));
        applySchema(hq, SchemaKind::Headquarters);
        hq.execute(
            QStringLiteral("insert into xxPARAM (ParamID, ParamValue) values "
                           "('TKQHQIP', 'hq.local'), ('TKFixedLens', '6')"));
        hq.execute(
            QStringLiteral("insert into xxCODE (CodeType, Code, Dscp, ProgCode) values "
                           "('TKType', 'GIFT', '禮券', 'G1')"));
        hq.execute(
            QStringLiteral("insert into tk_i (CSNO, TKBatch, TKType, TKNo, TKPrice, "
                           "StoreID, UStoreID) values ('CS1', 'B01', 'GIFT', '000042', "
                           "500, 'S01', '')"));
        hq.close();
    }
    // The store has parameters of its own that must not be read any more.
    SetParamValue(QStringLiteral("TKQHQIP"), QStringLiteral("store.local"));
    SetParamValue(QStringLiteral("TKFixedLens"), QStringLiteral("9"));
    // TKHost names the PostgreSQL server, and the ini file gives the user, the password and the
    // port.
    SetParamValue(QStringLiteral("TKHost"), pg.host);
    writeIni(QStringLiteral("HQDBUser=%1\r\nHQDBPassword=%2\r\nHQDBPort=%3\r\n")
                 .arg(pg.user, pg.password)
                 .arg(pg.port));

    load();
    EXPECT_TRUE(host.messages().isEmpty()) << host.messages().join(u'|').toStdString();
    EXPECT_EQ(gDBType, QStringLiteral("PG_SQL"));
    // The host from headquarters comes back upper-cased.
    EXPECT_EQ(win->form().HQHostIP, QStringLiteral("HQ.LOCAL"));
    EXPECT_EQ(win->form().FixedLen, 6);
    // Types exist there: no default type.
    EXPECT_EQ(box(QStringLiteral("txtTKType(0)"))->text(), QString());

    // A voucher redeemed now changes the headquarters row.
    win->form().HQHostIP.clear();
    // HQHostIP was cleared on the line before. GIFT exists only in the headquarters xxCODE table,
    // so this redeem works only if gCNT is the headquarters link.
    box(QStringLiteral("txtTKType(0)"))->setText(QStringLiteral("GIFT"));
    QLineEdit* no = box(QStringLiteral("txtTKNo"));
    no->setText(QStringLiteral("42"));
    QTest::keyClick(no, Qt::Key_Return);
    // The typed 42 is padded to FixedLen 6 digits and becomes 000042, the voucher inserted above.
    EXPECT_EQ(no->text(), QStringLiteral("000042"));
    auto rs = gCNT.query(QStringLiteral("select ustoreid from tk_i where tkno = '000042'"));
    ASSERT_FALSE(rs->eof());
    // The redeem wrote the window's store ID, S09, into the headquarters row.
    EXPECT_EQ(rs->text(0), QStringLiteral("S09"));
    rs->close();
    gCNT.close();
    testsupport::dropPgDatabase(pg, name);
}

}  // namespace
