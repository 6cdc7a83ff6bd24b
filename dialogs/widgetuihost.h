#pragma once

#include "platform/uihost.h"

// The user-interface host on real widgets: the shared message dialog, the keypad, the
// system message and input boxes.
class WidgetUiHost final : public UiHost {
public:
    bool showMsg(const ShowMsgRequest& request) override;
    void messageBox(const QString& text, MsgIcon icon, const QString& title) override;
    bool askYesNo(const QString& text, MsgIcon icon, const QString& title) override;
    std::optional<QString> inputBox(const QString& prompt, const QString& title,
                                    const QString& preset) override;
    bool showInput(QString& text, const std::optional<QString>& preset) override;
    void beep() override;
    void setBusyPointer(bool busy) override;
    void processEvents() override;
    QSize screenSize() const override;
    QRect availableArea() const override;
    double logicalDpi() const override;

private:
    bool m_busy = false;
};
