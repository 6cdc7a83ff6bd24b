#include "app/fmqv318.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTimer>
#include <QToolTip>
#include <QValidator>
#include <algorithm>
#include <functional>

#include "app/outboxrunner.h"
#include "core/globals.h"
#include "core/logs.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/params.h"
#include "dialogs/elasticpanel.h"
#include "dialogs/flexgrid.h"
#include "dialogs/frmcode.h"
#include "dialogs/frmcombo.h"
#include "dialogs/frmfgdate.h"
#include "dialogs/gridexport.h"
#include "dialogs/layout.h"
#include "hqlink/protocol.h"
#include "hqlink/tcplink.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "suite/formservices.h"
#include "voucher/voucherno.h"

#ifndef QV_VERSION
#define QV_VERSION "0.0.0"
#endif

namespace {

constexpr int kEnter = 13;
constexpr int kUp = 38;
constexpr int kDown = 40;
constexpr int kF8 = 119;

const QString kTypeQuery = QStringLiteral("SELECT  Code, Dscp From xxCODE") +
                           QStringLiteral(" Where Left(CodeType,6) = 'TKType'");
const QString kHqDbFailed = QStringLiteral("無法連線到總部票券資料庫,票券作業不能作業");

// The least of the grid's designed height the window keeps on a small screen.
constexpr int kGridMinHeightTw = 1200;
// The outcome of a line (作業訊息) and the least of it that stays in sight.
constexpr int kOutcomeColumn = 10;
constexpr int kOutcomeMinTw = 2400;
constexpr int kCellMarginsTw = 150;

// The designer's key codes for the keys the boxes react to; 0 for any other key.
int designKey(const QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return kEnter;
        case Qt::Key_Up:
            return kUp;
        case Qt::Key_Down:
            return kDown;
        case Qt::Key_F8:
            return kF8;
        default:
            return 0;
    }
}

// The grid's alignment values: 1 left, 4 centre, 7 right, each vertically centred.
Qt::Alignment gridAlignment(int value) {
    switch (value) {
        case 4:
            return Qt::AlignCenter;
        case 7:
            return Qt::AlignRight | Qt::AlignVCenter;
        default:
            return Qt::AlignLeft | Qt::AlignVCenter;
    }
}

class ColumnAlignDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QVector<Qt::Alignment> align;

    // A text cut short in its cell shows whole in the tooltip.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || !index.isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString text = index.data().toString();
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        if (!text.isEmpty() && sizeHint(o, index).width() > option.rect.width()) {
            QToolTip::showText(event->globalPos(), text, view->viewport(), option.rect);
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() < align.size()) option->displayAlignment = align[index.column()];
    }
};

// Refuses an edit that would make a box longer than its column. Typing past the end is
// refused as a length limit would; a longer paste is refused whole, and the clerk is told
// (a cut paste would look like a number that was meant).
class LengthGuard final : public QValidator {
public:
    LengthGuard(QLineEdit* box, int limit, QString tooLong)
        : QValidator(box), m_box(box), m_limit(limit), m_tooLong(std::move(tooLong)) {
        QObject::connect(box, &QLineEdit::textChanged, this,
                         [this](const QString& t) { m_length = int(t.size()); });
    }

    State validate(QString& input, int&) const override {
        if (input.size() <= m_limit) return Acceptable;
        // Only the clerk's own edits are told; a text the program puts in is checked where it
        // is used.
        if (input.size() - m_length > 1 && m_box->hasFocus()) {
            QTimer::singleShot(0, m_box, [text = m_tooLong] { uiHost().showMsg(notice(text)); });
        }
        return Invalid;
    }

private:
    QLineEdit* m_box;
    int m_limit;
    QString m_tooLong;
    int m_length = 0;
};

// A ticket with a torn edge, drawn so that no picture file has to travel with the program.
QIcon appIcon() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 60, 0), 2));
    p.setBrush(QColor(255, 200, 80));
    QPainterPath ticket;
    ticket.addRoundedRect(QRectF(4, 14, 56, 36), 5, 5);
    QPainterPath notch;
    notch.addEllipse(QPointF(4, 32), 6, 6);
    notch.addEllipse(QPointF(60, 32), 6, 6);
    p.drawPath(ticket.subtracted(notch));
    p.setPen(QPen(QColor(120, 60, 0), 2, Qt::DashLine));
    p.drawLine(QPointF(44, 18), QPointF(44, 46));
    p.setPen(QColor(160, 0, 0));
    QFont f = dlg::mingFont(14, true);
    f.setPixelSize(18);
    p.setFont(f);
    p.drawText(QRectF(8, 14, 36, 36), Qt::AlignCenter, QStringLiteral("券"));
    return QIcon(pm);
}

