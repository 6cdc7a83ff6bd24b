#pragma once

#include <QDate>
#include <QDialog>
#include <optional>

class FlexGrid;
class QLabel;
class QPushButton;

// The month calendar. Created on first use with today's month; hidden after a pick and
// reused, so the month shown stays for the next call; closing it by the frame destroys it.
class frmFgDate : public QDialog {
    Q_OBJECT
public:
    // The open window, created when needed.
    static frmFgDate& instance();
    // The window if it exists, without creating it.
    static frmFgDate* existing();

    // pvDate absent: the month shown last; a text that is no date: today's month.
    static bool PickDate(const std::optional<QString>& pvDate = std::nullopt);
    static bool PickDate(const QDate& pvDate);
    // The date picked last.
    static QDate DATEPICKED;

    void DoCalendar(const QDate& date);
    // Reads every form the date routines write (display forms, storage text, with a time);
    // invalid otherwise.
    static QDate parseDate(const QString& text);

    FlexGrid* calendar() const { return m_fgCal; }
    QLabel* monthLabel() const { return m_Label1; }
    QLabel* dateLabel() const { return m_lblDate; }
    QLabel* prevArrow() const { return m_imgPrev; }
    QLabel* nextArrow() const { return m_imgNext; }
    // The window's tag text: the picked date, empty until a day is clicked.
    QString tag() const { return m_tag; }
    // The grid's tag text: the month shown as "YYYY/MM".
    QString monthTag() const { return m_monthTag; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    frmFgDate();
    bool pick(const std::optional<QDate>& date, bool given);
    void cellClicked(int row, int col);
    void shiftMonth(int months, const char* guardName);

    QLabel* m_imgPrev;
    QLabel* m_Label1;
    QLabel* m_imgNext;
    QLabel* m_lblDate;
    QPushButton* m_cmdExit;
    FlexGrid* m_fgCal;
    QString m_tag;
    QString m_monthTag;
    bool m_closed = false;
};
