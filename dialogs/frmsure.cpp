/*
 * Shows one reusable modal question box: a message, an optional list under it and up to three
 * answer buttons, all placed in twips through the dlg helpers. SHOWMSG fills the message, can load
 * a recordset into the list through PickRST, places the buttons for the requested mode, sizes the
 * window and runs exec. A button click goes through answer, which records the result and hides the
 * dialog so that exec returns. The list is filled beforehand by AddLine, SetList or PickRST and
 * stays until ClearMsgFrom. m_running marks the modal loop, so a SHOWMSG that arrives from events
 * inside it is answered by a separate nested dialog.
 */
#include "dialogs/frmsure.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>

#include "core/runerror.h"
#include "db/connection.h"
#include "dialogs/elasticpanel.h"
#include "dialogs/flexgrid.h"
#include "dialogs/layout.h"
#include "suite/formservices.h"

namespace {
constexpr int kClientWidthTw = 6195;
constexpr int kBarHeightTw = 795;
// 1755 twips: at the tall size the body is 5910 − 510 − 795 = 4605 high, so the list top lands at
// 4605 − 1755 = 2850, its designed place.
constexpr int kListBottomGapTw = 4605 - 2850;  // the list keeps its distance to the bar
// Title bar and borders: a window height of 5910 gives the designed 5400 inside.
constexpr int kFrameTw = 5910 - 5400;
constexpr int kTallTw = 5910;
// Used only while the list has no rows: the client is 4200 − 510 = 3690 twips and the body 3690 −
// 795 = 2895.
constexpr int kShortTw = 4200;
// ClearMsgFrom puts the list font back to this point size.
constexpr double kListFontPt = 12;

// Every answer button gets the same bold 14.25-point font.
QPushButton* makeButton(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setFont(dlg::mingFont(14.25, true));
    // No default button: Enter acts on the focused button only (keyPressEvent), never on
    // one Qt picks while the focus is elsewhere, e.g. in the list.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}
}  // namespace

// Creates the dialog on the first call, and again whenever the earlier one has been deleted,
// because QPointer clears itself when its object goes; the dialog is created without a parent.
frmSure& frmSure::instance() {
    static QPointer<frmSure> shared;
    if (!shared) shared = new frmSure;
    return *shared;
}

// Builds the panel tree: the message panel sits inside ela1, and ela1 and the list panel both sit
// in the raised body vsElastic2; the buttons sit in the bar elaSure below the body.
frmSure::frmSure()
    : QDialog(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("frmSure"));
    m_vsElastic2 = new ElasticPanel(this);
    m_vsElastic2->setObjectName(QStringLiteral("vsElastic2"));
    m_vsElastic2->setBevel(ElasticPanel::Bevel::Raised);
    m_ela1 = new ElasticPanel(m_vsElastic2);
    m_ela1->setObjectName(QStringLiteral("ela1"));
    m_ela1->setBevel(ElasticPanel::Bevel::Sunken);
    m_ela1->setBackColor(QColor(250, 250, 244));
    m_elaMsg = new ElasticPanel(m_ela1);
    m_elaMsg->setObjectName(QStringLiteral("elaMsg"));
    m_elaMsg->setAccessibleName(QStringLiteral("訊息"));
    m_elaMsg->setAccessibleDescription(QStringLiteral("訊息"));
    m_elaMsg->setBackColor(QColor(250, 250, 244));
    m_elaMsg->setFont(dlg::mingFont(15, true));
    m_elaMsg->setTextAlignment(Qt::AlignCenter);
    m_elaMsg->setWordWrap(true);
    m_elaList = new ElasticPanel(m_vsElastic2);
    m_elaList->setObjectName(QStringLiteral("elaList"));
    m_elaList->setBevel(ElasticPanel::Bevel::Sunken);
    m_fgList = new FlexGrid(m_elaList);
    m_fgList->setObjectName(QStringLiteral("fgList"));
    m_fgList->setAccessibleName(QStringLiteral("清單"));
    m_fgList->setHeadingRow(false);
    m_fgList->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_elaSure = new ElasticPanel(this);
    m_elaSure->setObjectName(QStringLiteral("elaSure"));
    m_elaSure->setBevel(ElasticPanel::Bevel::Raised);
    m_cmdOption = makeButton(m_elaSure, "cmdOption", QStringLiteral("選項"));
    m_cmdOK = makeButton(m_elaSure, "cmdOK", QStringLiteral("確定"));
    m_cmdCancel = makeButton(m_elaSure, "cmdCancel", QStringLiteral("取消"));

