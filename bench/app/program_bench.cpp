// Start-up and memory of the program.
//
//   program_bench [runs] [range]
//
// Lays out a demo installation (offscreen) and measures, in one run and taking turns, the
// time from process start to the window shown and ready for input: QV318 (this executable
// copied into the installation as QV318, so that it runs the real program) against a bare Qt
// program that opens one window and one SQLite connection. Then it redeems a range of
// `range` vouchers (100,000 by default) into the grid and reports the resident memory.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>

#include "app/demo/demodata.h"
#include "app/fmqv318.h"
#include "app/program.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "platform/clock.h"
#include "platform/usersettings.h"
#include "suite/rights.h"

namespace {

// Reads this process's resident set size in kB from a line such as "VmRSS:   12345 kB": mid(6)
// drops the label, and the first space-separated field is the number. Returns -1 when the file
// cannot be opened or has no such line.
long residentKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

void say(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The bare reference: one window, one SQLite connection, ready.
int bareProgram(int argc, char** argv, const QString& dbPath) {
    QApplication app(argc, argv);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(dbPath);
    if (!db.open()) return 1;
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT count(*) FROM xxPARAM"));
    QWidget w;
    w.resize(800, 600);
    w.show();
    QTimer::singleShot(0, &app, [] {
        say(QStringLiteral("ready"));
        QCoreApplication::exit(0);
    });
    return app.exec();
}

// This executable as QV318: the real program, which reports when it is ready.
int asProgram(int argc, char** argv) {
    // The parent sets this before each child starts. "range" runs the redemption, and any other
    // value only reports ready.
    const QByteArray mode = qgetenv("QV_BENCH_MODE");
    ProgramHooks hooks;
    hooks.ready = [mode](fmQV318& w) {
        if (mode == "range") {
            VoucherForm& f = w.form();
            // The parent passes the first and last numbers as decimal text, and a missing variable
            // reads as 0.
            const qint64 first = qgetenv("QV_BENCH_FIRST").toLongLong();
            const qint64 last = qgetenv("QV_BENCH_LAST").toLongLong();
            f.OpMode = VoucherForm::Redeem;
            f.page[1].txtTKType = QStringLiteral("GC500");
            f.page[1].txtTKDscp = QStringLiteral("五百元禮券");
            f.page[1].txtUStoreID = QString::fromLatin1(demo::kStoreID);
            f.page[1].txtTKDateU = Clock::today().toString(QStringLiteral("yyyy/MM/dd"));
            f.txtTKNoB = QString::number(first);
            f.txtTKNoE = QString::number(last);
            // Memory is sampled just before and just after cmdExec_Click, so the difference covers
            // only the range filling the grid.
            const long before = residentKb();
            QElapsedTimer t;
            t.start();
            f.cmdExec_Click();
            // The parent splits this line on spaces and reads the numbers at fields 1, 3, 5, 7 and
            // 9, so the words and their order must stay as they are.
            say(QStringLiteral("range %1 lines %2 ms %3 rss-before %4 rss-after %5")
                    .arg(last - first + 1)
                    .arg(f.fgList.rowCount())
                    .arg(t.elapsed())
                    .arg(before)
                    .arg(residentKb()));
        } else {
            say(QStringLiteral("ready"));
        }
        QCoreApplication::exit(0);
    };
    return runProgram(argc, argv, hooks);
}

// The installation's paths plus the rights connection text that handOff writes before every child
// starts.
struct Install {
    QString root;
    QString program;
    QString store;
    QString rightsText;

    // Rewritten before every child by timeToReady, so each run starts from the same user, group
    // and rights settings.
    void handOff() const {
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kCntStr, rightsText);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kUserID,
                           QStringLiteral("super"));
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kGrpID,
                           QStringLiteral("SUPER"));
    }
};

// Milliseconds from start to the "ready" line; -1 when the child failed.
double timeToReady(const QString& program, const QStringList& args, const Install& inst,
                   QString* lastLine = nullptr) {
    inst.handOff();
    QProcess p;
    // The child's stderr goes straight to the bench's terminal, and only stdout is searched for
    // the ready line.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    QByteArray out;
    // Output can arrive in pieces, so reading goes on until the first full line. The clock
    // therefore stops at the report, not at the child's exit.
    while (!out.contains('\n')) {
        // Each wait lasts up to 600000 ms. A timeout, or a child that ends without printing a
        // line, gives -1.
        if (!p.waitForReadyRead(600000)) return -1;
        out += p.readAllStandardOutput();
    }
    const double ms = t.nsecsElapsed() / 1e6;
    // Waits up to 60 s for the child to exit so the next run does not overlap it. Whether it
    // exited is not checked.
    p.waitForFinished(60000);
    if (lastLine) *lastLine = QString::fromUtf8(out).trimmed();
    return ms;
}

// The upper median for an even count: {3,1,4,2} sorts to {1,2,3,4}, and index 2 gives 3. An empty
// list gives 0.
double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

