/*
 * A resizable code picker shared as one instance. ShowPick loads the query's records into the grid
 * through FGLoad_NoRedraw, relabels the two headings, centres the window and runs it modally. A
 * left-button release on the grid's viewport, or Return, Enter or Space on the grid, calls
 * pickCurrent. pickCurrent stores the current row's code in fvCode, writes code and description
 * into the "text" property of the two target objects and hides the window, which ends exec. A
 * query with no records shows no window, and ShowPick then returns false.
 */
#include "dialogs/frmcode.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "core/runerror.h"
#include "db/connection.h"
#include "dialogs/basadofg.h"
#include "dialogs/flexgrid.h"
#include "dialogs/layout.h"
#include "suite/formservices.h"

namespace {
// The row state passed to addItem for every loaded record.
constexpr int kLoadedRowState = 9;
}

frmCode& frmCode::instance() {
    // A QPointer becomes null when the dialog is deleted, so the next call builds a new window
    // instead of returning a dangling reference.
    static QPointer<frmCode> shared;
    if (!shared) shared = new frmCode;
    return *shared;
}

frmCode::frmCode()
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMaximizeButtonHint) {
    setObjectName(QStringLiteral("frmCode"));
    setFont(dlg::mingFont(12));
    m_fgCode = new FlexGrid(this);
    m_fgCode->setObjectName(QStringLiteral("fgCode"));
    m_fgCode->setAccessibleName(QStringLiteral("代碼清單"));
    m_fgCode->setRowHeightTw(360);
    m_fgCode->horizontalHeader()->setStretchLastSection(true);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, dlg::px(75));
    box->addWidget(m_fgCode);
    resize(dlg::px(4275), dlg::px(5190));
    // The viewport receives mouse releases and the grid itself receives key presses; eventFilter
    // tells them apart by the watched object.
    m_fgCode->viewport()->installEventFilter(this);
    m_fgCode->installEventFilter(this);
    runGuarded(QStringLiteral("載入代碼輸入輔助視窗"), [&] {
        setWindowTitle(QStringLiteral("代碼輸入輔助視窗"));
        m_fgCode->grid()->setColumnCount(2);
        m_fgCode->grid()->setCaptions({QStringLiteral("代碼"), QStringLiteral("說明")});
    });
}

bool frmCode::FGLoad_NoRedraw(FlexGrid* pFG, const QString& pvSQL, int* pvRecCount) {
    bool result = false;
    runGuarded(QStringLiteral("FGLoad_NoRedraw\r\npvSQL:") + pvSQL, [&] {
        std::unique_ptr<Recordset> rs = gCNT.query(pvSQL);
        // Cutting the grid to row 0 leaves only the heading. With no records the method returns
        // false, never turns redraw off and leaves pvRecCount untouched.
        pFG->setRows(1);
        if (rs->eof()) return;
        pFG->setRedraw(false);
        while (!rs->eof()) {
            pFG->addItem(recordLine(*rs), kLoadedRowState);
            rs->moveNext();
        }
        // rows() still counts the heading row, so it is one more than the number of records.
        if (pvRecCount) *pvRecCount = pFG->rows();
        pFG->setRedraw(true);
        result = true;
    });
    // Redraw is turned on again outside the guarded block, so a failure partway through the loop
    // does not leave the grid frozen.
    skipFault([&] { pFG->setRedraw(true); });
    return result;
}

bool frmCode::ShowPick(const QString& pvSQL, QObject* ptxt1, QObject* ptxt2,
                       const QString& pvLabel1, const QString& pvLabel2) {
    bool result = false;
    runGuarded(QStringLiteral("ShowPick"), [&] {
        // Cleared first, so a window closed without a pick leaves fvCode empty.
        fvCode.clear();
        m_fgCode->setRows(1);
        FGLoad_NoRedraw(m_fgCode, pvSQL);
        m_fgCode->autoSize(0, 1);
        // Only the heading row is left, so no window opens. m_txt1 and m_txt2 keep the targets of
        // the previous call.
        if (m_fgCode->rows() <= 1) return;
        m_txt1 = ptxt1;
        m_txt2 = ptxt2;
        GridModel* g = m_fgCode->grid();
        QStringList captions = g->captions();
        while (captions.size() < g->cols()) captions.append(QString());
        if (!pvLabel1.isEmpty() && g->cols() > 0) captions[0] = pvLabel1;
        if (!pvLabel2.isEmpty() && g->cols() > 1) captions[1] = pvLabel2;
        g->setCaptions(captions);
        m_fgCode->setRow(1);  // the keyboard starts on the first code
        SetFormCenter(this);
        // Blocks until pickCurrent hides the window or the window is closed; result becomes true
        // in both cases.
        exec();
        result = true;
    });
    return result;
}

void frmCode::pickCurrent() {
    const int row = m_fgCode->row();
    // Row 0 is the heading, so it is never picked.
    if (row < 1) return;
    fvCode = m_fgCode->textMatrix(row, 0);
    // Any QObject with a "text" property can be a target; a target destroyed meanwhile reads as
    // null and is skipped.
    if (m_txt1) m_txt1->setProperty("text", fvCode);
    if (m_txt2) m_txt2->setProperty("text", m_fgCode->textMatrix(row, 1));
    hide();
}

bool frmCode::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_fgCode->viewport() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // A click anywhere in the list picks the current row, also below the last one.
        runGuarded(QStringLiteral("fgCode_Click"), [&] { pickCurrent(); });
        return false;
    }
    if (watched == m_fgCode && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            runGuarded(QStringLiteral("fgCode_KeyDown"), [&] { pickCurrent(); });
            // Consumed, so the grid does not also act on the key.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