    // These are the designed positions in twips; layoutBody later moves and stretches the body,
    // the bar, the list and the message starting from them.
    dlg::placeTw(m_vsElastic2, 0, 0, kClientWidthTw, 4605);
    dlg::placeTw(m_ela1, 60, 60, 6060, 4485);
    dlg::placeTw(m_elaMsg, 75, 75, 5910, 4335);
    dlg::placeTw(m_elaList, 75, 2850, 6015, 1590);
    dlg::placeTw(m_fgList, 75, 90, 5835, 1410);
    dlg::placeTw(m_elaSure, 0, 4605, kClientWidthTw, kBarHeightTw);
    dlg::placeTw(m_cmdOption, 90, 105, 960, 615);
    dlg::placeTw(m_cmdOK, 2190, 90, 1440, 615);
    dlg::placeTw(m_cmdCancel, 4140, 90, 1380, 615);
    // The list panel overlaps the lower part of ela1, so it is raised to stay on top of the
    // message.
    m_elaList->raise();

    connect(m_cmdOK, &QPushButton::clicked, this, [this] { answer(true, false); });
    connect(m_cmdCancel, &QPushButton::clicked, this, [this] { answer(false, false); });
    connect(m_cmdOption, &QPushButton::clicked, this, [this] { answer(true, true); });

    // The dialog starts empty: no message, no list rows or columns, the list and the option button
    // hidden, and the window at its tall size.
    runGuarded(QStringLiteral("frmSure_Form_Load"), [&] {
        m_elaMsg->setCaption(QString());
        m_fgList->setRows(0);
        m_fgList->grid()->setColumnCount(0);
        m_elaList->hide();
        m_cmdOption->hide();
        dlg::resizeClientTw(this, kClientWidthTw, kTallTw - kFrameTw);
    });
}

// QDialog::hide ends the exec loop in SHOWMSG, and the answer travels in m_answer rather than in
// exec's result code.
void frmSure::answer(bool ok, bool option) {
    m_answer = ok;
    // Set, not only raised: a question asked while this one was open may have left it true.
    BUTTONOPTION = option;
    hide();
}

bool frmSure::showNested(const QString& pvMsg, const QString& pvTitle, const QString& pvReturn,
                         Recordset* pRST, const QString& pvButtonOKTitle,
                         const QString& pvButtonCancelTitle, bool pbShortSize,
                         const QString& pvButtonOptionTitle) {
    // The open dialog keeps its text and waits for its own answer; this question gets a
    // window of its own, which goes when answered.
    frmSure nested;
    // The nested dialog runs its own modal loop; its answer and option flag are copied out before
    // it is destroyed when this method returns.
    const bool result = nested.SHOWMSG(pvMsg, pvTitle, pvReturn, pRST, pvButtonOKTitle,
                                       pvButtonCancelTitle, pbShortSize, pvButtonOptionTitle);
    m_nestedButtonOption = nested.BUTTONOPTION;
    return result;
}

bool frmSure::SHOWMSG(const ShowMsgRequest& r) {
    return SHOWMSG(r.msg, r.title, r.returnMode, r.rst, r.okTitle, r.cancelTitle, r.shortSize,
                   r.optionTitle);
}

