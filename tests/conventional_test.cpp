// The conventional command line, run against the built program: which files
// each invocation makes, keeps, removes or leaves alone, its status and its
// messages; tar through it both ways; testing and listing archives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "test_support.h"
#include "zubrix/zubrix.h"

namespace zubrix::detail {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using namespace test::program;

// The files every case starts from.
struct Fixture {
    // The verbose case in the first test expects 29.3 KiB for this file (30000 / 1024 = 29.297),
    // so a change of size here must be carried into that pattern.
    Bytes notes = test::englishText(30000, 50);
    Bytes old = test::binaryRecords(20000, 51);
    // Members are initialised in the order they are declared: this one reads old, and
    // damagedSegmented below reads this one, so they cannot be reordered freely.
    Bytes oldArchive = archiveOf(old, 0, false);
    Bytes damagedSegmented = damage(oldArchive);
    Bytes damagedSingle = damage(archiveOf(old, 0, true));

    // Compresses through the library rather than the program, which lets the cases compare the
    // program's output with it byte for byte. A failed compression is recorded as a test failure,
    // but whatever the vector then holds is still returned.
    static Bytes archiveOf(const Bytes& data, int digit, bool single) {
        Options options;
        options.segmented = !single;
        std::vector<uint8_t> archive;
        EXPECT_TRUE(zubrix::compress(data, archive, digit, options));
        return archive;
    }
    // A coded byte flipped: the framing holds, the decoding fails.
    static Bytes damage(Bytes archive) {
        // Needs an archive of at least 40 bytes, or the index wraps around. In one of 100 bytes,
        // byte 60 has its bit 5 flipped; the length stays the same, and the caller's bytes are
        // untouched because the archive is taken by value.
        archive[archive.size() - 40] ^= 0x20;
        return archive;
    }

