/*
 * Exercises the grid loader and the two picker dialogs against a throwaway SQLite file. Each run
 * creates a code table, with one null description, and a table of 20 stores. Each test calls a
 * blocking picker while a whenShown callback clicks, presses keys or hides the open dialog so the
 * call can return. Results are read back from the line boxes, the dialogs' public fields and the
 * grid. The later tests give PickField table names that must be refused before any window opens,
 * first on SQLite and then, through the parameterised fixture, on each backend.
 */
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include "db/connection.h"
#include "dialogs/basadofg.h"
#include "dialogs/flexgrid.h"
#include "dialogs/frmcode.h"
#include "dialogs/frmcombo.h"
#include "tests/db/dbfixture.h"
#include "tests/dialogs/dlgtest.h"

namespace {

class PickerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            gCNT.open(QStringLiteral("Provider=SQLite3;Data Source=") + m_dir.filePath("p.db")));
        gCNT.execute(QStringLiteral("create table xxCODE (code text, dscp text, kind text)"));
        gCNT.execute(QStringLiteral("insert into xxCODE values ('01', '禮券', 'TK')"));
        // Row 02's null description is expected to come back as an empty string.
        gCNT.execute(QStringLiteral("insert into xxCODE values ('02', null, 'TK')"));
        gCNT.execute(QStringLiteral("insert into xxCODE values ('03', '折價券', 'TK')"));
        gCNT.execute(QStringLiteral("create table store (storeid text, name text)"));
        // The zero-padded number fills both %1 places, so i = 2 inserts ('S002', '門市002').
        for (int i = 1; i <= 20; ++i)
            gCNT.execute(QStringLiteral("insert into store values ('S%1', '門市%1')")
                             .arg(i, 3, 10, QLatin1Char('0')));
    }
    // Closing here, before the members are destroyed, releases the database file before m_dir
    // removes its directory.
    void TearDown() override { gCNT.close(); }

    QTemporaryDir m_dir;
    HostScope scope;
};

const QString kCodes = QStringLiteral("select code, dscp from xxCODE order by code");
const QString kStores = QStringLiteral("select storeid from store order by storeid");

// FlexGrid counts the heading as row 0, but the model behind grid() starts at the first record, so
// FlexGrid row n is model row n - 1.
void clickRow(FlexGrid* g, int row) {
    const QRect r = g->visualRect(g->grid()->index(row - 1, 0));
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, r.center());
}

TEST_F(PickerTest, FGLoadFillsRowsAfterTheHeading) {
    FlexGrid g;
    g.grid()->setColumnCount(2);
    int count = -1;
    // The query's three columns replace the two set above. Rows and count both come to 4, the
    // heading plus three records.
    EXPECT_TRUE(
        FGLoad(&g, QStringLiteral("select code, dscp, kind from xxCODE order by code"), &count));
    EXPECT_EQ(g.rows(), 4);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(g.grid()->cols(), 3);
    EXPECT_EQ(g.row(), 1);
    EXPECT_EQ(g.textMatrix(2, 0), QStringLiteral("02"));
    EXPECT_EQ(g.textMatrix(2, 1), QString());  // null
    EXPECT_EQ(g.rowState(3), 9);

    count = -1;
    // An empty result returns false, leaves only the heading row and does not write the count.
    EXPECT_FALSE(FGLoad(&g, QStringLiteral("select code from xxCODE where 1 <> 1"), &count));
    EXPECT_EQ(g.rows(), 1);
    EXPECT_EQ(count, -1);

    // A failing query is reported under the loader's name and leaves the grid alone.
    FGLoad(&g, kCodes);
    EXPECT_FALSE(FGLoad(&g, QStringLiteral("select nothing from nowhere")));
    EXPECT_EQ(g.rows(), 4);
    ASSERT_EQ(scope.host.boxes().size(), 1);
    EXPECT_TRUE(
        scope.host.boxes()[0].contains(QStringLiteral("pvSQL:select nothing from nowhere")));
}

