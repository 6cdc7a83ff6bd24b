#pragma once

#include <QString>

// QV318 --reconcile: the store's vouchers against headquarters', without a window.
namespace reconcilecli {

enum ExitCode : int {
    kEqual = 0,
    kDiffers = 1,
    kUsage = 2,
    kCannotCompare = 3,  // the start was refused, headquarters unreachable or failing
};

struct Args {
    QString type;
    QString from;
    QString to;
    QString port = QStringLiteral("3504");
};

extern const char kUsageText[];

// The options after --reconcile; false with the reason in `error`.
bool parse(int argc, char** argv, Args& args, QString* error);

// After the start sequence: compares and prints; gives the exit code. Throws RunError on a
// fault of the store database or the link.
int run(const Args& args);

}  // namespace reconcilecli
