#pragma once

#include <QDialog>
#include <optional>

class ElasticPanel;
class QLineEdit;
class QPushButton;

// The touch keypad: letters, digits and symbols, a large display box. One shared window,
// created on first use and hidden after each answer.
class frmANumKey : public QDialog {
    Q_OBJECT
public:
    static frmANumKey& instance();

    // All three give true when the clerk confirmed; then the text is in pvInputText.
    bool ShowInput(QString& pvInputText, const std::optional<QString>& pvDefault = std::nullopt);
    bool ShowInput2(QString& pvInputText, const QString& pvHeader,
                    const std::optional<QString>& pvDefault = std::nullopt);
    bool EnterPWD(QString& pvInputText, const std::optional<QString>& pvDefault = std::nullopt);

    // Removes a card reader's start and end sentinels (";...?").
    static QString stripTrackSentinels(const QString& text);

    QLineEdit* display() const { return m_txtDisp; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    frmANumKey();
    enum class Echo { Plain, Masked };
    bool run(const char* guardName, QString& pvInputText, const QString& title,
             const QString& message, Echo echo, const std::optional<QString>& pvDefault, bool strip,
             bool bigFont);
    void append(const QString& text);
    void backspace();
    void clearDisplay();
    void confirm();
    void leave();
    void focusDisplay(bool caretToEnd);

    QLineEdit* m_txtDisp;
    ElasticPanel* m_elaMsg;
    bool m_confirmed = false;
};