TEST_F(PickerTest, CodePickerWritesTheBoxesOnAPick) {
    frmCode& f = frmCode::instance();
    QLineEdit code, dscp;
    code.setText(QStringLiteral("keep"));
    dscp.setText(QStringLiteral("keep"));

    // With no rows the dialog never opens, and both boxes keep their text.
    EXPECT_FALSE(
        f.ShowPick(QStringLiteral("select code, dscp from xxCODE where 1 <> 1"), &code, &dscp));
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(code.text(), QStringLiteral("keep"));

    whenShown([&] { QTest::keyClick(&f, Qt::Key_Escape); });
    // Escape still returns true, but it writes nothing and fvCode stays empty.
    EXPECT_TRUE(f.ShowPick(kCodes, &code, &dscp));
    EXPECT_EQ(code.text(), QStringLiteral("keep"));
    EXPECT_EQ(f.fvCode, QString());

    whenShown([&] {
        saveScreenshot(&f, QStringLiteral("frmCode"));
        clickRow(f.grid(), 3);
    });
    // The two captions become the headings, and clicking row 3 fills both boxes and fvCode.
    EXPECT_TRUE(f.ShowPick(kCodes, &code, &dscp, QStringLiteral("券別"), QStringLiteral("名稱")));
    EXPECT_EQ(code.text(), QStringLiteral("03"));
    EXPECT_EQ(dscp.text(), QStringLiteral("折價券"));
    EXPECT_EQ(f.fvCode, QStringLiteral("03"));
    EXPECT_EQ(f.grid()->textMatrix(0, 0), QStringLiteral("券別"));

    // Keyboard: down to the second row, Enter; without a description box.
    code.setText(QString());
    dscp.setText(QStringLiteral("keep"));
    whenShown([&] {
        f.grid()->setFocus();
        // Down moves from row 1 to row 2, which Space then picks.
        QTest::keyClick(f.grid(), Qt::Key_Down);
        QTest::keyClick(f.grid(), Qt::Key_Space);
    });
    EXPECT_TRUE(f.ShowPick(kCodes, &code));
    EXPECT_EQ(code.text(), QStringLiteral("02"));
    EXPECT_EQ(dscp.text(), QStringLiteral("keep"));
}

TEST_F(PickerTest, CodePickerClickBelowTheLastRowPicksTheCurrentRow) {
    frmCode& f = frmCode::instance();
    QLineEdit code, dscp;
    bool pickedByClick = false;
    whenShown([&] {
        EXPECT_TRUE(focusOn(f.grid()));
        QTest::keyClick(f.grid(), Qt::Key_Down);
        FlexGrid* g = f.grid();
        const QRect last = g->visualRect(g->grid()->index(g->grid()->rowCount() - 1, 0));
        // One row height below the last row: inside the viewport (asserted) but on no cell.
        const QPoint below(last.center().x(), last.bottom() + last.height());
        ASSERT_LT(below.y(), g->viewport()->height());
        ASSERT_FALSE(g->indexAt(below).isValid());
        QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, below);
        pickedByClick = !f.isVisible();
        // If the click did not close the dialog, Escape keeps ShowPick from waiting forever.
        if (!pickedByClick) QTest::keyClick(&f, Qt::Key_Escape);
    });
    EXPECT_TRUE(f.ShowPick(kCodes, &code, &dscp));
    EXPECT_TRUE(pickedByClick);
    EXPECT_EQ(code.text(), QStringLiteral("02"));
    EXPECT_EQ(f.fvCode, QStringLiteral("02"));
}