// Widths between a lower and an upper bound per column that together take at most `room`:
// the columns marked to yield give way first, then all alike (the largest caps that fit, found
// by halving). False when even the lower bounds do not fit.
bool fitBetween(const QVector<int>& lower, const QVector<int>& upper, const QVector<bool>& yield,
                int room, QVector<int>& widths) {
    const qsizetype n = lower.size();
    auto width = [&](qsizetype i, int softCap, int cap) {
        const int limit = yield[i] ? std::min(softCap, cap) : cap;
        return std::max(lower[i], std::min(upper[i], limit));
    };
    auto total = [&](int softCap, int cap) {
        int sum = 0;
        for (qsizetype i = 0; i < n; ++i) sum += width(i, softCap, cap);
        return sum;
    };
    if (total(0, 0) > room) return false;
    const int widest = upper.isEmpty() ? 0 : *std::max_element(upper.cbegin(), upper.cend());
    auto largestFitting = [&](const std::function<int(int)>& totalAt) {
        int lo = 0, hi = widest;
        while (lo < hi) {
            const int mid = (lo + hi + 1) / 2;
            if (totalAt(mid) <= room)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    };
    int softCap = widest, cap = widest;
    if (total(softCap, cap) > room) {
        softCap = largestFitting([&](int c) { return total(c, widest); });
        if (total(softCap, cap) > room) cap = largestFitting([&](int c) { return total(0, c); });
    }
    widths.resize(n);
    for (qsizetype i = 0; i < n; ++i) widths[i] = width(i, softCap, cap);
    return true;
}

}  // namespace

