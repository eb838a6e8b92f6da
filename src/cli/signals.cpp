#include "cli/signals.h"

#include <csignal>
#include <cstring>

#include <unistd.h>

namespace zubrix {

namespace {

const int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,   SIGTERM,
                              SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// The temporary output while it exists: the name is complete before
// `temporaryKnown` is set, and the handler reads nothing else.
char temporaryName[4096];
volatile std::sig_atomic_t temporaryKnown = 0;

// Only async-signal-safe calls. The signal stays blocked until the handler
// returns, so the one raised again ends the process with the default action
// right after.
extern "C" void endOnSignal(int signal) {
    if (temporaryKnown) unlink(temporaryName);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
}

}  // namespace

void removeTemporaryOnEndingSignals() {
    struct sigaction action {};
    action.sa_handler = endOnSignal;
    sigemptyset(&action.sa_mask);
    // One handler at a time: a second signal waits until the first has ended the program.
    for (int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kEndingSignals) {
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

void noteTemporaryOutput(void* /*context*/, const char* path) {
    temporaryKnown = 0;
    if (path == nullptr || std::strlen(path) >= sizeof temporaryName) return;
    std::strcpy(temporaryName, path);
    temporaryKnown = 1;
}

}  // namespace zubrix
