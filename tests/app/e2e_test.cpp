// QV318 on a virtual X display, started as scripts/demo starts it (the settings tool writes
// the connection, the password and the handoff, then starts the program), driven by real key
// presses. Screenshots of the window go to the build folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "app/demo/demodata.h"
#include "app/singleinstance.h"
#include "db/connection.h"
#include "db/schema.h"
#include "platform/clock.h"

namespace {

// Runs a helper program to its end; its standard output, or nullopt when it failed.
// With `outputFile`, standard output and error go there, so that a program it starts and
// leaves running keeps writable ones after this side has gone.
std::optional<QByteArray> run(const QString& program, const QStringList& args,
                              const QProcessEnvironment& env, const QByteArray& input = {},
                              const QString& outputFile = {}) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!outputFile.isEmpty()) {
        p.setStandardOutputFile(outputFile, QIODevice::Append);
        p.setStandardErrorFile(outputFile, QIODevice::Append);
    }
    p.start(program, args);
    if (!p.waitForStarted()) return std::nullopt;
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << ' ' << args.join(u' ').toStdString() << ": "
                      << p.readAllStandardError().toStdString();
        return std::nullopt;
    }
    return p.readAllStandardOutput();
}

// Starts an Xvfb server and learns which display number it picked. The destructor ends the server,
// so the display lasts exactly as long as the object's scope, and it is stopped even when an
// ASSERT leaves the test early.
class VirtualDisplay {
public:
    // A screen of that size: a larger one for a scaled window, as a desk with 1.5x has.
    bool start(const QString& size) {
        // With -displayfd 1, Xvfb chooses a free display number itself and writes it, followed by
        // a newline, to its standard output. This lets parallel runs avoid fighting over one fixed
        // number. The size gains "x24" for 24-bit depth, so "1280x800" becomes "1280x800x24".
        m_x.start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                   QStringLiteral("0"), size + QStringLiteral("x24"), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp")});
        if (!m_x.waitForStarted()) return false;
        QByteArray out;
        // Reads until a whole line has arrived, because the number can come in pieces. Each wait
        // is capped at 20 seconds, and a timeout counts as a failed start.
        while (!out.contains('\n')) {
            if (!m_x.waitForReadyRead(20000)) return false;
            out += m_x.readAllStandardOutput();
        }
        // For example, an output of "99\n" gives the name ":99", which is the form DISPLAY
        // expects.
        name = u':' + QString::fromLatin1(out.trimmed());
        return true;
    }
    // Runs even when start failed. terminate asks the server to stop, and the wait is capped at 5
    // seconds so a stuck server cannot hang the test.
    ~VirtualDisplay() {
        m_x.terminate();
        m_x.waitForFinished(5000);
    }
    QString name;

private:
    QProcess m_x;
};

// Returns the first 10 characters of TKDateU, which is the yyyy-MM-dd part the caller compares
// with, joined by '|' to UStoreID. A row with both fields empty therefore gives "|". The text in
// parentheses marks a store that could not be opened or a voucher with no row.
QString voucherState(const QString& storeText, const QString& type, const QString& no) {
    Connection cn;
    if (!cn.open(storeText)) return QStringLiteral("(cannot open)");
    auto rs = cn.query(QStringLiteral("SELECT TKDateU, UStoreID FROM tk_i WHERE TKType = '") +
                       type + QStringLiteral("' AND TKNo = '") + no + u'\'');
    if (rs->eof()) return QStringLiteral("(no row)");
    return rs->text(0).left(10) + u'|' + rs->text(1);
}

}  // namespace

// The parameter is the QT_SCALE_FACTOR text handed to the program, "1" or "1.5".
class EndToEnd : public testing::TestWithParam<const char*> {};

