/*
 * Answers --version and --help without a display, then sets up the application, the widget UI host
 * and the single-instance lock before building the window and running the event loop. The window
 * is built inside runGuarded, and its programEnd signal either stops the running loop or, during
 * start-up, is stored as the exit code. The window is deleted on every return after that point.
 */
#include <QApplication>
#include <QTextStream>
#include <cstring>
#include <optional>

#include "app/fmqv318.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "dialogs/widgetuihost.h"
#include "platform/sysinfo.h"

namespace {

const char kUsage[] =
    "Usage: QV318 [--version] [--help]\n"
    "\n"
    "The store's voucher redemption program. It is started by the suite's menu program (or\n"
    "`suite-settings run`), which hands over the signed-in user through the per-user settings\n"
    "store; the settings file is DAT/ZEDAZOZ.INI beside the program folder, the logs go to\n"
    "LOG/.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

// Answers --version and --help before anything needs a display.
std::optional<int> answerCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            QTextStream(stdout) << "QV318 " << QV318_VERSION << '\n';
            return 0;
        }
        // "-h" is accepted as well, though the usage text lists only --help.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            QTextStream(stdout) << kUsage;
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = answerCommandLine(argc, argv)) return *code;

    QApplication app(argc, argv);
    // Closing a box before the window exists must not end the program by itself.
    app.setQuitOnLastWindowClosed(false);
    WidgetUiHost host;
    setUiHost(&host);

    SingleInstance instance(
        SingleInstance::lockPathFor(sysinfo::programDir(), sysinfo::programBaseName()));
    if (const auto code = prepareStart(instance)) return *code;

    // The window's start-up may end the program before the event loop runs.
    std::optional<int> endedEarly;
    bool running = false;
    fmQV318* window = nullptr;
    const bool shown = runGuarded(QStringLiteral("sub_Main"), [&] {
        window = new fmQV318;
        // QCoreApplication::exit does nothing until the loop runs, so an early end is kept in
        // endedEarly.
        QObject::connect(window, &fmQV318::programEnd, &app, [&](int code) {
            if (running)
                QCoreApplication::exit(code);
            else
                endedEarly = code;
        });
        if (!window->Form_Load() || endedEarly) return;
        SetFormBottomRight(window);
        window->show();
    });
    // Any of these ends the program without app.exec: an early programEnd, a failed guarded start,
    // or a window that never became visible.
    if (endedEarly || !shown || !window->isVisible()) {
        delete window;
        // An early programEnd(0) returns 0; a failed start with no signal returns 1.
        return endedEarly.value_or(1);
    }
    running = true;
    const int code = app.exec();
    delete window;
    return code;
}
