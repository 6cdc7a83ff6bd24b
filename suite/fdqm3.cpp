/*
 * Loads the store parameters into the single StoreParams that storeParams() returns. InitQM3
 * resets it, then inside runGuarded alternates table-driven steps with special steps. readStep(n)
 * reads every kParams entry tagged n, with its kind deciding upper-casing, trimming or number
 * parsing. The special steps derive values from the per-user settings store, the INI file, xxPARAM
 * and xxCode queries, and device checks. Their order matters because later steps read earlier
 * results, such as invoiceMode reading UseInvE from step 1. Only when runGuarded reports success
 * does upgradeSchema add missing columns and tables.
 */
#include "suite/fdqm3.h"

#include "core/globals.h"
#include "core/logs.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/params.h"
#include "db/schema.h"
#include "platform/clock.h"
#include "platform/serialport.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"
#include "suite/rights.h"

namespace {

const QString kCrLf = QStringLiteral("\r\n");
const QString kQM3 = QStringLiteral("QM3");

// A found value is upper-cased for Flag, kept for Text, trimmed for TrimmedText and parsed for its
// leading number for Number; defaults are used as written.
enum class Kind { Flag, Number, Text, TrimmedText };

// Defaults that come from the settings file rather than from the table.
enum class From { Table, CustName, CorpName };

// One table row: the kind picks either the text or the number member pointer, the other being
// null; step ties it to readStep, and from swaps the text default for a global.
struct Param {
    const char* id;
    Kind kind;
    const char16_t* textDefault;
    double numberDefault;
    int step;  // the loading step that reads it
    QString StoreParams::*text;
    double StoreParams::*number;
    From from = From::Table;
};

// The macros stringize the member name as the parameter id, so each id must equal its StoreParams
// field name; entries that need a From are written out by hand.
#define FLAG(id, def, step) \
    { #id, Kind::Flag, def, 0, step, &StoreParams::id, nullptr }
#define NUMBER(id, def, step) \
    { #id, Kind::Number, u"", def, step, nullptr, &StoreParams::id }
#define TEXT(id, def, step) \
    { #id, Kind::Text, def, 0, step, &StoreParams::id, nullptr }

// Every plain parameter: id, kind, default and the step that reads it, in reading order.
const Param kParams[] = {
    FLAG(ICType, u"", 1),
    FLAG(PrintPackALL, u"", 1),
    NUMBER(FreeDrinkSet, 0, 1),
    TEXT(CalAmtMode, u"1", 1),
    FLAG(PrintOrderIN, u"", 1),
    FLAG(InvELog, u"", 1),
    FLAG(UseInvE, u"", 1),

    FLAG(InvE_D, u"", 3),
    FLAG(HideCheckNo, u"", 3),
    NUMBER(VIPPointRate, 0, 3),
    NUMBER(ICPointRate, 0, 3),
    FLAG(KPPrintPrice, u"", 3),
    {"ReturnPassword", Kind::TrimmedText, u"", 0, 3, &StoreParams::ReturnPassword, nullptr},
    FLAG(CheckLOITEM, u"N", 3),
    FLAG(InvAdjustIA, u"N", 3),
    FLAG(SetOrderItemCode, u"N", 3),
    FLAG(PrintCheckSort, u"N", 3),
    FLAG(OpenTableFirst, u"N", 3),
    FLAG(HideTimeMark, u"N", 3),
    FLAG(CasherNeedCard, u"N", 3),
    NUMBER(CalcCashDrawerAmt, 0, 3),

    {"StoreID", Kind::Text, u"", 0, 7, &StoreParams::StoreID, nullptr, From::CustName},
    TEXT(InputCustCount, u"N", 7),
    TEXT(ShowTableTime, u"N", 7),
    {"SlipRemark", Kind::Text, u"", 0, 7, &StoreParams::SlipRemark, nullptr, From::CorpName},

    TEXT(ImgFilePath, u".\\ImgFile", 9),
    FLAG(PrintRptSum, u"N", 9),
    FLAG(ProdAPP, u"N", 9),
    FLAG(HolidayCheck, u"N", 9),
    FLAG(KPSplitS1item, u"N", 9),
    FLAG(KPSplitS2item, u"N", 9),

    FLAG(UseNatecCard, u"N", 11),

    FLAG(CheckTblTime, u"", 13),
    FLAG(InputServID, u"N", 13),
    NUMBER(S2ItemDeductAmt, 0, 13),
    FLAG(InputCardType, u"N", 13),
    FLAG(InputCardNo, u"N", 13),
    FLAG(PrintOrderNoAmt, u"N", 13),
    FLAG(KPPrintItemCode, u"N", 13),
    TEXT(CashDrawerPassword, u"", 13),
    FLAG(InputSignID, u"N", 13),
    FLAG(InputCustCheck, u"N", 13),
    NUMBER(KPFontSize, 14, 13),
    TEXT(BatchKey, u"", 13),
    FLAG(TakeOutNS, u"N", 13),
    FLAG(TakeOutND, u"N", 13),
    FLAG(UseXPay, u"N", 13),
    FLAG(InvNoPrintS2, u"N", 13),
    FLAG(CheckSetS2, u"N", 13),
    NUMBER(CheckLastOrderTime, 0, 13),
    FLAG(UseItemReturn, u"N", 13),
    FLAG(CalcWeekDayNS, u"N", 13),
    FLAG(CustApp, u"", 13),
    FLAG(AutoAddS2item, u"", 13),
    FLAG(AutoSet, u"", 13),
    TEXT(BakPath, u"C:\\QM35_SD", 13),
};

#undef FLAG
#undef NUMBER
#undef TEXT

// The CustName and CorpName defaults are taken from the globals at reading time, so their values
// at step 7 are what StoreID and SlipRemark fall back to.
QString textDefault(const Param& p) {
    switch (p.from) {
        case From::CustName:
            return gCustName;
        case From::CorpName:
            return gCorpName;
        case From::Table:
            break;
    }
    return QString::fromUtf16(p.textDefault);
}

// Only a missing parameter takes the default: a found but empty text is kept. Example: KPFontSize
// missing gives 14, but found as x gives 0 from paramNumber.
void readParam(StoreParams& s, const Param& p) {
    QString value;
    const bool found = getParamValue(QLatin1String(p.id), value);
    switch (p.kind) {
        case Kind::Flag:
            s.*p.text = found ? value.toUpper() : textDefault(p);
            break;
        case Kind::Number:
            s.*p.number = found ? paramNumber(value) : p.numberDefault;
            break;
        case Kind::Text:
            s.*p.text = found ? value : textDefault(p);
            break;
        case Kind::TrimmedText:
            s.*p.text = found ? value.trimmed() : textDefault(p);
            break;
    }
}

// Walks the whole table for each step, reading matching entries in table order.
void readStep(StoreParams& s, int step) {
    for (const Param& p : kParams)
        if (p.step == step) readParam(s, p);
}

// A special parameter's raw value, empty when missing.
QString rawParam(const char* id) {
    QString value;
    return getParamValue(QLatin1String(id), value) ? value : QString();
}

QString qm3(const QString& section, const QString& key) {
    return UserSettings::get(kQM3, section, key);
}

// A notice in the shared message dialog, OK only.
void tell(const QString& text, const QString& title) {
    ShowMsgRequest r;
    r.msg = text;
    r.title = title;
    r.returnMode = QStringLiteral("N");
    r.okTitle = QStringLiteral("確定");
    uiHost().showMsg(r);
}

// Example: SYS/InvE set to n becomes N, then empty. InvPrintType ML01 forces ML and warns if the
// folder is missing, and CHT01 forces CHT01. Modes Y and ML clear InvELog and force UseInvE to Y
// in the table and in memory, while CHT01 clears both and blanks the table's UseInvE. It runs
// after step 1 because it overwrites values read there.
void invoiceMode(StoreParams& s) {
    s.InvE = qm3(QStringLiteral("SYS"), QStringLiteral("InvE")).toUpper();
    if (s.InvE == u"N") s.InvE.clear();
    s.InvFolder = ReadINI(gIniFile, QStringLiteral("PARAM"), QStringLiteral("InvoiceFolder"));
    if (s.InvFolder.isEmpty()) s.InvFolder = QString::fromLatin1(kDefaultInvoiceFolder);
    s.InvPrintType = qm3(QStringLiteral("IP"), QStringLiteral("InvPrintType"));
    if (s.InvPrintType == u"ML01") {
        s.InvE = QStringLiteral("ML");
        if (!DirExists(s.InvFolder))
            tell(QStringLiteral("盟立電子發票資料夾") + s.InvFolder + QStringLiteral("找不到!"),
                 QStringLiteral("訊息視窗"));
    } else if (s.InvPrintType == u"CHT01") {
        s.InvE = QStringLiteral("CHT01");
    }
    if (s.InvE == u"Y" || s.InvE == u"ML") {
        s.InvELog.clear();
        if (s.UseInvE != u"Y") {
            SetParamValue(QStringLiteral("UseInvE"), QStringLiteral("Y"));
            s.UseInvE = QStringLiteral("Y");
        }
    } else if (s.InvE == u"CHT01") {
        s.InvELog.clear();
        s.UseInvE.clear();
        SetParamValue(QStringLiteral("UseInvE"), QString());
    }
}

void helpDesk(StoreParams& s) {
    auto rs = gCNT.query(QStringLiteral("Select * ") + QStringLiteral(" from xxPARAM") +
                         QStringLiteral(" WHERE ParamID = '.HelpDesk0800'"));
    // With no row the fixed default is used; otherwise only the first four characters of Remark
    // are kept.
    s.HelpDesk0800 = rs->eof() ? QStringLiteral("R25") : rs->text(QStringLiteral("Remark")).left(4);
    rs->close();
}

// Type and port are kept only as a pair: SCREEN forces the port to SCREEN, and an empty port or
// type clears the other. Only a name starting with upper-case COM is reset, at 2400 for LED8N and
// at ResetComPort's default otherwise; a port that cannot open is only logged.
void customerDisplay(StoreParams& s) {
    s.CDtype = qm3(QStringLiteral("CD"), QStringLiteral("CDtype")).trimmed();
    s.CDport = qm3(QStringLiteral("CD"), QStringLiteral("CDport")).trimmed();
    if (s.CDtype == u"SCREEN") s.CDport = QStringLiteral("SCREEN");
    if (s.CDport.isEmpty()) s.CDtype.clear();
    if (s.CDtype.isEmpty()) s.CDport.clear();
    if (!s.CDport.startsWith(QLatin1String("COM"))) return;
    if (!PortCanOpen(s.CDport)) {
        WriteLog(QStringLiteral("CD連接埠:") + s.CDport + QStringLiteral("無法開啟"));
        return;
    }
    if (s.CDtype == u"LED8N")
        ResetComPort(s.CDport, QStringLiteral("2400"));
    else
        ResetComPort(s.CDport);
}

// A missing or unreadable OPDATE is replaced by today's date, written back to the table, and
// reported in a warning box and the log; OPDATE8 is the same date with its slashes removed.
void businessDate(StoreParams& s) {
    const auto date = readDateValue(rawParam("OPDATE"));
    if (date) {
        s.OPDATE = date->date().toString(QStringLiteral("yyyy/MM/dd"));
    } else {
        s.OPDATE = Clock::today().toString(QStringLiteral("yyyy/MM/dd"));
        SetParamValue(QStringLiteral("OPDATE"), s.OPDATE);
        gMsg = QStringLiteral("營業日期設定錯誤") + kCrLf + QStringLiteral("重設為: ") + s.OPDATE;
        uiHost().messageBox(gMsg, MsgIcon::Warning, sysinfo::programBaseName());
        WriteLog(gMsg);
    }
    s.OPDATE8 = QString(s.OPDATE).remove(u'/');
}

// A workstation with no POSID setting gets WS01, saved so that later runs and WriteIDMenuLog see
// the same id.
void posId(StoreParams& s) {
    s.POSID = qm3(QStringLiteral("SYS"), QStringLiteral("POSID"));
    if (s.POSID.isEmpty()) {
        s.POSID = QStringLiteral("WS01");
        UserSettings::save(kQM3, QStringLiteral("SYS"), QStringLiteral("POSID"), s.POSID);
    }
}

// gLogoFile keeps its earlier value when LogoFile is missing or empty.
void logoFile() {
    const QString logo = rawParam("LogoFile");
    if (!logo.isEmpty()) gLogoFile = datFolder() + logo;
}

// The PostgreSQL form matches CodeType in upper case; the other form matches it as written. A code
// outside 1 to 4 (or none) draws a notice but is still kept.
void easyCard(StoreParams& s) {
    const QString where = gDBType == u"PG_SQL"
                              ? QStringLiteral(" WHERE upper(CodeType) = 'PAYTYPE' ")
                              : QStringLiteral(" WHERE CodeType = 'PayType' ");
    auto rs = gCNT.query(QStringLiteral(" Select * From xxCode ") + where +
                         QStringLiteral(" And Dscp = '悠遊卡' "));
    s.EasyCardPayType = rs->eof() ? QString() : rs->text(QStringLiteral("Code"));
    rs->close();
    static const QStringList allowed = {QStringLiteral("1"), QStringLiteral("2"),
                                        QStringLiteral("3"), QStringLiteral("4"), QString()};
    if (!allowed.contains(s.EasyCardPayType))
        tell(QStringLiteral("悠遊卡付款別設定錯誤!") + kCrLf +
                 QStringLiteral("需設為1/2/3/4(主要付款別)"),
             QString());
}

// The FLM label is set first, so any recognised CustCheckType overwrites it; an unknown type keeps
// what the first branch left.
void deductLabel(StoreParams& s) {
    if (s.UseNatecCard == u"FLM") {
        tell(QStringLiteral("UseNatecCard參數已不再支援!"), QString());
        s.DeductLabel = QStringLiteral("Ｖ卡抵扣");
    } else {
        s.DeductLabel.clear();
    }
    s.CustCheckType = rawParam("CustCheckType");
    const QString& t = s.CustCheckType;
    if (t == u"2")
        s.DeductLabel = QStringLiteral("紅利抵扣");
    else if (t == u"3")
        s.DeductLabel = QStringLiteral("寄款抵扣");
    else if (t == u"4")
        s.DeductLabel = QStringLiteral("會員抵扣");
    else if (t == u"8" || t == u"9")
        s.DeductLabel = QStringLiteral("IC卡抵扣");
    else if (t == u"HGO")
        s.DeductLabel = QStringLiteral("點數抵扣");
}

// Anything but 1, 2 or 3, including a missing value, becomes 1.
void takeOutPriceType(StoreParams& s) {
    const QString v = rawParam("TakeOutPriceType");
    s.TakeOutPriceType = (v == u"1" || v == u"2" || v == u"3") ? v : QStringLiteral("1");
}

// Old store tables get their newer columns; a statement that fails (a table that is not
// there, a column already wide enough, a dialect without the form) is skipped.
void upgradeSchema() {
    // run ignores a failing statement, and works reports whether a query runs; Where 1 <> 1 probes
    // a table or column without reading rows. oldvipno is added only when the table exists and
    // lacks it.
    const bool pg = gDBType == u"PG_SQL";
    auto run = [](const QString& sql) { skipFault([&] { gCNT.execute(sql); }); };
    auto works = [](const QString& sql) {
        bool ok = false;
        skipFault([&] {
            gCNT.query(sql)->close();
            ok = true;
        });
        return ok;
    };
    run(pg ? QStringLiteral("Alter Table MATLIST Alter Column MatType TYPE Varchar(20) ")
           : QStringLiteral("Alter Table MATLIST Alter Column MatType NVarchar(20) NULL "));
    if (works(QStringLiteral("Select * from vippointi ") + QStringLiteral(" Where 1 <> 1 ")) &&
        !works(QStringLiteral("Select oldvipno from vippointi ") +
               QStringLiteral(" Where 1 <> 1 ")))
        run(pg ? QStringLiteral("ALTER TABLE vippointi ADD COLUMN oldvipno varchar(15) NULL")
               : QStringLiteral("ALTER TABLE VIPPointI ADD OldVIPNo nvarChar(15) NULL "));
    run(pg ? QStringLiteral("Alter Table vcardlog Alter Column cardno TYPE varchar(30) ")
           : QStringLiteral("Alter Table vcardlog Alter Column cardno nvarchar(30) NULL"));
    // Changes waiting for headquarters are kept in the store database (the two dialects the
    // table has a script for).
    if ((pg || gDBType == u"SQLITE") &&
        !works(QStringLiteral("Select Seq from tk_outbox ") + QStringLiteral(" Where 1 <> 1 ")))
        for (const QString& sql : outboxTableStatements(pg)) run(sql);
    if ((pg || gDBType == u"SQLITE") &&
        !works(QStringLiteral("Select SetAside from tk_outbox ") + QStringLiteral(" Where 1 <> 1 ")))
        for (const QString& sql : outboxColumnStatements()) run(sql);
}

}  // namespace

// A function-local static: one StoreParams for the whole run, shared by every caller.
StoreParams& storeParams() {
    static StoreParams params;
    return params;
}

// Scans an optional sign, ASCII digits, then an optional dot with more digits, and converts only
// that prefix. Example: " 12.5pt" gives 12.5, ".5" gives 0.5, and "-x" scans only "-", fails to
// convert and gives 0.
double paramNumber(const QString& text) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ++i;
    while (i < t.size() && t[i].isDigit() && t[i].unicode() < 128) ++i;
    if (i < t.size() && t[i] == u'.') {
        ++i;
        while (i < t.size() && t[i].isDigit() && t[i].unicode() < 128) ++i;
    }
    bool ok = false;
    const double v = t.left(i).toDouble(&ok);
    return ok ? v : 0;
}

void InitQM3() {
    StoreParams& s = storeParams();
    // Resetting first means a repeated call cannot mix old values into fields that a failed load
    // never reached.
    s = StoreParams{};
    const bool loaded = runGuarded(QStringLiteral("fdQM3_InitQM3"), [&] {
        readStep(s, 1);
        s.InvE_D.clear();
        invoiceMode(s);
        readStep(s, 3);
        s.IDMENUTITLE = UserSettings::get(handoff::kApp, handoff::kSection, handoff::kTitle);
        helpDesk(s);
        customerDisplay(s);
        businessDate(s);
        readStep(s, 7);
        // gStoreID takes the StoreID read in step 7, which falls back to gCustName.
        gStoreID = s.StoreID;
        posId(s);
        readStep(s, 9);
        logoFile();
        easyCard(s);
        readStep(s, 11);
        deductLabel(s);
        readStep(s, 13);
        takeOutPriceType(s);
    });
    // Schema upgrades run outside the guard and only after a full load.
    if (loaded) upgradeSchema();
}

// The COM check here ignores case, and devicePath must still map the name. A missing or
// non-numeric speed gives 9600; for example " 2400 " trims to 2400. The result is true only when
// configure succeeds; a non-COM name gets a warning box, and a failed configure only a log line.
bool ResetComPort(const QString& port, const std::optional<QString>& speed) {
    bool result = false;
    runGuarded(QStringLiteral("ResetComPort"), [&] {
        const QString device = port.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)
                                   ? serialport::devicePath(port)
                                   : QString();
        if (device.isEmpty()) {
            // Only a COM port by number: nothing else may name a device.
            gMsg = QStringLiteral("(ResetComPort)只能重設COM通訊埠");
            uiHost().messageBox(gMsg, MsgIcon::Warning, sysinfo::programBaseName());
            return;
        }
        bool numeric = false;
        const int baud = speed ? speed->trimmed().toInt(&numeric) : 0;
        QString error;
        if (serialport::configure(device, numeric ? baud : 9600, &error)) {
            result = true;
            return;
        }
        gMsg = QStringLiteral("(ResetComPort)重設通訊埠失敗:") + port;
        WriteLog(gMsg);
    });
    return result;
}

// Upper-cases first, so com1 is tested like COM1; LPT names also go through the serial device
// mapping.
bool PortCanOpen(const QString& port) {
    const QString p = port.toUpper();
    if (!p.startsWith(QLatin1String("COM")) && !p.startsWith(QLatin1String("LPT"))) return true;
    // A name that maps to no device cannot be opened.
    return serialport::canOpen(serialport::devicePath(p));
}
