#pragma once

#include <QDialog>

class Connection;
class FlexGrid;
class QPushButton;
class Recordset;

// The touch list picker at the bottom right of the screen, with page-down and exit keys.
class frmCombo : public QDialog {
    Q_OBJECT
public:
    static frmCombo& instance();

    // True when a row was picked; then the code goes into ptxt1, the description into ptxt2.
    bool ShowPick(const QString& pvSQL, QObject* ptxt1, QObject* ptxt2 = nullptr,
                  const QString& pvLabel1 = QString(), const QString& pvLabel2 = QString());
    bool PickItem(const QString& pvSQL, QString& pvItem);
    // Shows the list left by the previous load.
    bool SelectItem(QString& pvItem);
    bool PickRST(Recordset* pRST, QString& pvItem, QString* pvF2 = nullptr,
                 const QString& pvLabel1 = QString(), const QString& pvLabel2 = QString());
    // The tables of the connection (gCNT when none is given).
    bool PickTable(QString& pvItem, QString& pvErrMsg, Connection* pCnt = nullptr);
    // The columns of a table the connection lists.
    bool PickField(const QString& pvTableName, QString& pvItem, QString& pvErrMsg,
                   Connection* pCnt = nullptr);

    // The description of the row picked last.
    QString pvDscp;

    FlexGrid* grid() const { return m_fgCode; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    frmCombo();
    void setHeadings(const QString& label1, const QString& label2);
    bool showAndTake(QString* code, QString* description);
    void gridClicked();
    void pageDown();

    FlexGrid* m_fgCode;
    QPushButton* m_cmdBottom;
    QPushButton* m_cmdCancel;
    bool m_picked = false;
    QString m_pickedCode;
};
