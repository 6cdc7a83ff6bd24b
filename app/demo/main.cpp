// qv-demo-data: lays out the demo store for scripts/demo.
#include <QCoreApplication>
#include <QTextStream>

#include "app/demo/demodata.h"
#include "core/runerror.h"
#include "db/connection.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  qv-demo-data install ROOT          ROOT/bin (catalog, caption file), ROOT/DAT/ZEDAZOZ.INI, "
    "ROOT/LOG\n"
    "  qv-demo-data store PATH [COUNT]    new SQLite store database with COUNT vouchers per type\n"
    "  qv-demo-data rights PATH [APID]    new SQLite menu database: groups CLERK and SUPER\n"
    "  qv-demo-data hq CONNECTION-TEXT    fill an empty PostgreSQL database as headquarters\n"
    "                                     (\"-\": the text from standard input)\n"
    "  qv-demo-data param CONNECTION-TEXT ID VALUE   set a store parameter\n";

// Picks the command by its first argument and its argument count, then hands off to the demo
// functions. It returns 0 when done and 2 after printing the usage text; a RunError goes up to
// main.
int run(const QStringList& args) {
    const QString cmd = args.value(0);
    if (cmd == u"install" && args.size() == 2) {
        demo::layOutInstallation(args[1]);
    } else if (cmd == u"store" && (args.size() == 2 || args.size() == 3)) {
        // A COUNT that is not a positive number falls back to kPerType: toInt gives 0 for "abc",
        // so "store db.sqlite abc" still makes 2000 vouchers per type.
        const int count = args.size() == 3 ? args[2].toInt() : demo::kPerType;
        QTextStream(stdout) << demo::createStore(args[1], count > 0 ? count : demo::kPerType)
                            << '\n';
    } else if (cmd == u"rights" && (args.size() == 2 || args.size() == 3)) {
        QTextStream(stdout) << demo::createRights(args[1], args.size() == 3
                                                               ? args[2]
                                                               : QString::fromLatin1(demo::kApid))
                            << '\n';
    } else if ((cmd == u"hq" && args.size() == 2) || (cmd == u"param" && args.size() == 4)) {
        // For both hq and param, args[1] is the connection text.
        QString text = args[1];
        // A text with a password comes on standard input, not on the command line.
        if (text == u"-") text = QTextStream(stdin).readLine();
        Connection cn;
        // The first error's description goes into the RunError; value(0) gives an empty error when
        // the list is empty.
        if (!cn.open(text)) throw RunError(kErrInternal, cn.errors().value(0).description);
        if (cmd == u"hq")
            demo::fillHeadquarters(cn);
        else
            demo::setParam(cn, args[2], args[3]);
    } else {
        QTextStream(stderr) << kUsage;
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        // mid(1) drops the program name, so args[0] is the command.
        return run(app.arguments().mid(1));
    } catch (const RunError& e) {
        // A failed step ends with exit code 1, apart from the usage code 2.
        QTextStream(stderr) << "qv-demo-data: " << e.description() << '\n';
        return 1;
    }
}
