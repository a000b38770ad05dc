// peerlist_tool, run as a user runs it: its output and the file it saves,
// compared byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

} // namespace
