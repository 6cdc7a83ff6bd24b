// A second (or third) workstation for the race tests: its own process, its own gCNT and
// form. Reads the connection text and its store from the first two lines of stdin, then
// one voucher number per line; redeems each through the engine and answers with the
// outcome (column 10 of its line, or "false") on one line of stdout.
#include <QCoreApplication>
#include <iostream>
#include <string>

#include "core/globals.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "platform/uihost.h"
#include "tests/voucher/helper_start.h"
#include "voucher/voucherform.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!startHelper(argc, argv, QStringLiteral("clerk02"))) return 2;
    HeadlessUiHost host;
    setUiHost(&host);

    std::string text, store, number;
    if (!std::getline(std::cin, text) || !std::getline(std::cin, store)) return 2;
    if (!gCNT.open(QString::fromStdString(text))) {
        std::cout << "cannot open" << std::endl;
        return 1;
    }
    basADODB_SetDBType(&gCNT);
    VoucherForm form;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, number)) {
        const int before = form.fgList.rows();
        const bool ok = form.TKExec(QStringLiteral("GIFT"), QStringLiteral("禮券"),
                                    QString::fromStdString(number), QString(),
                                    QStringLiteral("2024/05/01"), QString::fromStdString(store));
        const QString outcome = !ok || form.fgList.rows() == before
                                    ? QStringLiteral("false")
                                    : form.fgList.text(form.fgList.rows() - 1, 10);
        std::cout << outcome.toStdString() << std::endl;
    }
    gCNT.close();
    setUiHost(nullptr);
    return 0;
}
