#pragma once

#include <QString>
#include <optional>

struct GcntFailure;
class SingleInstance;

// The program's start, up to its window: one copy only, the program folder as current
// folder, the settings, the message catalog, the store database, the store parameters and
// the user's run right. Each step's operation tells the user about its own trouble; this
// decides whether the program goes on.
//
// nullopt: go on to the window. Otherwise the program ends with that exit code: 0 for a
// second copy (silently), 1 after a refusal whose box has been shown.
std::optional<int> prepareStart(SingleInstance& instance);

// The box of a store database that could not be opened, in the wording the data layer
// reported.
void tellGcntFailure(const GcntFailure& failure);

// The title of the program's boxes.
QString appTitle();
