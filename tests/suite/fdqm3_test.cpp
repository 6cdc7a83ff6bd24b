/*
 * Tests store start-up. InitQM3 loads xxPARAM rows and QM3 user settings into storeParams(),
 * repairs a bad business date, derives labels and invoice modes, checks the customer-display port
 * and upgrades the schema; the port helpers are also tested on their own. StoreParamsTest runs per
 * backend and fixes the clock at 2026-12-13 09:30, so a repaired date is predictable. It also
 * redirects the INI, log, error and settings files and the serial device folder into its own
 * folder. Pseudo-terminals linked under names such as ttyS1 stand in for serial ports, so a test
 * can read back the speed that was set.
 */
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cstdlib>

#include <functional>

#include "core/runerror.h"
#include "core/settings.h"
#include "db/connection.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/serialport.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"
#include "suite/fdqm3.h"
#include "suite/rights.h"
#include "tests/db/dbfixture.h"

namespace {

// This is the date InitQM3 writes when the stored one is unusable: the fixed clock's date, in the
// slash form OPDATE keeps.
const QString kToday = QStringLiteral("2026/12/13");

// A pseudo-terminal whose slave stands in for a serial port.
class Pty {
public:
    // The slave name is filled only when grant and unlock both succeed, so an empty slave() means
    // no terminal was made, which each test asserts before use.
    Pty() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
            m_slave = QString::fromLocal8Bit(::ptsname(m_master));
    }
    ~Pty() {
        if (m_master >= 0) ::close(m_master);
    }
    const QString& slave() const { return m_slave; }
    // Reads back the output speed from the slave's settings, the same settings that
    // serialport::configure and ResetComPort change through the linked device name.
    speed_t speed() const {
        const int fd = ::open(QFile::encodeName(m_slave).constData(), O_RDWR | O_NOCTTY);
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::close(fd);
        return ::cfgetospeed(&tio);
    }
    // The control flags carry character size, parity and stop bits, which
    // ResetComPortSetsSpeedAndLineOrRefuses inspects.
    tcflag_t cflag() const {
        const int fd = ::open(QFile::encodeName(m_slave).constData(), O_RDWR | O_NOCTTY);
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::close(fd);
        return tio.c_cflag;
    }

private:
    int m_master = -1;
    QString m_slave;
};

}  // namespace

class StoreParamsTest : public DbTest {
protected:
    // gCustName and gCorpName are the fallbacks for StoreID and SlipRemark. gLogoFile starts as an
    // INI-style value that only a LogoFile row replaces.
    void SetUp() override {
        setUiHost(&ui);
        qputenv("QV_SUITE_SETTINGS", m_dir.path().toUtf8());
        sysinfo::setProgramPath(m_dir.filePath(QStringLiteral("BIN/QV318")));
        gIniFile = m_dir.filePath(QStringLiteral("ZEDAZOZ.INI"));
        gErrFile = m_dir.filePath(QStringLiteral("QV318.ERR"));
        gLogFile = m_dir.filePath(QStringLiteral("QV318.LOG"));
        gCustName = QStringLiteral("S100");
        gCorpName = QStringLiteral("好運公司");
        gLogoFile = QStringLiteral("ini-logo.bmp");
        Clock::set(QDateTime(QDate(2026, 12, 13), QTime(9, 30)));
        m_devices = m_dir.filePath(QStringLiteral("dev"));
        QDir().mkpath(m_devices);
        // Port names resolve under m_devices, so the links made by linkPort are the only devices
        // InitQM3 can find.
        serialport::setDeviceFolder(m_devices);
    }
    void TearDown() override {
        serialport::setDeviceFolder(QString());
        Clock::reset();
        setUiHost(nullptr);
        qunsetenv("QV_SUITE_SETTINGS");
        DbTest::TearDown();
    }

