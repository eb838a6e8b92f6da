// Archives one after another. After an archive ends, bytes that begin with a
// signature ("kZa" or "kZs") start the next one, of either form, and the
// data restored is the concatenation of theirs; so `cat a.zbx b.zbx` and an
// archive appended to are archives too. Any other bytes after an archive are
// a failure as they always were: a size field lowered onto a block boundary,
// or garbage appended, is still caught.
#pragma once

#include "archive/segmented.h"

namespace zubrix::detail {

enum class Members { one, all };

// Restores the archive whose header has been read (`first`), then, with
// Members::all, every archive that follows it to the end of the input.
// Bytes after an archive that start none fail with bytesAfterArchive()
// after the single form and with damagedArchive at their position after the
// segmented form. With Members::one the run stops right after the first
// archive's last byte and leaves what follows unread (the reader's unread()
// bytes for a source's reader). Progress counts over all the archives. Each
// archive of the single form is first planned within the limits
// (planModel).
RunResult decompressArchives(ByteReader& in, ByteWriter& out, const AnyArchiveHeader& first,
                             const WorkerLimits& limits, const ProgressHook& progress, Members members);

}  // namespace zubrix::detail
