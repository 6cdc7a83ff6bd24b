// A batch from a file against the same range through the engine.
//
//   batch_bench [--disk] [--rounds R] [sizes...]      (default sizes 1000 10000, 3 rounds)
//
// Lays out a demo installation (on /dev/shm, or in TMPDIR with --disk) with a SQLite store of
// N vouchers per type, and times two child processes, taking turns, each on a fresh copy of
// the store: `QV318 --batch LIST --out FILE` redeeming N numbers of GC500 from a list (this
// executable copied in as QV318, so it runs the real program), and this executable redeeming
// the same numbers as a range of the engine (VoucherForm::cmdExec_Click) after the same start
// sequence (the same copy, told by QV_BENCH_RANGE). Both are timed from start to exit, and
// their loops alone as each reports them; "batch ÷ range" is the batch's speed over the range's.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "app/demo/demodata.h"
#include "app/program.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/runerror.h"
#include "db/literals.h"
#include "db/params.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"
#include "suite/rights.h"
#include "voucher/voucherform.h"
#include "voucher/voucherno.h"

namespace {

constexpr int kFirst = demo::kPerType + 1;

void say(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The range child: the program's start sequence without a window, then one range of the
// engine as the window's second page runs it. Prints "range MS".
int rangeChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    HeadlessUiHost host;
    setUiHost(&host);
    SingleInstance instance(SingleInstance::lockPathFor(
        sysinfo::programDir(), sysinfo::programBaseName() + QStringLiteral("-range")));
    if (prepareStart(instance)) return 3;
    VoucherForm form;
    QString fixedLens;
    form.FixedLen =
        getParamValue(QStringLiteral("TKFixedLens"), fixedLens) ? int(leadingNumber(fixedLens)) : 0;
    form.OpMode = VoucherForm::Redeem;
    form.page[1].txtTKType = QStringLiteral("GC500");
    form.page[1].txtTKDscp = QStringLiteral("五百元禮券");
    form.page[1].txtUStoreID = QString::fromLatin1(demo::kStoreID);
    form.page[1].txtTKDateU = DBDateDisp(Clock::today());
    form.txtTKNoB = QString::number(kFirst);
    form.txtTKNoE = QString::number(kFirst - 1 + qEnvironmentVariableIntValue("QV_BENCH_RANGE"));
    QElapsedTimer t;
    t.start();
    form.cmdExec_Click();
    const qint64 ms = t.elapsed();
    say(QStringLiteral("range %1 %2").arg(ms).arg(form.fgList.rows()));
    setUiHost(nullptr);
    return 0;
}

struct Install {
    QString root, program, store, templ, rightsText, list, out;

    void handOff() const {
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kCntStr, rightsText);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kUserID,
                           QStringLiteral("super"));
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kGrpID,
                           QStringLiteral("SUPER"));
    }
    void freshStore() const {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(store + QLatin1String(suffix));
        QFile::copy(templ, store);
    }
};

struct Run {
    double wallMs = -1;
    double loopMs = -1;
    QString says;
};

// `range` > 0: the program runs that range instead of its arguments.
Run runChild(const Install& inst, const QStringList& args, int range = 0) {
    inst.freshStore();
    inst.handOff();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (range > 0) env.insert(QStringLiteral("QV_BENCH_RANGE"), QString::number(range));
    p.setProcessEnvironment(env);
    const QString program = inst.program;
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForFinished(600000)) return {};
    Run r;
    r.wallMs = t.nsecsElapsed() / 1e6;
    r.says = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    if (p.exitCode() != 0) {
        r.wallMs = -1;
        return r;
    }
    static const QRegularExpression rangeSays(QStringLiteral("range (\\d+) (\\d+)"));
    static const QRegularExpression batchSays(QStringLiteral("，([0-9.]+) 秒"));
    if (const auto m = rangeSays.match(r.says); m.hasMatch())
        r.loopMs = m.captured(1).toDouble();
    else if (const auto b = batchSays.match(r.says); b.hasMatch())
        r.loopMs = b.captured(1).toDouble() * 1000;
    return r;
}

double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