TEST_P(EndToEnd, RedeemsAVoucherByKeyPressesOnARealDisplay) {
    // Under CI a missing tool fails the test. Everywhere else it only skips, so a desktop without
    // these tools still passes.
    for (const char* tool : {"Xvfb", "xdotool", "import"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << tool << " missing in CI";
            GTEST_SKIP() << tool << " is not installed (scripts/test installs it)";
        }
    const QString scale = QString::fromLatin1(GetParam());

    QTemporaryDir dir;
    const QString root = dir.path();
    // The program is copied into bin/ of the laid-out installation, so its folder sits next to the
    // DAT/ and LOG/ that these demo calls create.
    demo::layOutInstallation(root);
    const QString storeText = demo::createStore(root + QStringLiteral("/DAT/store.db"), 100);
    const QString rightsText = demo::createRights(root + QStringLiteral("/DAT/rights.db"));
    const QString program = root + QStringLiteral("/bin/QV318");
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV_PROGRAM_PATH), program));

    VirtualDisplay display;
    // The 1.5x run gets the larger screen so that the scaled window still fits on it.
    ASSERT_TRUE(
        display.start(scale == u"1" ? QStringLiteral("1280x800") : QStringLiteral("1920x1200")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the per-user settings into the temporary folder. Without it, the settings tool and
    // the program would read and write the real user's settings.
    env.insert(QStringLiteral("QV_SUITE_SETTINGS"), root + QStringLiteral("/settings"));
    env.insert(QStringLiteral("DISPLAY"), display.name);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);

    const QString settings = QStringLiteral(QV_SUITE_SETTINGS_PATH);
    const QString apid = QString::fromLatin1(demo::kApid);
    // The order follows the demo start: first the program id, then the connection, then the
    // password (sent on standard input), and last the start itself. The "run" call returns once
    // the settings tool ends, while the program it started keeps running. Its output goes to
    // LOG/output.txt so it still has somewhere writable to send output.
    ASSERT_TRUE(run(settings, {"set", "SYS", "ID", "APID", apid}, env));
    ASSERT_TRUE(run(settings, {"store-connection", apid, storeText}, env));
    ASSERT_TRUE(run(settings, {"store-password", apid}, env, "demo-store-pw\n"));
    ASSERT_TRUE(
        run(settings,
            {"run", "--user", "super", "--group", "SUPER", "--rights", rightsText, "--", program},
            env, {}, root + QStringLiteral("/LOG/output.txt")));

    // --sync makes xdotool wait until a visible window of class QV318 exists. If none appears, the
    // failure message carries the program's log.
    const auto found = run(QStringLiteral("xdotool"),
                           {"search", "--sync", "--onlyvisible", "--classname", "QV318"}, env);
    ASSERT_TRUE(found) << [&] {
        QFile f(root + QStringLiteral("/LOG/output.txt"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }();
    // xdotool lists one window id per line; the first one is used.
    const QString window = QString::fromLatin1(found->split('\n').value(0));
    const auto pid = run(QStringLiteral("xdotool"), {"getwindowpid", window}, env);
    ASSERT_TRUE(pid);
    // Kills the program on every way out of the test, including the early return of a failed
    // ASSERT. A pid that does not parse gives 0 and skips the kill.
    struct Ender {
        qint64 pid;
        ~Ender() {
            if (pid > 0) QProcess::execute(QStringLiteral("kill"), {QString::number(pid)});
        }
    } ender{pid->trimmed().toLongLong()};

    // The first control (the date) has the focus: Enter to the remark, Enter to the type
    // button, Space opens the type picker, the third type (GC500), then the number box.
    const QString key = QStringLiteral("key");
    auto press = [&](const QStringList& keys) {
        QStringList args = {key, "--delay", "150"};
        args += keys;
        return run(QStringLiteral("xdotool"), args, env).has_value();
    };
    // --sync waits until the window really has the focus. Keys sent before that would go
    // elsewhere.
    ASSERT_TRUE(run(QStringLiteral("xdotool"), {"windowfocus", "--sync", window}, env));
    ASSERT_TRUE(press({"Return", "Return", "space"}));
    // Two Downs from the first type land on the third one, GC500, and Return picks it.
    ASSERT_TRUE(press({"Down", "Down", "Return"}));
    // Types the voucher number 21; the Return on the next line confirms the redemption.
    ASSERT_TRUE(run(QStringLiteral("xdotool"), {"type", "--delay", "100", "21"}, env));
    ASSERT_TRUE(press({"Return"}));

    // The redemption lands in the database; poll until it has (the clerk's pace, not a sleep
    // standing in for an event this side could await).
    const QString expected =
        Clock::today().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("|S001");
    QString state;
    // Polls at most 100 times, 100 ms apart, which is about ten seconds, and stops as soon as the
    // row shows today's date and store S001.
    for (int i = 0; i < 100 && state != expected; ++i) {
        state = voucherState(storeText, QStringLiteral("GC500"), QStringLiteral("00000021"));
        if (state != expected) QThread::msleep(100);
    }
    EXPECT_EQ(state, expected);
    // The GC100 voucher with the same number must stay unredeemed, so both of its fields are empty
    // and the state is "|". This shows the type picker chose GC500 and not another type.
    EXPECT_EQ(voucherState(storeText, QStringLiteral("GC100"), QStringLiteral("00000021")),
              QStringLiteral("|"));

    const QString shots = QStringLiteral(QV_SCREENSHOT_DIR);
    QDir().mkpath(shots);
    // Gives for example qv318-e2e-1.5x.png. The old file is removed first, so the size check can
    // only pass on a fresh screenshot.
    const QString file = shots + QStringLiteral("/qv318-e2e-") + scale + QStringLiteral("x.png");
    QFile::remove(file);
    ASSERT_TRUE(run(QStringLiteral("import"), {"-window", window, file}, env));
    EXPECT_GT(QFileInfo(file).size(), 1000);
}

// Test names cannot contain '.', so "1.5" becomes "x1_5" and "1" becomes "x1".
INSTANTIATE_TEST_SUITE_P(Scales, EndToEnd, testing::Values("1", "1.5"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return QString::fromLatin1(info.param)
                                 .replace(u'.', u'_')
                                 .prepend(QStringLiteral("x"))
                                 .toStdString();
                         });

// With no display variables and no platform plugin chosen, --version and --help must print and
// exit before the program needs any window system.
TEST(ProgramCommandLine, VersionAndHelpNeedNoDisplay) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    const auto version = run(QStringLiteral(QV_PROGRAM_PATH), {"--version"}, env);
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->startsWith("QV318 ")) << version->toStdString();
    const auto help = run(QStringLiteral(QV_PROGRAM_PATH), {"--help"}, env);
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->contains("--version")) << help->toStdString();
}

