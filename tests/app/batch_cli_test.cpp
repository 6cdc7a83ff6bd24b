// QV318 --batch as a user runs it: the real program as a child process on a demo store (SQLite
// or PostgreSQL), headquarters the real qhq-server or a scripted stand-in on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDate>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <functional>

#include "app/demo/demodata.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/schema.h"
#include "platform/codepage.h"
#include "platform/usersettings.h"
#include "suite/rights.h"
#include "tests/app/installation.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/voucher/scripted_hq.h"

// Readable failures.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Tails that a sent change carries after its result when headquarters took it (kSent) or could not
// be reached (kUnreachable).
const QString kSent = QStringLiteral("成功修改票券記錄");
const QString kUnreachable = QStringLiteral("無法連線到總部系統主機");

// What one run left behind; code is -1 when the child crashed or was killed instead of exiting.
struct Outcome {
    int code = -1;
    QByteArray bytes;         // standard output as written
    QList<QStringList> rows;  // its CSV records, caption line first
    QString err;
};

// The program's CSV: fields in quotes where needed, CRLF line ends.
QList<QStringList> parseCsv(QString text) {
    // A record ends only at CRLF outside quotes; a bare LF stays in the field, and text after the
    // last CRLF is dropped. Doubled quotes inside a quoted field give one quote, so "a, ""b"""
    // reads as a, "b".
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text.at(i + 1) == u'"') {
                field += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row << field;
            field.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            row << field;
            rows << row;
            row.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return rows;
}

enum class Store { Sqlite, Pg };

