// compressFile() and decompressFile(): the program's two runs over named
// files, with its order of opening and checking, and the output written
// under a temporary name until the run has succeeded.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "api/result_conversion.h"
#include "api/whole_input.h"
#include "archive/members.h"
#include "archive/pipeline.h"

namespace zubrix {

using namespace detail;

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Input {
    File file;
    struct stat info {};
    bool regular() const { return S_ISREG(info.st_mode); }
};

Result openInput(const char* name, Input& input) {
    input.file.reset(std::fopen(name, "rb"));
    if (!input.file) return failure(Status::openFailed, Side::input, errno);
    if (fstat(fileno(input.file.get()), &input.info) != 0) return failure(Status::openFailed, Side::input, errno);
    if (S_ISDIR(input.info.st_mode)) return failure(Status::openFailed, Side::input, EISDIR);
    return Result{};
}

// The input size as the full stream position; -1 when it cannot be taken.
int64_t measure(std::FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    int64_t size = ftello(file);
    if (fseeko(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

// The single form's model within the memory allowed, checked before the
// output is created; a failure when it does not fit.
Result refusedByMemory(const Options& options, int digit) {
    ByteReader nothing(nullptr, 0);
    return toResult(planModel(toLimits(options), digit), nothing, nullptr, digit);
}

bool startsWith(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// Names under /dev/ and /proc/ reach devices and the process's descriptors
// (/dev/stdout, /dev/fd/1): a new file put in their place would not be what
// the name stands for.
bool namesADevice(const std::string& name) { return startsWith(name, "/dev/") || startsWith(name, "/proc/"); }

bool isLink(const char* name) {
    struct stat info {};
    return lstat(name, &info) == 0 && S_ISLNK(info.st_mode);
}

// The file the output name stands for, which may not exist yet: with
// OutputLink::follow the end of its symbolic links, otherwise the name
// itself when it is a link. Sets `direct` when the output must be written
// in place.
Result resolveOutput(const char* name, OutputLink link, std::string& target, bool& direct) {
    target = name;
    if (link != OutputLink::follow && !namesADevice(target) && isLink(name)) return Result{};
    for (int links = 0;; ++links) {
        if (namesADevice(target)) {
            direct = true;
            return Result{};
        }
        struct stat info {};
        if (lstat(target.c_str(), &info) != 0) {
            if (errno == ENOENT) return Result{};
            return failure(Status::openFailed, Side::output, errno);
        }
        if (!S_ISLNK(info.st_mode)) {
            direct = !S_ISREG(info.st_mode);
            return Result{};
        }
        if (links == 40) return failure(Status::openFailed, Side::output, ELOOP);
        char linkText[PATH_MAX];
        ssize_t length = readlink(target.c_str(), linkText, sizeof linkText - 1);
        if (length < 0) return failure(Status::openFailed, Side::output, errno);
        std::string text(linkText, static_cast<std::size_t>(length));
        std::string::size_type slash = target.rfind('/');
        target = text[0] == '/' || slash == std::string::npos ? text : target.substr(0, slash + 1) + text;
    }
}

// The output of a run: the output file itself when it is no regular file,
// otherwise a temporary file beside it that finish() renames over it. A
// temporary file still there when the object goes is removed.
class Output {
public:
    explicit Output(const Progress& progress) : progress_(progress) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() {
        file_.reset();
        removeTemporary();
    }

    Result open(const char* inputName, const char* outputName, const Input& input, OutputLink link) {
        // The output must not be the input, which writing it would destroy;
        // a link that is replaced is not its target.
        std::error_code ec;
        const bool replacedLink = link != OutputLink::follow && isLink(outputName);
        createOnly_ = link == OutputLink::createOnly;
        if (!replacedLink && std::filesystem::equivalent(inputName, outputName, ec)) return failure(Status::sameFile);
        bool direct = false;
        Result resolved = resolveOutput(outputName, link, target_, direct);
        if (!resolved) return resolved;
        if (direct) {
            file_.reset(std::fopen(outputName, "wb"));
            if (!file_) return failure(Status::openFailed, Side::output, errno);
            return Result{};
        }
        mode_t mode = input.regular() ? input.info.st_mode & 0777 : 0666;
        std::string::size_type slash = target_.rfind('/');
        std::string directory = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
        int fd = createTemporary(directory, mode);
        if (fd < 0) {
            int error = errno;
            temporary_.clear();
            return failure(Status::openFailed, Side::output, error);
        }
        file_.reset(fdopen(fd, "wb"));
        if (!file_) {
            int error = errno;
            ::close(fd);
            return failure(Status::openFailed, Side::output, error);
        }
        if (input.regular()) {
            // The input's owner and group where the process may set them
            // (root may; others only a group they belong to). A group that
            // cannot be set gets no more than others may: the input's group
            // bits must not reach the caller's group.
            if (fchown(fd, input.info.st_uid, input.info.st_gid) != 0 &&
                fchown(fd, static_cast<uid_t>(-1), input.info.st_gid) != 0)
                mode = (mode & 0707) | (mode & mode << 3 & 0070);
            // Exactly the input's bits, whatever the umask took away.
            fchmod(fd, mode);
            times_[0] = input.info.st_atim;
            times_[1] = input.info.st_mtim;
            keepTimes_ = true;
        }
        return Result{};
    }

    std::FILE* file() const { return file_.get(); }

    // Closes the output of a finished run; a failed close or rename is a
    // failed write. After a failure the temporary file is removed.
    Result finish(Result result) {
        // The run has flushed its writes, so the times set now stay.
        if (result.ok() && keepTimes_ && std::fflush(file_.get()) == 0) futimens(fileno(file_.get()), times_);
        if (std::fclose(file_.release()) != 0 && result.ok()) result = failure(Status::writeFailed, Side::output, errno);
        if (result.ok() && !temporary_.empty()) {
            if (placeTemporary() == 0) {
                temporary_.clear();
                if (progress_.temporaryOutput != nullptr) progress_.temporaryOutput(progress_.context, nullptr);
            } else {
                result = failure(Status::writeFailed, Side::output, errno);
            }
        }
        if (!result.ok()) removeTemporary();
        return result;
    }

private:
    // Gives the temporary file the output's name; -1 with errno when it
    // cannot. With OutputLink::createOnly a name taken meanwhile is kept
    // (EEXIST): by the kernel's no-replace rename, or where the file system
    // lacks it, by a hard link, which fails just so on a name that exists;
    // one with neither has only the caller's look before the run.
    int placeTemporary() {
        if (createOnly_) {
            if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) return 0;
            if (errno != EINVAL && errno != ENOSYS) return -1;
            if (link(temporary_.c_str(), target_.c_str()) == 0) {
                unlink(temporary_.c_str());
                return 0;
            }
            if (errno == EEXIST) return -1;
        }
        return std::rename(temporary_.c_str(), target_.c_str());
    }

    // Creates the temporary file in `directory` and tells its name; -1 with
    // errno when it cannot be had. Every signal that can wait waits meanwhile
    // on this thread: one that came between the creation and the telling
    // would leave the file behind, as a handler removes only a file it has
    // been told of.
    int createTemporary(const std::string& directory, mode_t mode) {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            temporary_ = directory + ".zubrix-" + randomName();
            fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd < 0 && errno != EEXIST) break;
        }
        int error = errno;
        if (fd >= 0 && progress_.temporaryOutput != nullptr)
            progress_.temporaryOutput(progress_.context, temporary_.c_str());
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = error;
        return fd;
    }

    static std::string randomName() {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        unsigned char bytes[12] = {};
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            // Without the system's randomness the name is still unlikely to be taken.
            auto seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(std::clock());
            for (unsigned char& b : bytes) b = static_cast<unsigned char>(seed = seed * 6364136223846793005ul + 1);
        }
        std::string name;
        for (unsigned char b : bytes) name += kLetters[b % (sizeof kLetters - 1)];
        return name;
    }

    void removeTemporary() {
        if (temporary_.empty()) return;
        unlink(temporary_.c_str());
        temporary_.clear();
        if (progress_.temporaryOutput != nullptr) progress_.temporaryOutput(progress_.context, nullptr);
    }

    const Progress& progress_;
    File file_;
    std::string target_;     // the file the output name ends at
    std::string temporary_;  // the temporary file while it exists
    struct timespec times_[2] = {};
    bool keepTimes_ = false;
    bool createOnly_ = false;
};

}  // namespace

