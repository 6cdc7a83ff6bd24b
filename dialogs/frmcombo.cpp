/*
 * A touch-sized list picker shared as one instance and placed at the bottom right of the screen.
 * Each public picking method resets m_picked and fills the grid, from SQL through FGLoad, from a
 * Recordset, or from the connection's table or column names. It then sets headings and calls
 * showAndTake, which runs the dialog modally and reads the current row once it has closed. Only a
 * left-button release on the list sets m_picked, through gridClicked. The exit button and Escape
 * hide the window without a pick, and Return and Enter are ignored. The down-arrow button pages
 * the list and wraps to the top.
 */
#include "dialogs/frmcombo.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSqlDatabase>

#include "core/runerror.h"
#include "core/settings.h"
#include "db/connection.h"
#include "dialogs/basadofg.h"
#include "dialogs/flexgrid.h"
#include "dialogs/layout.h"

namespace {
// Rows skipped by each press of the down-arrow button.
constexpr int kPageRows = 7;
// Returned in pvErrMsg by PickField when the table is not listed or cannot be read.
const QString kBadTable = QStringLiteral("資料表輸入錯誤");

// A null connection falls back to the global gCNT.
Connection& connectionOr(Connection* c) {
    return c ? *c : gCNT;
}
}  // namespace

frmCombo& frmCombo::instance() {
    static QPointer<frmCombo> shared;
    if (!shared) shared = new frmCombo;
    return *shared;
}

frmCombo::frmCombo()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("frmCombo"));
    dlg::resizeClientTw(this, 4425, 6000);
    m_fgCode = new FlexGrid(this);
    m_fgCode->setObjectName(QStringLiteral("fgCode"));
    m_fgCode->setAccessibleName(QStringLiteral("選取清單"));
    m_fgCode->setFont(dlg::mingFont(15, true));
    m_fgCode->horizontalHeader()->setFont(dlg::mingFont(12, true));
    m_fgCode->horizontalHeader()->setStretchLastSection(true);
    m_fgCode->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rows sized for a fingertip.
    m_fgCode->setRowHeightTw(720);
    m_fgCode->setHeadingHeightTw(450);
    dlg::placeTw(m_fgCode, 0, 0, 4410, 5235);
    m_fgCode->viewport()->installEventFilter(this);

    m_cmdBottom = new QPushButton(this);
    m_cmdBottom->setObjectName(QStringLiteral("cmdBottom"));
    m_cmdBottom->setAccessibleName(QStringLiteral("下一頁"));
    // No button turns default, so Return cannot press one; keyPressEvent drops Return anyway.
    m_cmdBottom->setAutoDefault(false);
    m_cmdBottom->setStyleSheet(dlg::keyStyle(0x00E0E0E0));
    m_cmdBottom->setIcon(QIcon(dlg::arrowPicture(dlg::Arrow::Down, 48, QColor(0, 0, 160))));
    m_cmdBottom->setIconSize(QSize(dlg::px(600), dlg::px(600)));
    dlg::placeTw(m_cmdBottom, 1440, 5295, 1035, 690);
    connect(m_cmdBottom, &QPushButton::clicked, this, &frmCombo::pageDown);

    m_cmdCancel = new QPushButton(QStringLiteral("離開"), this);
    m_cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    m_cmdCancel->setAutoDefault(false);
    m_cmdCancel->setFont(dlg::mingFont(14.25, true));
    m_cmdCancel->setStyleSheet(dlg::keyStyle(0x00E0E0E0));
    dlg::placeTw(m_cmdCancel, 3210, 5325, 1155, 660);
    // Hiding without setting m_picked makes showAndTake report no pick.
    connect(m_cmdCancel, &QPushButton::clicked, this, &QDialog::hide);

    runGuarded(QStringLiteral("載入代碼輸入輔助視窗"), [&] {
        setWindowTitle(QStringLiteral("選取項目輔助視窗"));
        m_fgCode->grid()->setColumnCount(2);
        m_fgCode->grid()->setCaptions({QStringLiteral("代碼"), QStringLiteral("說明")});
        SetFormBottomRight(this);
    });
}

