#pragma once

#include <functional>
#include <memory>
#include <vector>

class QTranslator;

class fmQV318;

// What a caller may add to the program's run (the start-up benchmark): called once the
// window is shown and the event loop runs, i.e. when the clerk can type.
struct ProgramHooks {
    std::function<void(fmQV318&)> ready;
};

// The whole program: command line, start sequence, the window, the event loop. Gives the
// process's exit code.
int runProgram(int argc, char** argv, const ProgramHooks& hooks = {});

// Qt's own texts (file and print dialogs, standard buttons) in Traditional Chinese, as all the
// program's texts are; installed while the returned translators live.
std::vector<std::unique_ptr<QTranslator>> loadQtTranslations();
