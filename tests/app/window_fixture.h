/*
 * Gives window tests a shared fixture. SetUp clears the globals, points the program path and a LOG
 * folder into the test database's folder, sets user, program and store globals, fixes the clock,
 * installs the scripted host and opens the store database; TearDown undoes these in reverse. Tests
 * seed rows through gCNT with the insert helpers, then call load, which builds the window, runs
 * Form_Load and waits until the window is active. The w and box lookups record a failure rather
 * than abort when a name is missing, so callers may still get null.
 */
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <memory>

#include "app/fmqv318.h"
#include "core/globals.h"
#include "core/settings.h"
#include "db/connection.h"
#include "db/params.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "tests/dialogs/dlgtest.h"
#include "tests/voucher/voucher_fixture.h"

// A store database on SQLite as gCNT, a program folder with its settings and logs, a fixed
// clock, a scripted host and the window, loaded when the test asks for it.
class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        resetGlobals();
        sysinfo::setProgramPath(db.dir.filePath(QStringLiteral("PRG/QV318")));
        // InitGlobal is handed this folder as its log path, so it is made first.
        QDir(db.dir.path()).mkpath(QStringLiteral("LOG"));
        InitGlobal(QString(), db.dir.filePath(QStringLiteral("LOG")));
        gUserID = QStringLiteral("clerk01");
        gAPID = QStringLiteral("QV");
        gStoreID = QStringLiteral("S09");
        gUFlag = QStringLiteral("Y");
        Clock::set(QDateTime(QDate(2024, 5, 20), QTime(10, 5, 0)));
        setUiHost(&host);
        QString why;
        // An assert in SetUp skips the test body when the database does not open.
        ASSERT_TRUE(db.open(false, &why)) << why.toStdString();
    }
    void TearDown() override {
        // The window goes first, while the database and host it uses still exist.
        win.reset();
        db.close();
        setUiHost(nullptr);
        Clock::reset();
        sysinfo::setProgramPath({});
        resetGlobals();
    }

    // Loads the window as start-up does and shows it, active.
    fmQV318& load(bool expectLoaded = true) {
        win = std::make_unique<fmQV318>();
        // A test that passes false expects Form_Load to fail; the window is still shown.
        EXPECT_EQ(win->Form_Load(), expectLoaded);
        win->show();
        win->activateWindow();
        // Key clicks and focus checks in the tests need the window active first.
        EXPECT_TRUE(QTest::qWaitForWindowActive(win.get()));
        return *win;
    }

    template <typename T = QWidget>
    T* w(const QString& name) const {
        T* c = win->findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name.toStdString();
        return c;
    }
    QLineEdit* box(const QString& name) const { return w<QLineEdit>(name); }
    QString focused() const {
        QWidget* f = win->focusWidget();
        return f ? f->objectName() : QString();
    }

    void addType(const QString& code, const QString& dscp, const QString& progCode) {
        gCNT.execute(QStringLiteral("insert into xxCODE (CodeType, Code, Dscp, ProgCode) values "
                                    "('TKType', '%1', '%2', '%3')")
                         .arg(code, dscp, progCode));
    }
    // Vouchers A00001 ... of type CG, unused.
    void addVouchers(int count) {
        // The recursive CTE counts n from 1 to count; the last five characters of '00000' || n pad
        // it, so 7 gives A00007 and 303 gives A00303.
        gCNT.execute(
            QStringLiteral(
                "insert into tk_i (CSNO, TKBatch, TKType, TKNo, TKPrice, StoreID, UStoreID) "
                "with recursive c(n) as (select 1 union all select n + 1 from c where n < %1) "
                "select 'CS1', 'B01', 'CG', 'A' || substr('00000' || n, -5, 5), 500, 'S01', '' "
                "from c")
                .arg(count));
    }
    void addStore(const QString& id, const QString& zone, int list) {
        gCNT.execute(QStringLiteral("insert into store (StoreID, StoreName, ZoneNo, ListNo) "
                                    "values ('%1', '門市', '%2', %3)")
                         .arg(id, zone)
                         .arg(list));
    }

    // Members are destroyed in reverse order, so win goes before host and db.
    VoucherDb db;
    HeadlessUiHost host;
    std::unique_ptr<fmQV318> win;
};