    // The regular files by name, as copies whose contents can be compared after a run. The
    // directory, the pipe and the links that lay() adds are left out, so a check of the whole
    // directory has to name them itself. The file 6 holds the same bytes as notes.txt, so both
    // compress to the same archive.
    std::map<std::string, Bytes> files() const {
        return {{"notes.txt", notes}, {"old.zbx", oldArchive}, {"bad.zbx", damagedSegmented},
                {"badsingle.zbx", damagedSingle}, {"6", notes}};
    }
    // Expects an empty directory. A failed ASSERT leaves this function but not the test that
    // called it, so without the pipe the two links are missing as well.
    void lay(const test::TempDir& dir) const {
        for (const auto& [name, bytes] : files()) test::writeFile(dir / name, bytes);
        fs::create_directory(dir / "dir");
        ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
        // The same program under two other names: the cases expect unzubrix to act like -d and
        // zubrixcat like -dc.
        fs::create_symlink(ZUBRIX_PROGRAM, dir / "unzubrix");
        fs::create_symlink(ZUBRIX_PROGRAM, dir / "zubrixcat");
    }
};

// Built on the first call and then shared, so the archives are compressed once per process. It is
// const because every case relies on the same bytes.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

TEST(Conventional, EachInvocationMakesKeepsAndRemovesTheRightFiles) {
    const Fixture& f = fixture();
    const Bytes notesArchive = Fixture::archiveOf(f.notes, 1, false);
    const Bytes notesSingle = Fixture::archiveOf(f.notes, 1, true);
    const Bytes notesFast = Fixture::archiveOf(f.notes, 0, false);
    const Bytes notesSingle6 = Fixture::archiveOf(f.notes, 6, true);
    const Bytes stale = test::ascii("stale");
    // Files a case changes: made with these bytes, or absent. Every other
    // file must be as the fixture laid it.
    const struct {
        const char* command;  // run in the directory; $Z is the program
        int status;
        const char* err;  // a regular expression for standard error
        std::map<std::string, const Bytes*> made;
        std::set<std::string> absent;
        const char* before = "";  // shell commands run first
        const char* out = "";     // a regular expression for standard output
    } cases[] = {
        {"$Z -1 notes.txt", 0, "", {{"notes.txt.zbx", &notesArchive}}, {}},
        {"$Z -1 --single notes.txt", 0, "", {{"notes.txt.zbx", &notesSingle}}, {}},
        {"$Z -1k notes.txt", 0, "", {{"notes.txt.zbx", &notesArchive}}, {}},
        {"$Z --rm -1 notes.txt", 0, "", {{"notes.txt.zbx", &notesArchive}}, {"notes.txt"}},
        {"$Z -1 notes.txt", 1, "zubrix: notes.txt.zbx: already exists; use -f to overwrite\n",
         {{"notes.txt.zbx", &stale}}, {}, "printf stale > notes.txt.zbx"},
        {"$Z -1 -f notes.txt", 0, "", {{"notes.txt.zbx", &notesArchive}}, {}, "printf stale > notes.txt.zbx"},
        {"$Z -1 -o out.zbx notes.txt", 0, "", {{"out.zbx", &notesArchive}}, {}},
        {"$Z -1 -v notes.txt 6", 0,
         "notes.txt \\(1/2\\)\n  100 %   [0-9,]+ B / 29\\.3 KiB = 0\\.[0-9]{3}   [0-9.]+ [KM]iB/s   0:0[0-9]\n"
         "6 \\(2/2\\)\n.*\n",
         {{"notes.txt.zbx", &notesArchive}, {"6.zbx", &notesArchive}}, {}},
        {"$Z -1 -S4K -T4 -M12M notes.txt", 0, "zubrix: the memory limit allows 1 of 4 workers\n",
         {{"notes.txt.zbx", nullptr}}, {}},
        {"$Z -1 -S4K -T4 -M12M -q notes.txt", 0, "", {{"notes.txt.zbx", nullptr}}, {}},
        {"$Z -1 -c notes.txt > out", 0, "", {{"out", &notesArchive}}, {}},
        {"$Z -1 < notes.txt > out", 0, "", {{"out", &notesArchive}}, {}},
        {"$Z -1 - < notes.txt > out", 0, "", {{"out", &notesArchive}}, {}},
        {"$Z -1 -o out < notes.txt", 0, "", {{"out", &notesArchive}}, {}},
        {"$Z -1 ./6", 0, "", {{"6.zbx", &notesArchive}}, {}},
        {"$Z --fast notes.txt", 0, "", {{"notes.txt.zbx", &notesFast}}, {}},
        // ZUBRIX_OPT comes before the line, whose options win; the N|d form
        // does not read it.
        {"ZUBRIX_OPT=-1 $Z notes.txt", 0, "", {{"notes.txt.zbx", &notesArchive}}, {}},
        {"ZUBRIX_OPT='-9 -T1' $Z -1 notes.txt", 0, "", {{"notes.txt.zbx", &notesArchive}}, {}},
        {"ZUBRIX_OPT=-1 $Z < notes.txt > out", 0, "", {{"out", &notesArchive}}, {}},
        {"ZUBRIX_OPT='-1 --segmented' $Z 6 notes.txt out", 0, "", {{"out", &notesSingle6}}, {},
         "", "[0-9]+ -> [0-9]+ in [0-9.]+ sec\\. using 196 MB memory\\.\n"},
        {"ZUBRIX_OPT=notes.txt $Z -1 notes.txt", 1, "zubrix: ZUBRIX_OPT: 'notes.txt' is no option; it takes options only\n",
         {}, {}},
        // .tzbx, a tar archive's suffix, restores to .tar.
        {"$Z -d t.tzbx", 0, "", {{"t.tzbx", &f.oldArchive}, {"t.tar", &f.old}}, {}, "cp old.zbx t.tzbx"},
        {"$Z t.tzbx", 1, "zubrix: t.tzbx: already has the .tzbx suffix, skipping\n", {{"t.tzbx", &f.oldArchive}}, {},
         "cp old.zbx t.tzbx"},
        {"$Z -d old.zbx", 0, "", {{"old", &f.old}}, {}},
        {"$Z --uncompress --rm old.zbx", 0, "", {{"old", &f.old}}, {"old.zbx"}},
        {"$Z -d -f old.zbx", 0, "", {{"old", &f.old}}, {}, "printf stale > old"},
        {"$Z -d old.zbx", 1, "zubrix: old: already exists; use -f to overwrite\n", {{"old", &stale}}, {},
         "printf stale > old"},
        {"$Z -dc old.zbx > out", 0, "", {{"out", &f.old}}, {}},
        {"$Z -d < old.zbx > out", 0, "", {{"out", &f.old}}, {}},
        {"./unzubrix old.zbx", 0, "", {{"old", &f.old}}, {}},
        {"./zubrixcat old.zbx > out", 0, "", {{"out", &f.old}}, {}},
        {"$Z -d -o out old.zbx", 0, "", {{"out", &f.old}}, {}},
        // Each file that fails is named, and the others still go on.
        {"$Z -1 missing dir pipe notes.txt", 1,
         "zubrix: missing: No such file or directory\nzubrix: dir: Is a directory, skipping\n"
         "zubrix: pipe: Not a regular file, skipping\n",
         {{"notes.txt.zbx", &notesArchive}}, {}},
        {"$Z -1 old.zbx", 1, "zubrix: old.zbx: already has the .zbx suffix, skipping\n", {}, {}},
        {"$Z -d notes.txt", 1, "zubrix: notes.txt: unknown suffix, skipping\n", {}, {}},
        {"$Z -d --rm bad.zbx badsingle.zbx old.zbx", 1,
         "zubrix: bad.zbx: Archive error: .*\nzubrix: badsingle.zbx: Archive error: .*\n", {{"old", &f.old}},
         {"old.zbx"}},
        {"$Z -d --rm < bad.zbx > out", 1, "zubrix: \\(stdin\\): Archive error: .*\n", {{"out", nullptr}}, {}},
        {"$Z -t old.zbx bad.zbx badsingle.zbx", 1,
         "zubrix: bad.zbx: Archive error: .*\nzubrix: badsingle.zbx: Archive error: .*\n", {}, {}},
        {"$Z -t < old.zbx", 0, "", {}, {}},
        {"$Z -o out notes.txt old.zbx", 1, "zubrix: -o names the output of a single FILE\n", {}, {}},
        {"$Z -1 -c notes.txt", 1, "zubrix: compressed data cannot be written to a terminal\n", {}, {},
         "{ (: > /dev/tty) 2> /dev/null || exit 77; } && exec > /dev/tty"},
        // A lone digit or d as the first file is the N|d form's.
        {"$Z 6", 1, "", {}, {}, "", "zubrix file compressor\n(.|\n)*"},
        {"$Z -T1 notes.txt", 0, "", {{"notes.txt.zbx", nullptr}}, {}},
        {"$Z -x notes.txt", 1, "zubrix: unknown option '-x' \\(see zubrix --help\\)\n", {}, {}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        f.lay(dir);
        const std::string shell = std::string("cd \"$D\" && ") + (*c.before ? std::string(c.before) + " && " : "") +
                                  std::regex_replace(c.command, std::regex("\\$Z"), "\"$Z\"");
        Outcome outcome = runShell(dir, shell);
        if (outcome.status == 77) continue;  // no terminal to write to
        EXPECT_EQ(outcome.status, c.status) << c.command << ": " << outcome.err;
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(c.err))) << c.command << ": " << outcome.err;
        EXPECT_TRUE(std::regex_match(outcome.out, std::regex(c.out))) << c.command << ": " << outcome.out;
        std::set<std::string> expected = {"dir", "pipe", "unzubrix", "zubrixcat"};
        for (const auto& [name, bytes] : f.files())
            if (!c.absent.count(name)) expected.insert(name);
        for (const auto& [name, bytes] : c.made) {
            expected.insert(name);
            if (bytes != nullptr && fs::exists(dir / name)) {
                EXPECT_TRUE(test::readFile(dir / name) == *bytes) << c.command << ": " << name;
            }
        }
        std::vector<std::string> names = namesIn(dir.path());
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected) << c.command;
        for (const auto& [name, bytes] : f.files()) {
            if (expected.count(name) && !c.made.count(name)) {
                EXPECT_TRUE(test::readFile(dir / name) == bytes) << c.command << ": " << name << " changed";
            }
        }
    }
}

