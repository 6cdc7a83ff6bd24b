#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "dialogs/elasticpanel.h"
#include "dialogs/flexgrid.h"
#include "tests/app/window_fixture.h"

namespace {

TEST_F(WindowTest, StartsAsDesignedInAStore) {
    SetParamValue(QStringLiteral("TKQHQIP"), QStringLiteral("hq.example"));
    SetParamValue(QStringLiteral("TKFixedLens"), QStringLiteral("8"));
    fmQV318& f = load();

    EXPECT_EQ(f.form().HQHostIP, QStringLiteral("HQ.EXAMPLE"));
    EXPECT_EQ(f.form().HQLinkTag, QStringLiteral("QHQ "));
    EXPECT_EQ(f.form().FixedLen, 8);
    EXPECT_EQ(f.form().OpMode, VoucherForm::Redeem);
    EXPECT_TRUE(w<QRadioButton>(QStringLiteral("optTKUse"))->isChecked());

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(box(QStringLiteral("txtTKDateU(%1)").arg(i))->text(),
                  QStringLiteral("2024/05/20"));
        EXPECT_EQ(box(QStringLiteral("txtUStoreID(%1)").arg(i))->text(), QStringLiteral("S09"));
        EXPECT_FALSE(w(QStringLiteral("cmdUStoreID(%1)").arg(i))->isVisible());
        EXPECT_TRUE(box(QStringLiteral("txtUStoreID(%1)").arg(i))->isReadOnly());
    }
    EXPECT_TRUE(w(QStringLiteral("cmdTKNo"))->isVisible());
    EXPECT_FALSE(box(QStringLiteral("txtTKNo"))->isReadOnly());
    EXPECT_EQ(f.form().page[0].txtUStoreID, QStringLiteral("S09"));
    EXPECT_EQ(f.form().page[1].txtTKDateU, QStringLiteral("2024/05/20"));

    // No type codes: the first page starts with the discount voucher, the second empty.
    EXPECT_EQ(box(QStringLiteral("txtTKType(0)"))->text(), QStringLiteral("CG"));
    EXPECT_EQ(box(QStringLiteral("txtDispTKType(0)"))->text(), QStringLiteral("CG"));
    EXPECT_EQ(box(QStringLiteral("txtTKDscp(0)"))->text(), QStringLiteral("折價券"));
    EXPECT_EQ(box(QStringLiteral("txtTKType(1)"))->text(), QString());

    EXPECT_TRUE(w(QStringLiteral("optCancel"))->isVisible());
    EXPECT_TRUE(w(QStringLiteral("optTKVoid"))->isVisible());
    EXPECT_FALSE(w(QStringLiteral("optDelete"))->isVisible());

    auto* grid = w<FlexGrid>(QStringLiteral("fgList"));
    EXPECT_EQ(grid->model()->columnCount(), 12);
    EXPECT_EQ(grid->model()->rowCount(), 0);
    EXPECT_EQ(grid->model()->headerData(10, Qt::Horizontal).toString(), QStringLiteral("作業訊息"));
    EXPECT_TRUE(grid->isColumnHidden(11));
    EXPECT_FALSE(grid->isColumnHidden(10));

    EXPECT_EQ(w<QLabel>(QStringLiteral("lblStatus"))->text(), QStringLiteral("clerk01"));
    EXPECT_EQ(w<QLabel>(QStringLiteral("lblMode"))->text(), QString());
    EXPECT_EQ(w<QLabel>(QStringLiteral("lblHead(2)"))->text(), QStringLiteral("2024/05/20"));
    EXPECT_TRUE(w<QLabel>(QStringLiteral("lblHead(1)"))->toolTip().startsWith(u'V'));
    EXPECT_EQ(w<QTabWidget>(QStringLiteral("tabPage"))->currentIndex(), 0);
    EXPECT_TRUE(host.shown.isEmpty());

    saveScreenshot(&f, QStringLiteral("fmQV318"));
}

}  // namespace
