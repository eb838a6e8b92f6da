#include "program_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace zubrix::detail::test::program {

namespace fs = std::filesystem;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Starts argv[0] with these arguments in a process group of its own, its
// standard output and error stream going to files in `dir`; addressSpace > 0
// limits its memory. A failed fork ends the test (GoogleTest reports the
// exception as the test's failure), so every pid handed on is a child's.
pid_t startCommand(const TempDir& dir, std::vector<std::string> argv, rlim_t addressSpace) {
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const std::string outPath = (dir / ".stdout").string(), errPath = (dir / ".stderr").string();
    pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot fork");
    if (pid == 0) {
        setpgid(0, 0);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        if (addressSpace > 0) {
            rlimit limit{addressSpace, addressSpace};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so that the group exists before the parent signals it
    return pid;
}

namespace {

void requireStarted(pid_t pid) {
    if (pid <= 0) throw std::invalid_argument("not a started program: pid " + std::to_string(pid));
}

}  // namespace

void signalProgram(pid_t pid, int signal) {
    requireStarted(pid);
    kill(pid, signal);
}

// Waits for a started program; a program ended by a signal has the status
// -1 and the signal in `signal`.
Outcome finishProgram(const TempDir& dir, pid_t pid, int* signal) {
    Outcome outcome;
    requireStarted(pid);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (signal != nullptr) *signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    const std::string outPath = (dir / ".stdout").string(), errPath = (dir / ".stderr").string();
    outcome.out = text(readFile(outPath));
    outcome.err = text(readFile(errPath));
    fs::remove(outPath);
    fs::remove(errPath);
    EXPECT_NE(outcome.status, 127) << "cannot run " << ZUBRIX_PROGRAM;
    return outcome;
}

Outcome runCommand(const TempDir& dir, std::vector<std::string> argv, rlim_t addressSpace) {
    return finishProgram(dir, startCommand(dir, std::move(argv), addressSpace));
}

pid_t startProgram(const TempDir& dir, const std::vector<std::string>& arguments, rlim_t addressSpace) {
    std::vector<std::string> argv = {ZUBRIX_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return startCommand(dir, argv, addressSpace);
}

Outcome runProgram(const TempDir& dir, const std::vector<std::string>& arguments, rlim_t addressSpace) {
    return finishProgram(dir, startProgram(dir, arguments, addressSpace));
}

// Runs a shell command in which $Z is the program and $D the directory.
Outcome runShell(const TempDir& dir, const std::string& command) {
    return runCommand(dir, {"/bin/sh", "-c", "Z=\"$0\"; D=\"$1\"; " + command, ZUBRIX_PROGRAM, dir.path().string()});
}

// The names in a directory, the program's own .stdout and .stderr aside.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name != ".stdout" && name != ".stderr") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zubrix::detail::test::program