TEST(ProgramCommandLine, ASecondCopyOfTheRealProgramEndsSilently) {
    QTemporaryDir dir;
    const QString root = dir.path();
    demo::layOutInstallation(root);
    const QString program = root + QStringLiteral("/bin/QV318");
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV_PROGRAM_PATH), program));
    const QString runtime = root + QStringLiteral("/run");
    ASSERT_TRUE(QDir().mkpath(runtime));
    // Gives the runtime folder owner-only access (0700), the mode an XDG runtime folder has.
    QFile::setPermissions(runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The running copy's lock, as the program computes it for its folder and this user.
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    SingleInstance running(
        SingleInstance::lockPathFor(root + QStringLiteral("/bin"), QStringLiteral("QV318")));
    qunsetenv("XDG_RUNTIME_DIR");
    // This process now holds the lock that the real program, started below, will find taken.
    ASSERT_TRUE(running.tryLock());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QV_SUITE_SETTINGS"), root + QStringLiteral("/settings"));
    QProcess p;
    p.setProcessEnvironment(env);
    // No arguments and no display: the program must see the lock and end with code 0 and no output
    // at all.
    p.start(program, {});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardOutput(), QByteArray());
    EXPECT_EQ(p.readAllStandardError(), QByteArray());
    // Nothing of the start ran: no log, no settings read or written.
    EXPECT_TRUE(QDir(root + QStringLiteral("/LOG")).isEmpty());
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/settings/settings.ini")));
}