fmQV318::fmQV318(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("fmQV318"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowIcon(appIcon());
    buildLayout();
    bindForm();
}

fmQV318::~fmQV318() {
    // The engine may still point at the status line while the children go.
    m_form.elaMsg = nullptr;
}

// ---------------------------------------------------------------------------------------
// Binding to the engine

void fmQV318::bindForm() {
    m_form.elaMsg = elaMsg;
    fgList->setModel(&m_form.fgList);
    fgList->setItemDelegate(new ColumnAlignDelegate(fgList));
    gridexport::install(fgList, [this] {
        const int page = tabPage->currentIndex() == 1 ? 1 : 0;
        return gridexport::PrintHeading{lblHead[1]->text(), m_form.page[page].txtUStoreID,
                                        m_form.page[page].txtTKDateU};
    });

    auto bind = [this](QLineEdit* b, QString* field) {
        connect(b, &QLineEdit::textChanged, this, [field](const QString& t) { *field = t; });
    };
    for (int i = 0; i < 2; ++i) {
        VoucherForm::Page& pg = m_form.page[i];
        bind(txtTKDateU[i], &pg.txtTKDateU);
        bind(txtUStoreID[i], &pg.txtUStoreID);
        bind(txtTKType[i], &pg.txtTKType);
        bind(txtTKDscp[i], &pg.txtTKDscp);
    }
    bind(txtTKNo, &m_form.txtTKNo);
    bind(txtTKRemark, &m_form.txtTKRemark);
    bind(txtTKNoB, &m_form.txtTKNoB);
    bind(txtTKNoE, &m_form.txtTKNoE);
    // The boxes take no more than the columns hold.
    for (QLineEdit* b : {txtTKNo, txtTKNoB, txtTKNoE})
        b->setValidator(
            new LengthGuard(b, VoucherForm::TKNoMaxLength, QStringLiteral("輸入的票券號碼太長")));
    txtTKRemark->setValidator(new LengthGuard(
        txtTKRemark, VoucherForm::TKRemarkMaxLength,
        QStringLiteral("備註說明太長，最多 %1 個字").arg(VoucherForm::TKRemarkMaxLength)));

    connect(&m_form, &VoucherForm::boxesChanged, this, &fmQV318::syncFromForm);
    connect(&m_form, &VoucherForm::selectAllRequested, this,
            [this](const QString& name, int index) { selectControl(name, index, true); });
    connect(&m_form, &VoucherForm::focusRequested, this,
            [this](const QString& name, int index) { selectControl(name, index, false); });
    connect(&m_form, &VoucherForm::busyChanged, this, &fmQV318::setBusy);
    connect(&m_form, &VoucherForm::rangeStarted, this, [this](qint64 total) {
        lblStatus->hide();
        cmdStop->show();
        lockRangePage(true);
        onRangeProgress(0, total);
    });
    connect(&m_form, &VoucherForm::rangeProgress, this, &fmQV318::onRangeProgress);
    connect(&m_form, &VoucherForm::rangeFinished, this, &fmQV318::onRangeFinished);

    connect(&m_form.Winsock1, &TcpLink::modeLabelChanged, lblMode, &QLabel::setText);
    connect(&m_form.Winsock1, &TcpLink::statusLineCleared, this,
            [this] { elaMsg->setCaption(QString()); });

    connect(optTKUse, &QRadioButton::clicked, this, [this] { opt_Click(VoucherForm::Redeem); });
    connect(optCancel, &QRadioButton::clicked, this,
            [this] { opt_Click(VoucherForm::CancelRedeem); });
    connect(optTKVoid, &QRadioButton::clicked, this, [this] { opt_Click(VoucherForm::Void); });
    connect(optDelete, &QRadioButton::clicked, this,
            [this] { opt_Click(VoucherForm::DeleteRecord); });

    for (int i = 0; i < 2; ++i) {
        connect(cmdUStoreID[i], &QPushButton::clicked, this, [this, i] { cmdUStoreID_Click(i); });
        connect(cmdTKType[i], &QPushButton::clicked, this, [this, i] { cmdTKType_Click(i); });
    }
    connect(cmdTKNo, &QPushButton::clicked, &m_form, &VoucherForm::cmdTKNo_Click);
    connect(cmdTKNoB, &QPushButton::clicked, &m_form, &VoucherForm::cmdTKNoB_Click);
    connect(cmdTKNoE, &QPushButton::clicked, &m_form, &VoucherForm::cmdTKNoE_Click);
    connect(cmdExec, &QPushButton::clicked, &m_form, &VoucherForm::cmdExec_Click);
    connect(cmdExit, &QPushButton::clicked, this, &fmQV318::cmdExit_Click);
    connect(cmdStop, &QPushButton::clicked, &m_form, &VoucherForm::requestStop);
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(esc, &QShortcut::activated, &m_form, &VoucherForm::requestStop);

    // The grid follows the current line; during a range the scroll happens when events run.
    connect(&m_form.fgList, &GridModel::currentRowChanged, this, [this] {
        if (m_scrollPending) return;
        m_scrollPending = true;
        QTimer::singleShot(0, this, [this] {
            m_scrollPending = false;
            const int row = m_form.fgList.currentRow();
            if (row < 0) return;
            const QModelIndex index = m_form.fgList.index(row, 0);
            fgList->setCurrentIndex(index);
            fgList->scrollTo(index);
        });
    });
    connect(&m_form.fgList, &GridModel::columnWidened, this, &fmQV318::fitColumn);
    // The model tracks the widest text of a column with its caption; texts narrower than the
    // caption are measured here, from the new or changed line only.
    connect(&m_form.fgList, &GridModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) {
                measureNarrow(first, last, 0, m_form.fgList.cols() - 1);
            });
    connect(&m_form.fgList, &GridModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                measureNarrow(from.row(), to.row(), from.column(), to.column());
            });

    for (QLineEdit* b : findChildren<QLineEdit*>()) b->installEventFilter(this);
    // Enter presses the focused button, as Space does.
    for (QPushButton* b : findChildren<QPushButton*>()) b->installEventFilter(this);
    elaMsg->installEventFilter(this);
}

void fmQV318::syncFromForm() {
    auto put = [](QLineEdit* b, const QString& t) {
        if (b->text() != t) b->setText(t);
    };
    for (int i = 0; i < 2; ++i) {
        const VoucherForm::Page& pg = m_form.page[i];
        put(txtTKDateU[i], pg.txtTKDateU);
        put(txtUStoreID[i], pg.txtUStoreID);
        put(txtTKType[i], pg.txtTKType);
        put(txtTKDscp[i], pg.txtTKDscp);
    }
    put(txtTKNo, m_form.txtTKNo);
    put(txtTKRemark, m_form.txtTKRemark);
    put(txtTKNoB, m_form.txtTKNoB);
    put(txtTKNoE, m_form.txtTKNoE);
}