// Runs each test once per store kind. SetUp lays out a fresh installation in a temporary folder
// with a demo store, a rights database and the program handed over there; TearDown drops any
// PostgreSQL databases made for the test.
class BatchCli : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        pg = testsupport::testPg();
        const Store kind = storeKind();
        // In CI a missing PostgreSQL fails the test instead of skipping it, so the PostgreSQL half
        // cannot silently stop running.
        if (kind == Store::Pg && !pg) {
            if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI";
            GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";
        }
        settings = dir.filePath(QStringLiteral("settings"));
        // batch gives the child the same value, so test and child share one settings folder for
        // the handoff.
        qputenv("QV_SUITE_SETTINGS", settings.toUtf8());
        demo::layOutInstallation(dir.path());
        if (kind == Store::Sqlite) {
            storeText = demo::createStore(dir.filePath(QStringLiteral("DAT/store.db")), 20);
        } else {
            storeDb = testsupport::createPgDatabase(*pg, QStringLiteral("qvt_batch"));
            storeText = testsupport::pgConnectionText(*pg, storeDb);
            Connection cn;
            ASSERT_TRUE(cn.open(storeText));
            applySchema(cn, SchemaKind::Store);
            demo::fillStore(cn, 20);
        }
        // store stays open for the assertions that read vouchers back after each run.
        ASSERT_TRUE(store.open(storeText));
        rightsText = demo::createRights(dir.filePath(QStringLiteral("DAT/rights.db")));
        exe = testsupport::handOverInstallation(QDir(dir.path()), storeText);
        ASSERT_FALSE(exe.isEmpty());
    }
    // Stops the server and closes the connections before the databases they use are dropped.
    void TearDown() override {
        server.stop();
        hq.close();
        store.close();
        if (pg && !hqDb.isEmpty()) testsupport::dropPgDatabase(*pg, hqDb);
        if (pg && !storeDb.isEmpty()) testsupport::dropPgDatabase(*pg, storeDb);
        qunsetenv("QV_SUITE_SETTINGS");
    }
    // Virtual so that BatchCliArgs can fix the store kind without a test parameter.
    virtual Store storeKind() const { return GetParam(); }

    // Writes the bytes unchanged, so the test controls encoding, byte-order mark and line ends.
    QString list(const QByteArray& bytes, const QString& name = QStringLiteral("list.csv")) {
        const QString path = dir.filePath(name);
        testsupport::writeBytes(path, bytes);
        return path;
    }

    // Runs the batch as the menu program would start it for `user`; `started` runs once the
    // child is up. Events run meanwhile (a scripted headquarters answers in this process).
    Outcome batch(QStringList args, const QString& user = QStringLiteral("super"),
                  const std::function<void(QProcess&)>& started = {}) {
        // Only "super" gets the SUPER group; every other user is handed over as CLERK.
        const QString group = user == u"super" ? QStringLiteral("SUPER") : QStringLiteral("CLERK");
        // Written again for every run, because SetRight clears these keys after reading them.
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kCntStr, rightsText);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kUserID, user);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kGrpID, group);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_SUITE_SETTINGS"), settings);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path());
        // A local event loop instead of waitForFinished, so a scripted headquarters in this
        // process can answer while the child runs. The loop ends when the child exits, on a start
        // error, or after 120000 ms.
        QEventLoop loop;
        QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&p, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        p.start(exe, args);
        // started gets the child only once it is really running, for example to learn its process
        // ID.
        if (p.waitForStarted(10000) && started) started(p);
        // The loop is skipped when the child already ended or never started, since finished would
        // not come again.
        if (p.state() != QProcess::NotRunning) loop.exec();
        EXPECT_EQ(p.state(), QProcess::NotRunning);
        // A child still running after the timeout is killed, and its crash exit then gives code
        // -1.
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
        Outcome o;
        o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        o.bytes = p.readAllStandardOutput();
        // Standard output is decoded as UTF-8 for parseCsv; err keeps the messages the tests
        // search.
        o.rows = parseCsv(QString::fromUtf8(o.bytes));
        o.err = QString::fromUtf8(p.readAllStandardError());
        return o;
    }

    // Used date, store and remark of one voucher; DelMark after a '|'.
    QString row(const QString& type, int number) {
        // The number is padded to eight digits, so 11 is looked up as 00000011.
        auto rs = store.query(QStringLiteral("select TKDateU, UStoreID, TKRemark, DelMark from "
                                             "tk_i where tktype = '%1' and tkno = '%2'")
                                  .arg(type)
                                  .arg(number, 8, 10, QLatin1Char('0')));
        // "(none)" marks a voucher missing from tk_i, which is not the same as an untouched one.
        if (rs->eof()) return QStringLiteral("(none)");
        const QVariant d = rs->value(0);
        QStringList parts{d.isNull() ? QString() : d.toDate().toString(Qt::ISODate), rs->text(1),
                          rs->text(2)};
        // Empty parts are dropped before joining, so an untouched voucher reads "|", one used at
        // S001 without a remark reads the date and " S001|", and a voided one ends in "|V".
        parts.removeAll(QString());
        const QString text = parts.join(u' ') + u'|' + rs->text(3);
        rs->close();
        return text;
    }
    qint64 count(const QString& sql) {
        auto rs = store.query(sql);
        // -1 when the query gives no row.
        const qint64 n = rs->eof() ? -1 : rs->value(0).toLongLong();
        rs->close();
        return n;
    }

    // Needs pg. Builds a PostgreSQL headquarters database with demo data, starts the real
    // qhq-server on it and points the store at loopback through TKQHQIP.
    void startHeadquarters() {
        hqDb = testsupport::createPgDatabase(*pg, QStringLiteral("qvt_batch_hq"));
        ASSERT_TRUE(hq.open(testsupport::pgConnectionText(*pg, hqDb)));
        demo::fillHeadquarters(hq, 20);
        ASSERT_TRUE(server.start(*pg, hqDb)) << server.error().toStdString();
        demo::setParam(store, QStringLiteral("TKQHQIP"), QStringLiteral("127.0.0.1"));
    }

    QTemporaryDir dir;
    std::optional<testsupport::PgServer> pg;
    QString settings, storeText, rightsText, exe, storeDb, hqDb;
    Connection store, hq;
    testsupport::HqServerProcess server;
    // today is in the database's ISO form, todayShown in the slash form the program prints.
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    const QString todayShown = QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd"));
};

