// An honest store's answer times while slow statements from eight other addresses keep every
// database connection of qhq-server busy: with server/max_wait_sec at its default (a change
// that finds no connection within it is answered busy) against max_wait_sec 0 (it waits its
// turn, as the server did before), in the same run. The slow statements sleep at the database
// rather than burn its processor: to the server both hold a connection alike.
// Run with a PostgreSQL from scripts/lib.sh (qv_pg_start):
//   starvation_bench [--seconds N] [--slow S]    (defaults 40 and 10)
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"

namespace {

// One exchange on a fresh connection from `from` (a loopback address): greeting, then the
// frame; the answer's status ("" when none came within `waitSec`).
QByteArray exchange(quint16 port, quint32 from, const QByteArray& frame, int waitSec) {
    return testsupport::blockingExchange(port, from, frame, waitSec, "6093").mid(10, 2);
}

struct Figures {
    int asked = 0, served = 0, busy = 0, other = 0;
    double p50 = 0, p99 = 0, max = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

Figures run(const testsupport::PgServer& pg, const QString& dbName, int maxWaitSec, int seconds,
            int slowSec) {
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    options.env = testsupport::openPolicy();  // pg_sleep for the slow statements
    options.env.insert(QStringLiteral("QHQ_DB_WORKERS"), QStringLiteral("4"));
    options.env.insert(QStringLiteral("QHQ_MAX_WAIT_SEC"), QString::number(maxWaitSec));
    options.env.insert(QStringLiteral("QHQ_SHUTDOWN_WAIT_SEC"), QStringLiteral("0"));
    if (!server.start(pg, dbName, options)) {
        std::fprintf(stderr, "qhq-server: %s\n", qPrintable(server.error()));
        std::exit(1);
    }
    const quint16 port = server.port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    const QByteArray slow =
        QByteArray("QHQ SELECT00select pg_sleep(") + QByteArray::number(slowSec) + ") as s";
    for (int i = 1; i <= 8; ++i) {
        flood.emplace_back([&, i] {
            const quint32 from = (127u << 24) | (2u << 8) | unsigned(i);  // 127.0.2.i
            while (!stop) exchange(port, from, slow, slowSec + 40);
        });
    }
    // The flood fills the connections before the honest store starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Figures f;
    std::vector<double> times;
    QElapsedTimer total;
    total.start();
    for (int n = 0; total.elapsed() < qint64(seconds) * 1000; ++n) {
        const QByteArray update = QByteArray("QHQ SERVER00update tk_i set tkremark = '") +
                                  QByteArray::number(n) + "' where tktype = 'H' and tkno = 'H1'";
        QElapsedTimer t;
        t.start();
        const QByteArray status = exchange(port, (127u << 24) | 2u, update, 120);
        times.push_back(double(t.nsecsElapsed()) / 1e9);
        ++f.asked;
        if (status == "00")
            ++f.served;
        else if (status == "05")
            ++f.busy;
        else
            ++f.other;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stop = true;
    server.stop();  // cancels the slow statements, which ends the flood's waits
    for (std::thread& t : flood) t.join();
    f.p50 = percentile(times, 0.5);
    f.p99 = percentile(times, 0.99);
    f.max = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 40, slowSec = 10;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--seconds")) seconds = args.at(i + 1).toInt();
        if (args.at(i) == QLatin1String("--slow")) slowSec = args.at(i + 1).toInt();
    }
    const auto pgOpt = testsupport::testPg();
    if (!pgOpt) {
        std::fprintf(stderr, "needs QV_PG_PORT (source scripts/lib.sh; qv_pg_start)\n");
        return 2;
    }
    const testsupport::PgServer pg = *pgOpt;
    const QString dbName = testsupport::createPgDatabase(pg, QStringLiteral("qv_hqstarve"));
    testsupport::Db(pg, dbName)
        .exec(QStringLiteral("create table tk_i (RNo serial primary key, TKType varchar(10), "
                             "TKNo varchar(30), TKRemark varchar(100), unique (TKType, TKNo)); "
                             "insert into tk_i (TKType, TKNo) values ('H', 'H1')"));
    std::printf(
        "8 addresses each sending pg_sleep(%d) one after another, 4 database "
        "connections; an honest store's change every 0.25 s for %d s\n",
        slowSec, seconds);
    std::printf("%-26s %6s %7s %6s %7s %8s %8s %8s\n", "max_wait_sec", "asked", "served", "busy",
                "other", "p50 s", "p99 s", "max s");
    const Figures waits = run(pg, dbName, 0, seconds, slowSec);
    const Figures busy = run(pg, dbName, 5, seconds, slowSec);
    for (const auto& [name, f] :
         {std::pair{"0 (waits its turn)", waits}, std::pair{"5 (default: busy)", busy}})
        std::printf("%-26s %6d %7d %6d %7d %8.2f %8.2f %8.2f\n", name, f.asked, f.served, f.busy,
                    f.other, f.p50, f.p99, f.max);
    std::printf("honest store's p99, busy against waiting: x %.3f\n",
                waits.p99 > 0 ? busy.p99 / waits.p99 : 0.0);
    testsupport::dropPgDatabase(pg, dbName);
    return 0;
}