// What a directory holds: each regular file's bytes, "dir" for a directory,
// "-> target" for a symbolic link, "special" for a FIFO; the program's own
// .stdout and .stderr aside.
std::map<std::string, Bytes> snapshot(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : namesIn(dir)) {
        const fs::path path = dir / name;
        if (fs::is_symlink(path)) files[name] = test::ascii("-> " + fs::read_symlink(path).string());
        else if (fs::is_directory(path)) files[name] = test::ascii("dir");
        else if (!fs::is_regular_file(path)) files[name] = test::ascii("special");
        else files[name] = test::readFile(path);
    }
    return files;
}

// Three names the first of which exists are three files, whatever they
// begin with: a shell pattern over dated logs once replaced the third with
// an archive of the second. A lone digit or d, or a first name that is no
// file, still makes the N|d form.
TEST(Conventional, ThreeFilesWhoseFirstExistsAreThreeInputs) {
    const Bytes logs[] = {test::englishText(2000, 60), test::englishText(2100, 61), test::englishText(2200, 62)};
    const std::set<std::string> threeLogs = {"2024.log.zbx", "2025.log.zbx", "2026.log.zbx"};
    const char* const statisticsLine = "[0-9]+ -> [0-9]+ in [0-9.]+ sec\\. using [0-9]+ MB memory\\.\n";
    const struct {
        const char* command;  // run in the directory; $Z is the program
        int status;
        std::set<std::string> made;  // new names; every other file stays as it was
        const char* err = "";        // regular expressions
        const char* out = "";
    } cases[] = {
        {"$Z 2*.log", 0, threeLogs},
        {"$Z 2024.log 2025.log 2026.log", 0, threeLogs},
        {"$Z -T1 2024.log 2025.log 2026.log", 0, threeLogs},
        {"$Z -- 2024.log 2025.log 2026.log", 0, threeLogs},
        {"$Z a.txt b.txt c.txt", 0, {"a.txt.zbx", "b.txt.zbx", "c.txt.zbx"}},
        {"$Z 1x a.txt b.txt", 0, {"1x.zbx", "a.txt.zbx", "b.txt.zbx"}},
        {"$Z 2024 a.txt b.txt", 1, {"a.txt.zbx", "b.txt.zbx"}, "zubrix: 2024: Is a directory, skipping\n"},
        {"$Z 7.log a.txt b.txt", 1, {"a.txt.zbx", "b.txt.zbx"}, "zubrix: 7\\.log: Is a symbolic link, skipping\n"},
        // The N|d form: a lone digit or d (files of those names exist here),
        // or a first name that is no file.
        {"$Z 1 2024.log out", 0, {"out"}, "", statisticsLine},
        {"$Z d arch.zbx out", 0, {"out"}, "", statisticsLine},
        {"$Z 0y 2024.log out", 0, {"out"}, "", statisticsLine},
        {"$Z x.txt a.txt b.txt", 1, {}, "", "zubrix file compressor\n(.|\n)*"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        for (int year = 0; year < 3; ++year) test::writeFile(dir / (std::to_string(2024 + year) + ".log"), logs[year]);
        for (const char* name : {"a.txt", "b.txt", "c.txt", "1x", "1", "d"}) test::writeFile(dir / name, test::ascii(name));
        test::writeFile(dir / "arch.zbx", Fixture::archiveOf(logs[0], 0, true));
        fs::create_directory(dir / "2024");
        fs::create_symlink("missing", dir / "7.log");
        const std::map<std::string, Bytes> before = snapshot(dir.path());

        Outcome outcome = runShell(dir, "cd \"$D\" && " + std::regex_replace(c.command, std::regex("\\$Z"), "\"$Z\""));
        EXPECT_EQ(outcome.status, c.status) << c.command << ": " << outcome.err;
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(c.err))) << c.command << ": " << outcome.err;
        EXPECT_TRUE(std::regex_match(outcome.out, std::regex(c.out))) << c.command << ": " << outcome.out;
        std::map<std::string, Bytes> after = snapshot(dir.path());
        for (const std::string& name : c.made) {
            ASSERT_TRUE(after.count(name)) << c.command << ": no " << name;
            // Each archive holds its own input.
            const std::string input = name.substr(0, name.size() - 4);
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zbx") == 0) {
                std::vector<uint8_t> restored;
                EXPECT_TRUE(zubrix::decompress(after[name], restored)) << c.command << ": " << name;
                EXPECT_TRUE(restored == before.at(input)) << c.command << ": " << name;
            }
            after.erase(name);
        }
        EXPECT_TRUE(after == before) << c.command << ": a file changed or went";
    }
}

