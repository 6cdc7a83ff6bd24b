/*
 * Decides whether the program goes on to its window. prepareStart takes the single-instance lock
 * first, then runs the start steps inside runGuarded in a fixed order: current folder, settings
 * file, message catalog, store database, QM3, run right. A failing step records an exit code and
 * returns from the lambda, so the later steps do not run. tellGcntFailure turns a database failure
 * kind into a box: Critical for a missing connection text or failed open, no icon for a
 * development open, and a showMsg request for a network that is down.
 */
#include "app/startup.h"

#include <QDir>

#include "app/singleinstance.h"
#include "core/globals.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "suite/fdqm3.h"
#include "suite/msgcatalog.h"
#include "suite/rights.h"

QString appTitle() {
    return sysinfo::programBaseName();
}

void tellGcntFailure(const GcntFailure& failure) {
    UiHost& ui = uiHost();
    switch (failure.kind) {
        case GcntFailure::Kind::None:
            return;
        case GcntFailure::Kind::NoConnectionText:
        case GcntFailure::Kind::OpenFailed:
            ui.messageBox(failure.message, MsgIcon::Critical, appTitle());
            return;
        case GcntFailure::Kind::DevelopmentOpenFailed:
            ui.messageBox(failure.message, MsgIcon::None, appTitle());
            return;
        case GcntFailure::Kind::NetworkDown: {
            ShowMsgRequest r;
            r.msg = failure.message;
            r.title = QString();
            r.returnMode = QStringLiteral("N");
            r.okTitle = QStringLiteral("確定");
            r.cancelTitle = QStringLiteral("取消");
            ui.showMsg(r);
            return;
        }
    }
}

std::optional<int> prepareStart(SingleInstance& instance) {
    // A held lock means another copy runs; 0 ends it silently.
    if (!instance.tryLock()) return 0;

    std::optional<int> end;
    const bool ran = runGuarded(QStringLiteral("sub_Main"), [&] {
        QDir::setCurrent(sysinfo::programDir());
        InitGlobal(QStringLiteral("ZEDAZOZ.INI"));
        // A missing catalog has been told to the user already; the start goes on.
        InitMsgDB();
        // A false result with the failure kind None does not stop the start.
        if (!basADODB_InitGCNT()) {
            const GcntFailure& failure = lastGcntFailure();
            if (failure.kind != GcntFailure::Kind::None) {
                tellGcntFailure(failure);
                end = 1;
                return;
            }
        }
        InitQM3();
        // The refusal box uses the text left in gMsg, followed by the catalog's stop message.
        if (!SetRight(sysinfo::programBaseName(), gMsg)) {
            uiHost().messageBox(
                gMsg + QStringLiteral("\r\n") + LocalMsg(QStringLiteral("ProgStopRun")),
                MsgIcon::Critical, appTitle());
            end = 1;
        }
    });
    // A fault of the sequence itself has been reported; the window is not shown.
    if (!ran) return 1;
    // nullopt when every step passed, 1 after a refusal box.
    return end;
}