int parent(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Defaults are 10 runs and 100000 vouchers. A non-numeric argument reads as 0 and is raised to
    // 1.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const qint64 range = argc > 2 ? std::max(1, atoi(argv[2])) : 100000;
    // Inherited by every child, so both programs show their windows without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");

    // On a memory file system when there is one: the bench measures the program, not fsync.
    const QString base =
        QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/qv-program-bench-XXXXXX"));
    // Set before the first UserSettings::save and inherited by every child.
    qputenv("QV_SUITE_SETTINGS", dir.filePath(QStringLiteral("settings")).toUtf8());
    Install inst;
    inst.root = dir.path();
    demo::layOutInstallation(inst.root);
    inst.store = dir.filePath(QStringLiteral("DAT/store.db"));
    const qint64 first = demo::kPerType + 1;
    // Creates first + range vouchers per type, so the numbers first through first + range - 1 that
    // the range run redeems all exist.
    const QString storeText = demo::createStore(inst.store, int(first + range));
    inst.rightsText = demo::createRights(dir.filePath(QStringLiteral("DAT/rights.db")));
    UserSettings::save(handoff::kApp, handoff::kSection, handoff::kAPID,
                       QString::fromLatin1(demo::kApid));
    UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("ADOCntStr"),
                       QString::fromLatin1(demo::kApid), storeText);
    UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"),
                       QString::fromLatin1(demo::kApid), QString());
    // main runs the real program only when the executable is named QV318, hence the copy under
    // that name.
    inst.program = dir.filePath(QStringLiteral("bin/QV318"));
    if (!QFile::copy(QCoreApplication::applicationFilePath(), inst.program)) {
        say(QStringLiteral("cannot copy the program to ") + inst.program);
        return 1;
    }

    // The reference program is this executable under its own name, which main sends to bareProgram
    // because of --bare.
    const QString self = QCoreApplication::applicationFilePath();
    const QStringList bareArgs = {QStringLiteral("--bare"), inst.store};
    qputenv("QV_BENCH_MODE", "ready");
    // Warm-up: both programs' files in the page cache.
    if (timeToReady(inst.program, {}, inst) < 0 || timeToReady(self, bareArgs, inst) < 0) {
        say(QStringLiteral("a program did not get ready; see ") + inst.root +
            QStringLiteral("/LOG"));
        return 1;
    }
    QList<double> ours, bare;
    // Each QV318 start is followed by a bare start, so both see much the same machine state.
    for (int i = 0; i < runs; ++i) {
        ours << timeToReady(inst.program, {}, inst);
        bare << timeToReady(self, bareArgs, inst);
    }
    const double o = median(ours), b = median(bare);
    say(QStringLiteral("start-up to ready (median of %1, offscreen): QV318 %2 ms, bare Qt "
                       "window + SQLite %3 ms, ratio %4 (goal <= 1.7)")
            .arg(runs)
            .arg(o, 0, 'f', 1)
            .arg(b, 0, 'f', 1)
            .arg(o / b, 0, 'f', 2));

    qputenv("QV_BENCH_MODE", "range");
    qputenv("QV_BENCH_FIRST", QByteArray::number(first));
    // The last number is inclusive, so the range holds exactly range vouchers. For example, first
    // F and range 100000 give F through F+99999.
    qputenv("QV_BENCH_LAST", QByteArray::number(first + range - 1));
    QString line;
    // Here the returned time includes the whole redemption and is only checked for failure. The
    // figures come from the child's line.
    if (timeToReady(inst.program, {}, inst, &line) < 0) {
        say(QStringLiteral("the range run failed"));
        return 1;
    }
    // "range N lines L ms T rss-before A rss-after B"
    const QStringList f = line.split(u' ');
    // Field 5 is the loop's milliseconds and field 9 is the resident kB afterwards. A missing
    // field reads as 0.
    const double seconds = f.value(5).toDouble() / 1000.0;
    const double mb = f.value(9).toDouble() / 1024.0;
    say(QStringLiteral("range of %1 vouchers redeemed into the grid: %2 lines in %3 s (%4 "
                       "vouchers/s); resident %5 MB before, %6 MB after (goal <= 125 MB)")
            .arg(f.value(1), f.value(3))
            .arg(seconds, 0, 'f', 1)
            .arg(seconds > 0 ? f.value(1).toDouble() / seconds : 0, 0, 'f', 0)
            .arg(f.value(7).toDouble() / 1024.0, 0, 'f', 1)
            .arg(mb, 0, 'f', 1));
    return 0;
}

}  // namespace

// Chooses by how it was started: as the QV318 copy it runs the program, with --bare and a path it
// runs the reference, and otherwise it runs the bench.
int main(int argc, char** argv) {
    if (QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() == u"QV318")
        return asProgram(argc, argv);
    if (argc > 2 && QByteArray(argv[1]) == "--bare")
        return bareProgram(argc, argv, QString::fromLocal8Bit(argv[2]));
    return parent(argc, argv);
}
