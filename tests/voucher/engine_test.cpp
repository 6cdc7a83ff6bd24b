/*
 * Tests the voucher engine that VoucherForm runs through the fixture's exec, once for each backend
 * parameter. Each test seeds vouchers in tk_i, sets OpMode and runs exec on a number. It then
 * checks the result line added to the grid (lastLine), the row afterwards, the xxAPLOG action log,
 * the host's messages and boxes, and the frames a ScriptedHq headquarters receives. form, host,
 * db, gCNT and status come from EngineFixture and are shared within a test, so tests that reuse
 * them clear the host, the table or the form between steps.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/globals.h"
#include "db/columns.h"
#include "db/connection.h"
#include "db/schema.h"
#include "hqlink/tcplink.h"
#include "platform/codepage.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/voucher/scripted_hq.h"
#include "tests/voucher/voucher_fixture.h"

namespace {

// Columns compared after each case in EachOperationInEachState, in the same order as
// Case::rowAfter.
const QStringList kStateCols = {"TKDateU", "UStoreID", "DelMark", "TKRemark", "CheckNo"};
// Start of the message for an unknown number; the number follows it exactly as it was given.
const QString kNotFound = QStringLiteral("所指定的票券號不存在:");


}  // namespace

// Adds the four-state seeding and action-log counting to EngineFixture.
class EngineTest : public EngineFixture {
protected:
    // U1 has no store, so it counts as unused. R1 is redeemed at S01 with a remark, and V1 is
    // redeemed and marked V. VE is marked V and has a date but no store, and the cases show that
    // redemption still accepts it, so an empty UStoreID alone decides that a voucher is unused.
    void seedStates() {
        db.addVoucher("GIFT", "U1");
        db.addVoucher("GIFT", "R1", "S01", "2024/04/01", "", QStringLiteral("舊備註"));
        db.addVoucher("GIFT", "V1", "S02", "2024/04/02", "V", QStringLiteral("作廢"));
        db.addVoucher("GIFT", "VE", "", "2024/04/03", "V", "");
    }
    // Counts log rows for one ActionID by pasting the literal into the query; the callers pass
    // only fixed texts.
    int apLogRows(const QString& action) {
        return db.count(QStringLiteral("select count(*) from xxAPLOG where ActionID = '") + action +
                        u'\'');
    }
};

// Op 0 redeems and op 3 voids, and both refuse a voucher that already has a store. Op 1 sets
// TKDateU to NULL and clears the store, DelMark and CheckNo, but keeps the stored remark. Op 2
// deletes the row, so rowAfter is empty. The cells in columns 7 to 9 echo the date, store and
// remark that were written or found; after a cancel they show empty date and store with the given
// remark.
TEST_P(EngineTest, EachOperationInEachState) {
    struct Case {
        int op;
        const char* no;
        QString outcome;
        QStringList cols7to9;
        QStringList rowAfter;  // TKDateU, UStoreID, DelMark, TKRemark, CheckNo; empty: deleted
    } cases[] = {
        {0,
         "U1",
         "票券回收",
         {"2024/05/01", "S09", "備註"},
         {"2024/05/01", "S09", "", "備註", "CHK"}},
        {0,
         "R1",
         "已使用，不可重複回收",
         {"2024/04/01", "S01", "舊備註"},
         {"2024/04/01", "S01", "", "舊備註", "CHK"}},
        {0,
         "V1",
         "已使用，不可重複回收",
         {"2024/04/02", "S02", "作廢"},
         {"2024/04/02", "S02", "V", "作廢", "CHK"}},
        {0,
         "VE",
         "票券回收",
         {"2024/05/01", "S09", "備註"},
         {"2024/05/01", "S09", "V", "備註", "CHK"}},
        {3,
         "U1",
         "票券作廢",
         {"2024/05/01", "S09", "備註"},
         {"2024/05/01", "S09", "V", "備註", "CHK"}},
        {3,
         "R1",
         "已回收，不可作廢票券",
         {"2024/04/01", "S01", "舊備註"},
         {"2024/04/01", "S01", "", "舊備註", "CHK"}},
        {3,
         "V1",
         "已回收，不可作廢票券",
         {"2024/04/02", "S02", "作廢"},
         {"2024/04/02", "S02", "V", "作廢", "CHK"}},
        {3,
         "VE",
         "票券作廢",
         {"2024/05/01", "S09", "備註"},
         {"2024/05/01", "S09", "V", "備註", "CHK"}},
        {1, "R1", "已取消回收", {"", "", "備註"}, {"<null>", "", "", "舊備註", ""}},
        {1, "V1", "已取消回收", {"", "", "備註"}, {"<null>", "", "", "作廢", ""}},
        {1, "U1", "已取消回收", {"", "", "備註"}, {"<null>", "", "", "", ""}},
        {2, "R1", "已刪除", {"2024/04/01", "S01", "舊備註"}, {}},
    };
    // Each case starts fresh, with the table reseeded and a new form, so the grid holds exactly
    // one line numbered "1".
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " " + c.no);
        gCNT.execute("delete from tk_i");
        seedStates();
        form = std::make_unique<VoucherForm>();
        form->OpMode = c.op;
        host.clear();
        ASSERT_TRUE(exec(c.no));
        const QStringList line = lastLine();
        // Every line has 12 cells; the last cell stays empty in every case shown here.
        ASSERT_EQ(line.size(), 12);
        // The first seven cells come from the seeded voucher and the type description, so they are
        // the same for every case.
        EXPECT_EQ(line.mid(0, 7), (QStringList{"1", QStringLiteral("禮券"), c.no, "B01", "500",
                                               "2024/01/15", "S01"}));
        EXPECT_EQ(line.mid(7, 3), c.cols7to9);
        EXPECT_EQ(line[10], c.outcome);
        EXPECT_EQ(line[11], "");
        EXPECT_EQ(db.row("GIFT", c.no, kStateCols), c.rowAfter);
        // No box means no run error was raised.
        EXPECT_TRUE(host.boxes().isEmpty());
        // Only the delete asks; nothing else is shown without headquarters.
        EXPECT_EQ(host.messages(),
                  c.op == 2 ? QStringList{QStringLiteral("是否要刪除此張票券")} : QStringList{});
    }
}

// Cancel, void and delete run in turn. Only cancel and delete write log rows, exactly two in all.
// The delete row records the user, the program and the type description with the number.
TEST_P(EngineTest, ActionLogForCancelAndDelete) {
    seedStates();
    form->OpMode = VoucherForm::CancelRedeem;
    ASSERT_TRUE(exec("R1"));
    form->OpMode = VoucherForm::Void;
    ASSERT_TRUE(exec("U1"));
    form->OpMode = VoucherForm::DeleteRecord;
    ASSERT_TRUE(exec("V1"));
    EXPECT_EQ(apLogRows(QStringLiteral("票券取消回收")), 1);
    EXPECT_EQ(apLogRows(QStringLiteral("票券刪除")), 1);
    EXPECT_EQ(db.count("select count(*) from xxAPLOG"), 2);
    auto rs = gCNT.query("select UserID, ProgID, LogMsg from xxAPLOG where ActionID = '票券刪除'");
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->text("UserID"), "clerk01");
    EXPECT_EQ(rs->text("ProgID"), "QV318");
    EXPECT_EQ(rs->text("LogMsg"), QStringLiteral("券別:禮券  票號:V1"));
}

// An unknown number returns false with only the not-found message and adds no line. When the
// confirmation is answered no, a delete still returns true but leaves the row, adds no line and
// writes no log row.
TEST_P(EngineTest, MissingVoucherAndDeclinedDelete) {
    seedStates();
    EXPECT_FALSE(exec("NOPE"));
    EXPECT_EQ(host.messages(), QStringList{kNotFound + "NOPE"});
    EXPECT_EQ(form->fgList.rows(), 0);

    host.clear();
    // The scripted answer to the delete confirmation.
    host.msgAnswers = {false};
    form->OpMode = VoucherForm::DeleteRecord;
    EXPECT_TRUE(exec("U1"));
    EXPECT_EQ(form->fgList.rows(), 0);
    EXPECT_EQ(db.row("GIFT", "U1", {"TKNo"}), QStringList{"U1"});
    EXPECT_EQ(db.count("select count(*) from xxAPLOG"), 0);

    form->OpMode = 7;  // no such operation: nothing happens, still handled
    EXPECT_TRUE(exec("U1"));
    EXPECT_EQ(form->fgList.rows(), 0);
}

// A number holding a control character names no voucher, whatever number it begins with: it
// is not looked up, changed or forwarded, also once the session has kept its statements.
TEST_P(EngineTest, ANumberWithAControlCharacterIsNotFound) {
    // Every number below, whatever it begins with, must be rejected before the database or
    // headquarters sees it.
    seedStates();
    ScriptedHq hq;
    form->HQHostIP = "127.0.0.1";
    form->HQPort = hq.port();
    ASSERT_TRUE(exec("R1"));  // refused, its statements kept
    host.clear();
    const QString nul(QChar(0));
    // Each number has a NUL, tab or line break at its start, middle or end.
    for (const QString& no : {QStringLiteral("U1") + nul + QStringLiteral("X"),
                              QStringLiteral("U1") + nul, nul + QStringLiteral("U1"),
                              QStringLiteral("U1\tX"), QStringLiteral("U1\n")}) {
        EXPECT_FALSE(exec(no));
        EXPECT_EQ(host.messages(), QStringList{kNotFound + no});
        host.clear();
    }
    // U1 is untouched and the grid holds only R1's line. Headquarters saw only the connection made
    // for R1's refusal, and nothing was queued in tk_outbox.
    EXPECT_EQ(db.row("GIFT", "U1", {"UStoreID"}), QStringList{""});
    EXPECT_EQ(form->fgList.rows(), 1);
    EXPECT_EQ(hq.commands(), QStringList{"TCPCNT"});
    EXPECT_EQ(db.count("select count(*) from tk_outbox"), 0);
}

// Three successful runs give lines numbered 1 to 3 in column 0. The newest line becomes the
// current row, column 11 is hidden and the captions match gridCaptions.
TEST_P(EngineTest, GridNumbersLinesInOrder) {
    seedStates();
    for (const char* no : {"U1", "R1", "VE"}) ASSERT_TRUE(exec(no));
    ASSERT_EQ(form->fgList.rows(), 3);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(form->fgList.text(r, 0), QString::number(r + 1));
    EXPECT_EQ(form->fgList.text(2, 2), "VE");
    EXPECT_EQ(form->fgList.currentRow(), 2);
    EXPECT_TRUE(form->fgList.isColumnHidden(11));
    EXPECT_EQ(form->fgList.captions(), VoucherForm::gridCaptions());
}

// The row is found by the trimmed number and stores the trimmed remark; the apostrophe survives in
// both.
TEST_P(EngineTest, ApostrophesAndBlanksReachTheRow) {
    db.addVoucher("GIFT", "O'1");
    EXPECT_TRUE(exec(" O'1 ", QStringLiteral(" it's ")));
    EXPECT_EQ(db.row("GIFT", "O'1", {"TKRemark", "UStoreID"}), (QStringList{"it's", "S09"}));
    EXPECT_EQ(lastLine()[2], " O'1 ");  // the grid shows the number as given
}

// Dropping tk_i makes the engine's statement fail. The test expects false, exactly one box naming
// the procedure, no grid line and a socket left unconnected.
TEST_P(EngineTest, FailingStatementIsARunErrorAndChangesNothing) {
    gCNT.execute("drop table tk_i");
    EXPECT_FALSE(exec("U1"));
    ASSERT_EQ(host.boxes().size(), 1);
    EXPECT_TRUE(host.boxes()[0].startsWith(QStringLiteral("處理程序: (fmQV318_TKExec)")));
    EXPECT_EQ(form->fgList.rows(), 0);
    EXPECT_EQ(form->Winsock1.state(), QAbstractSocket::UnconnectedState);
}

// After the local change, headquarters first gets TCPCNT and then SERVER with the statement
// itself.
TEST_P(EngineTest, ForwardsTheExecutedStatementByteForByte) {
    seedStates();
    ScriptedHq hq;
    form->HQHostIP = "127.0.0.1";
    form->HQPort = hq.port();
    ASSERT_TRUE(exec("U1", QStringLiteral("券's")));
    // The remark's apostrophe is doubled. tkdateu is written with dashes, while upddate keeps
    // slashes and the fixture's fixed time.
    const QString expected = QStringLiteral(
        "update tk_i set tkdateu = '2024-05-01' , ustoreid = 'S09' , TKRemark = '券''s' , "
        "upddate = '2024/05/01 10:05:00' Where tktype = 'GIFT'   and tkno = 'U1'");
    ASSERT_EQ(hq.commands(), (QStringList{"TCPCNT", "SERVER"}));
    // A frame is "QHQ SERVER00" followed by the statement encoded by CodePage.
    EXPECT_EQ(hq.frames[1], "QHQ SERVER00" + CodePage::encode(expected));
    EXPECT_EQ(host.messages(), QStringList{QStringLiteral("成功修改票券記錄")});
    EXPECT_EQ(form->Winsock1.state(), QAbstractSocket::UnconnectedState);

    // The other statements, as they leave.
    form->OpMode = VoucherForm::CancelRedeem;
    // U1 is redeemed now, so the cancel is accepted. An empty remark is given, and the cancel
    // statement does not touch TKRemark anyway.
    ASSERT_TRUE(exec("U1", ""));
    form->OpMode = VoucherForm::Void;
    ASSERT_TRUE(exec("U1", "x"));
    form->OpMode = VoucherForm::DeleteRecord;
    ASSERT_TRUE(exec("U1"));
    const QString where = QStringLiteral(" Where tktype = 'GIFT'   and tkno = 'U1'");
    const QStringList sent = [&] {
        QStringList out;
        for (const QByteArray& f : hq.frames)
            if (f.mid(4, 6) == "SERVER") out << CodePage::decode(f.mid(12));
        return out;
    }();
    ASSERT_EQ(sent.size(), 4);
    // The cancel clears the date to NULL and empties the store, CheckNo and DelMark.
    EXPECT_EQ(sent[1],
              "update tk_i set tkdateu = NULL  , ustoreid = ''  , CheckNo = ''  , DelMark = ''  , "
              "upddate = '2024/05/01 10:05:00'" +
                  where);
    // The void writes the same fields as a redemption, plus DelMark 'V'.
    EXPECT_EQ(sent[2],
              "update tk_i set tkdateu = '2024-05-01' , ustoreid = 'S09' , TKRemark = 'x' , "
              "DelMark = 'V'  , upddate = '2024/05/01 10:05:00'" +
                  where);
    EXPECT_EQ(sent[3], "Delete from tk_i" + where);
}

// A refused redemption still connects (TCPCNT) but sends no statement, returns true and shows no
// message.
TEST_P(EngineTest, RefusalConnectsButSendsNothing) {
    seedStates();
    ScriptedHq hq;
    form->HQHostIP = "127.0.0.1";
    form->HQPort = hq.port();
    EXPECT_TRUE(exec("R1"));
    EXPECT_EQ(hq.commands(), QStringList{"TCPCNT"});
    EXPECT_TRUE(host.messages().isEmpty());
}

// A PostgreSQL store reached through its ODBC driver: the redemption's read, change and entry
// for headquarters run in the driver's own transaction, and with headquarters down the change
// and its entry are both kept for a later sending; a refused redemption keeps neither.
TEST_P(EngineTest, ThroughOdbcAChangeKeepsItsOutboxEntry) {
    // Runs only for the true parameter.
    if (!GetParam()) GTEST_SKIP() << "a PostgreSQL store through the ODBC driver";
    seedStates();
    // In the INI file, the key "PostgreSQL Unicode/Driver" reads Driver from that driver's
    // section, giving the driver library path.
    const QString library = QSettings(QStringLiteral("/etc/odbcinst.ini"), QSettings::IniFormat)
                                .value(QStringLiteral("PostgreSQL Unicode/Driver"))
                                .toString();
    ASSERT_FALSE(library.isEmpty()) << "odbc-postgresql is not installed";
    gCNT.close();
    // Reopens the shared connection without a DSN, through the ODBC driver, to the fixture's
    // PostgreSQL database, so the engine runs on QODBC.
    ASSERT_TRUE(gCNT.open(QStringLiteral("DRIVER={%1};SERVER=%2;PORT=%3;DATABASE=%4;UID=%5;PWD=%6")
                              .arg(library, db.pg->host, QString::number(db.pg->port),
                                   db.pgDatabase, db.pg->user, db.pg->password)));
    ASSERT_EQ(gCNT.database().driverName(), "QODBC");
    form->HQHostIP = "127.0.0.1";
    {
        // When the scope ends the server is destroyed and the port is freed, so connecting to it
        // is refused.
        QTcpServer closed;  // take a free port, then free it again
        closed.listen(QHostAddress::LocalHost);
        form->HQPort = QString::number(closed.serverPort());
    }
    // Both runs fail because headquarters is unreachable. The redemption keeps its change and
    // exactly one outbox entry, while the refusal leaves R1 unchanged with no entry.
    EXPECT_FALSE(exec("U1"));
    EXPECT_FALSE(exec("R1"));
    EXPECT_EQ(db.row("GIFT", "U1", {"UStoreID"}), QStringList{"S09"});
    EXPECT_EQ(db.count("select count(*) from tk_outbox where TKNo = 'U1'"), 1);
    EXPECT_EQ(db.row("GIFT", "R1", {"UStoreID"}), QStringList{"S01"});
    EXPECT_EQ(db.count("select count(*) from tk_outbox where TKNo = 'R1'"), 0);
}

// A port that was freed stands in for headquarters being down; later steps use scripted failing
// and silent replies.
TEST_P(EngineTest, HeadquartersDownOrFailing) {
    seedStates();
    form->HQHostIP = "127.0.0.1";
    {
        QTcpServer closed;  // take a free port, then free it again
        closed.listen(QHostAddress::LocalHost);
        form->HQPort = QString::number(closed.serverPort());
    }
    // Down: even a refusal tries to connect; the local change stays.
    EXPECT_FALSE(exec("R1"));
    EXPECT_FALSE(exec("U1"));
    EXPECT_EQ(host.messages(), (QStringList{QStringLiteral("無法連線到總部系統主機"),
                                            QStringLiteral("無法連線到總部系統主機")}));
    EXPECT_EQ(db.row("GIFT", "U1", {"UStoreID"}), QStringList{"S09"});

    // Failing with the database's text: action log row with it as remark, status line,
    // the statement in the activity log; still handled.
    ScriptedHq hq;
    hq.mode = ScriptedHq::Fail;
    hq.failPayload = CodePage::encode(QStringLiteral("錯誤: 欄位不存在"));
    form->HQPort = hq.port();
    form->OpMode = VoucherForm::CancelRedeem;
    host.clear();
    EXPECT_TRUE(exec("U1"));
    EXPECT_TRUE(host.messages().isEmpty());
    EXPECT_EQ(status.caption(), QStringLiteral("修改總公司票券銷售記錄失敗"));
    auto rs = gCNT.query("select LogMsg, Remark from xxAPLOG where ActionID = '修改票券'");
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->text("LogMsg"), QStringLiteral("修改總公司票券銷售記錄失敗"));
    EXPECT_EQ(rs->text("Remark"), QStringLiteral("錯誤: 欄位不存在"));
    // The activity log file is decoded with CodePage and must hold the forwarded statement after
    // "=> ".
    const QString log = CodePage::decode(testsupport::readBytes(gLogFile));
    EXPECT_TRUE(log.contains("=> update tk_i set tkdateu = NULL ")) << log.toStdString();

    // Silent: the same outcome after the reply wait.
    hq.mode = ScriptedHq::Silent;
    // Shortens the reply wait to one second for the silent case, then restores it for the other
    // tests.
    const qint16 wait = gTCPWaitSec;
    gTCPWaitSec = 1;
    EXPECT_TRUE(exec("U1"));
    gTCPWaitSec = wait;
    // The silent reply also writes a failure row, making two with the earlier one.
    EXPECT_EQ(apLogRows(QStringLiteral("修改票券")), 2);
}

// The store on the backend under test, headquarters on its own PostgreSQL database behind
// the real command server.
TEST_P(EngineTest, RealCommandServerAppliesTheChange) {
    QV_REQUIRE_PG(pg);
    // A separate headquarters database with its own schema and an unredeemed U1, so the command
    // server has a row to update.
    const QString hqDb = testsupport::createPgDatabase(pg, "qvt_hq");
    {
        Connection hq;
        ASSERT_TRUE(hq.open(testsupport::pgConnectionText(pg, hqDb)));
        applySchema(hq, SchemaKind::Headquarters);
        hq.execute(
            "insert into tk_i (TKType, TKNo, TKPrice, UStoreID, DelMark) values ('GIFT', 'U1', "
            "500, '', '')");
        hq.close();
    }
    testsupport::HqServerProcess server;
    // Starts the real command server process on that database; the store side stays on the backend
    // under test.
    ASSERT_TRUE(server.start(pg, hqDb)) << server.error().toStdString();
    seedStates();
    form->HQHostIP = server.host();
    form->HQPort = server.portText();
    EXPECT_TRUE(exec("U1"));
    EXPECT_EQ(host.messages(), QStringList{QStringLiteral("成功修改票券記錄")});
    server.stop();
    {
        Connection hq;
        ASSERT_TRUE(hq.open(testsupport::pgConnectionText(pg, hqDb)));
        // After the server stops, the headquarters row must carry the redeeming store and the
        // remark that exec sent.
        auto rs = hq.query("select UStoreID, TKRemark from tk_i where TKNo = 'U1'");
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(rs->text("UStoreID"), "S09");
        EXPECT_EQ(rs->text("TKRemark"), QStringLiteral("備註"));
        hq.close();
    }
    testsupport::dropPgDatabase(pg, hqDb);
}

// ADD_TK_I writes every field of the record and fills RNo back into it. UPD_TK_I changes the
// fields and sets UpdDate.
TEST_P(EngineTest, WholeRowInsertAndUpdate) {
    TK_I_Rec rec;
    rec[TK_I_Rec::TKType] = "GIFT";
    rec[TK_I_Rec::TKNo] = "W1";
    rec[TK_I_Rec::TKPrice] = "100.50";
    rec[TK_I_Rec::TKDateS] = "2024/02/29";
    rec[TK_I_Rec::EStoreID] = "E1";
    rec[TK_I_Rec::UStoreID] = "U9";
    ASSERT_TRUE(ADD_TK_I(rec, gCNT));
    const qint64 rno = rec[TK_I_Rec::RNo].toLongLong();
    EXPECT_GT(rno, 0);
    EXPECT_EQ(db.row("GIFT", "W1", {"RNo", "EStoreID", "UStoreID", "TKDateS"}),
              (QStringList{QString::number(rno), "E1", "U9", "2024/02/29"}));
    // The price is compared as a number, because its text form depends on the backend.
    EXPECT_EQ(db.row("GIFT", "W1", {"TKPrice"})[0].toDouble(), 100.5);
    rec[TK_I_Rec::TKRemark] = "changed";
    rec[TK_I_Rec::EStoreID] = "E2";
    ASSERT_TRUE(UPD_TK_I(rec, gCNT));
    EXPECT_EQ(db.row("GIFT", "W1", {"TKRemark", "EStoreID"}), (QStringList{"changed", "E2"}));
    EXPECT_NE(db.row("GIFT", "W1", {"UpdDate"})[0], "<null>");
}

// The result line is joined by tabs: a tab or line break inside a value, read from the row or
// given to the engine, must stay inside its own cell.
TEST_P(EngineTest, ControlCharactersNeverMoveACell) {
    // The seeded remark holds a tab and a line break; R1 is refused, so its stored remark is
    // echoed.
    db.addVoucher("GIFT", "R1", "S01", "2024/04/01", "", QStringLiteral("舊\t備註\n二行"));
    db.addVoucher("GIFT", "U1");
    EXPECT_TRUE(exec("R1"));
    QStringList line = lastLine();
    ASSERT_EQ(line.size(), 12);
    // Each control character becomes one space, for example "舊\t備註\n二行" becomes "舊 備註 二行".
    EXPECT_EQ(line[9], QStringLiteral("舊 備註 二行"));
    EXPECT_EQ(line[10], QStringLiteral("已使用，不可重複回收"));
    EXPECT_EQ(line[11], "");

    EXPECT_TRUE(exec("U1", "a\tb\r\nc"));
    line = lastLine();
    // \r and \n each turn into a space, so "a\tb\r\nc" shows as "a b  c".
    EXPECT_EQ(line[9], "a b  c");
    EXPECT_EQ(line[10], QStringLiteral("票券回收"));
    // The row keeps the value as given.
    EXPECT_EQ(db.row("GIFT", "U1", {"TKRemark"}), QStringList{"a\tb\r\nc"});
}

// PostgreSQL refuses a value wider than its column. What the engine writes is cut to the
// column (and the cut text is what headquarters gets); an action log row keeps a failure
// text of any length, cut to its column, instead of being lost.
TEST_P(EngineTest, LongValuesAreCutToTheirColumns) {
    db.addVoucher("GIFT", "U1");
    ScriptedHq hq;
    form->HQHostIP = "127.0.0.1";
    form->HQPort = hq.port();
    // 150 CJK characters followed by 50 Latin ones give 200 characters; the column keeps the first
    // 100, all of them CJK.
    const QString remark = QString(150, u'甲') + QString(50, u'b');
    ASSERT_TRUE(exec("U1", remark));
    EXPECT_TRUE(host.boxes().isEmpty()) << host.boxes().join(u'\n').toStdString();
    const QString stored = QString(100, u'甲');
    EXPECT_EQ(db.row("GIFT", "U1", {"TKRemark", "UStoreID"}), (QStringList{stored, "S09"}));
    EXPECT_EQ(lastLine()[9], stored);
    ASSERT_EQ(hq.commands(), (QStringList{"TCPCNT", "SERVER"}));
    // The whole frame is decoded, and the statement must carry the already cut remark.
    EXPECT_TRUE(CodePage::decode(hq.frames[1]).contains("TKRemark = '" + stored + "' ,"));

    hq.mode = ScriptedHq::Fail;
    // 3004 characters of failure text; the Remark column keeps the first 1000.
    const QString failure = QStringLiteral("錯誤: ") + QString(3000, u'x');
    hq.failPayload = CodePage::encode(failure);
    form->OpMode = VoucherForm::CancelRedeem;
    ASSERT_TRUE(exec("U1"));
    // (The link shows the server's text itself; no run error may follow it.)
    for (const QString& box : host.boxes())
        EXPECT_FALSE(box.startsWith(QStringLiteral("處理程序"))) << box.toStdString();
    auto rs = gCNT.query("select LogMsg, Remark from xxAPLOG where ActionID = '修改票券'");
    ASSERT_FALSE(rs->eof()) << "the failure's log row was lost";
    EXPECT_EQ(rs->text("LogMsg"), QStringLiteral("修改總公司票券銷售記錄失敗"));
    EXPECT_EQ(rs->text("Remark"), failure.left(1000));
}

// The widths the program cuts to are the ones both schemas declare.
TEST_P(EngineTest, SchemaWidthsAreTheProgramsWidths) {
    namespace tk = colwidth::tk_i;
    namespace ap = colwidth::xxAPLOG;
    // Each entry names a table, a column and the width constant the program cuts to.
    const QList<std::tuple<QString, QString, int>> cols = {
        {"tk_i", "CSNO", tk::CSNO},         {"tk_i", "TKBatch", tk::TKBatch},
        {"tk_i", "TKType", tk::TKType},     {"tk_i", "TKNo", tk::TKNo},
        {"tk_i", "CheckNo", tk::CheckNo},   {"tk_i", "StoreID", tk::StoreID},
        {"tk_i", "DelMark", tk::DelMark},   {"tk_i", "UStoreID", tk::UStoreID},
        {"tk_i", "EStoreID", tk::EStoreID}, {"tk_i", "TKRemark", tk::TKRemark},
        {"xxAPLOG", "UserID", ap::UserID},  {"xxAPLOG", "LoginWS", ap::LoginWS},
        {"xxAPLOG", "ProgID", ap::ProgID},  {"xxAPLOG", "ActionID", ap::ActionID},
        {"xxAPLOG", "Action", ap::Action},  {"xxAPLOG", "LogMsg", ap::LogMsg},
        {"xxAPLOG", "Remark", ap::Remark},
    };
    for (const auto& [table, column, width] : cols) {
        SCOPED_TRACE((table + "." + column).toStdString());
        QString declared;
        // PostgreSQL folds unquoted names to lower case, hence toLower in the lookup.
        if (db.postgres) {
            auto rs = gCNT.query(
                "select character_maximum_length from information_schema.columns where "
                "table_name = '" +
                table.toLower() + "' and column_name = '" + column.toLower() + "'");
            ASSERT_FALSE(rs->eof());
            declared = rs->text(0);
        } else {
            auto rs = gCNT.query("select type from pragma_table_info('" + table +
                                 "') where lower(name) = lower('" + column + "')");
            ASSERT_FALSE(rs->eof());
            // SQLite reports a type such as "varchar(100)". section(u'(', 1) gives "100)" and
            // section(u')', 0, 0) gives "100".
            declared = rs->text(0).section(u'(', 1).section(u')', 0, 0);
        }
        EXPECT_EQ(declared, QString::number(width));
    }
}

// Every test runs once for false and once for true; backendName names each run.
INSTANTIATE_TEST_SUITE_P(Backends, EngineTest, ::testing::Values(false, true), backendName);
