#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "dialogs/layout.h"
#include "platform/uihost.h"

// Runs f once the modal window that the caller is about to open is up; the check runs from
// the event loop, so it waits inside the window's own loop without sleeping. With `above`,
// waits for a modal window other than that one (a window opened on top of it).
inline void whenShown(std::function<void()> f, const QWidget* above = nullptr) {
    QTimer::singleShot(1, qApp, [f = std::move(f), above]() mutable {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible() && modal != above)
            f();
        else
            whenShown(std::move(f), above);
    });
}

// Gives w the keyboard focus. A window shown again offscreen is not always made active by
// itself, and without an active window nothing has the focus.
inline bool focusOn(QWidget* w) {
    QApplication::setActiveWindow(w->window());
    w->setFocus();
    return QTest::qWaitFor([w] { return QApplication::focusWidget() == w; }, 5000);
}

inline QPushButton* button(QWidget* w, const char* name) {
    auto* b = w->findChild<QPushButton*>(QLatin1String(name));
    EXPECT_NE(b, nullptr) << name;
    return b;
}

// Saves a grab of the window into the build's screenshot folder; the scale factor in use
// goes into the name so both sizes can be looked at side by side.
inline void saveScreenshot(QWidget* w, const QString& name) {
    const QString dir = QStringLiteral(QV_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    QString scale = qEnvironmentVariable("QT_SCALE_FACTOR");
    if (scale.isEmpty()) scale = QStringLiteral("1");
    const QString file = dir + u'/' + name + QStringLiteral("@") + scale + QStringLiteral(".png");
    EXPECT_TRUE(w->grab().save(file)) << file.toStdString();
}

inline QRect tw(const QWidget* w) {
    return dlg::twRect(w);
}

// Records run-error boxes during a test.
class HostScope {
public:
    HostScope() { setUiHost(&host); }
    ~HostScope() { setUiHost(nullptr); }
    HeadlessUiHost host;
};