TEST_F(PickerTest, ListPickerPicksAStoreOrLeaves) {
    frmCombo& f = frmCombo::instance();
    QLineEdit store;
    whenShown([&] {
        saveScreenshot(&f, QStringLiteral("frmCombo"));
        clickRow(f.grid(), 2);
    });
    EXPECT_TRUE(f.ShowPick(kStores, &store, nullptr, QStringLiteral("門市")));
    EXPECT_EQ(store.text(), QStringLiteral("S002"));
    EXPECT_EQ(f.grid()->grid()->cols(), 1);
    EXPECT_EQ(f.grid()->textMatrix(0, 0), QStringLiteral("門市"));
    const QSize screen = uiHost().screenSize();
    const QSize frame = f.frameGeometry().size();
    // The frame's right edge meets the screen's, and its bottom sits dlg::px(375) above the
    // screen's bottom.
    EXPECT_EQ(f.pos(), QPoint(screen.width() - frame.width(),
                              screen.height() - frame.height() - dlg::px(375)));

    whenShown([&] { QTest::mouseClick(button(&f, "cmdCancel"), Qt::LeftButton); });
    // Unlike Escape in frmCode, Cancel and Escape here return false and leave the box unchanged.
    EXPECT_FALSE(f.ShowPick(kStores, &store));
    EXPECT_EQ(store.text(), QStringLiteral("S002"));
    whenShown([&] { QTest::keyClick(&f, Qt::Key_Escape); });
    EXPECT_FALSE(f.ShowPick(kStores, &store));

    // Code and description, and SelectItem on the list that is left.
    QLineEdit code, dscp;
    whenShown([&] { clickRow(f.grid(), 1); });
    EXPECT_TRUE(f.ShowPick(kCodes, &code, &dscp));
    EXPECT_EQ(code.text(), QStringLiteral("01"));
    EXPECT_EQ(dscp.text(), QStringLiteral("禮券"));
    EXPECT_EQ(f.pvDscp, QStringLiteral("禮券"));
    QString item;
    whenShown([&] { clickRow(f.grid(), 3); });
    // SelectItem lists the code rows still loaded by the ShowPick above.
    EXPECT_TRUE(f.SelectItem(item));
    EXPECT_EQ(item, QStringLiteral("03"));
    whenShown([&] { clickRow(f.grid(), 2); });
    EXPECT_TRUE(f.PickItem(kStores, item));
    EXPECT_EQ(item, QStringLiteral("S002"));
}

TEST_F(PickerTest, PageDownGoesBySevenThenBackToTheTop) {
    frmCombo& f = frmCombo::instance();
    QList<int> tops;
    whenShown([&] {
        tops << f.grid()->topRow();
        for (int i = 0; i < 3; ++i) {
            QTest::mouseClick(button(&f, "cmdBottom"), Qt::LeftButton);
            tops << f.grid()->topRow();
        }
        // Hiding the dialog lets ShowPick return.
        f.hide();
    });
    QLineEdit store;
    f.ShowPick(kStores, &store);
    EXPECT_EQ(f.grid()->rows(), 21);
    // 20 stores plus the heading make 21 rows. Each click moves the top row down seven (1, 8, 15),
    // and the fourth click goes back to row 1.
    EXPECT_EQ(tops, QList<int>({1, 8, 15, 1}));
}

TEST_F(PickerTest, RecordsetTablesAndFields) {
    frmCombo& f = frmCombo::instance();
    auto rs = gCNT.query(kCodes);
    QString item, f2;
    whenShown([&] { clickRow(f.grid(), 2); });
    // Row 2's description is null, so f2 comes back empty, and the recordset has been read to its
    // end.
    EXPECT_TRUE(f.PickRST(rs.get(), item, &f2, QStringLiteral("代號")));
    EXPECT_EQ(item, QStringLiteral("02"));
    EXPECT_EQ(f2, QString());
    EXPECT_TRUE(rs->eof());

    QString err = QStringLiteral("x");
    whenShown([&] {
        EXPECT_EQ(f.grid()->textMatrix(0, 0), QStringLiteral("資料表"));
        EXPECT_TRUE(f.grid()->isColumnHidden(1));
        clickRow(f.grid(), 2);
    });
    // err starts non-empty to show that success clears it. Either table may land in row 2, since
    // their order is not fixed.
    EXPECT_TRUE(f.PickTable(item, err));
    EXPECT_EQ(err, QString());
    EXPECT_EQ(item, f.grid()->textMatrix(2, 0));
    EXPECT_TRUE(item == QStringLiteral("store") || item == QStringLiteral("xxCODE"));

    whenShown([&] {
        saveScreenshot(&f, QStringLiteral("frmCombo_fields"));
        clickRow(f.grid(), 3);
    });
    // The name matches the listed table despite its different case. Four rows are the heading plus
    // three columns, and row 3 is kind.
    EXPECT_TRUE(f.PickField(QStringLiteral("XXcode"), item, err));
    EXPECT_EQ(item, QStringLiteral("kind"));
    EXPECT_EQ(f.grid()->rows(), 4);
    EXPECT_EQ(f.grid()->textMatrix(0, 0), QStringLiteral("Field"));
}

