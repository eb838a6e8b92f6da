// The program's answer to the signals that end a process: while a run
// writes its output under a temporary name, each catchable signal whose
// default action ends the process (HUP, INT, QUIT, PIPE, ALRM, TERM, USR1,
// USR2, XCPU, XFSZ, VTALRM, PROF) removes that file, then ends the program
// as the signal itself would: the same status for the parent, and a core
// dump for QUIT, XCPU and XFSZ where the limits allow one. A signal ignored
// when the program started stays ignored (nohup). SIGKILL cannot be caught:
// the file it leaves is the only one.
//
// A write past RLIMIT_FSIZE raises SIGXFSZ on the writing thread before the
// write returns EFBIG, so the handler has ended the program before the run
// could see the failure; with SIGXFSZ ignored the run fails as a write error
// and the library removes its file itself.
#pragma once

namespace zubrix {

// Installs the handlers; call once, before the run starts its threads.
void removeTemporaryOnEndingSignals();

// For Progress::temporaryOutput: the name the handlers remove, or nullptr
// once there is none. Called while those signals are blocked on the caller's
// thread (the library blocks them while it creates the file), and before any
// other thread of the run exists.
void noteTemporaryOutput(void* context, const char* path);

}  // namespace zubrix