    // A parameter row; nullptr stores NULL.
    void param(const QString& id, const char* value, const char* remark = nullptr) {
        // Turns a value into an SQL literal with single quotes doubled, so "O'K" becomes 'O''K'.
        // nullptr becomes NULL.
        auto lit = [](const char* v) {
            return v ? QStringLiteral("'%1'").arg(
                           QString::fromUtf8(v).replace(QStringLiteral("'"), QStringLiteral("''")))
                     : QStringLiteral("NULL");
        };
        // Deleting first makes a second call for the same ID replace the row instead of adding
        // another.
        gCNT.execute(QStringLiteral("DELETE FROM xxPARAM WHERE ParamID = '%1'").arg(id));
        gCNT.execute(QStringLiteral("INSERT INTO xxPARAM (ParamID, ParamValue, Remark) VALUES "
                                    "('%1', %2, %3)")
                         .arg(id, lit(value), lit(remark)));
    }
    QString stored(const QString& id) {
        auto rs = gCNT.query(
            QStringLiteral("SELECT ParamValue FROM xxPARAM WHERE ParamID = '%1'").arg(id));
        return rs->eof() ? QStringLiteral("<none>") : rs->text(0);
    }
    void qm3(const char* section, const char* key, const QString& value) {
        UserSettings::save(QStringLiteral("QM3"), QLatin1String(section), QLatin1String(key),
                           value);
    }
    QString log() const { return CodePage::decode(testsupport::readBytes(gLogFile)); }
    QString errFile() const { return CodePage::decode(testsupport::readBytes(gErrFile)); }
    // Links the n-th serial port to a device.
    void linkPort(int n, const QString& device) {
        // Port n maps to ttyS(n-1), so COM2 links ttyS1, matching the names devicePath gives in
        // DeviceNamesFollowThePortNumber.
        QFile::link(device, m_devices + QStringLiteral("/ttyS%1").arg(n - 1));
    }
    // The probe query can return no rows. ok is set only after the query has returned, so a
    // missing table or column leaves the answer false.
    bool hasColumn(const QString& table, const QString& column) {
        bool ok = false;
        skipFault([&] {
            gCNT.query(QStringLiteral("SELECT %1 FROM %2 WHERE 1 <> 1").arg(column, table));
            ok = true;
        });
        return ok;
    }

    HeadlessUiHost ui;
    QString m_devices;
};

// Only OPDATE is stored, so every other value is a default. Flags are "N", texts are empty, and
// numbers are 0 except KPFontSize 14. StoreID and SlipRemark come from the customer and
// corporation names, and OPDATE8 is OPDATE without slashes.
TEST_P(StoreParamsTest, EmptyTableGivesEveryDefault) {
    QV_OPEN_STORE();
    param(QStringLiteral("OPDATE"), "2026/12/01");
    InitQM3();
    const StoreParams& s = storeParams();
    for (const QString* flag :
         {&s.CheckLOITEM, &s.InvAdjustIA, &s.CasherNeedCard, &s.PrintRptSum, &s.UseNatecCard,
          &s.InputServID, &s.TakeOutNS, &s.CalcWeekDayNS, &s.InputCustCount, &s.ShowTableTime})
        EXPECT_EQ(*flag, QStringLiteral("N"));
    for (const QString* empty :
         {&s.ICType, &s.PrintPackALL, &s.InvELog, &s.UseInvE, &s.InvE_D, &s.KPPrintPrice,
          &s.AutoSet, &s.CashDrawerPassword, &s.BatchKey, &s.ReturnPassword, &s.CustCheckType,
          &s.DeductLabel, &s.InvE, &s.CDtype, &s.CDport, &s.EasyCardPayType})
        EXPECT_EQ(*empty, QString());
    EXPECT_EQ(s.FreeDrinkSet, 0);
    EXPECT_EQ(s.VIPPointRate, 0);
    EXPECT_EQ(s.CheckLastOrderTime, 0);
    EXPECT_EQ(s.KPFontSize, 14);
    EXPECT_EQ(s.CalAmtMode, QStringLiteral("1"));
    EXPECT_EQ(s.StoreID, QStringLiteral("S100"));
    EXPECT_EQ(gStoreID, QStringLiteral("S100"));
    EXPECT_EQ(s.SlipRemark, QStringLiteral("好運公司"));
    EXPECT_EQ(s.ImgFilePath, QStringLiteral(".\\ImgFile"));
    EXPECT_EQ(s.BakPath, QStringLiteral("C:\\QM35_SD"));
    EXPECT_EQ(s.TakeOutPriceType, QStringLiteral("1"));
    EXPECT_EQ(s.HelpDesk0800, QStringLiteral("R25"));
    EXPECT_EQ(s.OPDATE, QStringLiteral("2026/12/01"));
    EXPECT_EQ(s.OPDATE8, QStringLiteral("20261201"));
    EXPECT_EQ(s.InvFolder, QString::fromLatin1(kDefaultInvoiceFolder));
    EXPECT_EQ(gLogoFile, QStringLiteral("ini-logo.bmp"));
    // The workstation gets its default point-of-sale ID, stored for the next start.
    EXPECT_EQ(s.POSID, QStringLiteral("WS01"));
    EXPECT_EQ(
        UserSettings::get(QStringLiteral("QM3"), QStringLiteral("SYS"), QStringLiteral("POSID")),
        QStringLiteral("WS01"));
    EXPECT_TRUE(ui.shown.isEmpty());
    EXPECT_TRUE(errFile().isEmpty());
}