// Headings go only into columns the list has.
void frmCombo::setHeadings(const QString& label1, const QString& label2) {
    GridModel* g = m_fgCode->grid();
    QStringList captions = g->captions();
    while (captions.size() < g->cols()) captions.append(QString());
    if (!label1.isEmpty() && g->cols() > 0) captions[0] = label1;
    if (!label2.isEmpty() && g->cols() > 1) captions[1] = label2;
    g->setCaptions(captions);
}

// exec returns once gridClicked, the exit button or Escape hides the window. The result is read
// from the grid's current row, which the click left on the picked line.
bool frmCombo::showAndTake(QString* code, QString* description) {
    exec();
    if (!m_picked) return false;
    const int row = m_fgCode->row();
    if (code) *code = m_fgCode->textMatrix(row, 0);
    if (description) *description = m_fgCode->textMatrix(row, 1);
    return true;
}

bool frmCombo::ShowPick(const QString& pvSQL, QObject* ptxt1, QObject* ptxt2,
                        const QString& pvLabel1, const QString& pvLabel2) {
    bool result = false;
    runGuarded(QStringLiteral("ShowPick"), [&] {
        m_picked = false;
        // An empty statement keeps the list from the previous call, as SelectItem does.
        if (!pvSQL.isEmpty()) FGLoad(m_fgCode, pvSQL);
        // Placed again on every call, after the new rows have loaded.
        SetFormBottomRight(this);
        setHeadings(pvLabel1, pvLabel2);
        QString code, description;
        // With no pick, the target objects are left untouched and the method returns false.
        if (!showAndTake(&code, &description)) return;
        if (ptxt1) ptxt1->setProperty("text", code);
        if (ptxt2) ptxt2->setProperty("text", description);
        result = true;
    });
    return result;
}

bool frmCombo::PickItem(const QString& pvSQL, QString& pvItem) {
    bool result = false;
    runGuarded(QStringLiteral("PickItem"), [&] {
        m_picked = false;
        if (!pvSQL.isEmpty()) FGLoad(m_fgCode, pvSQL);
        result = showAndTake(&pvItem, nullptr);
    });
    return result;
}

bool frmCombo::SelectItem(QString& pvItem) {
    bool result = false;
    runGuarded(QStringLiteral("frmCombo_SelectItem"), [&] {
        m_picked = false;
        // Nothing is reloaded, so the rows and headings of the last call are shown again.
        result = showAndTake(&pvItem, nullptr);
    });
    return result;
}

bool frmCombo::PickRST(Recordset* pRST, QString& pvItem, QString* pvF2, const QString& pvLabel1,
                       const QString& pvLabel2) {
    bool result = false;
    runGuarded(QStringLiteral("PickRST"), [&] {
        m_picked = false;
        // Cuts the list to its heading before new rows are added.
        m_fgCode->setRows(1);
        // Two fields are listed, so the list has room for both.
        if (m_fgCode->grid()->cols() < 2) m_fgCode->grid()->setColumnCount(2);
        // PickTable and PickField hide column 1, so it is shown again here for the description.
        m_fgCode->setColumnHidden(1, false);
        // A null pRST gives an empty list, but the window still opens.
        while (pRST && !pRST->eof()) {
            // The first two fields, joined by a tab, form one line for addItem with the same row
            // state 9 that the other loaders use.
            m_fgCode->addItem(pRST->text(0) + u'\t' + pRST->text(1), 9);
            pRST->moveNext();
        }
        m_fgCode->setColWidthTw(0, 1500);
        setHeadings(pvLabel1, pvLabel2);
        QString code, description;
        if (!showAndTake(&code, &description)) return;
        pvItem = code;
        if (pvF2) *pvF2 = description;
        result = true;
    });
    return result;
}

