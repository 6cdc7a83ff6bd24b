#pragma once

#include <QStringList>

// `qhq-server report outstanding|redeemed ...`: what finance reads from headquarters' tk_i,
// the vouchers still owed (the liability) by type, and the value each store redeemed. Read
// only, with the server's own settings and login; every value from the command line goes to
// the database bound, never as text of the statement. `args` starts with the program and
// "report". Gives the exit code: 0 listed, 1 the database failed, 2 a usage error.
int runReportCommand(const QStringList& args);