// Each case opens a fresh store, so rows never carry over. Two cases have no worked lines below.
// TakeOutPriceType 4 falls back to "1" while 3 is kept. The help-desk remark "R30客服專線" yields
// "R30客", its first four characters, and a row with no remark gives empty text rather than the
// "R25" default.
TEST_P(StoreParamsTest, ValuesByKindAndSpecialCases) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> params;
        std::function<void(const StoreParams&)> check;
    };
    const QString longText = QString(255, u'長');
    const std::string longUtf8 = longText.toStdString();
    const Case cases[] = {
        {"flags are upper-cased, texts kept",
         {{"CheckLOITEM", "y"}, {"ICType", "abc"}, {"CalAmtMode", "x2"}, {"InputCustCount", "y"}},
         [](const StoreParams& s) {
             // Some flag and text values are upper-cased and others are kept as stored: "abc"
             // becomes "ABC", while "y" stays "y" for InputCustCount.
             EXPECT_EQ(s.CheckLOITEM, QStringLiteral("Y"));
             EXPECT_EQ(s.ICType, QStringLiteral("ABC"));
             EXPECT_EQ(s.CalAmtMode, QStringLiteral("x2"));
             EXPECT_EQ(s.InputCustCount, QStringLiteral("y"));
         }},
        {"numbers take the leading number",
         {{"KPFontSize", "12pt"},
          {"VIPPointRate", "0.5"},
          {"FreeDrinkSet", "abc"},
          {"S2ItemDeductAmt", " -30元"}},
         [](const StoreParams& s) {
             // Numbers take their leading numeric part: "12pt" is 12, "abc" is 0, and " -30元" is
             // -30 once the leading blank is passed.
             EXPECT_EQ(s.KPFontSize, 12);
             EXPECT_EQ(s.VIPPointRate, 0.5);
             EXPECT_EQ(s.FreeDrinkSet, 0);
             EXPECT_EQ(s.S2ItemDeductAmt, -30);
         }},
        {"NULL and empty values take the defaults",
         {{"KPFontSize", nullptr}, {"CheckSetS2", ""}, {"BakPath", nullptr}, {"StoreID", ""}},
         [](const StoreParams& s) {
             // NULL and empty values both fall back to the default, not to zero or empty text.
             EXPECT_EQ(s.KPFontSize, 14);
             EXPECT_EQ(s.CheckSetS2, QStringLiteral("N"));
             EXPECT_EQ(s.BakPath, QStringLiteral("C:\\QM35_SD"));
             EXPECT_EQ(s.StoreID, QStringLiteral("S100"));
         }},
        {"store id, remark and blanks of the return password",
         {{"StoreID", "S001"}, {"SlipRemark", "謝謝光臨"}, {"ReturnPassword", "  p w  "}},
         [](const StoreParams& s) {
             EXPECT_EQ(s.StoreID, QStringLiteral("S001"));
             EXPECT_EQ(gStoreID, QStringLiteral("S001"));
             EXPECT_EQ(s.SlipRemark, QStringLiteral("謝謝光臨"));
             // Outer blanks are trimmed and the inner blank is kept.
             EXPECT_EQ(s.ReturnPassword, QStringLiteral("p w"));
         }},
        {"a 255-character value is kept whole",
         {{"BatchKey", longUtf8.c_str()}},
         [&](const StoreParams& s) { EXPECT_EQ(s.BatchKey, longText); }},
        {"take-out price type 4",
         {{"TakeOutPriceType", "4"}},
         [](const StoreParams& s) { EXPECT_EQ(s.TakeOutPriceType, QStringLiteral("1")); }},
        {"take-out price type 3",
         {{"TakeOutPriceType", "3"}},
         [](const StoreParams& s) { EXPECT_EQ(s.TakeOutPriceType, QStringLiteral("3")); }},
        {"logo file beside the program",
         {{"LogoFile", "logo.bmp"}},
         [](const StoreParams&) {
             // A LogoFile row replaces the INI logo with that file name under datFolder().
             EXPECT_EQ(gLogoFile, datFolder() + QStringLiteral("logo.bmp"));
         }},
        {"help-desk remark",
         {{".HelpDesk0800", "x"}},
         [](const StoreParams& s) { EXPECT_EQ(s.HelpDesk0800, QStringLiteral("R30客")); }},
        {"help-desk row without remark",
         {{".HelpDesk0800", nullptr}},
         [](const StoreParams& s) { EXPECT_EQ(s.HelpDesk0800, QString()); }},
        {"date without leading zeros",
         {{"OPDATE", "2024/2/5"}},
         [](const StoreParams& s) {
             // A one-digit month and day are padded, so "2024/2/5" becomes "2024/02/05" and
             // OPDATE8 becomes "20240205".
             EXPECT_EQ(s.OPDATE, QStringLiteral("2024/02/05"));
             EXPECT_EQ(s.OPDATE8, QStringLiteral("20240205"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QV_OPEN_STORE();
        param(QStringLiteral("OPDATE"), "2026/12/01");
        // ".HelpDesk0800" is the only ID given a Remark; its value decides whether the remark is
        // stored or left NULL.
        for (const auto& [id, value] : c.params) {
            if (QLatin1String(id) == QLatin1String(".HelpDesk0800"))
                param(QLatin1String(id), value, value ? "R30客服專線" : nullptr);
            else
                param(QLatin1String(id), value);
        }
        InitQM3();
        c.check(storeParams());
        EXPECT_TRUE(ui.shown.isEmpty());
        // A valid date leaves no repaired-date notice in the log.
        EXPECT_FALSE(log().contains(QStringLiteral("營業日期")));
        gCNT.close();
    }
}

// Each unusable date is replaced by kToday: an impossible day, empty text, a word and NULL. The
// new date is written back to xxPARAM, shown once in a Warning box, kept in gMsg and logged. The
// log is removed each round, so contains() sees only that round's entry.
TEST_P(StoreParamsTest, BadBusinessDateIsRepairedStoredAndAnnounced) {
    QV_OPEN_STORE();
    for (const char* bad : {"2024/02/30", "", "abc", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(bad ? bad : "NULL");
        ui.clear();
        QFile::remove(gLogFile);
        param(QStringLiteral("OPDATE"), bad);
        InitQM3();
        EXPECT_EQ(storeParams().OPDATE, kToday);
        EXPECT_EQ(storeParams().OPDATE8, QStringLiteral("20261213"));
        EXPECT_EQ(stored(QStringLiteral("OPDATE")), kToday);
        const QString text = QStringLiteral("營業日期設定錯誤\r\n重設為: ") + kToday;
        ASSERT_EQ(ui.boxes(), QStringList{text});
        EXPECT_EQ(ui.shown.first().icon, MsgIcon::Warning);
        EXPECT_EQ(gMsg, text);
        EXPECT_TRUE(log().contains(text));
    }
    // Missing altogether: written as a new row.
    gCNT.execute(QStringLiteral("DELETE FROM xxPARAM WHERE ParamID = 'OPDATE'"));
    InitQM3();
    EXPECT_EQ(stored(QStringLiteral("OPDATE")), kToday);
}

// The labels come from CustCheckType: "HGO" must match exactly, since "hgo" gives none, and "5"
// has no label. UseNatecCard FLM, in any case, gives the V-card label only when CustCheckType has
// none of its own: with "2" the bonus label stays. Every FLM value also shows one untitled message
// saying the parameter is no longer supported.
TEST_P(StoreParamsTest, DeductionLabelFollowsCustCheckTypeAndNatecCard) {
    const struct {
        const char* custCheckType;
        const char* natec;
        const char* label;
    } cases[] = {
        {"2", "N", "紅利抵扣"},   {"3", "N", "寄款抵扣"},   {"4", "N", "會員抵扣"},
        {"8", "N", "IC卡抵扣"},   {"9", "N", "IC卡抵扣"},   {"HGO", "N", "點數抵扣"},
        {"5", "N", ""},           {"6", "flm", "Ｖ卡抵扣"}, {"", "FLM", "Ｖ卡抵扣"},
        {"2", "FLM", "紅利抵扣"}, {"hgo", "N", ""},
    };
    QV_OPEN_STORE();
    param(QStringLiteral("OPDATE"), "2026/12/01");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.custCheckType) + "/" + c.natec);
        ui.clear();
        param(QStringLiteral("CustCheckType"), c.custCheckType);
        param(QStringLiteral("UseNatecCard"), c.natec);
        InitQM3();
        EXPECT_EQ(storeParams().DeductLabel, QString::fromUtf8(c.label));
        // The FLM test is done case-free, like the one the expectations assume.
        const bool flm = QString::fromLatin1(c.natec).toUpper() == u"FLM";
        ASSERT_EQ(ui.messages().size(), flm ? 1 : 0);
        if (flm) {
            EXPECT_EQ(ui.messages().first(), QStringLiteral("UseNatecCard參數已不再支援!"));
            EXPECT_EQ(ui.shown.first().request.title, QString());
            EXPECT_EQ(ui.shown.first().request.returnMode, QStringLiteral("N"));
            EXPECT_EQ(ui.shown.first().request.okTitle, QStringLiteral("確定"));
        }
    }
}

// EasyCardPayType is taken from the second PayType row, and the cash row '0' is always present.
// Codes 2 and 4 pass quietly. Codes 5 and A1 are kept but raise an untitled warning. With no such
// row the value is empty and nothing is shown.
TEST_P(StoreParamsTest, EasyCardPaymentTypeMustBeAMainOne) {
    QV_OPEN_STORE();
    param(QStringLiteral("OPDATE"), "2026/12/01");
    const QString warning = QStringLiteral("悠遊卡付款別設定錯誤!\r\n需設為1/2/3/4(主要付款別)");
    const struct {
        const char* code;  // nullptr: no such payment type
        bool warned;
    } cases[] = {{nullptr, false}, {"2", false}, {"4", false}, {"5", true}, {"A1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code ? c.code : "none");
        ui.clear();
        // xxCODE is cleared each round, so only this round's rows count.
        gCNT.execute(QStringLiteral("DELETE FROM xxCODE"));
        gCNT.execute(
            QStringLiteral("INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES "
                           "('PayType', '0', '現金')"));
        if (c.code)
            gCNT.execute(QStringLiteral("INSERT INTO xxCODE (CodeType, Code, Dscp) VALUES "
                                        "('PayType', '%1', '悠遊卡')")
                             .arg(QLatin1String(c.code)));
        InitQM3();
        EXPECT_EQ(storeParams().EasyCardPayType, QString::fromLatin1(c.code ? c.code : ""));
        EXPECT_EQ(ui.messages(), c.warned ? QStringList{warning} : QStringList{});
        if (c.warned) {
            EXPECT_EQ(ui.shown.first().request.title, QString());
        }
    }
}

// The InvE setting and the InvPrintType setting together choose the mode. "y" gives Y and stores
// UseInvE Y over N. "N" gives no mode and reads UseInvE as "N", but leaves the stored "n" alone.
// ML01 gives ML and stores Y even when the row was missing. If the INI folder is absent, a titled
// message names the path. CHT01 clears UseInvE both in memory and in storage. InvELog stays Y only
// when no mode is chosen.
TEST_P(StoreParamsTest, InvoiceModeWritesUseInvE) {
    QV_OPEN_STORE();
    param(QStringLiteral("OPDATE"), "2026/12/01");
    const QString folder = m_dir.filePath(QStringLiteral("Receiver"));
    struct Case {
        const char* name;
        QString invE, printType, iniFolder;
        const char* useInvE;  // stored before
        QString mode, useInvEAfter, storedAfter, message;
    };
    const QString missing = m_dir.filePath(QStringLiteral("nowhere"));
    const Case cases[] = {
        {"mode Y", QStringLiteral("y"), QString(), QString(), "N", QStringLiteral("Y"),
         QStringLiteral("Y"), QStringLiteral("Y"), QString()},
        {"N counts as empty", QStringLiteral("N"), QString(), QString(), "n", QString(),
         QStringLiteral("N"), QStringLiteral("n"), QString()},
        {"ML01 with its folder", QString(), QStringLiteral("ML01"), folder, nullptr,
         QStringLiteral("ML"), QStringLiteral("Y"), QStringLiteral("Y"), QString()},
        {"ML01 without its folder", QString(), QStringLiteral("ML01"), missing, "Y",
         QStringLiteral("ML"), QStringLiteral("Y"), QStringLiteral("Y"),
         QStringLiteral("盟立電子發票資料夾") + missing + QStringLiteral("找不到!")},
        {"CHT01", QStringLiteral("Y"), QStringLiteral("CHT01"), QString(), "Y",
         QStringLiteral("CHT01"), QString(), QString(), QString()},
    };
    // Only the first ML01 case needs the folder to exist; the second points at a path that is
    // never created.
    QDir().mkpath(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.clear();
        qm3("SYS", "InvE", c.invE);
        qm3("IP", "InvPrintType", c.printType);
        testsupport::writeBytes(gIniFile,
                                ("[PARAM]\r\nInvoiceFolder=" + c.iniFolder + "\r\n").toUtf8());
        param(QStringLiteral("InvELog"), "Y");
        // A null useInvE means no row, so the ML01-with-folder case shows the row being created.
        if (c.useInvE)
            param(QStringLiteral("UseInvE"), c.useInvE);
        else
            gCNT.execute(QStringLiteral("DELETE FROM xxPARAM WHERE ParamID = 'UseInvE'"));
        InitQM3();
        const StoreParams& s = storeParams();
        EXPECT_EQ(s.InvE, c.mode);
        EXPECT_EQ(s.UseInvE, c.useInvEAfter);
        EXPECT_EQ(s.InvELog, c.mode.isEmpty() ? QStringLiteral("Y") : QString());
        const QString after = stored(QStringLiteral("UseInvE"));
        EXPECT_EQ(after == u"<none>" ? QString() : after, c.storedAfter);
        EXPECT_EQ(ui.messages(), c.message.isEmpty() ? QStringList{} : QStringList{c.message});
        if (!c.message.isEmpty()) {
            EXPECT_EQ(ui.shown.first().request.title, QStringLiteral("訊息視窗"));
        }
    }
}

TEST_P(StoreParamsTest, CustomerDisplayPortIsCheckedAndSet) {
    QV_OPEN_STORE();
    param(QStringLiteral("OPDATE"), "2026/12/01");
    Pty pty;
    ASSERT_FALSE(pty.slave().isEmpty());
    // COM2 and COM3 link the same terminal, so the speed read back reflects whichever port a case
    // uses.
    linkPort(2, pty.slave());
    linkPort(3, pty.slave());

    struct Case {
        const char* name;
        QString type, port;
        QString typeAfter, portAfter;
        speed_t speed;  // B0: the port is not touched
        QString logged;
    };
    // SCREEN turns CDport into "SCREEN" as well. A type without a port, or a port without a type,
    // clears both. Blanks are trimmed. LED8N sets 2400 and other types 9600. A port with no
    // device, or a name that is no port, keeps both values, logs "CD連接埠:<port>無法開啟" with no box,
    // and leaves the speed alone.
    const Case cases[] = {
        {"screen", QStringLiteral("SCREEN"), QStringLiteral("COM2"), QStringLiteral("SCREEN"),
         QStringLiteral("SCREEN"), B0, QString()},
        {"port without type", QString(), QStringLiteral(" COM2 "), QString(), QString(), B0,
         QString()},
        {"type without port", QStringLiteral("LED8N"), QString(), QString(), QString(), B0,
         QString()},
        {"LED8N at 2400", QStringLiteral(" LED8N "), QStringLiteral("COM2"),
         QStringLiteral("LED8N"), QStringLiteral("COM2"), B2400, QString()},
        {"other type at 9600", QStringLiteral("VFD"), QStringLiteral("COM3"), QStringLiteral("VFD"),
         QStringLiteral("COM3"), B9600, QString()},
        {"missing device", QStringLiteral("LED8N"), QStringLiteral("COM9"), QStringLiteral("LED8N"),
         QStringLiteral("COM9"), B0, QStringLiteral("CD連接埠:COM9無法開啟")},
        {"not a port name", QStringLiteral("LED8N"), QStringLiteral("COM1; rm -rf ~"),
         QStringLiteral("LED8N"), QStringLiteral("COM1; rm -rf ~"), B0,
         QStringLiteral("CD連接埠:COM1; rm -rf ~無法開啟")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.clear();
        QFile::remove(gLogFile);
        // Start each case from a speed no case sets.
        ASSERT_TRUE(serialport::configure(pty.slave(), 4800));
        qm3("CD", "CDtype", c.type);
        qm3("CD", "CDport", c.port);
        InitQM3();
        EXPECT_EQ(storeParams().CDtype, c.typeAfter);
        EXPECT_EQ(storeParams().CDport, c.portAfter);
        EXPECT_EQ(pty.speed(), c.speed == B0 ? B4800 : c.speed);
        if (c.logged.isEmpty()) {
            EXPECT_TRUE(log().isEmpty()) << log().toStdString();
        } else {
            EXPECT_TRUE(log().contains(c.logged)) << log().toStdString();
        }
        EXPECT_TRUE(ui.shown.isEmpty());
    }
}

// InitQM3 adds vippointi.oldvipno. A second start keeps the column and its data, and the 15-digit
// number comes back whole. The wider-column inserts run only on PostgreSQL.
TEST_P(StoreParamsTest, SchemaUpgradeAddsTheOldMemberNumberOnce) {
    QV_OPEN_STORE();
    param(QStringLiteral("OPDATE"), "2026/12/01");
    ASSERT_FALSE(hasColumn(QStringLiteral("vippointi"), QStringLiteral("oldvipno")));
    InitQM3();
    EXPECT_TRUE(hasColumn(QStringLiteral("vippointi"), QStringLiteral("oldvipno")));
    gCNT.execute(
        QStringLiteral("INSERT INTO vippointi (VIPNo, OldVIPNo) VALUES ('V1', "
                       "'123456789012345')"));
    InitQM3();  // a second start: the column and its data stay as they are
    auto rs = gCNT.query(QStringLiteral("SELECT OldVIPNo FROM vippointi"));
    EXPECT_EQ(rs->text(0), QStringLiteral("123456789012345"));
    if (isPg()) {
        // PostgreSQL widens the two columns; other dialects keep what they can.
        gCNT.execute(QStringLiteral("INSERT INTO MATLIST (MatID, MatType) VALUES ('M1', '%1')")
                         .arg(QString(20, u'T')));
        gCNT.execute(
            QStringLiteral("INSERT INTO vcardlog (CardNo) VALUES ('%1')").arg(QString(30, u'9')));
    }
    EXPECT_TRUE(ui.shown.isEmpty());
    EXPECT_TRUE(errFile().isEmpty());
}

// The outbox is dropped so InitQM3 must create it. A waiting row survives the second start, and
// its Attempts column defaults to 0.
TEST_P(StoreParamsTest, SchemaUpgradeCreatesTheOutboxOnceAndKeepsItsEntries) {
    QV_OPEN_STORE();
    param(QStringLiteral("OPDATE"), "2026/12/01");
    gCNT.execute(QStringLiteral("DROP TABLE tk_outbox"));
    ASSERT_FALSE(hasColumn(QStringLiteral("tk_outbox"), QStringLiteral("Seq")));
    InitQM3();
    ASSERT_TRUE(hasColumn(QStringLiteral("tk_outbox"), QStringLiteral("Statement")));
    gCNT.execute(
        QStringLiteral("INSERT INTO tk_outbox (TKType, TKNo, Statement) VALUES ('A', "
                       "'1', 'delete from tk_i')"));
    InitQM3();  // a second start leaves the waiting change alone
    auto rs = gCNT.query(QStringLiteral("SELECT Statement, Attempts FROM tk_outbox"));
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->text(0), QStringLiteral("delete from tk_i"));
    EXPECT_EQ(rs->text(1), QStringLiteral("0"));
    EXPECT_TRUE(ui.shown.isEmpty());
    EXPECT_TRUE(errFile().isEmpty());
}

// When the tables to upgrade are absent, InitQM3 neither creates them nor reports anything. The
// RNo probe shows vippointi is still missing, and parameters still load with the default
// KPFontSize of 14.
TEST_P(StoreParamsTest, StoreWithoutTheUpgradedTablesStartsQuietly) {
    QV_OPEN_STORE();
    param(QStringLiteral("OPDATE"), "2026/12/01");
    for (const char* t : {"vippointi", "MATLIST", "vcardlog"})
        gCNT.execute(QStringLiteral("DROP TABLE %1").arg(QLatin1String(t)));
    InitQM3();
    EXPECT_FALSE(hasColumn(QStringLiteral("vippointi"), QStringLiteral("RNo")));
    EXPECT_TRUE(ui.shown.isEmpty());
    EXPECT_TRUE(errFile().isEmpty());
    EXPECT_EQ(storeParams().KPFontSize, 14);
}

// Without xxPARAM, a run error tagged fdQM3_InitQM3 reaches both a box and the error file.
// KPFontSize stays 0 rather than the default 14, and no column is added.
TEST_P(StoreParamsTest, MissingParameterTableStopsWithARunErrorAndNoUpgrade) {
    QV_OPEN_STORE();
    gCNT.execute(QStringLiteral("DROP TABLE xxPARAM"));
    InitQM3();
    ASSERT_FALSE(ui.boxes().isEmpty());
    EXPECT_TRUE(ui.boxes().first().contains(QStringLiteral("fdQM3_InitQM3")));
    EXPECT_TRUE(errFile().contains(QStringLiteral("fdQM3_InitQM3")));
    // Loading stopped at the help-desk look-up: later values stay empty.
    EXPECT_EQ(storeParams().StoreID, QString());
    EXPECT_EQ(storeParams().KPFontSize, 0);
    EXPECT_FALSE(hasColumn(QStringLiteral("vippointi"), QStringLiteral("oldvipno")));
}

// With the store connection closed, InitQM3 shows a box and returns instead of stopping the
// process.
TEST_P(StoreParamsTest, UnreachableStoreIsARunErrorNotACrash) {
    QV_OPEN_STORE();
    gCNT.close();
    InitQM3();
    EXPECT_FALSE(ui.boxes().isEmpty());
    EXPECT_EQ(storeParams().StoreID, QString());
}

QV_BACKENDS(StoreParamsTest);

// Ports on their own: no database involved.
class PortTest : public testing::Test {
protected:
    // The device folder is the temporary folder itself, so tests link ttyS names directly into
    // m_dir.
    void SetUp() override {
        setUiHost(&ui);
        gLogFile = m_dir.filePath(QStringLiteral("QV318.LOG"));
        gErrFile = m_dir.filePath(QStringLiteral("QV318.ERR"));
        serialport::setDeviceFolder(m_dir.path());
    }
    void TearDown() override {
        serialport::setDeviceFolder(QString());
        setUiHost(nullptr);
        resetGlobals();
    }
    QString log() const { return CodePage::decode(testsupport::readBytes(gLogFile)); }
    QTemporaryDir m_dir;
    HeadlessUiHost ui;
};

// COMn, case-free with n of 1 or more, maps to ttyS(n-1), so COM10 gives ttyS9, and LPT1 maps to
// lp0. A name is refused, with empty text, when it has a zero or missing number, extra text, path
// parts, a leading blank, a full-width digit or letters.
TEST_F(PortTest, DeviceNamesFollowThePortNumber) {
    const struct {
        const char* port;
        const char* device;  // under the device folder; "" = refused
    } cases[] = {{"COM1", "/ttyS0"}, {"com2", "/ttyS1"}, {"LPT1", "/lp0"},     {"COM10", "/ttyS9"},
                 {"COM0", ""},       {"COM", ""},        {"COM1; rm -rf", ""}, {"../x", ""},
                 {"COM1/../x", ""},  {" COM1", ""},      {"COM１", ""},        {"COMX", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(serialport::devicePath(QString::fromUtf8(c.port)),
                  *c.device ? m_dir.path() + QLatin1String(c.device) : QString())
            << c.port;
}

// Only COM and LPT names are opened. Linked com2 opens, COM1 has no device, LPT1 has no lp0 here,
// and COM2 with extra text is refused. A path, SCREEN and empty text are not port names, so they
// return true with nothing opened. No box is shown in any case.
TEST_F(PortTest, PortCanOpenTestsOnlyComAndLpt) {
    Pty pty;
    ASSERT_FALSE(pty.slave().isEmpty());
    QFile::link(pty.slave(), m_dir.filePath(QStringLiteral("ttyS1")));
    EXPECT_TRUE(PortCanOpen(QStringLiteral("com2")));
    EXPECT_FALSE(PortCanOpen(QStringLiteral("COM1")));  // no such device
    EXPECT_FALSE(PortCanOpen(QStringLiteral("LPT1")));
    EXPECT_FALSE(PortCanOpen(QStringLiteral("COM2; rm -rf /")));
    EXPECT_TRUE(PortCanOpen(QStringLiteral("../x")));  // not a port: nothing is opened
    EXPECT_TRUE(PortCanOpen(QStringLiteral("SCREEN")));
    EXPECT_TRUE(PortCanOpen(QString()));
    EXPECT_TRUE(ui.shown.isEmpty());
}

// ResetComPort sets 8 data bits, no parity and one stop bit. The speed is the one given, or 9600
// when none is given or it is not a number. On a COM name, an unusable speed or a missing device
// returns false and logs "(ResetComPort)重設通訊埠失敗:<port>" into gMsg with no box. Any other name gets
// a Warning box.
TEST_F(PortTest, ResetComPortSetsSpeedAndLineOrRefuses) {
    Pty pty;
    ASSERT_FALSE(pty.slave().isEmpty());
    QFile::link(pty.slave(), m_dir.filePath(QStringLiteral("ttyS1")));

    // Starting from 4800 makes the 9600 default visible.
    ASSERT_TRUE(serialport::configure(pty.slave(), 4800));
    EXPECT_TRUE(ResetComPort(QStringLiteral("COM2"), QStringLiteral("2400")));
    EXPECT_EQ(pty.speed(), B2400);
    const tcflag_t c = pty.cflag();
    EXPECT_EQ(c & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(c & PARENB, tcflag_t(0));
    EXPECT_EQ(c & CSTOPB, tcflag_t(0));
    EXPECT_TRUE(ResetComPort(QStringLiteral("COM2")));
    EXPECT_EQ(pty.speed(), B9600);
    // The port goes back to 4800, so the 9600 reached through "fast" is the default applied again,
    // not the previous value left over.
    ASSERT_TRUE(serialport::configure(pty.slave(), 4800));
    EXPECT_TRUE(ResetComPort(QStringLiteral("COM2"), QStringLiteral("fast")));  // not a number
    EXPECT_EQ(pty.speed(), B9600);
    EXPECT_TRUE(ui.shown.isEmpty());
    EXPECT_TRUE(log().isEmpty());

    // A speed the line cannot take, and a port without a device: logged, no box.
    EXPECT_FALSE(ResetComPort(QStringLiteral("COM2"), QStringLiteral("12345")));
    EXPECT_FALSE(ResetComPort(QStringLiteral("COM5")));
    EXPECT_TRUE(log().contains(QStringLiteral("(ResetComPort)重設通訊埠失敗:COM2")));
    EXPECT_TRUE(log().contains(QStringLiteral("(ResetComPort)重設通訊埠失敗:COM5")));
    // gMsg holds only the latest failure, the one for COM5.
    EXPECT_EQ(gMsg, QStringLiteral("(ResetComPort)重設通訊埠失敗:COM5"));
    EXPECT_TRUE(ui.shown.isEmpty());

    // LPT1 maps to a device name yet is refused here. Empty text and SCREEN, which PortCanOpen
    // accepts, are refused too.
    for (const char* bad : {"LPT1", "COM1; rm -rf /", "../x", "", "SCREEN"}) {
        ui.clear();
        EXPECT_FALSE(ResetComPort(QString::fromUtf8(bad))) << bad;
        ASSERT_EQ(ui.boxes(), QStringList{QStringLiteral("(ResetComPort)只能重設COM通訊埠")});
        EXPECT_EQ(ui.shown.first().icon, MsgIcon::Warning);
    }
}

// paramNumber skips leading blanks and reads a decimal number with an optional sign. "-3.5x" gives
// -3.5, ".5" gives 0.5, "+2" gives 2, and "1e3" gives 1 because the exponent is not read.
// Full-width digits and text with no number give 0.
TEST(LeadingNumber, ReadsLikeTheParameterLoader) {
    const struct {
        const char* text;
        double value;
    } cases[] = {{"14", 14}, {"12pt", 12}, {" 7 ", 7}, {"-3.5x", -3.5}, {"abc", 0},
                 {"", 0},    {".5", 0.5},  {"1e3", 1}, {"+2", 2},       {"１２", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(paramNumber(QString::fromUtf8(c.text)), c.value) << c.text;
}