bool frmCombo::PickTable(QString& pvItem, QString& pvErrMsg, Connection* pCnt) {
    bool result = false;
    runGuarded(QStringLiteral("frmCombo_PickTable"), [&] {
        pvErrMsg.clear();
        m_picked = false;
        m_fgCode->setRows(1);
        const QSqlDatabase db = connectionOr(pCnt).database();
        // A database with no tables of any kind returns false with no window and an empty
        // pvErrMsg. The list itself holds only QSql::Tables, so system tables and views are left
        // out.
        if (db.tables(QSql::AllTables).isEmpty()) return;
        if (m_fgCode->grid()->cols() < 1) m_fgCode->grid()->setColumnCount(1);
        for (const QString& name : db.tables(QSql::Tables)) m_fgCode->addItem(name, 9);
        // Only names are listed, so the description column is hidden.
        m_fgCode->setColumnHidden(1, true);
        m_fgCode->setColWidthTw(0, 2500);
        setHeadings(QStringLiteral("資料表"), QString());
        // The current row starts on the first name when there is one.
        if (m_fgCode->rows() >= 2) m_fgCode->setRow(1);
        result = showAndTake(&pvItem, nullptr);
    });
    return result;
}

bool frmCombo::PickField(const QString& pvTableName, QString& pvItem, QString& pvErrMsg,
                         Connection* pCnt) {
    bool result = false;
    runGuarded(QStringLiteral("frmCombo_PickField"), [&] {
        pvErrMsg.clear();
        m_picked = false;
        m_fgCode->setRows(1);
        Connection& cnt = connectionOr(pCnt);
        // Only a name the database lists goes into the statement, in its listed spelling.
        const QString table = cnt.listedTable(pvTableName);
        QStringList names;
        bool ok = false;
        // A table that cannot be read is the picker's refusal, told in pvErrMsg.
        if (!table.isEmpty())
            skipFault([&] {
                std::unique_ptr<Recordset> rs = cnt.query(QStringLiteral("Select * from ") + table +
                                                          QStringLiteral(" Where 1 <> 1 "));
                names = rs->fieldNames();
                rs->close();
                ok = true;
            });
        // Reached both for an unlisted name and for a query that failed.
        if (!ok) {
            pvErrMsg = kBadTable;
            return;
        }
        if (m_fgCode->grid()->cols() < 1) m_fgCode->grid()->setColumnCount(1);
        for (const QString& n : names) m_fgCode->addItem(n, 9);
        m_fgCode->setColumnHidden(1, true);
        m_fgCode->setColWidthTw(0, 2500);
        setHeadings(QStringLiteral("Field"), QString());
        if (m_fgCode->rows() >= 2) m_fgCode->setRow(1);
        result = showAndTake(&pvItem, nullptr);
    });
    return result;
}

void frmCombo::gridClicked() {
    runGuarded(QStringLiteral("fgCode_Click"), [&] {
        const int row = m_fgCode->row();
        // The window hides whether or not a row is current, which ends exec in showAndTake.
        if (row >= 0) {
            m_picked = true;
            m_pickedCode = m_fgCode->textMatrix(row, 0);
            pvDscp = m_fgCode->textMatrix(row, 1);
        }
    });
    hide();
}

void frmCombo::pageDown() {
    skipFault([&] {
        const int top = m_fgCode->topRow();
        // Example with 20 rows: the top row goes from 1 to 8 to 15, then 15 + 7 = 22 is not below
        // 20, so it wraps back to 1.
        m_fgCode->setTopRow(top + kPageRows < m_fgCode->rows() ? top + kPageRows : 1);
    });
}

bool frmCombo::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_fgCode->viewport() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        gridClicked();
        // Returning false lets the grid still receive the release.
        return false;
    }
    return QDialog::eventFilter(watched, event);
}

void frmCombo::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    // Dropped here instead of passed to QDialog, which handles these keys itself.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) return;  // clicks only
    QDialog::keyPressEvent(e);
}
