// The programs' manual pages against the programs: every run a page shows
// is made, and must print what the page shows; every line a page's
// description gives whole is one of those.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BEFE_node.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A run that a page's literal display shows: "$ ", the program and its
// arguments, then the lines it prints.
struct ShownRun {
    std::vector<std::string> args; // after the program's name
    std::string out;               // each line ended by '\n'
};

struct Page {
    std::vector<ShownRun> runs;
    std::vector<std::string> whole_lines; // what ".It Li" tags show without placeholders
};

// A display line as a reader sees it: "\&" is nothing (it keeps a trailing
// space from the end of the line), "\e" a backslash.
std::string unescape(const std::string& line)
{
    std::string text;
    for (std::size_t k = 0; k < line.size(); ++k) {
        if (line[k] == '\\' && k + 1 < line.size() && (line[k + 1] == '&' || line[k + 1] == 'e')) {
            if (line[k + 1] == 'e')
                text += '\\';
            ++k;
        } else {
            text += line[k];
        }
    }
    return text;
}

std::vector<std::string> words_of(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Reads man/<program>.1. A literal display holds runs of the program, each
// "$ " and its command line followed by its output; a tag ".It Li TEXT"
// shows TEXT as a whole line unless placeholders (Ar) are mixed in.
Page read_page(const std::string& program)
{
    std::ifstream in(std::string(BEFE_SOURCE_DIR) + "/man/" + program + ".1");
    EXPECT_TRUE(in.is_open()) << program;
    Page page;
    bool in_display = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(".Bd -literal")) {
            in_display = true;
        } else if (line == ".Ed") {
            in_display = false;
        } else if (in_display && line.starts_with("$ ")) {
            std::vector<std::string> words = words_of(line.substr(2));
            EXPECT_EQ(words.at(0), program) << line;
            page.runs.push_back({{words.begin() + 1, words.end()}, ""});
        } else if (in_display) {
            EXPECT_FALSE(page.runs.empty()) << "a display of output with no run: " << line;
            if (!page.runs.empty())
                page.runs.back().out += unescape(line) + '\n';
        } else if (line.starts_with(".It Li ") && line.find(" Ar ") == std::string::npos) {
            std::string text = line.substr(std::string(".It Li ").size());
            if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
                text = text.substr(1, text.size() - 2);
            page.whole_lines.push_back(unescape(text));
        }
    }
    return page;
}

// A line of slottable_check's: the text before and after the address it
// holds, which is upper-case hexadecimal after the line's first '='.
struct AddressedLine {
    std::string before;
    std::uintptr_t address = 0;
    std::string after;
};

std::vector<AddressedLine> addressed_lines(const std::string& out)
{
    std::vector<AddressedLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t start = line.find('=') + 1;
        const std::size_t end = line.find_first_not_of("0123456789ABCDEF", start);
        const std::size_t digits = (end == std::string::npos ? line.size() : end) - start;
        EXPECT_TRUE(start != 0 && digits > 0) << "no address in: " << line;
        if (start == 0 || digits == 0)
            continue;
        lines.push_back(
            {line.substr(0, start),
             static_cast<std::uintptr_t>(std::stoull(line.substr(start, digits), nullptr, 16)),
             line.substr(start + digits)});
    }
    return lines;
}

// The page shows a run on x86-64, whose slots are 40 bytes apart.
constexpr std::uintptr_t shown_slot_size = 40;

// slottable_check's addresses change from run to run: its lines must be
// the page's but for the addresses, and each slot as many slots past the
// table as the page's.
void expect_same_slots(const std::string& shown_out, const std::string& printed_out)
{
    const std::vector<AddressedLine> shown = addressed_lines(shown_out);
    const std::vector<AddressedLine> printed = addressed_lines(printed_out);
    ASSERT_EQ(printed.size(), shown.size()) << printed_out;
    ASSERT_FALSE(shown.empty());
    for (std::size_t k = 0; k < shown.size(); ++k) {
        EXPECT_EQ(printed[k].before, shown[k].before);
        EXPECT_EQ(printed[k].after, shown[k].after);
        const std::uintptr_t shown_offset = shown[k].address - shown[0].address;
        EXPECT_EQ(shown_offset % shown_slot_size, 0U) << shown[k].before;
        EXPECT_EQ(printed[k].address - printed[0].address,
                  shown_offset / shown_slot_size * sizeof(BEFE_conn))
            << "line " << k + 1 << " of:\n"
            << printed_out;
    }
}

// Each case runs the program in a folder of its own that holds the sample
// list as examples/nodes.txt, where the pages' runs find it.
class ManPages : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = make_temp_folder("man_pages");
        ASSERT_FALSE(dir.empty());
        fs::create_directory(dir / "examples");
        fs::copy_file(fs::path(BEFE_SOURCE_DIR) / "examples" / "nodes.txt",
                      dir / "examples" / "nodes.txt");
        first_folder = fs::current_path();
        fs::current_path(dir);
    }

    void TearDown() override
    {
        fs::current_path(first_folder);
        fs::remove_all(dir);
    }

    // Makes every run the page of program shows, and checks its lines.
    static void expect_page_shows_what_it_prints(const std::string& program,
                                                 const std::string& path)
    {
        const Page page = read_page(program);
        ASSERT_FALSE(page.runs.empty()) << "man/" << program << ".1 shows no run";
        std::string shown_lines;
        for (const ShownRun& shown : page.runs) {
            const ProgramRun run = run_program(path, shown.args);
            if (program == "slottable_check")
                expect_same_slots(shown.out, run.out);
            else
                EXPECT_EQ(run.out, shown.out);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.exit_status, 0);
            shown_lines += shown.out;
        }
        shown_lines.insert(0, "\n");
        for (const std::string& line : page.whole_lines)
            EXPECT_TRUE(shown_lines.find("\n" + line + "\n") != std::string::npos)
                << "man/" << program << ".1 gives a line that none of its runs prints: " << line;
    }

    fs::path dir;
    fs::path first_folder;
};

TEST_F(ManPages, SlottableCheck)
{
    expect_page_shows_what_it_prints("slottable_check", SLOTTABLE_CHECK_PATH);
}

TEST_F(ManPages, FramelenCheck)
{
    expect_page_shows_what_it_prints("framelen_check", FRAMELEN_CHECK_PATH);
}

TEST_F(ManPages, PeerlistTool)
{
    expect_page_shows_what_it_prints("peerlist_tool", PEERLIST_TOOL_PATH);
}

TEST_F(ManPages, SelectcapProbe)
{
    expect_page_shows_what_it_prints("selectcap_probe", SELECTCAP_PROBE_PATH);
}

TEST_F(ManPages, LayoutProbe)
{
    expect_page_shows_what_it_prints("layout_probe", LAYOUT_PROBE_PATH);
}

} // namespace
