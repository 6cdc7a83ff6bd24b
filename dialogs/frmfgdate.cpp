/*
 * A month calendar shared through g_shared. DoCalendar fills a seven-column grid with the month's
 * days starting on Sunday, sizes the rows so five or six weeks fill the grid, and selects the
 * given day. The arrow labels step a month by reading the date label back. PickDate calls pick,
 * which redraws only when a date is given, runs the dialog modally and turns m_tag, set by a click
 * on a day cell, into DATEPICKED. Closing by the frame clears the tag and sets m_closed, so pick
 * schedules deletion and instance() builds a fresh window later.
 */
#include "dialogs/frmfgdate.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>

#include "core/runerror.h"
#include "db/literals.h"
#include "dialogs/flexgrid.h"
#include "dialogs/layout.h"
#include "platform/clock.h"

namespace {
constexpr unsigned kBlue = 0x00FF0000;
constexpr unsigned kYellow = 0x0000FFFF;
constexpr unsigned kMagenta = 0x00FF00FF;
constexpr unsigned kLightCyan = 0x00FFFF80;
// DoCalendar divides the grid height left after the heading among the week rows and the width
// among the seven columns.
constexpr int kGridWidthTw = 6975;
constexpr int kGridHeightTw = 4455;
constexpr int kHeadingTw = 420;
// Split on '|' with each '^' removed before the texts become captions.
const QString kHeadings = QStringLiteral("^週日|^週一|^週二|^週三|^週四|^週五|^週六");

// One pointer serves both instance() and existing(); it turns null once the window is deleted.
QPointer<frmFgDate> g_shared;
}  // namespace

// Static, so the last picked date outlives any one window.
QDate frmFgDate::DATEPICKED;

frmFgDate& frmFgDate::instance() {
    if (!g_shared) g_shared = new frmFgDate;
    return *g_shared;
}

frmFgDate* frmFgDate::existing() {
    return g_shared.data();
}

frmFgDate::frmFgDate()
    : QDialog(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("frmFgDate"));
    setWindowTitle(QStringLiteral("選取日期"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, dlg::bgr(kBlue));
    setPalette(pal);
    dlg::resizeClientTw(this, 7050, 5145);

    auto arrow = [this](const char* name, const QString& spoken, dlg::Arrow kind, int x) {
        auto* l = new QLabel(this);
        l->setObjectName(QLatin1String(name));
        l->setAccessibleName(spoken);
        l->setScaledContents(true);
        l->setPixmap(dlg::arrowPicture(kind, 64, dlg::bgr(kYellow)));
        l->setCursor(Qt::PointingHandCursor);
        dlg::placeTw(l, x, 0, 600, 570);
        l->installEventFilter(this);
        return l;
    };
    m_imgPrev = arrow("imgPrev", QStringLiteral("上個月"), dlg::Arrow::Left, 60);
    m_imgNext = arrow("imgNext", QStringLiteral("下個月"), dlg::Arrow::Right, 3420);

    m_Label1 = new QLabel(this);
    m_Label1->setObjectName(QStringLiteral("Label1"));
    m_Label1->setAlignment(Qt::AlignCenter);
    m_Label1->setFont(dlg::tahomaFont(18, true));
    m_Label1->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(dlg::bgr(kYellow).name()));
    dlg::placeTw(m_Label1, 690, 30, 2730, 465);

    m_lblDate = new QLabel(this);
    m_lblDate->setObjectName(QStringLiteral("lblDate"));
    m_lblDate->setAlignment(Qt::AlignCenter);
    m_lblDate->setFont(dlg::tahomaFont(12));
    m_lblDate->setStyleSheet(QStringLiteral("color: %1; background-color: %2;")
                                 .arg(dlg::bgr(kMagenta).name(), dlg::bgr(kLightCyan).name()));
    dlg::placeTw(m_lblDate, 4050, 210, 2100, 345);

    m_cmdExit = new QPushButton(QStringLiteral("離開"), this);
    m_cmdExit->setObjectName(QStringLiteral("cmdExit"));
    m_cmdExit->setFont(dlg::mingFont(12, true));
    m_cmdExit->setAutoDefault(false);
    m_cmdExit->setStyleSheet(dlg::keyStyle(0x00E0E0E0));
    dlg::placeTw(m_cmdExit, 6150, 60, 885, 525);
    connect(m_cmdExit, &QPushButton::clicked, this, &QDialog::hide);

    m_fgCal = new FlexGrid(this);
    m_fgCal->setObjectName(QStringLiteral("fgCal"));
    m_fgCal->setAccessibleName(QStringLiteral("日曆"));
    m_fgCal->setFont(dlg::tahomaFont(16, true));
    m_fgCal->setSelectionBehavior(QAbstractItemView::SelectItems);
    m_fgCal->setCellAlignment(Qt::AlignCenter);
    m_fgCal->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_fgCal->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_fgCal->horizontalHeader()->setFont(dlg::mingFont(12, true));
    m_fgCal->setStyleSheet(m_fgCal->styleSheet() +
                           QStringLiteral("QTableView { background-color: white; }"
                                          "QTableView::item:selected { background-color: #FF8000;"
                                          " color: white; }"));
    dlg::placeTw(m_fgCal, 30, 570, kGridWidthTw, kGridHeightTw);
    m_fgCal->setHeadingHeightTw(kHeadingTw);
    m_fgCal->viewport()->installEventFilter(this);

    // A new window starts on today's month.
    runGuarded(QStringLiteral("DoCalendar"), [&] { DoCalendar(Clock::today()); });
}

