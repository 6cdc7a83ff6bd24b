#pragma once

#include <QDialog>

#include "platform/uihost.h"

class ElasticPanel;
class FlexGrid;
class QPushButton;
class Recordset;

// The one message and confirmation box of the suite. Created on first use, hidden after
// an answer and reused; the list under the message stays until it is cleared.
class frmSure : public QDialog {
    Q_OBJECT
public:
    static frmSure& instance();

    bool SHOWMSG(const QString& pvMsg, const QString& pvTitle = QStringLiteral("訊息視窗"),
                 const QString& pvReturn = QStringLiteral("Y"), Recordset* pRST = nullptr,
                 const QString& pvButtonOKTitle = QStringLiteral("確定"),
                 const QString& pvButtonCancelTitle = QStringLiteral("取消"),
                 bool pbShortSize = false, const QString& pvButtonOptionTitle = QString());
    bool SHOWMSG(const ShowMsgRequest& r);

    void AddLine(const QString& pvLine);
    void SetList(int pvFixedCols, int pvFixedRows, double pvFontSize);
    void ClearMsgFrom();
    void PickRST(Recordset* pRST);

    // True when the last answer came from the Options button.
    bool BUTTONOPTION = false;

    // The window height of the last SHOWMSG in twips (frame included).
    int windowHeightTw() const { return m_windowHeightTw; }
    FlexGrid* list() const { return m_fgList; }

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    frmSure();
    void answer(bool ok, bool option);
    bool showNested(const QString& pvMsg, const QString& pvTitle, const QString& pvReturn,
                    Recordset* pRST, const QString& pvButtonOKTitle,
                    const QString& pvButtonCancelTitle, bool pbShortSize,
                    const QString& pvButtonOptionTitle);
    void layoutBody();

    ElasticPanel* m_vsElastic2;
    ElasticPanel* m_ela1;
    ElasticPanel* m_elaMsg;
    ElasticPanel* m_elaList;
    FlexGrid* m_fgList;
    ElasticPanel* m_elaSure;
    QPushButton* m_cmdOption;
    QPushButton* m_cmdOK;
    QPushButton* m_cmdCancel;
    bool m_answer = false;
    bool m_running = false;  // in its modal loop, waiting for an answer
    bool m_nestedButtonOption = false;
    int m_windowHeightTw = 5910;
};
