/*
 * Supplies the process-wide UiHost and the headless host's behaviour. uiHost() returns whatever
 * setUiHost installed, or else a function-local HeadlessUiHost built on first use. The installed
 * pointer is not owned, so it must outlive its installation. Each headless method appends a Shown
 * record, then answers from the front of msgAnswers or inputAnswers, with a fixed answer when the
 * queue is empty. messages(), boxes() and yesNoBoxes() filter those records by kind.
 */
#include "platform/uihost.h"

#include <QCoreApplication>

namespace {
HeadlessUiHost& defaultHost() {
    static HeadlessUiHost host;
    return host;
}
UiHost* g_host = nullptr;
}  // namespace

UiHost& uiHost() {
    return g_host ? *g_host : defaultHost();
}

void setUiHost(UiHost* host) {
    g_host = host;
}

bool HeadlessUiHost::showMsg(const ShowMsgRequest& request) {
    shown.append({Shown::Msg, request.msg, request.title, MsgIcon::None, request});
    if (onShowMsg) onShowMsg(request);
    // A notice (return mode N, in any case) answers true without taking a queued answer, so
    // scripted answers line up only with real questions; onShowMsg has still run.
    if (request.returnMode.compare(QStringLiteral("N"), Qt::CaseInsensitive) == 0) return true;
    return msgAnswers.isEmpty() ? true : msgAnswers.takeFirst();
}

void HeadlessUiHost::messageBox(const QString& text, MsgIcon icon, const QString& title) {
    shown.append({Shown::Box, text, title, icon, {}});
}

bool HeadlessUiHost::askYesNo(const QString& text, MsgIcon icon, const QString& title) {
    shown.append({Shown::YesNo, text, title, icon, {}});
    return msgAnswers.isEmpty() ? true : msgAnswers.takeFirst();
}

std::optional<QString> HeadlessUiHost::inputBox(const QString& prompt, const QString& title,
                                                const QString& preset) {
    shown.append({Shown::Input, prompt, title, MsgIcon::None, {}});
    // Unlike showInput, an empty queue here means the clerk accepted the preset, not that the box
    // was cancelled.
    if (inputAnswers.isEmpty()) return preset;
    return inputAnswers.takeFirst();
}

bool HeadlessUiHost::showInput(QString& text, const std::optional<QString>& preset) {
    shown.append({Shown::Keypad, preset.value_or(QString()), {}, MsgIcon::None, {}});
    // An empty queue or a queued nullopt both count as cancelled, and `text` is then left as it
    // was.
    if (inputAnswers.isEmpty()) return false;
    const std::optional<QString> answer = inputAnswers.takeFirst();
    if (!answer) return false;
    text = *answer;
    return true;
}

void HeadlessUiHost::processEvents() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

QStringList HeadlessUiHost::messages() const {
    QStringList out;
    for (const Shown& s : shown)
        if (s.kind == Shown::Msg) out << s.text;
    return out;
}

QStringList HeadlessUiHost::boxes() const {
    QStringList out;
    for (const Shown& s : shown)
        if (s.kind == Shown::Box) out << s.text;
    return out;
}

QStringList HeadlessUiHost::yesNoBoxes() const {
    QStringList out;
    for (const Shown& s : shown)
        if (s.kind == Shown::YesNo) out << s.text;
    return out;
}

// Resets the records, beep count and both answer queues; onShowMsg and busyPointer are kept.
void HeadlessUiHost::clear() {
    shown.clear();
    beeps = 0;
    msgAnswers.clear();
    inputAnswers.clear();
}
