// A store in a process of its own for the tests where headquarters decides: the engine on its
// own gCNT, forwarding to the command server on loopback. Reads from stdin the connection text,
// the headquarters port, the store id and a line of settings ("check", "decide", "required",
// "ms=N" for the longest wait on headquarters, "hold": stop between headquarters' answer and
// the COMMIT, printing "decided" and waiting on stdin, so the test can kill it there), then one
// command per line: "R NUMBER" or "V NUMBER". Each answers one line: what TKExec returned, the
// outcome, date and store of its grid line, and the last notice ("1|票券回收|2024/05/01|S001|"
// ; "0|||" and the notice when no line was added).
#include <QCoreApplication>
#include <iostream>
#include <string>

#include "core/globals.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "hqlink/tcplink.h"
#include "platform/uihost.h"
#include "tests/voucher/helper_start.h"
#include "voucher/voucherform.h"

namespace {
class NoticeHost final : public HeadlessUiHost {
public:
    bool showMsg(const ShowMsgRequest& request) override {
        last = request.msg;
        return HeadlessUiHost::showMsg(request);
    }
    QString last;
};
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!startHelper(argc, argv, QStringLiteral("clerk04"))) return 2;
    NoticeHost host;
    setUiHost(&host);

    std::string text, port, store, settings, code, line;
    if (!std::getline(std::cin, text) || !std::getline(std::cin, port) ||
        !std::getline(std::cin, store) || !std::getline(std::cin, settings) ||
        !std::getline(std::cin, code))
        return 2;
    // Headquarters knows each store by its own code.
    if (!code.empty()) gTCPAccessCode = QString::fromStdString(code);
    if (!gCNT.open(QString::fromStdString(text))) {
        std::cout << "cannot open" << std::endl;
        return 1;
    }
    basADODB_SetDBType(&gCNT);
    {
        VoucherForm form;
        form.HQHostIP = QStringLiteral("127.0.0.1");
        form.HQPort = QString::fromStdString(port);
        for (const QString& word :
             QString::fromStdString(settings).split(u' ', Qt::SkipEmptyParts)) {
            if (word == u"check") form.hqCheck.enabled = true;
            if (word == u"decide") form.hqCheck.decide = true;
            if (word == u"required") form.hqCheck.required = true;
            if (word.startsWith(u"ms=")) form.hqCheck.decideMs = word.mid(3).toInt();
            if (word == u"hold")
                form.onDecided = [] {
                    std::cout << "decided" << std::endl;
                    std::string any;
                    std::getline(std::cin, any);
                };
        }
        std::cout << "ready" << std::endl;
        while (std::getline(std::cin, line)) {
            const QStringList words = QString::fromStdString(line).split(u' ');
            form.OpMode = words.value(0) == u"V" ? VoucherForm::Void : VoucherForm::Redeem;
            const int before = form.fgList.rows();
            host.last.clear();
            const bool ok =
                form.TKExec(QStringLiteral("GIFT"), QStringLiteral("禮券"), words.value(1),
                            QString(), QStringLiteral("2024/05/01"), QString::fromStdString(store));
            QString answer = QString::number(ok ? 1 : 0) + u'|';
            if (form.fgList.rows() > before) {
                const int row = form.fgList.rows() - 1;
                answer += form.fgList.text(row, 10) + u'|' + form.fgList.text(row, 7) + u'|' +
                          form.fgList.text(row, 8);
            } else {
                answer += QStringLiteral("||");
            }
            answer += u'|' + host.last;
            std::cout << answer.replace(u'\n', u' ').toStdString() << std::endl;
        }
    }
    gCNT.close();
    setUiHost(nullptr);
    return 0;
}
