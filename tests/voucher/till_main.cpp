// A till in a process of its own for the kill tests: the engine on its own gCNT, forwarding to
// the headquarters host it is given. Reads the connection text, the headquarters port and the
// store from the first three lines of stdin, then one command per line:
//   R|C|V NUMBER [REMARK]   redeem, cancel or void one voucher
//   send                     one sending of the outbox
// Every notice is written as "notice: TEXT" and stays up until a line comes on stdin, so
// the test can kill the till while it is shown. Each command ends with "done 1" or "done 0".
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

namespace {
class PromptingHost final : public HeadlessUiHost {
public:
    bool showMsg(const ShowMsgRequest& request) override {
        std::cout << "notice: " << request.msg.toStdString() << std::endl;
        std::string answer;
        std::getline(std::cin, answer);
        return HeadlessUiHost::showMsg(request);
    }
};
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!startHelper(argc, argv, QStringLiteral("clerk03"))) return 2;
    PromptingHost host;
    setUiHost(&host);

    std::string text, port, store, line;
    if (!std::getline(std::cin, text) || !std::getline(std::cin, port) ||
        !std::getline(std::cin, store))
        return 2;
    if (!gCNT.open(QString::fromStdString(text))) {
        std::cout << "cannot open" << std::endl;
        return 1;
    }
    basADODB_SetDBType(&gCNT);
    {
        VoucherForm form;
        form.HQHostIP = QStringLiteral("127.0.0.1");
        form.HQPort = QString::fromStdString(port);
        std::cout << "ready" << std::endl;
        while (std::getline(std::cin, line)) {
            const QStringList words = QString::fromStdString(line).split(u' ');
            bool ok = false;
            if (words.value(0) == u"send") {
                ok = form.sendOutbox();
            } else {
                const QString op = words.value(0);
                form.OpMode = op == u"C"   ? VoucherForm::CancelRedeem
                              : op == u"V" ? VoucherForm::Void
                                           : VoucherForm::Redeem;
                ok = form.TKExec(QStringLiteral("GIFT"), QStringLiteral("禮券"), words.value(1),
                                 words.value(2), QStringLiteral("2024/05/01"),
                                 QString::fromStdString(store));
            }
            std::cout << "done " << (ok ? 1 : 0) << std::endl;
        }
    }
    gCNT.close();
    setUiHost(nullptr);
    return 0;
}
