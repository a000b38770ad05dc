// peerlist_tool killed at each step of a save in turn, before the step and
// after it, then run again without a kill: the killed save leaves the old
// list or the new one whole under the name and only the leftovers the save
// may leave beside it, and the save after it replaces the list whole. On
// ext4 and ext2 loop disks and in the test's own folder, in an ordinary and
// in a sticky world-writable folder, with names swapped in one step and with
// that refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/list_text.h"
#include "support/small_disk.h"
#include "support/started_program.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

const Place places[] = {
    {"ext4", {"ext4", "mkfs.ext4", {}}},
    {"ext2", {"ext2", "mkfs.ext2", {}}},
    {"own_folder", {"the test's own folder", nullptr, {}}},
};

struct KillCase {
    const char* name;
    fs::perms folder_mode;
    bool refuse_exchange; // renameat2 can't swap two names, as ext2's own driver can't
    bool after;           // the kill comes after the step, not before it
};

const KillCase kill_cases[] = {
    {"0755 folder, killed before", fs::perms(0755), false, false},
    {"0755 folder, killed after", fs::perms(0755), false, true},
    {"0755 folder, no swap, killed before", fs::perms(0755), true, false},
    {"0755 folder, no swap, killed after", fs::perms(0755), true, true},
    {"1777 folder, killed before", fs::perms(01777), false, false},
    {"1777 folder, killed after", fs::perms(01777), false, true},
    {"1777 folder, no swap, killed before", fs::perms(01777), true, false},
    {"1777 folder, no swap, killed after", fs::perms(01777), true, true},
};

// ".tmp" or ".old" when entry is a name the save gives its own files beside
// the list called list_name: the list's name, a dot, 16 hexadecimal digits
// and the ending; "" when it is none.
std::string leftover_ending(const std::string& entry, const std::string& list_name)
{
    constexpr std::size_t digits = 16;
    const std::size_t at = list_name.size() + 1;
    if (entry.size() != at + digits + 4 || !entry.starts_with(list_name + '.'))
        return "";
    for (std::size_t k = at; k < at + digits; ++k) {
        if (std::string_view("0123456789abcdef").find(entry[k]) == std::string_view::npos)
            return "";
    }
    const std::string ending = entry.substr(at + digits);
    return ending == ".tmp" || ending == ".old" ? ending : "";
}

// More steps than any save takes: a save that never ends under the shim.
constexpr long steps_max = 200;

struct Lists {
    std::string old_text = list_text("old", 300);
    std::string new_text = list_text("new", 500);
    std::string fresh_text = list_text("fresh", 400);
};

class NodeAddrListKill : public ::testing::TestWithParam<Place> {
  protected:
    void SetUp() override
    {
        dir = make_temp_folder("nodeaddrlist_kill");
        ASSERT_FALSE(dir.empty());
        const fs::path disks = dir / "disks";
        const std::string why_not = prepare_disks(disks);
        const DiskKind& kind = GetParam().kind;
        if (kind.mkfs == nullptr) {
            where = why_not.empty() ? disks : dir;
        } else {
            if (!why_not.empty())
                GTEST_SKIP() << why_not;
            where = mount_new_disk(disks, "disk", kind, 32);
            ASSERT_FALSE(where.empty());
        }
        std::ofstream(dir / "new.txt", std::ios::binary) << lists.new_text;
        std::ofstream(dir / "fresh.txt", std::ios::binary) << lists.fresh_text;
    }

