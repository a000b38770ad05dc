// peerlist_tool, run as a user runs it: its output and the file it saves,
// compared byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sighandler_t is not in <csignal>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class PeerlistTool : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = make_temp_folder("peerlist_tool");
        ASSERT_FALSE(dir.empty());
        std::ofstream(path("two.txt"), std::ios::binary) << "alpha 48894 7\r\n\nbeta\t-1\t-1";
        std::ofstream(path("empty.txt"), std::ios::binary);
    }

    void TearDown() override { fs::remove_all(dir); }

    [[nodiscard]] std::string path(const std::string& name) const { return (dir / name).string(); }

    // What a file holds, or "(none)" when there is no such file.
    [[nodiscard]] std::string file_text(const std::string& name) const
    {
        return fs::exists(path(name)) ? file_bytes(path(name)) : "(none)";
    }

    fs::path dir;
};

// Runs peerlist_tool as a shell runs "peerlist_tool args N>file" (N>>file
// when append is set, <file for stream 0): the standard stream numbered
// stream is opened on file, the other two on /dev/null. Returns the exit
// status, or -1 when the program did not run or did not exit.
int run_with_stream_on_file(const std::vector<std::string>& args, int stream,
                            const std::string& file, bool append)
{
    CommandLine command;
    make_command_line(PEERLIST_TOOL_PATH, args, command);

    posix_spawn_file_actions_t actions{};
    posix_spawn_file_actions_init(&actions);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        const int null_flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        const int file_flags =
            fd == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
        if (fd == stream)
            posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), file_flags, 0666);
        else
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", null_flags, 0);
    }
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, command.argv[0], &actions, nullptr, command.argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

ino_t inode_of(const std::string& name)
{
    struct stat st {};
    return stat(name.c_str(), &st) == 0 ? st.st_ino : 0;
}

constexpr const char* two_saved = "alpha 48894 7\nbeta 65535 4294967295\n";

TEST_F(PeerlistTool, OutputAndSavedFile)
{
    const std::string two = path("two.txt");
    const std::string empty = path("empty.txt");
    const std::string missing = path("missing.txt");
    const std::string out = path("out.txt");
    const std::string nowhere = path("no/out.txt");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string expected_out;
        const char* expected_saved; // what out.txt holds afterwards
    } cases[] = {
        {"no arguments", {}, "peerlist_tool load_list_filename [save_list_filename]\n", "(none)"},
        {"load only", {two}, two + "\nN=2\n", "(none)"},
        {"missing load file", {missing}, missing + "\nerror reading node list\nN=0\n", "(none)"},
        {"a folder as the load file, then save",
         {dir.string(), out},
         dir.string() + "\nerror reading node list\nN=0\nsave=0 to " + out + " \n",
         ""},
        {"load and save", {two, out}, two + "\nN=2\nsave=0 to " + out + " \n", two_saved},
        {"missing load file, then save",
         {missing, out},
         missing + "\nerror reading node list\nN=0\nsave=0 to " + out + " \n",
         ""},
        {"empty load file, then save", {empty, out}, empty + "\nN=0\nsave=0 to " + out + " \n", ""},
        {"save into a missing folder",
         {two, nowhere},
         two + "\nN=2\nerror opening node list for save\nsave=-1 to " + nowhere + " \n",
         "(none)"},
        {"save to a full device",
         {two, "/dev/full"},
         two + "\nN=2\nsave=-1 to /dev/full \n",
         "(none)"},
        {"save to standard output",
         {two, "/dev/stdout"},
         two + "\nN=2\n" + two_saved + "save=0 to /dev/stdout \n",
         "(none)"},
        {"three names: no save", {two, out, path("third.txt")}, two + "\nN=2\n", "(none)"},
    };
    for (const auto& c : cases) {
        fs::remove(out);
        const ProgramRun run = run_program(PEERLIST_TOOL_PATH, c.args);
        EXPECT_EQ(run.out, c.expected_out) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        EXPECT_EQ(run.exit_status, 0) << c.name;
        EXPECT_EQ(file_text("out.txt"), c.expected_saved) << c.name;
    }
    EXPECT_FALSE(fs::exists(path("third.txt")));
}

// Under a file-size limit that the saved list would pass, the save fails
// (the old list stays, no other file is left) and the program still ends
// normally with its save line.
TEST_F(PeerlistTool, SaveOverTheFileSizeLimit)
{
    std::string long_list;
    for (int k = 0; k < 2000; ++k)
        long_list += "node-" + std::to_string(k) + ".example.org 48894 " + std::to_string(k) + '\n';
    std::ofstream(path("long.txt"), std::ios::binary) << long_list;
    const std::string out = path("out.txt");
    for (const bool had_list : {true, false}) {
        if (had_list)
            std::ofstream(out, std::ios::binary) << "old 1 2\n";
        rlimit old_limit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit small = old_limit;
        small.rlim_cur = 4096;
        // The program starts with the signal's default action, which would
        // end it at the first write past the limit.
        const sighandler_t old_handler = signal(SIGXFSZ, SIG_DFL);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const ProgramRun run = run_program(PEERLIST_TOOL_PATH, {path("long.txt"), out});
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, old_handler);

        EXPECT_EQ(run.out, path("long.txt") + "\nN=2000\nsave=-1 to " + out + " \n") << had_list;
        EXPECT_EQ(run.err, "") << had_list;
        EXPECT_EQ(run.exit_status, 0) << had_list;
        EXPECT_EQ(file_text("out.txt"), had_list ? "old 1 2\n" : "(none)") << had_list;
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        std::set<std::string> expected{"two.txt", "empty.txt", "long.txt"};
        if (had_list)
            expected.insert("out.txt");
        EXPECT_EQ(names, expected) << had_list;
        fs::remove(out);
    }
}

