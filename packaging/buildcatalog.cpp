// Builds the message catalog file from the catalog text compiled into the program.
#include <QCoreApplication>
#include <cstdio>

#include "suite/msgcatalog.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (app.arguments().size() != 2) {
        std::fputs("usage: qv_build_catalog IDMSG.MDB\n", stderr);
        return 2;
    }
    buildMsgCatalog(defaultMsgCatalogSource(), app.arguments().at(1));
    return 0;
}
