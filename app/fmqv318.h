#pragma once

#include <QList>
#include <QPointer>
#include <QVector>
#include <QWidget>

#include "voucher/voucherform.h"

class ElasticPanel;
class OutboxRunner;
class FlexGrid;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

// The redemption window: the controls of the design bound to the headless VoucherForm,
// which holds the boxes' texts and runs the engine.
class fmQV318 : public QWidget {
    Q_OBJECT
public:
    explicit fmQV318(QWidget* parent = nullptr);
    ~fmQV318() override;

    // The Load event and InitForm. False when the program must end (the headquarters
    // voucher database cannot be reached).
    bool Form_Load();
    VoucherForm& form() { return m_form; }
    // Sends the changes waiting for headquarters (null before Form_Load).
    OutboxRunner* outboxRunner() const { return m_outbox; }

    // Keyboard movement: 13 and 40 forward, 38 back, through the designed order.
    void MoveFocusByKey(int keyCode);
    // The controls in the designed order (hidden ones included).
    const QList<QWidget*>& tabOrder() const { return m_order; }
    // Shortens the grid where the designed height (with the window's frame) does not fit
    // the available screen area.
    void fitToScreen();
    // The window at the bottom right of the screen, by its frame, within the available area.
    void placeOnScreen();

Q_SIGNALS:
    // The clerk left (exit button or the window frame, answered Yes).
    void programEnd(int exitCode);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // The controls of the design (fmqv318layout.cpp).
    void buildLayout();
    void bindForm();
    void InitForm(bool& endProgram);
    void setupGrid();

    // Handlers.
    void opt_Click(int opMode);
    void cmdUStoreID_Click(int index);
    void cmdTKType_Click(int index);
    void pickDate(int index);
    void cmdExit_Click();
    bool leave();
    void leaveWhenIdle();
    void setBusy(bool busy);
    void onRangeProgress(qint64 done, qint64 total);
    void onRangeFinished(qint64 done, qint64 total, bool stopped);
    void lockRangePage(bool locked);
    void syncFromForm();
    void selectControl(const QString& name, int index, bool selectAll);
    QWidget* control(const QString& name, int index) const;
    bool canTakeFocus(QWidget* w) const;
    bool handleBoxKey(QLineEdit* box, int keyCode);
    void validateDateOnLeave(int index);
    void fitColumn(int col);
    void measureNarrow(int firstRow, int lastRow, int firstCol, int lastCol);

    VoucherForm m_form;

    ElasticPanel* elaHead = nullptr;
    QLabel* lblHead[3] = {};
    QRadioButton* optTKUse = nullptr;
    QRadioButton* optCancel = nullptr;
    QRadioButton* optTKVoid = nullptr;
    QRadioButton* optDelete = nullptr;
    QTabWidget* tabPage = nullptr;
    QLineEdit* txtTKDateU[2] = {};
    QLineEdit* txtUStoreID[2] = {};
    QPushButton* cmdUStoreID[2] = {};
    QLineEdit* txtDispTKType[2] = {};
    QLineEdit* txtTKDscp[2] = {};
    QLineEdit* txtTKType[2] = {};
    QPushButton* cmdTKType[2] = {};
    QLineEdit* txtTKRemark = nullptr;
    QLineEdit* txtTKNo = nullptr;
    QPushButton* cmdTKNo = nullptr;
    QLineEdit* txtTKNoB = nullptr;
    QPushButton* cmdTKNoB = nullptr;
    QLineEdit* txtTKNoE = nullptr;
    QPushButton* cmdTKNoE = nullptr;
    QPushButton* cmdExec = nullptr;
    QPushButton* cmdStop = nullptr;
    FlexGrid* fgList = nullptr;
    ElasticPanel* elaSBar = nullptr;
    QLabel* lblMode = nullptr;
    ElasticPanel* elaMsg = nullptr;
    QLabel* lblStatus = nullptr;
    QPushButton* cmdExit = nullptr;

    OutboxRunner* m_outbox = nullptr;
    QList<QWidget*> m_order;
    QList<QWidget*> m_busyDisabled;
    QList<QLineEdit*> m_rangeLocked;
    QPointer<QWidget> m_focusBeforeBusy;
    bool m_focusRequestedWhileBusy = false;
    bool m_leaving = false;
    bool m_leaveWhenIdle = false;
    int m_heightCut = 0;
    // Per grid column: its widest text's width, its caption's on one line and on two.
    QVector<int> m_columnText;
    QVector<int> m_narrowWidest;  // display width of the widest text measured by the window
    QVector<int> m_captionOneLine;
    QVector<int> m_captionTwoLines;
    int m_headerOneLine = 0;
    int m_headerTwoLines = 0;
    bool m_syncing = false;
    bool m_scrollPending = false;
};
