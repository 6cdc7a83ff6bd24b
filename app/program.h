#pragma once

#include <functional>

class fmQV318;

// What a caller may add to the program's run (the start-up benchmark): called once the
// window is shown and the event loop runs, i.e. when the clerk can type.
struct ProgramHooks {
    std::function<void(fmQV318&)> ready;
};

// The whole program: command line, start sequence, the window, the event loop. Gives the
// process's exit code.
int runProgram(int argc, char** argv, const ProgramHooks& hooks = {});