QWidget* fmQV318::control(const QString& name, int index) const {
    if (auto* w = findChild<QWidget*>(QStringLiteral("%1(%2)").arg(name).arg(index))) return w;
    return findChild<QWidget*>(name);
}

void fmQV318::selectControl(const QString& name, int index, bool selectAll) {
    QWidget* w = control(name, index);
    if (!w) return;
    m_focusRequestedWhileBusy = true;
    w->setFocus(Qt::OtherFocusReason);
    if (auto* b = qobject_cast<QLineEdit*>(w); b && selectAll) b->selectAll();
}

// Columns grow to their widest text, but together they leave the outcome column in sight
// (as wide as its widest text, up to a floor that keeps a long outcome readable). Where they
// do not all fit, the captions give way first: a caption wider than its column's texts goes
// onto two lines. Only where that is not enough are texts cut (a cut text shows whole in its
// tooltip). Each time the columns least needed to read a line give way first, then the
// others. The outcome column takes the rest of the grid's width.
void fmQV318::fitColumn(int col) {
    const GridModel& g = m_form.fgList;
    if (m_columnText.size() < g.cols()) return;  // the grid is being set up
    if (col >= 0) {
        const QFontMetrics fm(fgList->font());
        // Room for the cell's margins on both sides, as the captions have.
        const int text = fm.horizontalAdvance(g.widestText(col)) + dlg::px(kCellMarginsTw);
        if (text <= m_columnText[col]) return;
        m_columnText[col] = text;
    }
    // Remark, batch, type name, sold by, sold on.
    static const QList<int> yieldFirst = {9, 3, 1, 6, 5};
    auto oneLine = [&](int c) { return std::max(m_columnText[c], m_captionOneLine[c]); };
    QList<int> cols;
    QVector<int> wanted, whole, least;
    QVector<bool> yield;
    for (int c = 0; c < g.cols(); ++c) {
        if (c == kOutcomeColumn || g.isColumnHidden(c)) continue;
        cols << c;
        wanted << oneLine(c);
        whole << std::max(m_columnText[c], m_captionTwoLines[c]);
        least << m_captionTwoLines[c];
        yield << yieldFirst.contains(c);
    }
    // The grid's inside, a vertical scroll bar's room kept (it comes with the lines).
    const int inside = fgList->width() - 2 * fgList->frameWidth() -
                       fgList->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, fgList);
    const int outcome = std::min(dlg::px(kOutcomeMinTw), oneLine(kOutcomeColumn));
    const int room = inside - outcome;
    QVector<int> widths;
    if (!fitBetween(whole, wanted, yield, room, widths) &&
        !fitBetween(least, whole, yield, room, widths))
        widths = least;  // too narrow for anything: the grid scrolls
    int used = 0;
    bool twoLines = false;
    for (qsizetype i = 0; i < cols.size(); ++i) {
        const int c = cols[i];
        if (fgList->columnWidth(c) != widths[i]) fgList->setColumnWidth(c, widths[i]);
        used += widths[i];
        twoLines = twoLines || widths[i] < m_captionOneLine[c];
    }
    fgList->setColumnWidth(kOutcomeColumn, std::max(outcome, inside - used));
    QHeaderView* header = fgList->horizontalHeader();
    const int height = twoLines ? m_headerTwoLines : m_headerOneLine;
    if (header->height() != height) header->setFixedHeight(height);
}

// Texts of columns whose caption is still wider than anything they hold: a caption can go
// onto two lines, so such a column needs to know its texts' own width.
void fmQV318::measureNarrow(int firstRow, int lastRow, int firstCol, int lastCol) {
    const GridModel& g = m_form.fgList;
    if (m_columnText.size() < g.cols() || firstRow < 0) return;
    const QFontMetrics fm(fgList->font());
    for (int c = std::max(0, firstCol); c <= lastCol && c < g.cols(); ++c) {
        if (m_columnText[c] >= m_captionOneLine[c]) continue;  // the model's widening covers it
        // Measured only when wider by the model's own count (a CJK character as two).
        QString widest;
        for (int r = firstRow; r <= lastRow; ++r) {
            const QString text = g.text(r, c);
            const int width = GridModel::displayWidth(text);
            if (width <= m_narrowWidest[c]) continue;
            m_narrowWidest[c] = width;
            widest = text;
        }
        if (widest.isEmpty()) continue;
        const int pixels = fm.horizontalAdvance(widest) + dlg::px(kCellMarginsTw);
        if (pixels <= m_columnText[c]) continue;
        m_columnText[c] = pixels;
        fitColumn(-1);
    }
}