Result compressFile(const char* inputPath, const char* outputPath, int memoryDigit, const Options& options,
                    const Progress& progress, OutputLink link) {
    if (!isMemoryDigit(memoryDigit)) return failure(Status::badMemoryOption);
    SegmentedHeader segmented;
    bool segmentedForm = wantsSegmented(options);
    if (segmentedForm && !segmentedHeader(options, memoryDigit, segmented)) return failure(Status::badSegmentSize);
    return guarded([&] {
        Input input;
        Result opened = openInput(inputPath, input);
        if (!opened) return opened;
        // The segmented form takes inputs of any size, and streams one that
        // cannot seek; the single form reads such an input into memory.
        GrowingBuffer held;
        int64_t size = -1;
        bool streamed = input.regular() || segmentedForm;
        if (input.regular()) {
            size = measure(input.file.get());
            if (!segmentedForm && (size < 0 || size > kMaxInputSize)) return failure(Status::inputTooBig);
        } else if (!segmentedForm) {
            ByteReader whole(input.file.get());
            Result read = readWhole(whole, held);
            if (!read) return read;
            size = static_cast<int64_t>(held.size());
        }
        int digit = '0' + memoryDigit;
        if (!segmentedForm) {
            Result refused = refusedByMemory(options, digit);
            if (!refused) return refused;
        }
        Output output(progress);
        opened = output.open(inputPath, outputPath, input, link);
        if (!opened) return opened;

        std::unique_ptr<ByteReader> in = streamed ? std::make_unique<ByteReader>(input.file.get())
                                                  : std::make_unique<ByteReader>(held.data(), held.size());
        auto out = std::make_unique<ByteWriter>(output.file());
        ProgressBridge bridge(progress);
        RunResult run = segmentedForm
                            ? compressSegmented(*in, *out, segmented, size, toLimits(options), bridge.hook())
                            : compressStream(*in, *out, digit, size, bridge.hook(),
                                             compressionThreads(options.threads));
        return output.finish(toResult(bridge.finish(run, in->position()), *in, out.get(), digit));
    });
}

