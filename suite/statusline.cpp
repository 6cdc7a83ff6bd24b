#include "suite/statusline.h"

#include <QThread>

#include "core/runerror.h"
#include "platform/uihost.h"

namespace {
constexpr int kFlashMs = 200;
}

void DispElaMsg(StatusPanel* panel, const QString& text, int beeps) {
    runGuarded(QStringLiteral("DispElaMsg"), [&] {
        if (!panel) throw RunError(91, QStringLiteral("沒有狀態列"));
        panel->setCaption(text);
        panel->setFloodPercent(100);
        uiHost().processEvents();  // repaint the lit panel before the pause
        for (int i = 0; i < beeps; ++i) uiHost().beep();
        // The pause is part of the flash: the clerk sees the light even without beeps.
        QThread::msleep(kFlashMs);
        panel->setFloodPercent(0);
    });
}