// The designed height does not fit every screen at every scale: the grid gives up lines
// (never below a few) so that the window, frame included, stays inside the available area.
void fmQV318::fitToScreen() {
    const int frameExtra = std::max(0, frameGeometry().height() - height());
    const int windowHeight = dlg::px(dlg::twRect(this).height());
    const int gridHeight = dlg::px(dlg::twRect(fgList).height());
    const int excess = windowHeight + frameExtra - uiHost().availableArea().height();
    const int cut = std::clamp(excess, 0, gridHeight - dlg::px(kGridMinHeightTw));
    if (cut == m_heightCut) return;
    m_heightCut = cut;
    fgList->resize(fgList->width(), gridHeight - cut);
    elaSBar->move(elaSBar->x(), dlg::px(dlg::twRect(elaSBar).y()) - cut);
    setFixedSize(width(), windowHeight - cut);
}

void fmQV318::placeOnScreen() {
    fitToScreen();
    SetFormBottomRight(this);
}

void fmQV318::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // A window manager adds its frame after the first show.
    fitToScreen();
}

// ---------------------------------------------------------------------------------------
// Load and InitForm

bool fmQV318::Form_Load() {
    bool endProgram = false;
    runGuarded(QStringLiteral("Form_Load"), [&] {
        const QString exe = sysinfo::programDir() + u'/' + sysinfo::programBaseName();
        if (FileExists(exe)) {
            const QDateTime changed = QFileInfo(exe).lastModified();
            lblHead[0]->setToolTip(QStringLiteral("檔案日期:") + DBDateDisp(changed.date()) + u' ' +
                                   changed.time().toString(QStringLiteral("HH:mm:ss")));
        }
        lblHead[1]->setToolTip(QStringLiteral("V") + QStringLiteral(QV_VERSION));
        lblHead[2]->setText(DBDateDisp(Clock::today()));
        lblStatus->setText(gUserID);
        lblStatus->setToolTip(gCNT.property(QStringLiteral("Data Source")));
        lblMode->setText(QString());
        elaMsg->setCaption(lblHead[0]->toolTip());
        uiHost().processEvents();
        InitForm(endProgram);
        if (!endProgram) m_outbox = new OutboxRunner(m_form, *this, *elaSBar, *elaMsg);
    });
    return !endProgram;
}

void fmQV318::InitForm(bool& endProgram) {
    runGuarded(QStringLiteral("InitForm"), [&] {
        QString host;
        if (getParamValue(QStringLiteral("TKHost"), host) && host != QLatin1String("S")) {
            gCNT.close();
            if (!VoucherForm::connectHeadquartersDb(host)) {
                WriteLog(kHqDbFailed + u';' + host);
                uiHost().showMsg(notice(kHqDbFailed));
                endProgram = true;
                return;
            }
            basADODB_SetDBType(&gCNT);
        }

        m_form.HQLinkTag = QString::fromLatin1(hqproto::kTag);
        gTCPWaitSec = 10;
        gTCPEndChar = QString(QChar(3));
        LoadTCPSettings();

        QString hqHost;
        if (!getParamValue(QStringLiteral("TKQHQIP"), hqHost)) hqHost.clear();
        m_form.HQHostIP = hqHost.toUpper();
        LoadTCPStoreParams();
        m_form.hqCheck = HqCheckSettings::fromParams();

        ClearInputBoxes(this);

        QString fixedLens;
        m_form.FixedLen = getParamValue(QStringLiteral("TKFixedLens"), fixedLens)
                              ? int(leadingNumber(fixedLens))
                              : 0;

        optTKUse->setChecked(true);
        m_form.OpMode = VoucherForm::Redeem;

        setupGrid();

        const QString today = DBDateDisp(Clock::today());
        txtTKDateU[0]->setText(today);
        txtTKDateU[1]->setText(today);

        const bool headquarters = gAPID.toUpper() == QLatin1String("QHQ");
        for (int i = 0; i < 2; ++i) {
            cmdUStoreID[i]->setVisible(headquarters);
            txtUStoreID[i]->setText(headquarters ? QString() : gStoreID);
        }
        cmdTKNo->setVisible(!headquarters);

        const bool update = gUFlag == QLatin1String("Y");
        optCancel->setVisible(update);
        optTKVoid->setVisible(update);

        auto rs = gCNT.query(kTypeQuery);
        const bool noTypes = rs->eof();
        rs->close();
        if (noTypes) {
            txtTKType[0]->setText(QStringLiteral("CG"));
            txtDispTKType[0]->setText(QStringLiteral("CG"));
            txtTKDscp[0]->setText(QStringLiteral("折價券"));
        }

        SetInputColors(this);
        tabPage->setCurrentIndex(0);
    });
}