// Files as xz takes them: a symbolic link as the output is replaced, not
// its target; a link as the input, or one of several hard links with --rm,
// is skipped without -f; runs into standard output read FIFOs and links;
// outputs get the input's owner and group; names are printed escaped.
TEST(Conventional, LinksOwnersAndNamesAreTakenAsXzTakesThem) {
    const Fixture& f = fixture();
    const Bytes notesArchive = Fixture::archiveOf(f.notes, 6, false);
    const Bytes victim = test::ascii("precious");
    const struct {
        const char* before;   // shell commands run first, in the directory; 77: skip
        const char* command;  // $Z is the program
        int status;
        const char* err;                              // a regular expression
        std::map<std::string, const Bytes*> changed;  // made or replaced; nullptr: any bytes
        std::set<std::string> gone = {};
        const char* owner = "";  // the owner and group of the first changed file
    } cases[] = {
        {"ln -s victim notes.txt.zbx", "$Z -f notes.txt", 0, "", {{"notes.txt.zbx", &notesArchive}}},
        {"ln -s missing notes.txt.zbx", "$Z -f notes.txt", 0, "", {{"notes.txt.zbx", &notesArchive}}},
        {"ln -s victim notes.txt.zbx", "$Z notes.txt", 1, "zubrix: notes.txt.zbx: already exists; use -f to overwrite\n",
         {}},
        {"ln -s victim out", "$Z -f -o out notes.txt", 0, "", {{"out", &notesArchive}}},
        {"ln -s victim old", "$Z -d -f old.zbx", 0, "", {{"old", &f.old}}},
        {"ln -s sub/victim old", "$Z -d -f old.zbx", 0, "", {{"old", &f.old}}},
        // Inputs.
        {"ln -s notes.txt link", "$Z link", 1, "zubrix: link: Is a symbolic link, skipping\n", {{"link", nullptr}}},
        {"ln -s notes.txt link", "$Z -f link", 0, "", {{"link", nullptr}, {"link.zbx", &notesArchive}}},
        {"ln -s notes.txt link", "$Z -c link > out", 0, "", {{"link", nullptr}, {"out", &notesArchive}}},
        {"ln notes.txt hard", "$Z --rm notes.txt", 1, "zubrix: notes.txt: has more than one hard link, skipping\n",
         {{"hard", &f.notes}}},
        {"ln notes.txt hard", "$Z notes.txt", 0, "", {{"hard", &f.notes}, {"notes.txt.zbx", &notesArchive}}},
        {"ln notes.txt hard", "$Z -f --rm notes.txt", 0, "", {{"hard", &f.notes}, {"notes.txt.zbx", &notesArchive}},
         {"notes.txt"}},
        {":", "{ cat old.zbx > pipe & } && $Z -dc pipe > out", 0, "", {{"out", &f.old}}},
        {":", "$Z -dc /dev/stdin < old.zbx > out", 0, "", {{"out", &f.old}}},
        {":", "cat old.zbx | $Z -t /dev/stdin", 0, "", {}},
        {":", "$Z -d pipe", 1, "zubrix: pipe: Not a regular file, skipping\n", {}},
        // An output made by another while the run went on, once it had found
        // none and made its temporary file, is kept without -f (restoring
        // places its output the same way).
        {":", "({ exec 3> pipe; until ls .zubrix-* > /dev/null 2>&1; do sleep 0.01; done; cat victim > out; } & "
              "$Z -o out < pipe; s=$?; wait; exit $s)",
         1, "zubrix: out: File exists\n", {{"out", &victim}}},
        {":", "({ exec 3> pipe; until ls .zubrix-* > /dev/null 2>&1; do sleep 0.01; done; cat victim > out; } & "
              "$Z -f -o out < pipe; s=$?; wait; exit $s)",
         0, "", {{"out", nullptr}}},
        // Owner and group: the input's.
        {"chown 1234:2345 notes.txt", "$Z notes.txt", 0, "", {{"notes.txt.zbx", &notesArchive}}, {}, "1234:2345"},
        {"chown 1234:2345 old.zbx", "$Z -d old.zbx", 0, "", {{"old", &f.old}}, {}, "1234:2345"},
        // A user who may not give the input's group: the group's bits are
        // cut to those of others.
        {"chmod 0664 notes.txt && chmod 0777 . && command -v setpriv > /dev/null || exit 77",
         "setpriv --reuid=1234 --regid=1234 --clear-groups $Z notes.txt", 0, "",
         {{"notes.txt.zbx", &notesArchive}}, {}, "1234:1234 644"},
        // Names with control characters.
        {"printf 'x' > \"$(printf 'new\\nline')\"", "$Z -v \"$(printf 'new\\nline')\" \"$(printf 'esc\\033[2J')\"", 1,
         "new\\\\nline \\(1/2\\)\n  100 % .*\nzubrix: esc\\\\x1B\\[2J: No such file or directory\n",
         {{"new\nline", nullptr}, {"new\nline.zbx", nullptr}}},
        {":", "$Z 0 \"$(printf 'no\\nfile')\" out", 1, "no\\\\nfile: No such file or directory\n", {}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        f.lay(dir);
        test::writeFile(dir / "victim", victim);
        fs::create_directory(dir / "sub");
        test::writeFile(dir / "sub" / "victim", victim);
        Outcome laid = runShell(dir, std::string("cd \"$D\" && ") + c.before);
        if (laid.status == 77) continue;  // no setpriv
        ASSERT_EQ(laid.status, 0) << c.before << ": " << laid.err;
        std::map<std::string, Bytes> expected = snapshot(dir.path());
        Outcome outcome = runShell(dir, "cd \"$D\" && " + std::regex_replace(c.command, std::regex("\\$Z"), "\"$Z\""));
        EXPECT_EQ(outcome.status, c.status) << c.command << ": " << outcome.err;
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(c.err))) << c.command << ": " << outcome.err;
        std::map<std::string, Bytes> after = snapshot(dir.path());
        for (const auto& [name, bytes] : c.changed) {
            ASSERT_TRUE(after.count(name)) << c.command << ": no " << name;
            EXPECT_FALSE(fs::is_symlink(dir / name) && bytes != nullptr) << c.command << ": " << name << " is a link";
            expected[name] = bytes != nullptr ? *bytes : after[name];
        }
        for (const std::string& name : c.gone) expected.erase(name);
        for (const auto& [name, bytes] : after) EXPECT_TRUE(expected.count(name) && expected[name] == bytes) << c.command << ": " << name;
        for (const auto& [name, bytes] : expected) EXPECT_TRUE(after.count(name)) << c.command << ": " << name << " went";
        EXPECT_TRUE(test::readFile(dir / "sub" / "victim") == victim) << c.command;
        if (*c.owner) {
            struct stat info {};
            ASSERT_EQ(stat((dir / c.changed.begin()->first).c_str(), &info), 0);
            std::string owner = std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
            if (std::string(c.owner).size() > owner.size()) {
                char mode[8];
                std::snprintf(mode, sizeof mode, " %o", info.st_mode & 07777);
                owner += mode;
            }
            EXPECT_EQ(owner, c.owner) << c.command;
        }
    }
}