Result decompressFile(const char* inputPath, const char* outputPath, const Options& options,
                      const Progress& progress, OutputLink link) {
    return guarded([&] {
        Input input;
        Result opened = openInput(inputPath, input);
        if (!opened) return opened;
        ByteReader in(input.file.get());
        AnyArchiveHeader header;
        RunResult checked = readAnyArchiveHeader(in, header);
        if (checked.status != RunStatus::ok) return toResult(checked, in, nullptr, 0);
        if (header.form == ArchiveForm::single) {
            Result refused = refusedByMemory(options, header.single.digit);
            if (!refused) return refused;
        }
        Output output(progress);
        opened = output.open(inputPath, outputPath, input, link);
        if (!opened) return opened;

        auto out = std::make_unique<ByteWriter>(output.file());
        ProgressBridge bridge(progress);
        RunResult run = decompressArchives(in, *out, header, toLimits(options), bridge.hook(), Members::all);
        bool single = header.form == ArchiveForm::single;
        int digit = single ? header.single.digit : header.segmented.digit;
        return output.finish(toResult(bridge.finish(run, out->position()), in, out.get(), digit));
    });
}

// The forms without Options use the defaults, those without OutputLink
// follow the links.
Result compressFile(const char* inputPath, const char* outputPath, int memoryDigit, const Options& options,
                    const Progress& progress) {
    return compressFile(inputPath, outputPath, memoryDigit, options, progress, OutputLink::follow);
}

Result decompressFile(const char* inputPath, const char* outputPath, const Options& options,
                      const Progress& progress) {
    return decompressFile(inputPath, outputPath, options, progress, OutputLink::follow);
}

Result compressFile(const char* inputPath, const char* outputPath, int memoryDigit, const Progress& progress) {
    return compressFile(inputPath, outputPath, memoryDigit, Options{}, progress);
}

Result decompressFile(const char* inputPath, const char* outputPath, const Progress& progress) {
    return decompressFile(inputPath, outputPath, Options{}, progress);
}

}  // namespace zubrix
