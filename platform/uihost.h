#pragma once

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Recordset;

enum class MsgIcon { None, Information, Warning, Critical, Question };

// One call of the shared message dialog (SHOWMSG); defaults are the dialog's own.
struct ShowMsgRequest {
    QString msg;
    QString title = QStringLiteral("訊息視窗");
    QString returnMode = QStringLiteral("Y");  // "N": OK only
    Recordset* rst = nullptr;
    QString okTitle = QStringLiteral("確定");
    QString cancelTitle = QStringLiteral("取消");
    bool shortSize = false;
    QString optionTitle;
};

// A notice as the voucher screens show it: title "訊息視窗", OK only.
inline ShowMsgRequest notice(const QString& text) {
    ShowMsgRequest r;
    r.msg = text;
    r.returnMode = QStringLiteral("N");
    return r;
}

inline ShowMsgRequest question(const QString& text) {
    ShowMsgRequest r;
    r.msg = text;
    r.returnMode = QStringLiteral("Y");
    return r;
}

// Everything outside the dialogs reaches the clerk through this one interface; the real
// implementation lives with the dialogs, tests install a scripted one.
class UiHost {
public:
    virtual ~UiHost() = default;

    // The shared message dialog; true for OK or Options.
    virtual bool showMsg(const ShowMsgRequest& request) = 0;
    // The system message box with an icon and an OK button.
    virtual void messageBox(const QString& text, MsgIcon icon, const QString& title) = 0;
    // The system message box with an icon and the buttons Yes and No; true for Yes.
    virtual bool askYesNo(const QString& text, MsgIcon icon, const QString& title) = 0;
    // The system input box; nullopt when the clerk cancels.
    virtual std::optional<QString> inputBox(const QString& prompt, const QString& title,
                                            const QString& preset) = 0;
    // The on-screen keypad (ShowInput); true and the text in `text` when confirmed.
    virtual bool showInput(QString& text, const std::optional<QString>& preset) = 0;
    virtual void beep() = 0;
    virtual void setBusyPointer(bool busy) = 0;
    // Let pending events run (the loops that wait on the network or a process call this).
    virtual void processEvents() = 0;
    virtual QSize screenSize() const { return {1024, 768}; }
    // The part of the screen windows may use: without task bars and docks.
    virtual QRect availableArea() const { return {QPoint(0, 0), screenSize()}; }
    virtual double logicalDpi() const { return 96.0; }
};

UiHost& uiHost();
// Installs a host (not owned); nullptr goes back to the headless default.
void setUiHost(UiHost* host);

// Headless host: records what would have been shown and answers from scripts.
class HeadlessUiHost : public UiHost {
public:
    struct Shown {
        enum Kind { Msg, Box, Input, Keypad, YesNo } kind;
        QString text;
        QString title;
        MsgIcon icon = MsgIcon::None;
        ShowMsgRequest request;
    };

    bool showMsg(const ShowMsgRequest& request) override;
    void messageBox(const QString& text, MsgIcon icon, const QString& title) override;
    bool askYesNo(const QString& text, MsgIcon icon, const QString& title) override;
    std::optional<QString> inputBox(const QString& prompt, const QString& title,
                                    const QString& preset) override;
    bool showInput(QString& text, const std::optional<QString>& preset) override;
    void beep() override { ++beeps; }
    void setBusyPointer(bool busy) override { busyPointer = busy; }
    void processEvents() override;

    // Answers for the next questions (showMsg with OK/Cancel, Yes/No boxes); true when none
    // is queued.
    QList<bool> msgAnswers;
    // Answers for input boxes and the keypad; nullopt means cancelled.
    QList<std::optional<QString>> inputAnswers;
    // Called on each showMsg before answering, e.g. to act while a dialog is "open".
    std::function<void(const ShowMsgRequest&)> onShowMsg;

    QList<Shown> shown;
    int beeps = 0;
    bool busyPointer = false;

    QStringList messages() const;    // texts of showMsg calls in order
    QStringList boxes() const;       // texts of messageBox calls in order
    QStringList yesNoBoxes() const;  // texts of askYesNo calls in order
    void clear();
};
