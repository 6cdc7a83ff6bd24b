#pragma once

#include <QStringList>

// `qhq-server conflicts [--since DATE] [--csv] [--config FILE]`: lists the register of
// conflicts (vouchers that a second store redeemed or voided after the first) from the
// database the server's settings name. `args` starts with the program and "conflicts".
// Gives the exit code: 0 listed (none is fine), 1 the database failed, 2 a usage error.
int runConflictsCommand(const QStringList& args);