    void TearDown() override
    {
        unmount_disks(dir / "disks");
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Runs peerlist_tool to save the list in load to name, with the shim's
    // settings when any are given.
    [[nodiscard]] ProgramEnd save(const fs::path& load, const fs::path& name,
                                  const std::vector<std::string>& shim_settings) const
    {
        StartOptions options{{}, (dir / "out").string(), (dir / "err").string(), 0};
        if (!shim_settings.empty()) {
            options.environment = preload_environment(SAVE_SHIM_PATH);
            options.environment.insert(options.environment.end(), shim_settings.begin(),
                                       shim_settings.end());
        }
        const pid_t pid =
            start_program(PEERLIST_TOOL_PATH, {load.string(), name.string()}, options);
        return pid < 0 ? ProgramEnd{} : wait_program(pid);
    }

    [[nodiscard]] std::string printed() const { return file_bytes(dir / "out"); }
    [[nodiscard]] std::string errors() const { return file_bytes(dir / "err"); }

    // After a kill: the list under name is the old one or the new one, and
    // beside it only the save's leftovers, each a whole list: the temporary
    // name (the new list, or the old one once swapped out of the name) and
    // the old list's second name.
    void expect_kill_left_a_whole_list(const fs::path& name, const std::string& what) const
    {
        const std::string at_name = file_bytes(name);
        EXPECT_TRUE(fs::exists(name) && (at_name == lists.old_text || at_name == lists.new_text))
            << what << ": the name holds " << at_name.size() << " bytes, neither list";
        const std::string list_name = name.filename().string();
        for (const std::string& entry : names_in(name.parent_path())) {
            if (entry == list_name)
                continue;
            const std::string ending = leftover_ending(entry, list_name);
            EXPECT_NE(ending, "") << what << ": left " << entry;
            if (ending.empty())
                continue;
            const std::string text = file_bytes(name.parent_path() / entry);
            const bool whole = ending == ".old" ? text == lists.old_text
                                                : text == lists.new_text || text == lists.old_text;
            EXPECT_TRUE(whole) << what << ": " << entry << " holds " << text.size()
                               << " bytes, not a whole list it may hold";
        }
    }

    // A save without the shim: it returns 0 and puts the fresh list under
    // name in a new file of its own, with the mode of the one it replaced,
    // and leaves nothing new beside it. A second name that the killed save
    // gave the list goes with it.
    void expect_whole_replace(const fs::path& name, const std::string& what) const
    {
        struct stat before {};
        ASSERT_EQ(stat(name.c_str(), &before), 0) << what;
        const std::set<std::string> names_before = names_in(name.parent_path());
        std::set<std::string> second_names;
        for (const std::string& entry : names_before) {
            struct stat st {};
            if (entry != name.filename().string() &&
                stat((name.parent_path() / entry).c_str(), &st) == 0 &&
                st.st_dev == before.st_dev && st.st_ino == before.st_ino)
                second_names.insert(entry);
        }
        const ProgramEnd end = save(dir / "fresh.txt", name, {});
        EXPECT_EQ(end.exit_status, 0) << what << ": the save after the kill; " << errors();
        EXPECT_EQ(printed(), tool_printed((dir / "fresh.txt").string(), 400, name.string(), 0))
            << what << ": the save after the kill";
        EXPECT_TRUE(file_bytes(name) == lists.fresh_text)
            << what << ": the name holds " << file_bytes(name).size()
            << " bytes after the save after the kill, not the fresh list";
        struct stat after {};
        ASSERT_EQ(stat(name.c_str(), &after), 0) << what;
        EXPECT_NE(after.st_ino, before.st_ino)
            << what << ": the save after the kill wrote in place";
        EXPECT_EQ(after.st_nlink, 1U) << what << ": the save after the kill";
        EXPECT_EQ(after.st_mode, before.st_mode) << what << ": the save after the kill";
        for (const std::string& entry : names_in(name.parent_path())) {
            EXPECT_EQ(names_before.count(entry), 1U)
                << what << ": the save after the kill left " << entry;
            EXPECT_EQ(second_names.count(entry), 0U)
                << what << ": the save after the kill kept the list's second name " << entry;
        }
    }

    static int failures()
    {
        return ::testing::UnitTest::GetInstance()
            ->current_test_info()
            ->result()
            ->total_part_count();
    }

    // Kills the save at its first step, then at its second, and so on, until
    // a save under the shim completes.
    void kill_at_each_step(const KillCase& c) const
    {
        const fs::path folder = where / "lists";
        const fs::path name = folder / "list.txt";
        std::vector<std::string> settings;
        if (c.refuse_exchange)
            settings.emplace_back("SAVE_SHIM_REFUSE_EXCHANGE=1");
        const int parts_before = failures();
        for (long step = 1; step <= steps_max; ++step) {
            const std::string what =
                std::string(GetParam().kind.name) + ", " + c.name + " step " + std::to_string(step);
            fs::remove_all(folder);
            fs::create_directory(folder);
            fs::permissions(folder, c.folder_mode);
            std::ofstream(name, std::ios::binary) << lists.old_text;
            settings.push_back(std::string("SAVE_SHIM_KILL=") + (c.after ? "after:" : "before:") +
                               std::to_string(step));
            const ProgramEnd end = save(dir / "new.txt", name, settings);
            settings.pop_back();
            if (end.term_signal != SIGKILL) {
                // Past the save's last step: the save is whole.
                EXPECT_EQ(end.exit_status, 0) << what << "; " << errors();
                EXPECT_EQ(printed(),
                          tool_printed((dir / "new.txt").string(), 500, name.string(), 0))
                    << what;
                EXPECT_TRUE(file_bytes(name) == lists.new_text) << what;
                EXPECT_EQ(names_in(folder), std::set<std::string>{"list.txt"}) << what;
                EXPECT_GT(step, 1) << what << ": the shim stopped no step";
                return;
            }
            expect_kill_left_a_whole_list(name, what);
            expect_whole_replace(name, what);
            // One failing step says enough; the next ones would repeat it.
            if (failures() > parts_before)
                return;
        }
        ADD_FAILURE() << c.name << ": the save was still killed at step " << steps_max;
    }

    Lists lists;
    fs::path dir;
    fs::path where;
};

TEST_P(NodeAddrListKill, KilledAtEachStepThenSavedAgain)
{
    for (const KillCase& c : kill_cases)
        kill_at_each_step(c);
}

INSTANTIATE_TEST_SUITE_P(Places, NodeAddrListKill, ::testing::ValuesIn(places),
                         [](const ::testing::TestParamInfo<Place>& info) {
                             return std::string(info.param.test_name);
                         });

} // namespace
