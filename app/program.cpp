#include "app/program.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTextStream>
#include <QTimer>
#include <QTranslator>
#include <cstring>
#include <memory>
#include <optional>

#include "app/fmqv318.h"
#include "app/reconcilecli.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/params.h"
#include "dialogs/widgetuihost.h"
#include "hqlink/tcplink.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "voucher/voucherform.h"

namespace {

const char kUsage[] =
    "Usage: QV318 [--version] [--help] [--send-outbox] [--reconcile ...]\n"
    "\n"
    "The store's voucher redemption program. The suite's menu program (or `suite-settings\n"
    "run`) starts it and hands over the signed-in user through the per-user settings store.\n"
    "Settings: DAT/ZEDAZOZ.INI beside the program folder; logs: LOG/.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "  --send-outbox\n"
    "             send the changes waiting for headquarters, without a window; exit code 0\n"
    "             when none is left afterwards, 1 otherwise\n"
    "  --reconcile [--type T] [--from N] [--to N] [--port P]\n"
    "             compare the store's vouchers with headquarters' (QV318 --reconcile --help)\n";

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

bool asked(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

// Boxes of a run without a window go to standard error; questions take their default.
class ConsoleUiHost final : public HeadlessUiHost {
public:
    bool showMsg(const ShowMsgRequest& request) override {
        QTextStream(stderr) << request.msg << '\n';
        return HeadlessUiHost::showMsg(request);
    }
    void messageBox(const QString& text, MsgIcon icon, const QString& title) override {
        QTextStream(stderr) << text << '\n';
        HeadlessUiHost::messageBox(text, icon, title);
    }
};

// The start sequence without the window, then one sending of the outbox.
int sendOutboxOnly(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ConsoleUiHost host;
    setUiHost(&host);
    // Its own lock: the window may run meanwhile (the two never send the same entry at
    // once: each entry is locked while it is sent), but two of these would only queue.
    SingleInstance instance(SingleInstance::lockPathFor(
        sysinfo::programDir(), sysinfo::programBaseName() + QStringLiteral("-outbox")));
    if (const auto code = prepareStart(instance)) {
        // 0: the lock is taken, another sending runs.
        if (*code == 0) QTextStream(stderr) << "QV318 --send-outbox: another sending runs\n";
        return 1;
    }
    int result = 1;
    runGuarded(QStringLiteral("sub_SendOutbox"), [&] {
        gTCPWaitSec = 10;
        gTCPEndChar = QString(QChar(3));
        LoadTCPSettings();
        VoucherForm form;
        QString hqHost;
        if (getParamValue(QStringLiteral("TKQHQIP"), hqHost)) form.HQHostIP = hqHost.toUpper();
        QString why;
        const bool empty = form.sendOutbox(&why);
        qint64 left = -1;
        skipFault([&] { left = form.outbox.count(); });
        QTextStream out(stdout);
        out << QStringLiteral("待傳總部: %1").arg(left) << '\n';
        if (!empty && !why.isEmpty()) QTextStream(stderr) << why << '\n';
        result = empty ? 0 : 1;
    });
    setUiHost(nullptr);
    return result;
}

// The start sequence without the window, then one comparison with headquarters.
int reconcileOnly(int argc, char** argv) {
    reconcilecli::Args args;
    QString error;
    if (!reconcilecli::parse(argc, argv, args, &error)) {
        QTextStream(stderr) << "QV318 --reconcile: " << error << "\n\n" << reconcilecli::kUsageText;
        return reconcilecli::kUsage;
    }
    QCoreApplication app(argc, argv);
    ConsoleUiHost host;
    setUiHost(&host);
    // Only reads: it may run beside the window and a sending.
    SingleInstance instance(SingleInstance::lockPathFor(
        sysinfo::programDir(), sysinfo::programBaseName() + QStringLiteral("-reconcile")));
    int result = reconcilecli::kCannotCompare;
    if (const auto code = prepareStart(instance)) {
        if (*code == 0) QTextStream(stderr) << "QV318 --reconcile: another comparison runs\n";
    } else {
        runGuarded(QStringLiteral("sub_Reconcile"), [&] { result = reconcilecli::run(args); });
    }
    setUiHost(nullptr);
    return result;
}

}  // namespace

std::vector<std::unique_ptr<QTranslator>> loadQtTranslations() {
    std::vector<std::unique_ptr<QTranslator>> installed;
    const QLocale taiwan(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalog : {"qtbase"}) {
        auto t = std::make_unique<QTranslator>();
        if (t->load(taiwan, QLatin1String(catalog), QStringLiteral("_"), folder) &&
            QCoreApplication::installTranslator(t.get()))
            installed.push_back(std::move(t));
    }
    return installed;
}

int runProgram(int argc, char** argv, const ProgramHooks& hooks) {
    if (asked(argc, argv, "--reconcile") && asked(argc, argv, "--help")) {
        QTextStream(stdout) << reconcilecli::kUsageText;
        return 0;
    }
    if (const auto code = answerCommandLine(argc, argv)) return *code;
    if (asked(argc, argv, "--reconcile")) return reconcileOnly(argc, argv);
    if (asked(argc, argv, "--send-outbox")) return sendOutboxOnly(argc, argv);

    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan));
    const auto translations = loadQtTranslations();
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
        window->placeOnScreen();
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
