// Running the built program in the tests: in a process group of its own,
// its standard output and error going to files in the test's directory,
// which the Outcome then holds.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace zubrix::detail::test::program {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string text(const Bytes& bytes);

// Starts argv[0] with the rest of argv; addressSpace > 0 limits its memory.
// A failed fork ends the test, so every pid handed on is a child's.
pid_t startCommand(const TempDir& dir, std::vector<std::string> argv, rlim_t addressSpace = 0);
// Sends `signal` to a started program; a pid that is not positive (kill
// would take it for a process group or every process) ends the test.
void signalProgram(pid_t pid, int signal);
// Waits for a started program; one ended by a signal has the status -1
// and the signal in `signal`.
Outcome finishProgram(const TempDir& dir, pid_t pid, int* signal = nullptr);
Outcome runCommand(const TempDir& dir, std::vector<std::string> argv, rlim_t addressSpace = 0);
// The same for the built program with these arguments.
pid_t startProgram(const TempDir& dir, const std::vector<std::string>& arguments, rlim_t addressSpace = 0);
Outcome runProgram(const TempDir& dir, const std::vector<std::string>& arguments, rlim_t addressSpace = 0);
// Runs a shell command in which $Z is the program and $D the directory.
Outcome runShell(const TempDir& dir, const std::string& command);
// The names in a directory, the program's own .stdout and .stderr aside.
std::vector<std::string> namesIn(const std::filesystem::path& dir);

}  // namespace zubrix::detail::test::program