TEST(Conventional, TarCallsItBothWays) {
    // The shell's status is nonzero when tar is absent or fails, and the test is then skipped
    // rather than failed.
    if (system("tar --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no tar";
    test::TempDir dir;
    const std::map<std::string, Bytes> files = {
        {"tree/a.txt", test::englishText(70000, 52)},
        {"tree/sub/b.bin", test::binaryRecords(9000, 53)},
        {"tree/sub/empty", {}},
    };
    fs::create_directories(dir / "tree/sub");
    for (const auto& [name, bytes] : files) test::writeFile(dir / name, bytes);
    fs::create_directory(dir / "restored");
    // With -I, tar pipes through the program when creating and adds -d when reading, so both
    // directions are covered. The second archive checks that options inside the -I string get
    // through. The status of the listing pipeline is that of sort, so a tar failure there shows up
    // in the comparison of the output, not in the status.
    Outcome outcome = runShell(dir,
                               "cd \"$D\" && tar -I \"$Z\" -cf t.tar.zbx tree && tar -I \"$Z -2 -T0\" -cf t2.tar.zbx tree"
                               " && tar -I \"$Z\" -tf t2.tar.zbx | sort && tar -I \"$Z\" -xf t.tar.zbx -C restored");
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "tree/\ntree/a.txt\ntree/sub/\ntree/sub/b.bin\ntree/sub/empty\n");
    for (const auto& [name, bytes] : files) EXPECT_TRUE(test::readFile(dir / "restored" / name) == bytes) << name;
    // The archive is the segmented form, the default of this form.
    EXPECT_EQ(test::readFile(dir / "t.tar.zbx")[2], 's');
}

TEST(Conventional, ListReadsTheFramingOfBothFormsFromFilesAndPipes) {
    test::TempDir dir;
    const Bytes data = test::englishText(50000, 54);
    Options segmented;
    // Setting a segment size is enough to get the segmented form here, while the default Options
    // below give the single form. The 50000 bytes make three segments of 16384 and a last one of
    // 50000 - 49152 = 848, hence the 4 in the expected line.
    segmented.segmentSize = 16384;
    std::vector<uint8_t> archive, single;
    ASSERT_TRUE(zubrix::compress(data, archive, 2, segmented));
    Options singleForm;
    ASSERT_TRUE(zubrix::compress(data, single, 3, singleForm));
    test::writeFile(dir / "seg.zbx", archive);
    test::writeFile(dir / "single.zbx", single);
    // Coded bytes that do not decode: listing does not decode them.
    test::writeFile(dir / "undecodable.zbx", Fixture::damage(archive));
    // The length of the sound archive is also the offset of the first byte after it, where the
    // failure for long.zbx is expected.
    const std::string sizes = std::to_string(archive.size());
    const std::regex segmentedLine(
        "segmented +2 +4 +16\\.0 KiB +[0-9.,]+ (B|KiB) +48\\.8 KiB +0\\.[0-9]{3}  XXH3-64 +(seg|undecodable)\\.zbx\n");
    for (const char* command : {"\"$Z\" -l seg.zbx", "cat seg.zbx | \"$Z\" -l", "\"$Z\" -l undecodable.zbx"}) {
        Outcome outcome = runShell(dir, std::string("cd \"$D\" && ") + command);
        EXPECT_EQ(outcome.status, 0) << command << outcome.err;
        // Drops the heading line. Without a newline, find gives npos, and npos + 1 wraps to 0, so
        // the whole output is kept and the match below fails with it shown.
        std::string second = outcome.out.substr(outcome.out.find('\n') + 1);
        // Input from a pipe is listed as (stdin); putting a file name in its place lets one
        // pattern serve all three commands.
        second = std::regex_replace(second, std::regex("\\(stdin\\)"), "seg.zbx");
        EXPECT_TRUE(std::regex_match(second, segmentedLine)) << command << ":\n" << outcome.out;
    }
    Outcome both = runShell(dir, "cd \"$D\" && \"$Z\" -lv single.zbx seg.zbx");
    EXPECT_EQ(both.status, 0) << both.err;
    // The single form, then the segmented one with a line per segment (its
    // number, the offset of its frame, its sizes and ratio), then the total.
    const std::regex listing(
        "Form .*\n"
        "single +3 +1 +- +[0-9.,]+ (B|KiB) +48\\.8 KiB +0\\.[0-9]{3}  none +single\\.zbx\n"
        "segmented +2 +4 .* seg\\.zbx\n"
        " +Segment +Offset +Compressed +Uncompressed +Ratio\n"
        " +1 +17 +[0-9,]+ +16,384 +0\\.[0-9]{3}\n"
        "( +[23] +[0-9,]+ +[0-9,]+ +16,384 +0\\.[0-9]{3}\n){2}"
        " +4 +[0-9,]+ +[0-9,]+ +848 +0\\.[0-9]{3}\n"
        "total +5 +[0-9.,]+ (B|KiB) +97\\.7 KiB +0\\.[0-9]{3} +2 files\n");
    // The total counts 1 + 4 = 5 parts and 100000 bytes, which is 97.7 KiB. The first frame stands
    // at offset 17, right after the header of the segmented form.
    EXPECT_TRUE(std::regex_match(both.out, listing)) << both.out;

    // Framing that contradicts itself: a frame header's check value, the
    // archive cut short, bytes after the trailer.
    Bytes badFrame = archive;
    // Changes byte 5 of the first frame, at offset 22, yet the message must name 17: damage to a
    // frame header is reported at the start of the frame.
    badFrame[17 + 5] ^= 1;
    test::writeFile(dir / "frame.zbx", badFrame);
    test::writeFile(dir / "cut.zbx", Bytes(archive.begin(), archive.end() - 1));
    test::writeFile(dir / "long.zbx", test::concat(archive, {7}));
    test::writeFile(dir / "text", test::ascii("plain text"));
    // These messages are compared as plain strings, not patterns, because they contain the path of
    // the temporary directory. The commands pass that full path instead of changing directory, so
    // the program repeats it in its message.
    const struct {
        const char* command;
        std::string err;
    } failures[] = {
        {"\"$Z\" -l \"$D/frame.zbx\"", "zubrix: " + (dir / "frame.zbx").string() + ": Archive damaged at 17\n"},
        {"cat \"$D/frame.zbx\" | \"$Z\" -l", "zubrix: (stdin): Archive damaged at 17\n"},
        {"\"$Z\" -l \"$D/cut.zbx\"",
         "zubrix: " + (dir / "cut.zbx").string() + ": Unexpected end of archive at " + std::to_string(archive.size() - 1) + "\n"},
        {"cat \"$D/long.zbx\" | \"$Z\" -l", "zubrix: (stdin): Archive damaged at " + sizes + "\n"},
        {"\"$Z\" -l \"$D/text\"", "zubrix: " + (dir / "text").string() + ": Not a zubrix file\n"},
    };
    for (const auto& c : failures) {
        Outcome outcome = runShell(dir, c.command);
        EXPECT_EQ(outcome.status, 1) << c.command;
        EXPECT_EQ(outcome.err, c.err) << c.command;
    }
}

TEST(Conventional, ListShowsEachArchiveOfAConcatenationAsTheDecoderReadsIt) {
    test::TempDir dir;
    const Bytes first = test::englishText(20000, 56), second = test::binaryRecords(9000, 57);
    Options segmented;
    // Segments of 8192 split the 20000 bytes into three (the last of 3616) and the 9000 bytes into
    // two (the last of 808). With one part for each single-form archive, the total line must show
    // 3 + 1 + 2 + 1 = 7.
    segmented.segmentSize = 8192;
    std::vector<uint8_t> a, b, single, empty;
    ASSERT_TRUE(zubrix::compress(first, a, 1, segmented));
    ASSERT_TRUE(zubrix::compress(second, b, 0, segmented));
    ASSERT_TRUE(zubrix::compress(second, single, 2, Options{}));
    ASSERT_TRUE(zubrix::compress(Bytes{}, empty, 0, Options{}));
    // The 14 is used again as a literal, in the listing pattern and in the position expected for
    // tailempty.zbx, so the test stops here if it no longer holds.
    ASSERT_EQ(empty.size(), 14u);
    // Inserts commas from the right, so earlier insertions do not shift later positions: 1234567
    // gets one at 4, then at 1, giving 1,234,567. A text of three digits starts at 0 and stays as
    // it is. The index is signed because it may fall below zero.
    auto grouped = [](uint64_t value) {
        std::string text = std::to_string(value);
        for (int at = static_cast<int>(text.size()) - 3; at > 0; at -= 3) text.insert(static_cast<std::size_t>(at), ",");
        return text;
    };
    // A single-form archive with data last: where it ends only decoding
    // finds, so it covers the rest of the file and the sizes add up.
    test::writeFile(dir / "four.zbx", test::concat(test::concat(test::concat(a, empty), b), single));
    // The third archive starts after the first two, and its first frame follows 17 bytes later.
    // Counted from the start of its own archive, the offset would be just 17.
    const std::string secondFrame = grouped(a.size() + empty.size() + 17);
    const std::regex listing(
        "Form .*\n"
        "segmented +1 +3 +8,192 B +[0-9,]+ B +19\\.5 KiB +0\\.[0-9]{3}  XXH3-64 +(four\\.zbx|\\(stdin\\))\n"
        "single +0 +1 +- +14 B +0 B +---  none +(four\\.zbx|\\(stdin\\))\n"
        "segmented +0 +2 +8,192 B +[0-9,]+ B +9,000 B +0\\.[0-9]{3}  XXH3-64 +(four\\.zbx|\\(stdin\\))\n"
        "single +2 +1 +- +" + grouped(single.size()) +
        " B +9,000 B +0\\.[0-9]{3}  none +(four\\.zbx|\\(stdin\\))\n"
        "total +7 +[0-9,.]+ (B|KiB) +37\\.1 KiB +0\\.[0-9]{3} +4 archives in 1 file\n");
    for (const char* command : {"\"$Z\" -l four.zbx", "cat four.zbx | \"$Z\" -l"}) {
        Outcome outcome = runShell(dir, std::string("cd \"$D\" && ") + command);
        EXPECT_EQ(outcome.status, 0) << command << outcome.err;
        EXPECT_TRUE(std::regex_match(outcome.out, listing)) << command << ":\n" << outcome.out;
    }
    // -lv: the frames' offsets count from the start of the file.
    Outcome verbose = runShell(dir, "cd \"$D\" && \"$Z\" -lv four.zbx");
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    // The offset is right-aligned in 16 columns, so one of five characters gets 11 spaces before
    // it. The leading newline ties the match to the start of a line, and the padding requires the
    // text to be no longer than 16.
    EXPECT_NE(verbose.out.find("\n            1 " + std::string(16 - secondFrame.size(), ' ') + secondFrame + " "),
              std::string::npos)
        << verbose.out;

    // After a single-form archive with data nothing more is listed: its line
    // covers what follows, which the decoder restores all the same.
    test::writeFile(dir / "hidden.zbx", test::concat(single, a));
    // The listing shows the 9000 bytes of the first archive, while the byte count after it must be
    // 9000 + 20000 = 29000, proving that the second archive is restored too.
    Outcome hidden = runShell(dir, "cd \"$D\" && \"$Z\" -l hidden.zbx && \"$Z\" -dc hidden.zbx | wc -c");
    EXPECT_EQ(hidden.status, 0) << hidden.err;
    EXPECT_TRUE(std::regex_match(
        hidden.out, std::regex("Form .*\nsingle +2 +1 +- +[0-9.,]+ (B|KiB) +9,000 B .* hidden\\.zbx\n" +
                               std::to_string(second.size() + first.size()) + "\n")))
        << hidden.out;

    // Bytes that start no archive, after each form: the failure is the
    // decoder's, at its position in the file.
    test::writeFile(dir / "tail.zbx", test::concat(test::concat(a, b), {'k', 'Z', 'x'}));
    test::writeFile(dir / "tailempty.zbx", test::concat(test::concat(a, empty), {7}));
    const std::string tail = std::to_string(a.size() + b.size()), tailEmpty = std::to_string(a.size() + 14);
    const struct {
        const char* file;
        std::string err;
    } failures[] = {
        {"tail.zbx", "Archive damaged at " + tail},
        {"tailempty.zbx", "Archive error: x=1000 n=0 at " + tailEmpty},
    };
    // Listing and testing must fail with the same message at the same position.
    for (const auto& c : failures)
        for (const char* operation : {"-l", "-t"}) {
            Outcome outcome = runShell(dir, std::string("cd \"$D\" && \"$Z\" ") + operation + " " + c.file);
            EXPECT_EQ(outcome.status, 1) << operation << " " << c.file;
            EXPECT_EQ(outcome.err, "zubrix: " + std::string(c.file) + ": " + c.err + "\n") << operation;
            // A listing that fails prints nothing at all to standard output, not even lines for
            // the sound archives before the bad bytes.
            if (operation[1] == 'l') {
                EXPECT_EQ(outcome.out, "") << c.file;
            }
        }
}

TEST(Conventional, AnInterruptedRunKeepsTheInputOfRm) {
    test::TempDir dir;
    const Bytes input = test::englishText(1 << 20, 55);
    test::writeFile(dir / "in", input);
    test::writeFile(dir / "in.zbx", Fixture::archiveOf(input, 0, false));
    for (const char* operation : {"-z", "-d"}) {
        const bool restoring = operation[1] == 'd';
        const std::string source = (dir / (restoring ? "in.zbx" : "in")).string();
        // The output must not exist yet: the wait below recognises the start of writing by a new
        // name in the directory.
        fs::remove(dir / (restoring ? "in" : "in.zbx"));
        const std::vector<std::string> before = namesIn(dir.path());
        pid_t pid = startProgram(dir, {operation, "-0", "--rm", source});
        // Polls every 10 ms, for about 10 seconds at most, until a file has appeared, so that the
        // signal arrives while output is being written. The input must be large enough for the run
        // not to finish first.
        for (int wait = 0; wait < 1000 && namesIn(dir.path()).size() == before.size(); ++wait) usleep(10000);
        signalProgram(pid, SIGINT);
        int ended = 0;
        finishProgram(dir, pid, &ended);
        EXPECT_EQ(ended, SIGINT) << operation;
        // The same names as before mean that the partial output is gone and the source is still
        // there despite --rm.
        EXPECT_EQ(namesIn(dir.path()), before) << operation;
        // The names alone would not show a source that was truncated or altered, so its bytes are
        // compared as well.
        if (restoring) {
            EXPECT_TRUE(test::readFile(dir / "in.zbx") == Fixture::archiveOf(input, 0, false));
        } else {
            EXPECT_TRUE(test::readFile(dir / "in") == input);
        }
        // Puts both files back, since the next round takes the other one as its source and removes
        // this round's.
        test::writeFile(dir / "in", input);
        test::writeFile(dir / "in.zbx", Fixture::archiveOf(input, 0, false));
    }
}

// Whether the process `pid` holds the file `path` open.
bool opened(pid_t pid, const fs::path& path) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (fs::read_symlink(entry.path(), error) == path) return true;
    return false;
}