void fmQV318::setupGrid() {
    GridModel& g = m_form.fgList;
    g.clear();
    g.setCaptions(VoucherForm::gridCaptions());
    g.setColumnHidden(11, true);

    auto* delegate = static_cast<ColumnAlignDelegate*>(fgList->itemDelegate());
    delegate->align.fill(gridAlignment(1), g.cols());
    for (int col : {0, 4, 11}) delegate->align[col] = gridAlignment(7);
    for (int col : {5, 7}) delegate->align[col] = gridAlignment(4);

    fgList->horizontalHeader()->setMinimumSectionSize(dlg::px(300));
    QHeaderView* header = fgList->horizontalHeader();
    const QFontMetrics fm(header->font());
    // A caption may go onto two lines (broken between its characters) where room is short.
    header->setDefaultAlignment(Qt::Alignment(int(Qt::AlignCenter) | int(Qt::TextWordWrap)));
    m_headerOneLine = header->sizeHint().height();
    m_headerTwoLines = m_headerOneLine + fm.lineSpacing();
    m_columnText.fill(0, g.cols());
    m_narrowWidest.fill(0, g.cols());
    m_captionOneLine.fill(0, g.cols());
    m_captionTwoLines.fill(0, g.cols());
    for (int col = 0; col < g.cols(); ++col) {
        fgList->setColumnHidden(col, g.isColumnHidden(col));
        const QString caption = g.captions().value(col);
        auto width = [&](const QString& text) {
            return std::max(header->minimumSectionSize(),
                            fm.horizontalAdvance(text) + dlg::px(kCellMarginsTw));
        };
        m_captionOneLine[col] = width(caption);
        m_captionTwoLines[col] = width(caption.left((caption.size() + 1) / 2));
        fgList->setColumnWidth(col, m_captionOneLine[col]);
    }
    fgList->setTextElideMode(Qt::ElideRight);
    fgList->verticalHeader()->setDefaultSectionSize(dlg::px(330));
    fgList->horizontalHeader()->setStretchLastSection(false);
    fitColumn(-1);
}

// ---------------------------------------------------------------------------------------
// Handlers

void fmQV318::opt_Click(int opMode) {
    m_form.OpMode = opMode;
}

void fmQV318::cmdUStoreID_Click(int index) {
    if (m_form.isBusy()) return;
    runGuarded(QStringLiteral("fmQV318_cmdUStoreID_Click"), [&] {
        frmCombo::instance().ShowPick(
            QStringLiteral("Select StoreID from store order by zoneno , listno  "),
            txtUStoreID[index], nullptr, QStringLiteral("回收分店"));
    });
}

void fmQV318::cmdTKType_Click(int index) {
    if (m_form.isBusy()) return;
    runGuarded(QStringLiteral("fmQV318_cmdTKType_Click"), [&] {
        frmCode::instance().ShowPick(kTypeQuery + QStringLiteral(" ORDER BY code "),
                                     txtTKType[index], txtTKDscp[index], QStringLiteral("券別"),
                                     QStringLiteral("券名"));
        auto rs = gCNT.query(QStringLiteral(" Select * from xxCode ") +
                             QStringLiteral(" where Left(CodeType,6) = 'TKType' ") +
                             QStringLiteral("   and Code = ") + QuotStr(txtTKType[index]->text()));
        if (!rs->eof())
            txtDispTKType[index]->setText(rs->text(QStringLiteral("ProgCode")).trimmed());
        rs->close();
        MoveFocusByKey(kEnter);
    });
}

void fmQV318::pickDate(int index) {
    if (m_form.isBusy()) return;
    runGuarded(QStringLiteral("fmQV318_txtTKDateU_DblClick"), [&] {
        if (frmFgDate::PickDate(DBDateSave(txtTKDateU[index]->text())))
            txtTKDateU[index]->setText(DBDateDisp(frmFgDate::DATEPICKED));
    });
}