// Refused before a voucher is touched: exit 2 for what the user wrote, 3 for a right the
// signed-in user lacks.
class BatchCliArgs : public BatchCli {
protected:
    // These tests run once, on SQLite only.
    Store storeKind() const override { return Store::Sqlite; }
};

// Each case must end with its exit code, name the reason on standard error, and write nothing to
// standard output.
TEST_F(BatchCliArgs, BadArgumentsAndMissingRightsChangeNothing) {
    const QString good = list("GC500,1\n");
    const struct {
        QStringList args;
        const char* user;
        int code;
        const char* says;
    } cases[] = {
        {{"--batch"}, "super", 2, "選項缺少值: --batch"},
        {{"--batch", ""}, "super", 2, "需指定清單檔案"},
        {{"--batch", good, "--op", "delete"}, "super", 2, "不明的作業: delete"},
        {{"--batch", good, "--bogus"}, "super", 2, "不明的選項: --bogus"},
        {{"--batch", good, "--port", "0"}, "super", 2, "連接埠不正確: 0"},
        {{"--batch", dir.filePath("missing.csv")}, "super", 2, "無法讀取清單"},
        {{"--batch", good, "--date", "2024/13/01"}, "super", 2, "日期格式錯誤: 2024/13/01"},
        {{"--batch", good, "--store", "S002"}, "super", 2, "門市只能以本店 S001 作業"},
        {{"--batch", good, "--out", dir.filePath("no/such/folder.csv")}, "super", 2, "無法寫入"},
        {{"--batch", good, "--op", "void"}, "clerk", 3, "沒有修改權限"},
        {{"--batch", good, "--op", "cancel"}, "clerk", 3, "沒有修改權限"},
    };
    // Every case uses the same good list, so GC500 1 must still be untouched after all of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Outcome r = batch(c.args, QString::fromLatin1(c.user));
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.says))) << r.err.toStdString();
        EXPECT_TRUE(r.bytes.isEmpty());
    }
    // Still untouched after all eleven refusals.
    EXPECT_EQ(row("GC500", 1), QStringLiteral("|"));
    // The clerk may redeem. Paths are the caller's, though the program works in its folder.
    const Outcome r =
        batch({"--batch", "list.csv", "--out", "result.csv"}, QStringLiteral("clerk"));
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    // Redeemed today at the store S001, with no remark.
    EXPECT_EQ(row("GC500", 1), today + QStringLiteral(" S001|"));
    // Cell 11 of the first record is the outcome text.
    EXPECT_EQ(parseCsv(QString::fromUtf8(testsupport::readBytes(dir.filePath("result.csv"))))
                  .value(1)
                  .value(11),
              QStringLiteral("票券回收"));
}

