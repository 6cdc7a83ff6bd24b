/*
 * Builds a demonstration setup: a store database, a headquarters database and a rights database,
 * plus the installation's folders and text files. fillVouchers writes the stores, the voucher
 * types and a run of vouchers in each of three states in one transaction. fillStore and
 * fillHeadquarters add that data and the parameters the voucher form reads, such as the fixed
 * number length. createStore and createRights first create a SQLite database through
 * createSqliteDatabase and return its connection text. Every failed statement, open or write
 * throws RunError.
 */
#include "app/demo/demodata.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "core/runerror.h"
#include "db/connection.h"
#include "db/schema.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "suite/msgcatalog.h"

namespace demo {

namespace {

// price goes into each voucher's TKPrice. code is the xxCODE code under the TKType code type,
// which the batch command reads as its type list.
struct VoucherType {
    const char16_t* code;
    const char16_t* progCode;
    const char16_t* dscp;
    int price;
};

const VoucherType kTypes[] = {
    {u"GC500", u"G5", u"五百元禮券", 500},
    {u"GC100", u"G1", u"百元禮券", 100},
    {u"CG", u"CG", u"折價券", 50},
};

struct Store {
    const char16_t* id;
    const char16_t* name;
    const char16_t* zone;
    int listNo;
};

// S002 is the store that the redeemed and voided demonstration vouchers name.
const Store kStores[] = {
    {u"S001", u"台北信義店", u"N", 1},
    {u"S002", u"台中公益店", u"C", 2},
    {u"S003", u"高雄巨蛋店", u"S", 3},
    {u"S004", u"新竹光復店", u"N", 4},
};

// The error message includes the SQL text, so a failed insert shows which statement failed.
void exec(QSqlQuery& q) {
    if (!q.exec()) throw RunError(kErrInternal, q.lastError().text() + u' ' + q.lastQuery());
}

void prepare(QSqlQuery& q, const QString& sql) {
    if (!q.prepare(sql)) throw RunError(kErrInternal, q.lastError().text() + u' ' + sql);
}

// With more than one insert in a single transaction, the inserts are committed together at the
// end. If an exception is thrown, commit is never reached.
void fillVouchers(Connection& cn, int count, bool withStores) {
    QSqlDatabase db = cn.database();
    if (!db.transaction()) throw RunError(kErrInternal, db.lastError().text());
    QSqlQuery q(db);
    if (withStores) {
        prepare(q, QStringLiteral("INSERT INTO store (StoreID, StoreName, ZoneNo, ListNo) "
                                  "VALUES (?, ?, ?, ?)"));
        for (const Store& s : kStores) {
            q.addBindValue(QString::fromUtf16(s.id));
            q.addBindValue(QString::fromUtf16(s.name));
            q.addBindValue(QString::fromUtf16(s.zone));
            q.addBindValue(s.listNo);
            exec(q);
        }
    }
    prepare(q,
            QStringLiteral("INSERT INTO xxCODETYPE (CodeType, Dscp, ProgCode) VALUES (?, ?, ?)"));
    q.addBindValue(QStringLiteral("TKType"));
    q.addBindValue(QStringLiteral("票券類別"));
    q.addBindValue(QStringLiteral("QV318"));
    exec(q);
    prepare(q, QStringLiteral("INSERT INTO xxCODE (CodeType, Code, Dscp, Remark, ProgCode) "
                              "VALUES ('TKType', ?, ?, '', ?)"));
    for (const VoucherType& t : kTypes) {
        q.addBindValue(QString::fromUtf16(t.code));
        q.addBindValue(QString::fromUtf16(t.dscp));
        q.addBindValue(QString::fromUtf16(t.progCode));
        exec(q);
    }

    // Sold a month ago by headquarters; the redeemed and voided ones a week ago at S002.
    const QDate today = Clock::today();
    const QDate sold = today.addDays(-30);
    const QDate used = today.addDays(-7);
    prepare(q, QStringLiteral(
                   "INSERT INTO tk_i (CSNO, TKBatch, TKType, TKNo, TKPrice, TKDateS, TKDateU, "
                   "TKDateE, CheckNo, StoreID, DelMark, UStoreID, EStoreID, TKRemark) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', 'HQ', ?, ?, '', ?)"));
    const QDate expires = today.addYears(1);
    for (const VoucherType& t : kTypes) {
        const QString code = QString::fromUtf16(t.code);
        for (int i = 1; i <= count; ++i) {
            // Numbers are zero-padded to kFixedLen, the same length fillStore stores as
            // TKFixedLens, so these numbers already match what NormalizeVoucherNo produces.
            const QString no = QStringLiteral("%1").arg(i, kFixedLen, 10, QLatin1Char('0'));
            // Each number falls into one of three ranges: up to kUnusedLast it is unused, up to
            // kUsedLast it is redeemed, and up to kPerType it is voided. Numbers past kPerType are
            // left unused.
            const bool isUsed = i > kUnusedLast && i <= kUsedLast;
            const bool isVoid = i > kUsedLast && i <= kPerType;
            // Every 500 numbers start a new batch. i from 1 to 499 gives CS0001, and i = 500 gives
            // CS0002, so the first batch has one number fewer.
            q.addBindValue(QStringLiteral("CS%1").arg(i / 500 + 1, 4, 10, QLatin1Char('0')));
            q.addBindValue(code + QStringLiteral("-B%1").arg(i / 500 + 1, 2, 10, QLatin1Char('0')));
            q.addBindValue(code);
            q.addBindValue(no);
            q.addBindValue(t.price);
            q.addBindValue(sold);
            // Unused vouchers get a null date of type QDate rather than an empty string, so the
            // column is bound as NULL.
            q.addBindValue(isUsed || isVoid ? QVariant(used)
                                            : QVariant(QMetaType::fromType<QDate>()));
            q.addBindValue(expires);
            q.addBindValue(isVoid ? QStringLiteral("V") : QString());
            q.addBindValue(isUsed || isVoid ? QStringLiteral("S002") : QString());
            q.addBindValue(isVoid ? QStringLiteral("遺失作廢") : QString());
            exec(q);
        }
    }
    if (!db.commit()) throw RunError(kErrInternal, db.lastError().text());
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw RunError(kErrFileAccess, QStringLiteral("無法寫入: ") + path);
}

}  // namespace

// Tries an update first and inserts only when no row changed, so calling it again replaces the
// value instead of duplicating the parameter. A new row uses the id as its name.
void setParam(Connection& cn, const QString& id, const QString& value) {
    QSqlQuery q(cn.database());
    prepare(q, QStringLiteral("UPDATE xxPARAM SET ParamValue = ? WHERE ParamID = ?"));
    q.addBindValue(value);
    q.addBindValue(id);
    exec(q);
    if (q.numRowsAffected() > 0) return;
    prepare(q, QStringLiteral("INSERT INTO xxPARAM (ParamID, ParamName, ParamValue) "
                              "VALUES (?, ?, ?)"));
    q.addBindValue(id);
    q.addBindValue(id);
    q.addBindValue(value);
    exec(q);
}

void fillStore(Connection& cn, int count) {
    fillVouchers(cn, count, true);
    setParam(cn, QStringLiteral("StoreID"), QString::fromLatin1(kStoreID));
    // The date is written with slashes, as the demonstration INI's Calendar and DateSep expect.
    setParam(cn, QStringLiteral("OPDATE"), Clock::today().toString(QStringLiteral("yyyy/MM/dd")));
    setParam(cn, QStringLiteral("TKFixedLens"), QString::number(kFixedLen));
}

QString createStore(const QString& path, int count) {
    const QString text = createSqliteDatabase(path, SchemaKind::Store);
    Connection cn;
    if (!cn.open(text)) throw RunError(kErrInternal, cn.errors().value(0).description);
    fillStore(cn, count);
    return text;
}

void fillHeadquarters(Connection& cn, int count) {
    // Unlike createStore, the schema is added to an existing connection here. The StoreID
    // parameter is not set, because headquarters has no single store.
    applySchema(cn, SchemaKind::Headquarters);
    fillVouchers(cn, count, true);
    setParam(cn, QStringLiteral("TKFixedLens"), QString::number(kFixedLen));
}

QString createRights(const QString& path, const QString& apid) {
    // Creates the database and connects to it. The connection text is returned for the caller to
    // use.
    const QString text = createSqliteDatabase(path, SchemaKind::Rights);
    Connection cn;
    if (!cn.open(text)) throw RunError(kErrInternal, cn.errors().value(0).description);
    QSqlQuery q(cn.database());
    const struct {
        const char16_t* grp;
        const char16_t* grpName;
        const char16_t* user;
        const char16_t* userName;
        const char16_t* update;
    } rows[] = {
        {u"CLERK", u"門市店員", u"clerk", u"王小明", u"N"},
        {u"SUPER", u"門市主管", u"super", u"林店長", u"Y"},
    };
    for (const auto& r : rows) {
        prepare(q, QStringLiteral("INSERT INTO ID_GRP (GrpID, GrpName, Remark) VALUES (?, ?, '')"));
        q.addBindValue(QString::fromUtf16(r.grp));
        q.addBindValue(QString::fromUtf16(r.grpName));
        exec(q);
        prepare(q, QStringLiteral("INSERT INTO ID_USER (GrpID, UserID, UserName, UserPwd, LoginWS) "
                                  "VALUES (?, ?, ?, '', '')"));
        q.addBindValue(QString::fromUtf16(r.grp));
        q.addBindValue(QString::fromUtf16(r.user));
        q.addBindValue(QString::fromUtf16(r.userName));
        exec(q);
        // Each group's right is tied to the given APID and to QV318, with the read and query flags
        // granted.
        prepare(q, QStringLiteral("INSERT INTO ID_RIGHT (GrpID, APID, ProgID, RFlag, AFlag, DFlag, "
                                  "UFlag, QFlag, PFlag, CFlag, Remark) "
                                  "VALUES (?, ?, 'QV318', 'Y', 'N', 'N', ?, 'Y', 'N', 'N', '')"));
        q.addBindValue(QString::fromUtf16(r.grp));
        q.addBindValue(apid);
        q.addBindValue(QString::fromUtf16(r.update));
        exec(q);
    }
    return text;
}

// mkpath succeeds when a folder already exists, so running this on an existing layout overwrites
// the files without failing.
void layOutInstallation(const QString& root) {
    QDir dir(root);
    for (const char* sub : {"bin", "DAT", "LOG"})
        if (!dir.mkpath(QString::fromLatin1(sub)))
            throw RunError(kErrFileAccess, QStringLiteral("無法建立資料夾: ") +
                                               dir.filePath(QString::fromLatin1(sub)));
    buildMsgCatalog(defaultMsgCatalogSource(), dir.filePath(QStringLiteral("bin/IDMSG.MDB")));
    // Both text files are written in the store's code page with CRLF line endings.
    writeFile(dir.filePath(QStringLiteral("bin/Caption.txt")),
              CodePage::encode(QStringLiteral("[fmQV318]\r\nfrmCaption=票券回收作業\r\n")));
    writeFile(dir.filePath(QStringLiteral("DAT/ZEDAZOZ.INI")),
              CodePage::encode(QStringLiteral("[PARAM]\r\n"
                                              "CustName=示範門市\r\n"
                                              "CorpName=示範票券股份有限公司\r\n"
                                              "Calendar=YYYY/MM/DD\r\n"
                                              "DateSep=/\r\n"
                                              "CaptionFile=Caption.txt\r\n")));
}

}  // namespace demo