bool frmSure::SHOWMSG(const QString& pvMsg, const QString& pvTitle, const QString& pvReturn,
                      Recordset* pRST, const QString& pvButtonOKTitle,
                      const QString& pvButtonCancelTitle, bool pbShortSize,
                      const QString& pvButtonOptionTitle) {
    bool result = false;
    runGuarded(QStringLiteral("frmSure_ShowMsg"), [&] {
        // Pending events are handled before m_running is read.
        QCoreApplication::processEvents();
        if (m_running) {
            // Asked while this dialog waits for its answer (events run inside its loop): the
            // open question is left alone. The caller reads this answer's BUTTONOPTION from
            // the shared instance; the open dialog sets it anew when it is answered.
            result = showNested(pvMsg, pvTitle, pvReturn, pRST, pvButtonOKTitle,
                                pvButtonCancelTitle, pbShortSize, pvButtonOptionTitle);
            BUTTONOPTION = m_nestedButtonOption;
            return;
        }
        m_elaMsg->setCaption(pvMsg);
        // Without pRST the list is whatever AddLine or an earlier PickRST left there; with pRST it
        // is rebuilt from the recordset.
        if (pRST) PickRST(pRST);
        // A grid of a single column is not shown, for example after AddLine calls whose lines hold
        // no tab. PickRST with records yields at least two columns: the names plus one per record.
        const bool listShown = m_fgList->rows() > 0 && m_fgList->grid()->cols() != 1;
        m_elaList->setVisible(listShown);
        // A blank or whitespace-only message hides the whole message frame and leaves only the
        // list, if any, in the body.
        if (pvMsg.trimmed().isEmpty()) {
            m_ela1->hide();
        } else {
            layoutBody();
            m_ela1->show();
        }
        m_cmdOK->setText(pvButtonOKTitle);
        m_cmdCancel->setText(pvButtonCancelTitle);
        const bool withOption = !pvButtonOptionTitle.isEmpty();
        if (withOption) m_cmdOption->setText(pvButtonOptionTitle);
        m_cmdOption->setVisible(withOption);
        BUTTONOPTION = false;
        // An empty title would show the program's name instead (the window system's
        // fallback); a blank keeps the title bar empty as asked.
        setWindowTitle(pvTitle.isEmpty() ? QStringLiteral(" ") : pvTitle);

        // All button positions are computed in twips from the bar width of 6195; only the left
        // edges change and the widths stay as designed.
        const int barWidth = dlg::twRect(m_elaSure).width();
        QRect ok = dlg::twRect(m_cmdOK), cancel = dlg::twRect(m_cmdCancel),
              option = dlg::twRect(m_cmdOption);
        // Return mode "N", in either case, offers OK alone and centred at (6195 − 1440) / 2 =
        // 2377.
        if (pvReturn.toUpper() == QLatin1String("N")) {
            m_cmdCancel->hide();
            ok.moveLeft((barWidth - ok.width()) / 2);
        } else {
            m_cmdCancel->show();
            if (!withOption) {
                // OK and Cancel get three equal gaps: (6195 − 1440 − 1380) / 3 = 1125, which puts
                // OK at 1125 and Cancel at 2·1125 + 1440 = 3690, leaving 1125 at the right.
                ok.moveLeft((barWidth - ok.width() - cancel.width()) / 3);
                cancel.moveLeft(2 * ok.left() + ok.width());
            } else {
                // Option sits 10 twips from the left and the rest is split in three: (6195 − 1440
                // − 1380 − 960 − 10) / 3 = 801, which gives Option at 10, OK at 1771 and Cancel at
                // 4012.
                const int gap = (barWidth - ok.width() - cancel.width() - option.width() - 10) / 3;
                option.moveLeft(10);
                ok.moveLeft(10 + option.width() + gap);
                cancel.moveLeft(10 + option.width() + ok.width() + 2 * gap);
            }
        }
        dlg::setTwRect(m_cmdOK, ok);
        dlg::setTwRect(m_cmdCancel, cancel);
        dlg::setTwRect(m_cmdOption, option);

        // The short window is used only when the caller asks for it and the list has no rows.
        m_windowHeightTw = (m_fgList->rows() == 0 && pbShortSize) ? kShortTw : kTallTw;
        dlg::resizeClientTw(this, kClientWidthTw, m_windowHeightTw - kFrameTw);
        // The body is laid out at once, before the window shows, from the client height that
        // resizeClientTw has just stored.
        layoutBody();
        SetFormCenter(this);
        // This must be set before exec: every SHOWMSG reached from events inside that loop sees it
        // and goes nested.
        m_running = true;
        const int shown = exec();
        m_running = false;
        // exec refuses a dialog that is already in its loop (-1): that is no answer.
        if (shown < 0) throw RunError(kErrInternal, QStringLiteral("訊息視窗無法顯示"));
        result = m_answer;
    });
    return result;
}

// The body follows the window: the bar stays at the bottom, the list keeps its distance
// to it, and the message fills what the list leaves.
void frmSure::layoutBody() {
    // Reads the client height that resizeClientTw stored; before that the property is unset, the
    // null rectangle gives 0, and nothing is moved.
    const int client = dlg::twRect(this).height();
    if (client <= 0) return;
    const int bodyHeight = client - kBarHeightTw;
    QRect body = dlg::twRect(m_vsElastic2);
    QRect list = dlg::twRect(m_elaList);
    // The body, bar and list move only when the height has changed. Tall: 5400 − 795 = 4605, list
    // top 2850. Short: 3690 − 795 = 2895, list top 1140.
    if (body.height() != bodyHeight) {
        body.setHeight(bodyHeight);
        dlg::setTwRect(m_vsElastic2, body);
        dlg::placeTw(m_elaSure, 0, bodyHeight, kClientWidthTw, kBarHeightTw);
        list.moveTop(bodyHeight - kListBottomGapTw);
        dlg::setTwRect(m_elaList, list);
    }
    QRect msg = dlg::twRect(m_ela1);
    // The message frame is resized on every call, because the list may have been shown or hidden;
    // it stops 100 twips short, giving 4505 high with the list hidden and 4605 − 1590 − 100 = 2915
    // with it shown.
    msg.setHeight(m_elaList->isHidden() ? body.height() - 100
                                        : body.height() - list.height() - 100);
    dlg::setTwRect(m_ela1, msg);
    dlg::placeTw(m_elaMsg, 75, 75, msg.width() - 150, msg.height() - 150);
}

