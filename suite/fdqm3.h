#pragma once

#include <QString>
#include <optional>

// The store's parameters, loaded once per start by InitQM3 from the parameter table
// xxPARAM, the per-user settings store (application "QM3") and the settings file. The
// field names are the parameter ids; the store's sales routines read them from here.
struct StoreParams {
    // Flags: the value in upper case.
    QString CheckLOITEM, InvAdjustIA, SetOrderItemCode, PrintCheckSort, OpenTableFirst,
        HideTimeMark, CasherNeedCard, PrintRptSum, ProdAPP, HolidayCheck, KPSplitS1item,
        KPSplitS2item, UseNatecCard, InputServID, InputCardType, InputCardNo, PrintOrderNoAmt,
        KPPrintItemCode, InputSignID, InputCustCheck, TakeOutNS, TakeOutND, UseXPay, InvNoPrintS2,
        CheckSetS2, UseItemReturn, CalcWeekDayNS;
    QString ICType, PrintPackALL, PrintOrderIN, InvELog, UseInvE, InvE_D, HideCheckNo, KPPrintPrice,
        CheckTblTime, CustApp, AutoAddS2item, AutoSet;

    // Numbers: the leading number of the text.
    double FreeDrinkSet = 0, VIPPointRate = 0, ICPointRate = 0, CalcCashDrawerAmt = 0,
           S2ItemDeductAmt = 0, CheckLastOrderTime = 0, KPFontSize = 0;

    // Texts as stored.
    QString CashDrawerPassword, BatchKey, ReturnPassword, InputCustCount, ShowTableTime, CalAmtMode,
        StoreID, SlipRemark, ImgFilePath, BakPath;

    // Parameters with their own steps.
    QString TakeOutPriceType;  // "1", "2" or "3"
    QString OPDATE;            // business date "YYYY/MM/DD"
    QString OPDATE8;           // the same as "YYYYMMDD"
    QString CustCheckType;

    // Workstation settings (per-user settings store) and derived values.
    QString InvE;          // electronic invoice mode: "", "Y", "ML", "CHT01"...
    QString InvPrintType;  // "ML01", "CHT01"...
    QString InvFolder;     // the invoice exchange program's folder
    QString CDtype;        // customer display: "SCREEN", "LED8N"...
    QString CDport;        // its port ("COM1"...) or "SCREEN"
    QString POSID;
    QString IDMENUTITLE;
    QString HelpDesk0800;     // first four characters of the help-desk row's remark
    QString EasyCardPayType;  // code of the payment type "悠遊卡"
    QString DeductLabel;      // caption of the customer deduction
};

// The loaded parameters of this run.
StoreParams& storeParams();

// Loads the store parameters, checks the workstation's devices and the business date, and
// upgrades old store tables. Runs once per start, right after gCNT is open.
void InitQM3();

// Sets a serial port ("COMn") to the speed (default 9600), no parity, 8 data bits, 1 stop
// bit. A speed that is not a number counts as none.
bool ResetComPort(const QString& port, const std::optional<QString>& speed = std::nullopt);

// False only for a COM or LPT port that cannot be opened; any other name is not tested.
bool PortCanOpen(const QString& port);

// The leading number of a text ("12pt" -> 12, "x" -> 0), as the number parameters read.
double paramNumber(const QString& text);

// Default folder of the invoice exchange program (setting "InvoiceFolder" of [PARAM]).
inline constexpr const char* kDefaultInvoiceFolder =
    "C:/551inv/green_inv_tran/InvoiceData/Receiver";