int parent(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool disk = false;
    int rounds = 3;
    QList<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--disk")
            disk = true;
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else
            sizes << std::max(1, a.toInt());
    }
    if (sizes.isEmpty()) sizes = {1000, 10000};
    const int most = *std::max_element(sizes.cbegin(), sizes.cend());

    const QString base = !disk && QDir(QStringLiteral("/dev/shm")).exists()
                             ? QStringLiteral("/dev/shm")
                             : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/qv-batch-bench-XXXXXX"));
    qputenv("QV_SUITE_SETTINGS", dir.filePath(QStringLiteral("settings")).toUtf8());
    Install inst;
    inst.root = dir.path();
    demo::layOutInstallation(inst.root);
    inst.store = dir.filePath(QStringLiteral("DAT/store.db"));
    inst.templ = dir.filePath(QStringLiteral("DAT/template.db"));
    // The demo's first 2,000 of a type are partly redeemed and voided: both runs take the
    // unused numbers after them.
    const QString storeText = demo::createStore(inst.templ, kFirst - 1 + most);
    const QString liveText = QString(storeText).replace(inst.templ, inst.store);
    inst.rightsText = demo::createRights(dir.filePath(QStringLiteral("DAT/rights.db")));
    UserSettings::save(handoff::kApp, handoff::kSection, handoff::kAPID,
                       QString::fromLatin1(demo::kApid));
    UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("ADOCntStr"),
                       QString::fromLatin1(demo::kApid), liveText);
    UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"),
                       QString::fromLatin1(demo::kApid), QString());
    inst.program = dir.filePath(QStringLiteral("bin/QV318"));
    const QString self = QCoreApplication::applicationFilePath();
    if (!QFile::copy(self, inst.program)) {
        say(QStringLiteral("cannot copy the program to ") + inst.program);
        return 1;
    }
    inst.out = dir.filePath(QStringLiteral("out.csv"));

    say(QStringLiteral("SQLite store on %1; %2 rounds, each size alternating range and batch")
            .arg(disk ? QStringLiteral("disk (") + base + u')' : QStringLiteral("tmpfs"))
            .arg(rounds));
    say(
        QStringLiteral("vouchers | range v/s (loop) | batch v/s (loop) | batch ÷ range | "
                       "range s (process) | batch s (process) | batch ÷ range"));
    for (int n : sizes) {
        QByteArray list;
        for (int i = kFirst; i < kFirst + n; ++i) list += "GC500," + QByteArray::number(i) + "\n";
        inst.list = dir.filePath(QStringLiteral("list-%1.csv").arg(n));
        QFile f(inst.list);
        if (!f.open(QIODevice::WriteOnly) || f.write(list) != list.size()) return 1;
        f.close();
        // Warm-up: the program's files in the page cache.
        runChild(inst, {}, 1);
        QList<double> rangeLoop, batchLoop, rangeWall, batchWall;
        for (int r = 0; r < rounds; ++r) {
            const Run a = runChild(inst, {}, n);
            const Run b = runChild(
                inst, {QStringLiteral("--batch"), inst.list, QStringLiteral("--out"), inst.out});
            if (a.wallMs < 0 || b.wallMs < 0 || a.loopMs <= 0 || b.loopMs <= 0) {
                say(QStringLiteral("a run failed:\n") + a.says + u'\n' + b.says);
                return 1;
            }
            rangeLoop << a.loopMs;
            batchLoop << b.loopMs;
            rangeWall << a.wallMs;
            batchWall << b.wallMs;
        }
        const double rl = median(rangeLoop), bl = median(batchLoop);
        const double rw = median(rangeWall), bw = median(batchWall);
        say(QStringLiteral("%1 | %2 | %3 | %4 | %5 | %6 | %7")
                .arg(n)
                .arg(n / (rl / 1000), 0, 'f', 0)
                .arg(n / (bl / 1000), 0, 'f', 0)
                .arg(rl / bl, 0, 'f', 2)
                .arg(rw / 1000, 0, 'f', 2)
                .arg(bw / 1000, 0, 'f', 2)
                .arg(rw / bw, 0, 'f', 2));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() == u"QV318")
        return qEnvironmentVariableIsSet("QV_BENCH_RANGE") ? rangeChild(argc, argv)
                                                           : runProgram(argc, argv);
    return parent(argc, argv);
}