void frmSure::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    layoutBody();
}

void frmSure::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Each time the dialog appears, OK gets the focus, so Enter answers OK until the focus moves.
    m_cmdOK->setFocus();
}

void frmSure::closeEvent(QCloseEvent* e) {
    // The close control gives no answer: it never confirms.
    m_answer = false;
    BUTTONOPTION = false;
    QDialog::closeEvent(e);
}

void frmSure::keyPressEvent(QKeyEvent* e) {
    // QDialog would reject on Escape and end the loop; swallowing the key leaves only a button or
    // the close control to end the question.
    if (e->key() == Qt::Key_Escape) {
        e->accept();  // Escape answers nothing
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Only the button with the focus answers; from anywhere else Enter does nothing.
        e->accept();
        auto* b = qobject_cast<QPushButton*>(focusWidget());
        if (b && b->isVisible() && b->isEnabled() && b->window() == this) b->click();
        return;
    }
    QDialog::keyPressEvent(e);
}

// Appends one list row from tab-separated cells. The column count is set to this line's cell count
// each time, so a line of 3 cells followed by one of 2 leaves 2 columns. Column widths are
// refitted across all columns after every line.
void frmSure::AddLine(const QString& pvLine) {
    const QString name = QStringLiteral("frmSure_AddLine");
    QStringList cells;
    runGuarded(name, [&] { cells = pvLine.split(u'\t'); });
    runGuarded(name, [&] { m_fgList->grid()->setColumnCount(int(cells.size())); });
    runGuarded(name, [&] { m_fgList->grid()->appendRow(cells); });
    runGuarded(name, [&] { m_fgList->autoSize(0, m_fgList->grid()->cols() - 1); });
}

// The fixed counts go to setFixedCells in rows-then-columns order, the reverse of this method's
// parameters. A size of zero or less raises error 380 before the font is applied.
void frmSure::SetList(int pvFixedCols, int pvFixedRows, double pvFontSize) {
    runGuarded(QStringLiteral("frmSure_SetList"), [&] {
        m_fgList->setFixedCells(pvFixedRows, pvFixedCols);
        QFont f = dlg::mingFont(pvFontSize);
        if (pvFontSize <= 0) throw RunError(380, QStringLiteral("字型大小不正確"));
        m_fgList->setFont(f);
    });
}

// Returns the list to its empty start: no rows, no columns, no fixed cells and a 12-point font.
// SHOWMSG does not do this itself, so a list stays from one question to the next.
void frmSure::ClearMsgFrom() {
    runGuarded(QStringLiteral("frmSure_ClearFrom"), [&] {
        m_elaMsg->setCaption(QString());
        m_fgList->setRows(0);
        m_fgList->grid()->setColumnCount(0);
        m_fgList->setFixedCells(0, 0);
        m_fgList->setFont(dlg::mingFont(kListFontPt));
    });
}

// Lays a recordset out across the grid: one row per field with its name in fixed column 0, then
// one column per record. Three fields and two records give 3 rows by 3 columns.
void frmSure::PickRST(Recordset* pRST) {
    runGuarded(QStringLiteral("frmSure_PickRST"), [&] {
        GridModel* g = m_fgList->grid();
        g->setColumnCount(1);
        m_fgList->setRows(0);
        // No recordset, or one already at its end, leaves one column and no rows, which SHOWMSG
        // does not display.
        if (!pRST || pRST->eof()) return;
        const QStringList names = pRST->fieldNames();
        for (const QString& n : names) g->appendRow({n});
        m_fgList->setFixedCells(m_fgList->fixedRows(), 1);
        // Reads from the recordset's current position to its end, so the recordset is left at eof
        // afterwards.
        while (!pRST->eof()) {
            const int col = g->cols();
            g->setColumnCount(col + 1);
            for (int i = 0; i < int(names.size()); ++i) g->setText(i, col, pRST->text(i));
            pRST->moveNext();
        }
        m_fgList->autoSize(0, g->cols() - 1);
    });
}
