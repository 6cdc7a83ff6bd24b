/*
 * Implements the user-interface host on real widgets. Message and keypad requests go to the
 * application's own shared dialog instances. Plain notices, yes/no questions and text prompts use
 * modal Qt boxes whose buttons get Chinese captions. Screen queries read the primary screen and
 * fall back to the base class when there is none. The busy pointer keeps at most one override
 * cursor, tracked in m_busy.
 */
#include "dialogs/widgetuihost.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include "dialogs/frmanumkey.h"
#include "dialogs/frmsure.h"

bool WidgetUiHost::showMsg(const ShowMsgRequest& request) {
    return frmSure::instance().SHOWMSG(request);
}

namespace {
// Maps the host's icon kinds onto Qt's; a value that matches no case leaves NoIcon.
QMessageBox::Icon boxIcon(MsgIcon icon) {
    QMessageBox::Icon i = QMessageBox::NoIcon;
    switch (icon) {
        case MsgIcon::None:
            i = QMessageBox::NoIcon;
            break;
        case MsgIcon::Information:
            i = QMessageBox::Information;
            break;
        case MsgIcon::Warning:
            i = QMessageBox::Warning;
            break;
        case MsgIcon::Critical:
            i = QMessageBox::Critical;
            break;
        case MsgIcon::Question:
            i = QMessageBox::Question;
            break;
    }
    return i;
}
}  // namespace

void WidgetUiHost::messageBox(const QString& text, MsgIcon icon, const QString& title) {
    // The box runs modally in exec(), and only the single Ok button's caption is replaced.
    QMessageBox box(boxIcon(icon), title, text, QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("確定"));
    box.exec();
}

bool WidgetUiHost::askYesNo(const QString& text, MsgIcon icon, const QString& title) {
    QMessageBox box(boxIcon(icon), title, text, QMessageBox::Yes | QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("是(&Y)"));
    box.button(QMessageBox::No)->setText(QStringLiteral("否(&N)"));
    // Only the Yes button gives true; any other result of exec() gives false.
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> WidgetUiHost::inputBox(const QString& prompt, const QString& title,
                                              const QString& preset) {
    QInputDialog dlg;
    dlg.setWindowTitle(title);
    dlg.setLabelText(prompt);
    dlg.setTextValue(preset);
    dlg.setOkButtonText(QStringLiteral("確定"));
    dlg.setCancelButtonText(QStringLiteral("取消"));
    // Cancelling gives nullopt, so the caller can tell it apart from accepted empty text.
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    return dlg.textValue();
}

bool WidgetUiHost::showInput(QString& text, const std::optional<QString>& preset) {
    return frmANumKey::instance().ShowInput(text, preset);
}

void WidgetUiHost::beep() {
    QApplication::beep();
}

void WidgetUiHost::setBusyPointer(bool busy) {
    // The guard keeps set and restore paired: Qt stacks override cursors, so a repeated true would
    // push a second cursor that one false would not remove.
    if (busy == m_busy) return;
    m_busy = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void WidgetUiHost::processEvents() {
    QCoreApplication::processEvents();
}

QSize WidgetUiHost::screenSize() const {
    const QScreen* s = QGuiApplication::primaryScreen();
    // With no primary screen, the base class's defaults answer instead.
    return s ? s->geometry().size() : UiHost::screenSize();
}

double WidgetUiHost::logicalDpi() const {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->logicalDotsPerInch() : UiHost::logicalDpi();
}

QRect WidgetUiHost::availableArea() const {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : UiHost::availableArea();
}
