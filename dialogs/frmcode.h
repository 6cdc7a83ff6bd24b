#pragma once

#include <QDialog>
#include <QPointer>

class FlexGrid;

// The code picker: a sizeable list of codes and descriptions for mouse or keyboard.
class frmCode : public QDialog {
    Q_OBJECT
public:
    static frmCode& instance();

    // False when the query gave no records (no window); otherwise true once the window
    // has closed. A pick writes the code into ptxt1 and the description into ptxt2.
    bool ShowPick(const QString& pvSQL, QObject* ptxt1, QObject* ptxt2 = nullptr,
                  const QString& pvLabel1 = QString(), const QString& pvLabel2 = QString());
    // Cuts the grid to its heading and appends one row per record (columns unchanged).
    bool FGLoad_NoRedraw(FlexGrid* pFG, const QString& pvSQL, int* pvRecCount = nullptr);

    // The code of the row picked last.
    QString fvCode;

    FlexGrid* grid() const { return m_fgCode; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    frmCode();
    void pickCurrent();

    FlexGrid* m_fgCode;
    QPointer<QObject> m_txt1;
    QPointer<QObject> m_txt2;
};