bool fmQV318::leave() {
    bool yes = false;
    skipFault([&] { elaMsg->setCaption(QString()); });
    skipFault([&] {
        yes = uiHost().askYesNo(QStringLiteral("確定要離開嗎?"), MsgIcon::Information,
                                sysinfo::programBaseName());
    });
    return yes;
}

// Leaving while the engine works: the range stops after the voucher in hand, then the
// question comes as it would have.
void fmQV318::leaveWhenIdle() {
    m_leaveWhenIdle = true;
    m_form.requestStop();
}

void fmQV318::cmdExit_Click() {
    if (m_form.isBusy()) {
        leaveWhenIdle();
        return;
    }
    if (!leave()) return;
    m_leaving = true;
    Q_EMIT programEnd(0);
    close();
}

void fmQV318::closeEvent(QCloseEvent* event) {
    if (m_leaving) {
        event->accept();
        return;
    }
    skipFault([&] { elaMsg->setCaption(QString()); });
    if (m_form.isBusy()) {
        // Ending the program mid-voucher could leave headquarters behind the store: the
        // window stays until the voucher in hand is done.
        leaveWhenIdle();
        event->ignore();
        return;
    }
    if (cmdExit->isEnabled()) {
        event->ignore();
        if (leave()) {
            m_leaving = true;
            event->accept();
            Q_EMIT programEnd(0);
        }
        return;
    }
    m_leaving = true;
    event->accept();
    Q_EMIT programEnd(0);
}

void fmQV318::setBusy(bool busy) {
    uiHost().setBusyPointer(busy);
    if (busy) {
        // Disabling the focused button moves the focus on; it comes back afterwards unless
        // the engine asked for another control.
        m_focusBeforeBusy = focusWidget();
        m_focusRequestedWhileBusy = false;
        m_busyDisabled.clear();
        const auto buttons = findChildren<QAbstractButton*>();
        for (QAbstractButton* b : buttons) {
            if (b == cmdStop || b == cmdExit || !b->isEnabled()) continue;
            m_busyDisabled.append(b);
        }
        for (QWidget* w : std::as_const(m_busyDisabled)) w->setEnabled(false);
    } else {
        for (QWidget* w : std::as_const(m_busyDisabled)) w->setEnabled(true);
        m_busyDisabled.clear();
        if (!m_focusRequestedWhileBusy && m_focusBeforeBusy && canTakeFocus(m_focusBeforeBusy))
            m_focusBeforeBusy->setFocus(Qt::OtherFocusReason);
        if (m_leaveWhenIdle) {
            m_leaveWhenIdle = false;
            QTimer::singleShot(0, this, &fmQV318::cmdExit_Click);
        }
    }
}

void fmQV318::onRangeProgress(qint64 done, qint64 total) {
    if (total <= 0) return;
    elaMsg->setFloodPercent(int(done * 100 / total));
    elaMsg->setCaption(QStringLiteral("批次處理中 %1 / %2 張，按 Esc 停止").arg(done).arg(total));
}

// The running range's page keeps its boxes (and the focus in them) but they take no typing:
// what the range works on is what they said when it started.
void fmQV318::lockRangePage(bool locked) {
    if (locked) {
        m_rangeLocked.clear();
        const auto boxes = tabPage->widget(1)->findChildren<QLineEdit*>();
        for (QLineEdit* b : boxes) {
            if (b->isReadOnly()) continue;
            b->setReadOnly(true);
            m_rangeLocked.append(b);
        }
    } else {
        for (QLineEdit* b : std::as_const(m_rangeLocked)) b->setReadOnly(false);
        m_rangeLocked.clear();
    }
}

void fmQV318::onRangeFinished(qint64 done, qint64 total, bool stopped) {
    lockRangePage(false);
    cmdStop->hide();
    lblStatus->show();
    elaMsg->setFloodPercent(0);
    const QString count = QStringLiteral("已處理 %1 / %2 張").arg(done).arg(total);
    const QString reason = m_form.rangeStopReason();
    if (stopped) {
        elaMsg->setCaption(QStringLiteral("已停止：") + count);
    } else if (!reason.isEmpty() || done < total) {
        // A voucher that failed ended it (headquarters out of reach, a number that does not
        // exist): not the end the clerk asked for.
        elaMsg->setCaption(QStringLiteral("批次作業中止：") +
                           (reason.isEmpty() ? QString() : reason + QStringLiteral("，")) + count);
    } else {
        elaMsg->setCaption(QStringLiteral("批次作業結束：") + count);
    }
}