QDate frmFgDate::parseDate(const QString& text) {
    // An unreadable text gives an invalid QDate, which callers test.
    return readDisplayDate(text).value_or(QDate());
}

void frmFgDate::DoCalendar(const QDate& date) {
    runGuarded(QStringLiteral("DoCalendar"), [&] {
        // Thrown before the label or grid change, so the month shown stays as it was.
        if (!date.isValid()) throw RunError(13, QStringLiteral("型態不符合"));
        const int d = date.day();
        m_lblDate->setText(date.toString(QStringLiteral("yyyy/MM/dd")));
        const QDate first(date.year(), date.month(), 1);
        const QDate next = first.addMonths(1);
        const int days = int(first.daysTo(next));
        // dayOfWeek counts Monday as 1 through Sunday as 7, and % 7 turns Sunday into 0. A month
        // starting on Wednesday (3) puts day 1 in column 3.
        const int lead = first.dayOfWeek() % 7;  // Sunday 0 .. Saturday 6

        GridModel* g = m_fgCal->grid();
        g->setColumnCount(7);
        // Seven FlexGrid rows are the heading plus six weeks; the weeks are written as model rows
        // 0 to 5.
        m_fgCal->setRows(7);
        // All 42 cells are emptied, so days of a longer month shown before do not linger.
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 7; ++c) g->setText(r, c, QString());
        QStringList headings = kHeadings.split(u'|');
        for (QString& h : headings) h.remove(u'^');
        g->setCaptions(headings);
        m_monthTag = date.toString(QStringLiteral("yyyy/MM"));

        // row is the 1-based week. prevCol starts at lead - 1, so day 1 lands in column lead.
        int row = 1, prevCol = lead - 1, selRow = 1, selCol = 0;
        for (int day = 1; day <= days; ++day) {
            int col;
            // After Saturday (column 6), the next day starts a new week at Sunday.
            if (prevCol == 6) {
                ++row;
                col = 0;
            } else {
                col = prevCol + 1;
            }
            // The leading space is trimmed away again by cellClicked.
            g->setText(row - 1, col, u' ' + QString::number(day));
            if (day == d) selRow = row, selCol = col;
            prevCol = col;
        }
        m_Label1->setText(QStringLiteral("%1年 %2月").arg(date.year()).arg(date.month()));

        // Example: a 31-day month starting on Saturday (lead 6) ends in week 6, so each row gets
        // (4455 - 420) / 6 = 672. A month that fits in five weeks gets 807, and a 28-day month
        // starting on Sunday still gets five rows, the last one empty.
        const int weeks = row == 6 ? 6 : 5;
        const int rowTw = (kGridHeightTw - kHeadingTw) / weeks;
        m_fgCal->setRowHeightTw(rowTw);
        for (int r = 0; r < 6; ++r) m_fgCal->setRowHeight(r, dlg::px(rowTw));
        // 6975 / 7 gives 996 per column.
        for (int c = 0; c < 7; ++c) m_fgCal->setColWidthTw(c, kGridWidthTw / 7);
        m_fgCal->setCurrentIndex(g->index(selRow - 1, selCol));
        m_fgCal->scrollToTop();
    });
}