// An input that grows while it is read: the run says so and fails, and
// --rm keeps the input. The run is stopped once it has opened the input,
// while the input is appended to.
TEST(Conventional, AnInputThatChangesWhileItIsReadFailsAndIsKept) {
    test::TempDir dir;
    const Bytes input = test::englishText(1 << 20, 58);
    for (const char* operation : {"-z", "-c"}) {
        test::writeFile(dir / "in", input);
        fs::remove(dir / "in.zbx");
        const bool toStandardOutput = operation[1] == 'c';
        pid_t pid = toStandardOutput ? startCommand(dir, {"/bin/sh", "-c", "exec \"$0\" -c -0 --rm \"$1\" > \"$1.zbx\"",
                                                          ZUBRIX_PROGRAM, (dir / "in").string()})
                                     : startProgram(dir, {operation, "-0", "--rm", (dir / "in").string()});
        for (int wait = 0; wait < 1000 && !opened(pid, dir / "in"); ++wait) usleep(1000);
        signalProgram(pid, SIGSTOP);
        std::ofstream(dir / "in", std::ios::app | std::ios::binary) << "appended";
        signalProgram(pid, SIGCONT);
        Outcome outcome = finishProgram(dir, pid);
        EXPECT_EQ(outcome.status, 1) << operation;
        EXPECT_EQ(outcome.err, "zubrix: " + (dir / "in").string() + ": changed while it was read\n") << operation;
        EXPECT_EQ(fs::file_size(dir / "in"), input.size() + 8) << operation;
        EXPECT_TRUE(fs::exists(dir / "in.zbx")) << operation;
    }
}

}  // namespace
}  // namespace zubrix::detail