// ---------------------------------------------------------------------------------------
// Keyboard and focus

bool fmQV318::canTakeFocus(QWidget* w) const {
    if (!w || !w->isEnabled() || !w->isVisibleTo(this)) return false;
    if (!(w->focusPolicy() & Qt::TabFocus)) return false;
    if (auto* o = qobject_cast<QRadioButton*>(w)) return o->isChecked();
    return true;
}

void fmQV318::MoveFocusByKey(int keyCode) {
    skipFault([&] {
        bool forward;
        if (keyCode == kEnter || keyCode == kDown)
            forward = true;
        else if (keyCode == kUp)
            forward = false;
        else
            return;
        const int n = int(m_order.size());
        const int at = int(m_order.indexOf(focusWidget()));
        int i = at < 0 ? (forward ? -1 : n) : at;
        for (int step = 0; step < n; ++step) {
            i = (i + (forward ? 1 : -1) + n) % n;
            if (canTakeFocus(m_order[i])) {
                m_order[i]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
                return;
            }
        }
    });
}

bool fmQV318::focusNextPrevChild(bool next) {
    MoveFocusByKey(next ? kDown : kUp);
    return true;
}

bool fmQV318::handleBoxKey(QLineEdit* b, int key) {
    if (key == 0) return false;
    if (m_form.isBusy()) return true;
    const int page = txtTKDateU[1] == b || txtUStoreID[1] == b || txtDispTKType[1] == b ? 1 : 0;
    if (b == txtTKNo) {
        if (key == kEnter) m_form.txtTKNo_KeyDown(kEnter);
        return key == kEnter;
    }
    if (b == txtTKDateU[page] && key == kF8) {
        pickDate(page);
        return true;
    }
    if (b == txtDispTKType[page] && key == kF8) {
        cmdTKType_Click(page);
        return true;
    }
    if (b == txtUStoreID[page] && key == kF8) {
        cmdUStoreID_Click(page);
        return true;
    }
    if (key == kF8) return false;
    MoveFocusByKey(key);
    return true;
}

void fmQV318::validateDateOnLeave(int index) {
    QWidget* next = QApplication::focusWidget();
    // Leaving for the exit button or the status band does not check the box.
    if (next && (next == cmdExit || elaSBar->isAncestorOf(next))) return;
    QTimer::singleShot(0, this, [this, index] {
        if (!m_form.isBusy()) m_form.txtTKDateU_Validate(index);
    });
}

bool fmQV318::eventFilter(QObject* watched, QEvent* event) {
    if (watched == elaMsg) {
        if (event->type() == QEvent::MouseButtonPress) elaMsg->setCaption(QString());
        return false;
    }
    if (auto* button = qobject_cast<QPushButton*>(watched)) {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (designKey(key) != kEnter || !button->isEnabled()) return false;
        button->click();
        return true;
    }
    auto* b = qobject_cast<QLineEdit*>(watched);
    if (!b) return false;
    const bool handled = b == txtTKNo || b == txtTKRemark || b == txtTKNoB || b == txtTKNoE ||
                         b == txtTKDateU[0] || b == txtTKDateU[1] || b == txtUStoreID[0] ||
                         b == txtUStoreID[1] || b == txtDispTKType[0] || b == txtDispTKType[1];
    if (!handled) return false;
    switch (event->type()) {
        case QEvent::FocusIn:
            // After the mouse has placed the cursor.
            QTimer::singleShot(0, b, [b] {
                if (b->hasFocus()) b->selectAll();
            });
            break;
        case QEvent::FocusOut: {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) break;
            for (int i = 0; i < 2; ++i)
                if (b == txtTKDateU[i]) validateDateOnLeave(i);
            break;
        }
        case QEvent::MouseButtonDblClick:
            for (int i = 0; i < 2; ++i)
                if (b == txtTKDateU[i]) {
                    pickDate(i);
                    return true;
                }
            break;
        case QEvent::KeyPress:
            return handleBoxKey(b, designKey(static_cast<QKeyEvent*>(event)));
        default:
            break;
    }
    return false;
}