// The saved list loads back to the same list, so saving it again gives the
// same bytes.
TEST_F(PeerlistTool, SavedListSavesToTheSameBytes)
{
    const ProgramRun first = run_program(PEERLIST_TOOL_PATH, {path("two.txt"), path("a.txt")});
    const ProgramRun second = run_program(PEERLIST_TOOL_PATH, {path("a.txt"), path("b.txt")});
    EXPECT_EQ(second.out, path("a.txt") + "\nN=2\nsave=0 to " + path("b.txt") + " \n");
    EXPECT_EQ(file_text("a.txt"), two_saved);
    EXPECT_EQ(file_text("b.txt"), two_saved);
}

// What the program prints and saves is the same on every machine it is built
// for: the bytes committed in tests/data/peerlist_tool, made on x86-64. The
// inputs are the README's example, a list with every shape of line the
// loader takes (its last line without a '\n'), and lists that stop loading
// at each kind of line that holds no record. Each runs in a temporary folder
// as "peerlist_tool INPUT NAME.saved.txt", as the README shows the example;
// its output must be NAME.printed.txt and the file it saves NAME.saved.txt.
TEST_F(PeerlistTool, PrintsAndSavesTheCommittedBytesOnEveryMachine)
{
    const fs::path fixtures = "tests/data/peerlist_tool";
    const struct {
        fs::path input; // from the source tree's root
        fs::path as;    // the input's name on the command line
        std::string name;
    } cases[] = {
        {"examples/nodes.txt", "examples/nodes.txt", "nodes"},
        {fixtures / "shapes.txt", "shapes.txt", "shapes"},
        {fixtures / "stop-two-fields.txt", "stop-two-fields.txt", "stop-two-fields"},
        {fixtures / "stop-not-a-number.txt", "stop-not-a-number.txt", "stop-not-a-number"},
        {fixtures / "stop-nul-in-host.txt", "stop-nul-in-host.txt", "stop-nul-in-host"},
        {fixtures / "stop-host-too-long.txt", "stop-host-too-long.txt", "stop-host-too-long"},
        {fixtures / "stop-line-too-long.txt", "stop-line-too-long.txt", "stop-line-too-long"},
    };
    const fs::path source = BEFE_SOURCE_DIR;
    const fs::path started_in = fs::current_path();
    fs::current_path(dir);
    for (const auto& c : cases) {
        if (c.as.has_parent_path())
            fs::create_directories(c.as.parent_path());
        fs::copy_file(source / c.input, c.as);
        const std::string saved = c.name + ".saved.txt";
        const ProgramRun run = run_program(PEERLIST_TOOL_PATH, {c.as.string(), saved});
        EXPECT_EQ(run.out, file_bytes(source / fixtures / (c.name + ".printed.txt"))) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        EXPECT_EQ(run.exit_status, 0) << c.name;
        EXPECT_EQ(file_text(saved), file_bytes(source / fixtures / saved)) << c.name;
    }
    fs::current_path(started_in);
}

// A save to the file that one of the program's standard streams is open on
// (by its own name or through /dev/ and /proc/) writes that file in place.
// Where the program prints to it, the list follows what was printed before
// and the save line follows the list, as on a terminal.
TEST_F(PeerlistTool, SaveToTheFileOfAStandardStream)
{
    const std::string two = path("two.txt");
    const std::string out = path("out.txt");
    const std::string two_printed = two + "\nN=2\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int stream; // the one opened on out.txt
        bool append;
        std::string before; // what out.txt holds before the run
        std::string after;
    } cases[] = {
        {"output to the file, saved to /dev/stdout",
         {two, "/dev/stdout"},
         STDOUT_FILENO,
         false,
         "old 1 2\n",
         two_printed + two_saved + "save=0 to /dev/stdout \n"},
        {"output to the file, saved to /proc/self/fd/1",
         {two, "/proc/self/fd/1"},
         STDOUT_FILENO,
         false,
         "old 1 2\n",
         two_printed + two_saved + "save=0 to /proc/self/fd/1 \n"},
        {"output to the file, saved to its name",
         {two, out},
         STDOUT_FILENO,
         false,
         "old 1 2\n",
         two_printed + two_saved + "save=0 to " + out + " \n"},
        {"output appended to the file, saved to /dev/stdout",
         {two, "/dev/stdout"},
         STDOUT_FILENO,
         true,
         "earlier line\n",
         "earlier line\n" + two_printed + two_saved + "save=0 to /dev/stdout \n"},
        {"errors to the file, saved to /dev/stderr",
         {two, "/dev/stderr"},
         STDERR_FILENO,
         false,
         "old 1 2\n",
         two_saved},
        {"input from the file, saved to its name",
         {two, out},
         STDIN_FILENO,
         false,
         "old 1 2\n",
         two_saved},
    };
    for (const auto& c : cases) {
        std::ofstream(out, std::ios::binary) << c.before;
        const ino_t inode = inode_of(out);
        EXPECT_EQ(run_with_stream_on_file(c.args, c.stream, out, c.append), 0) << c.name;
        EXPECT_EQ(file_text("out.txt"), c.after) << c.name;
        EXPECT_EQ(inode_of(out), inode) << c.name;
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"two.txt", "empty.txt", "out.txt"})) << c.name;
    }
}

} // namespace
