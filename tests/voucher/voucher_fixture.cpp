/*
 * Sets up the voucher engine's store database for the tests, either as a SQLite file in db.dir or
 * as a new PostgreSQL database, opened through the global gCNT. EngineFixture::SetUp resets the
 * globals, fixes the program and log paths and the clock, and opens the database before it creates
 * the form. TearDown undoes these steps in reverse order. addVoucher writes rows through ADD_TK_I,
 * row and count read them back through gCNT, and exec runs TKExec on GIFT vouchers.
 */
#include "tests/voucher/voucher_fixture.h"

#include <QDir>

#include "core/globals.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/schema.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"

// On any failure a reason goes into *why and false is returned, so why must not be null.
// Exceptions thrown while creating the database or applying the schema are turned into that false
// result.
bool VoucherDb::open(bool pgBackend, QString* why) {
    postgres = pgBackend;
    try {
        if (postgres) {
            pg = testsupport::testPg();
            if (!pg) {
                *why = QStringLiteral("no PostgreSQL");
                return false;
            }
            // Storing the name here lets close drop this database later; on SQLite it stays empty.
            pgDatabase = testsupport::createPgDatabase(*pg, QStringLiteral("qvt_voucher"));
            connectionText = testsupport::pgConnectionText(*pg, pgDatabase);
            if (!gCNT.open(connectionText)) {
                *why = gCNT.errors().isEmpty() ? QStringLiteral("open failed")
                                               : gCNT.errors().last().description;
                return false;
            }
            // applySchema runs only on the PostgreSQL branch.
            applySchema(gCNT, SchemaKind::Store);
        } else {
            connectionText = createSqliteDatabase(dir.filePath(QStringLiteral("store.db")));
            if (!gCNT.open(connectionText)) {
                *why = QStringLiteral("cannot open the SQLite store");
                return false;
            }
        }
        basADODB_SetDBType(&gCNT);
    } catch (const std::exception& e) {
        *why = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

void VoucherDb::close() {
    gCNT.close();
    // An empty name means SQLite, so nothing is dropped; clearing it makes a second close do
    // nothing.
    if (!pgDatabase.isEmpty()) {
        testsupport::dropPgDatabase(*pg, pgDatabase);
        pgDatabase.clear();
    }
}

// ASSERT_TRUE inside this void helper returns only from addVoucher, not from the test. The price,
// issue date and issuing store S01 are fixed; empty ustore, dateU and delMark leave the voucher
// unused.
void VoucherDb::addVoucher(const QString& type, const QString& no, const QString& ustore,
                           const QString& dateU, const QString& delMark, const QString& remark) {
    TK_I_Rec rec;
    rec[TK_I_Rec::CSNO] = QStringLiteral("CS1");
    rec[TK_I_Rec::TKBatch] = QStringLiteral("B01");
    rec[TK_I_Rec::TKType] = type;
    rec[TK_I_Rec::TKNo] = no;
    rec[TK_I_Rec::TKPrice] = QStringLiteral("500.00");
    rec[TK_I_Rec::TKDateS] = QStringLiteral("2024/01/15");
    rec[TK_I_Rec::TKDateU] = dateU;
    rec[TK_I_Rec::CheckNo] = QStringLiteral("CHK");
    rec[TK_I_Rec::StoreID] = QStringLiteral("S01");
    rec[TK_I_Rec::DelMark] = delMark;
    rec[TK_I_Rec::UStoreID] = ustore;
    rec[TK_I_Rec::TKRemark] = remark;
    ASSERT_TRUE(ADD_TK_I(rec, gCNT)) << no.toStdString();
}

// Gives an empty list when no row matches, else one text per column in the order asked. A null
// becomes "<null>", and columns starting with TKDate are shown as YYYY/MM/DD.
QStringList VoucherDb::row(const QString& type, const QString& no, const QStringList& cols) {
    auto rs = gCNT.query(QStringLiteral("select * from tk_i where tktype = ") + QuotStr(type) +
                         QStringLiteral(" and tkno = ") + QuotStr(no));
    QStringList out;
    if (rs->eof()) return out;
    for (const QString& c : cols) {
        const QVariant v = rs->value(c);
        out << (v.isNull() ? QStringLiteral("<null>")
                : c.startsWith(QStringLiteral("TKDate"), Qt::CaseInsensitive)
                    ? DBDateDisp(v, QStringLiteral("YYYY/MM/DD"))
                    : v.toString());
    }
    return out;
}

int VoucherDb::count(const QString& sql) {
    auto rs = gCNT.query(sql);
    // -1 marks an empty result, so it can't be mistaken for a count of 0.
    return rs->eof() ? -1 : rs->value(0).toInt();
}

std::string backendName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "PostgreSQL" : "SQLite";
}

void EngineFixture::SetUp() {
    resetGlobals();
    sysinfo::setProgramPath(db.dir.filePath(QStringLiteral("PRG/QV318")));
    QDir(db.dir.path()).mkpath(QStringLiteral("LOG"));
    InitGlobal(QString(), db.dir.filePath(QStringLiteral("LOG")));
    gUserID = QStringLiteral("clerk01");
    // A fixed clock makes the engine's dates repeatable.
    Clock::set(QDateTime(QDate(2024, 5, 1), QTime(10, 5, 0)));
    setUiHost(&host);
    // Without PostgreSQL its variant is skipped, but in CI it fails instead.
    if (GetParam() && !testsupport::testPg()) {
        if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI";
        GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";
    }
    QString why;
    ASSERT_TRUE(db.open(GetParam(), &why)) << why.toStdString();
    form = std::make_unique<VoucherForm>();
    form->elaMsg = &status;
}

void EngineFixture::TearDown() {
    // The form goes before the database closes, the reverse of SetUp.
    form.reset();
    db.close();
    setUiHost(nullptr);
    Clock::reset();
    sysinfo::setProgramPath({});
    resetGlobals();
}

bool EngineFixture::exec(const QString& no, const QString& remark, const QString& date,
                         const QString& store) {
    return form->TKExec(QStringLiteral("GIFT"), QStringLiteral("禮券"), no, remark, date, store);
}

QStringList EngineFixture::lastLine() const {
    // An empty grid gives r = -1 and so an empty list.
    const int r = form->fgList.rows() - 1;
    return r < 0 ? QStringList() : form->fgList.rowCells(r);
}