TEST_F(PickerTest, PickFieldTakesOnlyListedTables) {
    frmCombo& f = frmCombo::instance();
    bool shown = false;
    for (const QString& name :
         {QStringLiteral("nosuchtable"), QStringLiteral("store; drop table xxCODE"),
          QStringLiteral("store where 1=1 union select sqlite_version() --")}) {
        QString item = QStringLiteral("keep"), err;
        QTimer probe;
        // A zero-interval timer repeats whenever an event loop runs, so any dialog PickField
        // opened would be flagged and hidden rather than block.
        QObject::connect(&probe, &QTimer::timeout, [&] {
            if (f.isVisible()) {
                shown = true;
                f.hide();
            }
        });
        probe.start(0);
        EXPECT_FALSE(f.PickField(name, item, err));
        EXPECT_EQ(err, QStringLiteral("資料表輸入錯誤"));
        EXPECT_EQ(item, QStringLiteral("keep"));
    }
    EXPECT_FALSE(shown);
    EXPECT_TRUE(gCNT.database().tables().contains(QStringLiteral("xxCODE")));
}

TEST_F(PickerTest, PickFieldRefusesAListedTableItCannotReadWithoutABox) {
    // Listed, but reading it fails: the view's table is gone.
    gCNT.execute(QStringLiteral("create table gone (a text)"));
    gCNT.execute(QStringLiteral("create view lost as select a from gone"));
    gCNT.execute(QStringLiteral("drop table gone"));
    // The view is listed under any case of its name, so the refusal below comes from failing to
    // read it.
    ASSERT_EQ(gCNT.listedTable(QStringLiteral("LOST")), QStringLiteral("lost"));
    QString item = QStringLiteral("keep"), err;
    EXPECT_FALSE(frmCombo::instance().PickField(QStringLiteral("lost"), item, err));
    EXPECT_EQ(err, QStringLiteral("資料表輸入錯誤"));
    EXPECT_EQ(item, QStringLiteral("keep"));
    EXPECT_TRUE(scope.host.boxes().isEmpty());
    EXPECT_TRUE(scope.host.messages().isEmpty());
}

// PickField with a name that must be refused: no window, the error text, nothing picked.
void expectRefused(frmCombo& f, const QString& name) {
    bool shown = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (f.isVisible()) {
            shown = true;
            f.hide();
        }
    });
    probe.start(0);
    QString item = QStringLiteral("keep"), err;
    // The name is added to each failure message so the looped cases can be told apart.
    EXPECT_FALSE(f.PickField(name, item, err)) << name.toStdString();
    EXPECT_EQ(err, QStringLiteral("資料表輸入錯誤")) << name.toStdString();
    EXPECT_EQ(item, QStringLiteral("keep"));
    EXPECT_FALSE(shown) << name.toStdString();
}

class PickFieldDb : public DbTest {
protected:
    HostScope scope;
};

TEST_P(PickFieldDb, SchemaQualifiedNameIsTakenWhenSchemaAndTableAreListed) {
    QV_OPEN_STORE();
    frmCombo& f = frmCombo::instance();
    // Each backend's default schema: public on PostgreSQL, main on SQLite.
    const QString schema = isPg() ? QStringLiteral("public") : QStringLiteral("main");
    for (const QString& name :
         {schema + QStringLiteral(".store"), schema.toUpper() + QStringLiteral(".Store"),
          QStringLiteral(" store ")}) {
        QString item, err = QStringLiteral("x");
        int rows = 0;
        whenShown([&] {
            rows = f.grid()->rows();
            clickRow(f.grid(), 2);
        });
        EXPECT_TRUE(f.PickField(name, item, err)) << name.toStdString();
        EXPECT_EQ(err, QString());
        EXPECT_EQ(rows, 5);  // the heading and the four columns of store
        // Row 2 is store's second column.
        EXPECT_EQ(item.toLower(), QStringLiteral("storename"));
    }
    // Refused: an unknown schema or table, three parts, an empty part, a space after the dot,
    // trailing SQL, or a real schema that does not hold store.
    for (const QString& name :
         {QStringLiteral("nosuch.store"), schema + QStringLiteral(".nosuch"),
          schema + QStringLiteral(".store.x"), QStringLiteral(".store"), QStringLiteral("store."),
          schema + QStringLiteral(". store"), schema + QStringLiteral(".store where 1=1 --"),
          schema + QStringLiteral(".store; drop table store"),
          isPg() ? QStringLiteral("pg_catalog.store") : QStringLiteral("temp.store")})
        expectRefused(f, name);
}

QV_BACKENDS(PickFieldDb);

}  // namespace
