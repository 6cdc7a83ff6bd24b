#pragma once

#include <QStringList>

// `qhq-server stores add ID | list | revoke ID | rotate ID [--config FILE]`: the stores' own
// codes in the headquarters database; exit code 0, 1 (database), 2 (usage).
int runStoresCommand(const QStringList& args);
