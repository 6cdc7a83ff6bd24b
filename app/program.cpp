#include "app/program.h"

#include <QApplication>
#include <QTextStream>
#include <QTimer>
#include <cstring>
#include <memory>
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
    "The store's voucher redemption program. The suite's menu program (or `suite-settings\n"
    "run`) starts it and hands over the signed-in user through the per-user settings store.\n"
    "Settings: DAT/ZEDAZOZ.INI beside the program folder; logs: LOG/.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

// Answers --version and --help before anything needs a display.
std::optional<int> answerCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            QTextStream(stdout) << "QV318 " << QV318_VERSION << '\n';
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            QTextStream(stdout) << kUsage;
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace

int runProgram(int argc, char** argv, const ProgramHooks& hooks) {
    if (const auto code = answerCommandLine(argc, argv)) return *code;

    QApplication app(argc, argv);
    // Closing a start-up box must not end the program: only the window ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    WidgetUiHost host;
    setUiHost(&host);

    SingleInstance instance(
        SingleInstance::lockPathFor(sysinfo::programDir(), sysinfo::programBaseName()));
    if (const auto code = prepareStart(instance)) return *code;

    // The window's own start-up may end the program before the event loop runs.
    std::optional<int> endedEarly;
    bool running = false;
    std::unique_ptr<fmQV318> window;
    const bool shown = runGuarded(QStringLiteral("sub_Main"), [&] {
        window = std::make_unique<fmQV318>();
        QObject::connect(window.get(), &fmQV318::programEnd, &app, [&](int code) {
            if (running)
                QCoreApplication::exit(code);
            else
                endedEarly = code;
        });
        if (!window->Form_Load() || endedEarly) return;
        SetFormBottomRight(window.get());
        window->show();
        // A shown form gives the focus to the first control of its order that takes it.
        for (QWidget* w : window->tabOrder()) {
            if (w->isEnabled() && w->isVisibleTo(window.get()) &&
                (w->focusPolicy() & Qt::TabFocus)) {
                w->setFocus(Qt::ActiveWindowFocusReason);
                break;
            }
        }
    });
    if (endedEarly) return *endedEarly;
    if (!shown || !window->isVisible()) return 1;

    running = true;
    QApplication::setQuitOnLastWindowClosed(true);
    if (hooks.ready) QTimer::singleShot(0, window.get(), [&] { hooks.ready(*window); });
    return app.exec();
}