// At headquarters the store is not fixed: a redemption names one of the table store.
TEST_F(BatchCliArgs, HeadquartersNamesTheStore) {
    // The rights database and settings are made for APID QHQ, the headquarters case of this test.
    const QString apid = QStringLiteral("QHQ");
    rightsText = demo::createRights(dir.filePath(QStringLiteral("DAT/rights-hq.db")), apid);
    testsupport::handOverSettings(apid, storeText);
    const QString good = list("GC500,1\n");
    // Without --store the redemption is refused with exit 2.
    Outcome r = batch({"--batch", good});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("回收票券時，一定要指定回收的分店")))
        << r.err.toStdString();
    r = batch({"--batch", good, "--store", "S999"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("沒有這個分店: S999"))) << r.err.toStdString();
    // Neither refusal touched the voucher.
    EXPECT_EQ(row("GC500", 1), QStringLiteral("|"));
    // A known store: the redemption is recorded under S002.
    r = batch({"--batch", good, "--store", "S002"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(row("GC500", 1), today + QStringLiteral(" S002|"));
}

// Good, refused and unreadable lines: each listed with its line number, nothing done for the
// unreadable ones, the rest goes on; then a run that stops at its first refusal.
TEST_P(BatchCli, ListsEveryLineAndDoesOnlyTheReadableOnes) {
    // GC100 11 is made already used at S002, so the list's twelfth line must be refused and its
    // report must show S002.
    store.execute(
        QStringLiteral("update tk_i set tkdateu = '2024-05-01', ustoreid = 'S002' "
                       "where tktype = 'GC100' and tkno = '00000011'"));
    const QByteArray text =
        "GC500,1,\xE7\xAC\xAC\xE4\xB8\x80\xE5\xBC\xB5\n"  // 第一張
        "GC500, 00000002 \r\n"
        "\n"
        "GC500,1\n"
        "XX,3\n"
        "GC100,99\n"
        "GC100,\n"
        "GC100,123456789\n"
        "\"GC100\",\"4\",\"a, \"\"b\"\"\"\n"
        "GC100,5\t6\n"
        "CG,7,x,y\n"
        "GC100,11\n"
        "\"CG\",\"8\n"
        "CG,9\"\n"
        "CG,10";
    const QString out = dir.filePath(QStringLiteral("out.csv"));
    Outcome r = batch({"--batch", list(text), "--out", out});
    // Exit 1 because some lines were not done; the report goes to the --out file, not to standard
    // output.
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_TRUE(r.bytes.isEmpty());
    const QByteArray written = testsupport::readBytes(out);
    // The written report starts with a UTF-8 byte-order mark.
    EXPECT_TRUE(written.startsWith("\xEF\xBB\xBF"));
    const QList<QStringList> rows = parseCsv(QString::fromUtf8(written));
    ASSERT_EQ(rows.size(), 14) << written.toStdString();
    EXPECT_EQ(rows[0].join(u','), QStringLiteral("行號,序號,券別,券號,批次號,價格,售出日,售出單位,"
                                                 "使用日,回收單位,備註說明,作業訊息"));
    const struct {
        int line;
        const char* serial;
        const char* number;
        const char* store;
        const char* outcome;
    } expected[] = {
        {1, "1", "00000001", "S001", "票券回收"},
        {2, "2", "00000002", "S001", "票券回收"},
        {4, "3", "00000001", "S001", "已使用，不可重複回收"},
        {5, "", "3", "", "無法讀取：不明的券別 XX"},
        {6, "", "00000099", "", "所指定的票券號不存在:00000099"},
        {7, "", "", "", "無法讀取：票券號碼空白"},
        {8, "", "123456789", "", "無法讀取：輸入的票券號碼太長"},
        {9, "4", "00000004", "S001", "票券回收"},
        {10, "", "5\t6", "", "無法讀取：含有控制字元或無法解讀的字元"},
        {11, "", "7", "", "無法讀取：欄位太多（券別,券號,備註說明）"},
        {12, "5", "00000011", "S002", "已使用，不可重複回收"},
        {13, "", "8\nCG,9", "", "無法讀取：含有控制字元或無法解讀的字元"},
        {15, "6", "00000010", "S001", "票券回收"},
    };
    for (int i = 0; i < int(std::size(expected)); ++i) {
        const auto& e = expected[i];
        const QStringList& cells = rows[i + 1];
        SCOPED_TRACE(cells.join(u',').toStdString());
        ASSERT_EQ(cells.size(), 12);
        EXPECT_EQ(cells[0], QString::number(e.line));
        EXPECT_EQ(cells[1], QString::fromUtf8(e.serial));
        // Control characters leave one line per record.
        EXPECT_EQ(cells[3], QString::fromUtf8(e.number).replace(u'\t', u' ').replace(u'\n', u' '));
        EXPECT_EQ(cells[9], QString::fromUtf8(e.store));
        EXPECT_EQ(cells[11], QString::fromUtf8(e.outcome));
    }
    // The grid's own cells: type name, batch, price, dates, remark as given.
    EXPECT_EQ(rows[1].mid(2, 2) + rows[1].mid(5, 1) + rows[1].mid(8, 3),
              (QStringList{"五百元禮券", "00000001", "500", todayShown, "S001", "第一張"}));
    // The quoted remark's comma and doubled quotes come back as one field.
    EXPECT_EQ(rows[8][10], QStringLiteral("a, \"b\""));
    // The report shows the date with slashes, while the database holds 2024-05-01.
    EXPECT_EQ(rows[11][8], QStringLiteral("2024/05/01"));
    // 13 counts the records read, not the 15 physical lines.
    EXPECT_TRUE(r.err.contains(QStringLiteral("批次作業: 票券回收，回收分店 S001，回收日 ") +
                               todayShown + QStringLiteral("，13 行（UTF-8）")))
        << r.err.toStdString();
    // 4 done, 3 not done and 6 unreadable make the 13 records.
    EXPECT_TRUE(r.err.contains(
        QStringLiteral("批次作業結束：已處理 13 / 13 行：完成 4，未完成 3，無法讀取 6")))
        << r.err.toStdString();

    // The remark given on the list is stored with the redemption.
    EXPECT_EQ(row("GC500", 1), today + QStringLiteral(" S001 第一張|"));
    EXPECT_EQ(row("GC500", 2), today + QStringLiteral(" S001|"));
    EXPECT_EQ(row("GC100", 4), today + QStringLiteral(" S001 a, \"b\"|"));
    EXPECT_EQ(row("CG", 10), today + QStringLiteral(" S001|"));
    EXPECT_EQ(row("GC100", 11), QStringLiteral("2024-05-01 S002|"));
    // The vouchers of refused and unreadable lines stayed untouched.
    for (const auto& [type, number] :
         {std::pair{"GC100", 3}, {"GC500", 3}, {"GC100", 5}, {"CG", 7}, {"CG", 8}, {"CG", 9}})
        EXPECT_EQ(row(QString::fromLatin1(type), number), QStringLiteral("|")) << type << number;

    // Stops at the first line not done, as a range stops; the lines after it are untouched.
    r = batch({"--batch", list("CG,12\nCG,12\nCG,13\n"), "--stop-at-first"});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    // The second CG 12 is refused, so CG 13 never runs: a caption row plus two records.
    ASSERT_EQ(r.rows.size(), 3) << r.bytes.toStdString();
    EXPECT_EQ(r.rows[2][11], QStringLiteral("已使用，不可重複回收"));
    EXPECT_TRUE(r.err.contains(QStringLiteral("已停止：已處理 2 / 3 行")));
    EXPECT_EQ(row("CG", 13), QStringLiteral("|"));
}

// Void and cancel for a user with the update right, a given date, and the list in each
// encoding the store may have it in.
TEST_P(BatchCli, OperationsDatesAndEncodings) {
    // The assert pins the bytes CodePage::encode gives, so a change in that mapping fails here
    // rather than in the encoding check below.
    const QByteArray big5 = CodePage::encode(QStringLiteral("GC100,3,禮券\r\n"));
    ASSERT_EQ(big5, QByteArray("GC100,3,\xC2\xA7\xA8\xE9\r\n"));
    // The same single line as UTF-8 with a byte-order mark, UTF-8 without one, and CP950; the
    // start message must name the encoding the program detected.
    const struct {
        QByteArray text;
        const char* encoding;
        int number;
    } lists[] = {
        {"\xEF\xBB\xBFGC100,1,\xE7\xA6\xAE\xE5\x88\xB8\n", "UTF-8", 1},
        {"GC100,2,\xE7\xA6\xAE\xE5\x88\xB8\n", "UTF-8", 2},
        {big5, "CP950", 3},
    };
    for (const auto& l : lists) {
        // --date in compact yyyyMMdd form; the program reports it with slashes.
        const Outcome r = batch({"--batch", list(l.text), "--date", "20240502"});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(
            QStringLiteral("回收日 2024/05/02，1 行（%1）").arg(QString::fromLatin1(l.encoding))))
            << r.err.toStdString();
        EXPECT_EQ(row("GC100", l.number), QStringLiteral("2024-05-02 S001 禮券|"));
    }

    // GC100 1 was redeemed above, so voiding it is refused while GC100 5 is voided; the one
    // refusal makes exit 1.
    Outcome r = batch({"--batch", list("GC100,1\nGC100,5\n"), "--op", "void"});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    ASSERT_EQ(r.rows.size(), 3);
    EXPECT_EQ(r.rows[1][11], QStringLiteral("已回收，不可作廢票券"));
    EXPECT_EQ(r.rows[2][11], QStringLiteral("票券作廢"));
    EXPECT_EQ(row("GC100", 5), today + QStringLiteral(" S001|V"));

    // Cancel clears both the redemption of 1 and the void of 5, and exit 0 shows neither line was
    // refused.
    r = batch({"--batch", list("GC100,1\nGC100,5\n"), "--op", "cancel"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.rows.value(2).value(11), QStringLiteral("已取消回收"));
    // Cancel leaves the remark.
    EXPECT_EQ(row("GC100", 1), QStringLiteral("禮券|"));
    EXPECT_EQ(row("GC100", 5), QStringLiteral("|"));
    // One log row for each cancelled line.
    EXPECT_EQ(count(QStringLiteral("select count(*) from xxAPLOG where ActionID = '票券取消回收'")),
              2);
}

// Forwarding on: every change reaches headquarters over the real qhq-server, a voucher taken
// there is refused when the store asks first; headquarters gone: done here, kept in the
// outbox, and the exit code says so.
TEST_P(BatchCli, ForwardsToHeadquartersAndKeepsWhatCannotGo) {
    // The real headquarters server needs PostgreSQL, so without it this test is skipped even for
    // the SQLite store.
    if (!pg) {
        if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI";
        GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";
    }
    startHeadquarters();
    // With TKQHQCheck set to "Y" the store asks headquarters before each change.
    demo::setParam(store, QStringLiteral("TKQHQCheck"), QStringLiteral("Y"));
    // Only headquarters marks CG 2 as used at S003, so only the check can refuse it.
    hq.execute(
        QStringLiteral("update tk_i set tkdateu = '2024-05-03', ustoreid = 'S003' "
                       "where tktype = 'CG' and tkno = '00000002'"));
    Outcome r = batch({"--batch", list("CG,1\nCG,2\nCG,3,x\n"), "--port", server.portText()});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    ASSERT_EQ(r.rows.size(), 4) << r.bytes.toStdString();
    EXPECT_EQ(r.rows[1][11], QStringLiteral("票券回收；") + kSent);
    // The refused line reports S003, the store headquarters holds.
    EXPECT_EQ(r.rows[2][9], QStringLiteral("S003"));
    EXPECT_EQ(r.rows[2][11], QStringLiteral("已使用，不可重複回收"));
    EXPECT_EQ(r.rows[3][11], QStringLiteral("票券回收；") + kSent);
    auto hqRow = [&](int n) {
        auto rs = hq.query(QStringLiteral("select ustoreid, tkremark from tk_i where tktype = "
                                          "'CG' and tkno = '%1'")
                               .arg(n, 8, 10, QLatin1Char('0')));
        const QString t = rs->eof() ? QString() : rs->text(0) + u' ' + rs->text(1);
        rs->close();
        return t.trimmed();
    };
    EXPECT_EQ(hqRow(1), QStringLiteral("S001"));
    EXPECT_EQ(hqRow(2), QStringLiteral("S003"));
    EXPECT_EQ(hqRow(3), QStringLiteral("S001 x"));
    // The refused voucher stays untouched in the store.
    EXPECT_EQ(row("CG", 2), QStringLiteral("|"));
    // Every change reached headquarters, so nothing waits in the outbox.
    EXPECT_EQ(count(QStringLiteral("select count(*) from tk_outbox")), 0);

    // Nobody listening: each voucher is done here and waits for headquarters.
    server.stop();
    // Listening on a free loopback port and closing it at once gives a port where nobody answers.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const QString closed = QString::number(probe.serverPort());
    probe.close();
    r = batch({"--batch", list("CG,4\nCG,5\n"), "--port", closed});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    ASSERT_EQ(r.rows.size(), 3) << r.bytes.toStdString();
    EXPECT_EQ(r.rows[1][11], QStringLiteral("票券回收；") + kUnreachable);
    EXPECT_EQ(r.rows[2][11], QStringLiteral("票券回收；") + kUnreachable);
    // Done here even though headquarters could not be reached.
    EXPECT_EQ(row("CG", 5), today + QStringLiteral(" S001|"));
    // Both changes wait in tk_outbox, and headquarters never saw CG 4.
    EXPECT_EQ(count(QStringLiteral("select count(*) from tk_outbox")), 2);
    EXPECT_EQ(hqRow(4), QString());
}

// With the server's fingerprint pinned every exchange of the program is encrypted: the check,
// the changes and their outbox, the reconciliation; another certificate gets nothing.
TEST_F(BatchCliArgs, ThePinnedLinkCarriesTheCheckChangesAndReconciliation) {
    if (!pg) {
        if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI";
        GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";
    }
    // Two self-signed certificates are made; only tls0 is given to the server, so pins[1] is a
    // well-formed fingerprint of another certificate.
    QString pins[2];
    for (int i = 0; i < 2; ++i) {
        const QString made = dir.filePath(QStringLiteral("tls%1").arg(i));
        QProcess make;
        make.start(testsupport::HqServerProcess::executable(),
                   {QStringLiteral("tls-selfsigned"), made});
        ASSERT_TRUE(make.waitForFinished(60000));
        // The fingerprint is the first non-space run after "TKQHQTLS): " in the tool's output.
        pins[i] = QRegularExpression(QStringLiteral("TKQHQTLS\\): (\\S+)"))
                      .match(QString::fromUtf8(make.readAllStandardOutput()))
                      .captured(1);
        ASSERT_FALSE(pins[i].isEmpty());
    }
    hqDb = testsupport::createPgDatabase(*pg, QStringLiteral("qvt_batch_tls"));
    ASSERT_TRUE(hq.open(testsupport::pgConnectionText(*pg, hqDb)));
    demo::fillHeadquarters(hq, 20);
    testsupport::HqServerOptions options;
    options.env.insert(QStringLiteral("QHQ_TLS_CERTIFICATE"),
                       dir.filePath(QStringLiteral("tls0/qhq-server.crt")));
    options.env.insert(QStringLiteral("QHQ_TLS_KEY"),
                       dir.filePath(QStringLiteral("tls0/qhq-server.key")));
    // The server refuses plain connections, so every exchange has to use TLS.
    options.env.insert(QStringLiteral("QHQ_TLS_REQUIRED"), QStringLiteral("true"));
    ASSERT_TRUE(server.start(*pg, hqDb, options)) << server.error().toStdString();
    demo::setParam(store, QStringLiteral("TKQHQIP"), QStringLiteral("127.0.0.1"));
    demo::setParam(store, QStringLiteral("TKQHQCheck"), QStringLiteral("Y"));
    hq.execute(
        QStringLiteral("update tk_i set tkdateu = '2024-05-03', ustoreid = 'S003' "
                       "where tktype = 'CG' and tkno = '00000002'"));
    auto hqStore = [&](int n) {
        auto rs =
            hq.query(QStringLiteral("select ustoreid from tk_i where tktype = 'CG' and tkno = '%1'")
                         .arg(n, 8, 10, QLatin1Char('0')));
        const QString t = rs->eof() ? QString() : rs->text(0);
        rs->close();
        return t;
    };

    // Another certificate's fingerprint: done here, kept for headquarters, told why.
    demo::setParam(store, QStringLiteral("TKQHQTLS"), pins[1]);
    Outcome r = batch({"--batch", list("CG,3\n"), "--port", server.portText()});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    ASSERT_EQ(r.rows.size(), 2) << r.bytes.toStdString();
    // The change is done here; the outcome names the fingerprint mismatch and then the unreachable
    // tail.
    EXPECT_EQ(r.rows[1][11], QStringLiteral("票券回收；總部憑證指紋不符，未傳送；") + kUnreachable);
    EXPECT_EQ(count(QStringLiteral("select count(*) from tk_outbox")), 1);
    // No "greeted" in the server log shows that no exchange got past the certificate check.
    EXPECT_FALSE(server.log().contains(QStringLiteral("greeted")));

    // The right one: the waiting change goes, the check refuses what headquarters holds.
    demo::setParam(store, QStringLiteral("TKQHQTLS"), pins[0].toLower());
    r = batch({"--batch", list("CG,1\nCG,2\n"), "--port", server.portText()});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    ASSERT_EQ(r.rows.size(), 3) << r.bytes.toStdString();
    EXPECT_EQ(r.rows[1][11], QStringLiteral("票券回收；") + kSent);
    EXPECT_EQ(r.rows[2][11], QStringLiteral("已使用，不可重複回收"));
    // CG 3 reached headquarters from the outbox during this run.
    EXPECT_EQ(hqStore(1), QStringLiteral("S001"));
    EXPECT_EQ(hqStore(3), QStringLiteral("S001"));
    EXPECT_EQ(count(QStringLiteral("select count(*) from tk_outbox")), 0);

    // The one difference is the voucher headquarters holds for S003.
    r = batch({"--reconcile", "--port", server.portText()});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    // The tab-separated line for CG 2 and then the totals; exit 1 because one difference was
    // found.
    EXPECT_TRUE(QString::fromUtf8(r.bytes).contains(
        QStringLiteral("CG\t00000002\t未使用\t\t\t已回收\t2024/05/03\tS003\t不一致\n"
                       "比對 60 張，不一致 1 張，待傳總部 0 張")))
        << r.bytes.toStdString();
    const QString log = server.log();
    // At least two TLS sessions in the server log, and no plain connection was attempted.
    EXPECT_GE(int(log.count(QStringLiteral(" encrypted: TLS"))), 2);
    EXPECT_FALSE(log.contains(QStringLiteral("plain connection refused")));
}

// Ctrl-C while headquarters holds the fifth voucher's answer: that voucher is finished and
// listed, nothing after it is touched, and every listed voucher is stored.
TEST_P(BatchCli, InterruptStopsAfterTheVoucherInHand) {
    // The scripted headquarters runs in this process and records each statement it gets.
    // onStatement runs for each one, so SIGINT reaches the child while the fifth statement is
    // being answered.
    ScriptedHq scripted;
    demo::setParam(store, QStringLiteral("TKQHQIP"), QStringLiteral("127.0.0.1"));
    QByteArray text;
    for (int i = 1; i <= 15; ++i) text += "GC500," + QByteArray::number(i) + "\n";
    qint64 child = 0;
    scripted.onStatement = [&](const QString&) {
        // child was set by the started callback in batch, before any statement could arrive.
        if (scripted.statements.size() == 5) ::kill(pid_t(child), SIGINT);
    };
    const Outcome r = batch({"--batch", list(text), "--port", scripted.port()},
                            QStringLiteral("super"), [&](QProcess& p) { child = p.processId(); });
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("已中斷：已處理 5 / 15 行：完成 5")))
        << r.err.toStdString();
    // A caption row plus the five records done before the interrupt.
    ASSERT_EQ(r.rows.size(), 6) << r.bytes.toStdString();
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(r.rows[i][0], QString::number(i));
        EXPECT_EQ(r.rows[i][11], QStringLiteral("票券回收；") + kSent);
    }
    // Vouchers 1 to 5 are stored and 6 to 15 are untouched.
    for (int i = 1; i <= 15; ++i)
        EXPECT_EQ(row("GC500", i), i <= 5 ? today + QStringLiteral(" S001|") : QStringLiteral("|"))
            << i;
    // No sixth statement: the child stopped before sending another.
    EXPECT_EQ(scripted.statements.size(), 5);
    // The fifth answer still arrived, so nothing waits in the outbox.
    EXPECT_EQ(count(QStringLiteral("select count(*) from tk_outbox")), 0);
}

// Names the instances SQLite and PostgreSQL in the test output.
INSTANTIATE_TEST_SUITE_P(Stores, BatchCli, ::testing::Values(Store::Sqlite, Store::Pg),
                         [](const auto& info) {
                             return info.param == Store::Sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