bool frmFgDate::PickDate(const std::optional<QString>& pvDate) {
    // With no text, nothing is redrawn and the month shown last stays; given text that parseDate
    // cannot read becomes today's month in pick.
    if (!pvDate) return instance().pick(std::nullopt, false);
    return instance().pick(parseDate(*pvDate), true);
}

bool frmFgDate::PickDate(const QDate& pvDate) {
    return instance().pick(pvDate, true);
}

bool frmFgDate::pick(const std::optional<QDate>& date, bool given) {
    bool result = false;
    // self turns null if the window is deleted while exec runs, and pick then stops touching
    // members.
    QPointer<frmFgDate> self(this);
    runGuarded(QStringLiteral("frmFgDate_PickDate"), [&] {
        // Cleared so that leaving without a click makes pick return false.
        m_tag.clear();
        m_closed = false;
        if (given) DoCalendar(date && date->isValid() ? *date : Clock::today());
        exec();
        if (!self) return;
        if (m_tag.isEmpty()) return;
        const QDate picked = parseDate(m_tag);
        // m_tag is copied from the date label by cellClicked, in the form the label uses.
        if (!picked.isValid()) throw RunError(13, QStringLiteral("型態不符合"));
        DATEPICKED = picked;
        result = true;
    });
    // Runs after the guarded block. deleteLater is used because this member is still executing;
    // once it runs, g_shared is null and the next call shows today's month.
    if (self && m_closed) self->deleteLater();  // the frame's close ends this window
    return result;
}

void frmFgDate::cellClicked(int row, int col) {
    runGuarded(QStringLiteral("fgCal_Click"), [&] {
        // Rows here count from 1 (eventFilter adds 1), so row 0 would be the heading.
        if (row <= 0) return;
        const QString cell = m_fgCal->textMatrix(row, col).trimmed();
        if (cell.isEmpty()) return;
        // The cell " 7" in month tag "YYYY/MM" gives "YYYY/MM/07".
        m_lblDate->setText(m_monthTag + u'/' +
                           QStringLiteral("%1").arg(cell.toInt(), 2, 10, QLatin1Char('0')));
        m_tag = m_lblDate->text();
        hide();
    });
}

void frmFgDate::shiftMonth(int months, const char* guardName) {
    runGuarded(QLatin1String(guardName), [&] {
        // The month comes from the label, which a day click may have changed after DoCalendar set
        // it.
        const QDate shown = parseDate(m_lblDate->text());
        if (!shown.isValid()) throw RunError(13, QStringLiteral("型態不符合"));
        DoCalendar(shown.addMonths(months));  // keeps the day, at most the month's last
    });
}

bool frmFgDate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == m_imgNext) {
            shiftMonth(1, "imgNext_Click");
            // Consumed, so the label does nothing further with the click.
            return true;
        }
        if (watched == m_imgPrev) {
            shiftMonth(-1, "imgPrev_Click");
            return true;
        }
        if (watched == m_fgCal->viewport()) {
            const QModelIndex i =
                m_fgCal->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
            // indexAt gives a model row from 0; adding 1 matches the FlexGrid numbering, where 0
            // is the heading.
            if (i.isValid()) cellClicked(i.row() + 1, i.column());
            return false;
        }
    }
    if (watched == m_fgCal->viewport() && (event->type() == QEvent::MouseButtonPress ||
                                           event->type() == QEvent::MouseButtonDblClick)) {
        // An empty cell takes no selection: a click there does nothing at all.
        const QModelIndex i =
            m_fgCal->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        // A press or double-click on an empty cell is consumed, so the selection stays on a day.
        if (!i.isValid() || i.data().toString().trimmed().isEmpty()) return true;
    }
    return QDialog::eventFilter(watched, event);
}

void frmFgDate::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        // Escape goes through the exit button, which only hides the window: the tag stays empty
        // and the window is kept.
        m_cmdExit->click();
        return;
    }
    QDialog::keyPressEvent(e);
}

void frmFgDate::closeEvent(QCloseEvent* e) {
    // A frame close leaves no tag, so pick returns false, and m_closed makes pick delete the
    // window.
    m_tag.clear();
    m_closed = true;
    QDialog::closeEvent(e);
}
