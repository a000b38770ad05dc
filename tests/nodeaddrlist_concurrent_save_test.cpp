// Four peerlist_tool processes save four lists to one name, while this
// process loads the list under the name over and over. Saves of one list
// take turns: the first saver is held just before its rename, holding the
// list, and the three others, started meanwhile, wait for it without
// changing anything; once it goes on, each saves in turn (one of them
// writing slowly). No load may see anything but a whole list, every save
// returns 0, and the list under the name at the end is the one renamed
// last. On ext4 and ext2 loop disks, with names swapped in one step and
// with that refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): kill is not in <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BEFE_nodeaddrlist.h"
#include "support/list_loads.h"
#include "support/list_text.h"
#include "support/node_list.h"
#include "support/small_disk.h"
#include "support/started_program.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

const Place places[] = {
    {"ext4", {"ext4", "mkfs.ext4", {}}},
    {"ext2", {"ext2", "mkfs.ext2", {}}},
};

// Each list takes several of the save's writes, so that a slow save is
// seen half-written if it writes over a list someone loads.
constexpr std::uint32_t records = 40000;

// How long the slow saver waits before each write, and how long anything
// may take before the test gives up on it.
constexpr const char* slow_write_ms = "250";
constexpr auto patience = std::chrono::seconds(20);

// Opens fifo for writing once the held saver has it open for reading, that
// is once the saver is at its rename. Returns the descriptor, or -1 when
// the saver does not get there in time.
int wait_for_hold(const fs::path& fifo)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// Whether the process pid holds the file st describes open.
bool holds_open(pid_t pid, const struct stat& st)
{
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        struct stat open_file {};
        if (stat(entry.path().c_str(), &open_file) == 0 && open_file.st_dev == st.st_dev &&
            open_file.st_ino == st.st_ino)
            return true;
    }
    return false;
}

// Whether the process pid is still running; it is not waited for.
bool running(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

class NodeAddrListConcurrentSave : public ::testing::TestWithParam<Place> {
  protected:
    void SetUp() override
    {
        // A held saver killed for a failed test must not end this process
        // when it is released.
        signal(SIGPIPE, SIG_IGN);
        dir = make_temp_folder("nodeaddrlist_concurrent");
        ASSERT_FALSE(dir.empty());
        const std::string why_not = prepare_disks(dir / "disks");
        if (!why_not.empty())
            GTEST_SKIP() << why_not;
        where = mount_new_disk(dir / "disks", "disk", GetParam().kind, 64);
        ASSERT_FALSE(where.empty());
        for (const char* tag : {"zero", "held", "slow", "third", "fourth"})
            lists.push_back(list_text(tag, records));
        for (std::size_t k = 1; k < lists.size(); ++k)
            std::ofstream(dir / ("saver" + std::to_string(k) + ".txt"), std::ios::binary)
                << lists[k];
    }

    void TearDown() override
    {
        unmount_disks(dir / "disks");
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Starts saver k (1 to 4) on name with the shim's settings.
    pid_t start_saver(std::size_t k, const fs::path& name, const std::vector<std::string>& settings)
    {
        const std::string n = std::to_string(k);
        StartOptions options{preload_environment(SAVE_SHIM_PATH), (dir / ("out" + n)).string(),
                             (dir / ("err" + n)).string(), 0};
        options.environment.insert(options.environment.end(), settings.begin(), settings.end());
        const pid_t pid = start_program(
            PEERLIST_TOOL_PATH, {(dir / ("saver" + n + ".txt")).string(), name.string()}, options);
        savers.push_back(pid);
        return pid;
    }

    // Ends every saver not waited for yet, so that none outlives a test
    // that failed.
    void end_savers()
    {
        for (const pid_t pid : savers) {
            kill(pid, SIGKILL);
            wait_program(pid);
        }
        savers.clear();
    }

    ProgramEnd wait_saver(pid_t pid)
    {
        std::erase(savers, pid);
        return wait_program(pid);
    }

    // The saver that renamed a list over the name last, from the shim's
    // log: 1 to 4, or 0 when none did.
    [[nodiscard]] std::size_t renamed_last(const std::vector<pid_t>& pids) const
    {
        std::istringstream log(file_bytes(dir / "renames"));
        pid_t last = 0;
        for (pid_t pid = 0; log >> pid;)
            last = pid;
        for (std::size_t k = 0; k < pids.size(); ++k)
            if (pids[k] == last)
                return k + 1;
        return 0;
    }

    fs::path dir;
    fs::path where;
    std::vector<std::string> lists; // the first is under the name before the savers start
    std::vector<pid_t> savers;
};

TEST_P(NodeAddrListConcurrentSave, SaversTakeTurnsAndLoadsNeverSeeAMix)
{
    for (const bool refuse_exchange : {false, true}) {
        const std::string what =
            std::string(GetParam().kind.name) + (refuse_exchange ? ", no swap" : "");
        const fs::path folder = where / (refuse_exchange ? "no-swap" : "swap");
        const fs::path name = folder / "list.txt";
        fs::create_directory(folder);
        std::ofstream(name, std::ios::binary) << lists[0];
        struct stat old_list {};
        ASSERT_EQ(stat(name.c_str(), &old_list), 0) << what;
        const fs::path fifo = dir / "hold";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fs::remove(dir / "renames");
        std::vector<std::string> settings{"SAVE_SHIM_NAME=list.txt",
                                          "SAVE_SHIM_LOG=" + (dir / "renames").string()};
        if (refuse_exchange)
            settings.emplace_back("SAVE_SHIM_REFUSE_EXCHANGE=1");

        LoadsAlong reads;
        std::thread reader(load_all_along, name, lists, std::ref(reads));
        std::vector<pid_t> pids;
        std::vector<std::string> held = settings;
        held.push_back("SAVE_SHIM_HOLD=" + fifo.string());
        pids.push_back(start_saver(1, name, held));
        const int release = wait_for_hold(fifo);
        EXPECT_GE(release, 0) << what << ": the held saver never reached its rename";
        // The held saver's own names (its new file's, and the old list's
        // second one without the swap) are there already.
        const std::set<std::string> names_at_hold = names_in(folder);
        std::vector<std::string> slow = settings;
        slow.push_back(std::string("SAVE_SHIM_SLOW_WRITES=") + slow_write_ms);
        pids.push_back(start_saver(2, name, slow));
        pids.push_back(start_saver(3, name, settings));
        pids.push_back(start_saver(4, name, settings));

        // The others get as far as opening the list, and no further while
        // the first holds it.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        bool all_waiting = false;
        while (!all_waiting && std::chrono::steady_clock::now() < deadline) {
            all_waiting = true;
            for (std::size_t k = 1; k < pids.size(); ++k)
                all_waiting = all_waiting && holds_open(pids[k], old_list);
            if (!all_waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(all_waiting) << what << ": the other savers never opened the list";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (std::size_t k = 1; k < pids.size(); ++k)
            EXPECT_TRUE(running(pids[k])) << what << ", saver " << k + 1 << " did not wait";
        EXPECT_EQ(file_bytes(dir / "renames"), "") << what << ": a saver renamed while held";
        EXPECT_TRUE(file_bytes(name) == lists[0]) << what << ": the list changed while held";
        EXPECT_EQ(names_in(folder), names_at_hold) << what << ": names came while held";

        if (release >= 0) {
            EXPECT_EQ(write(release, "go", 1), 1);
            close(release);
        }
        std::vector<ProgramEnd> ends(pids.size());
        for (std::size_t k = 0; k < pids.size(); ++k)
            ends[k] = wait_saver(pids[k]);
        reads.stop = true;
        reader.join();
        end_savers();

        EXPECT_GT(reads.loads, 0U) << what;
        EXPECT_EQ(reads.mixed, 0U)
            << what << ": of " << reads.loads
            << " loads, these held no whole list; the first: " << reads.first_mixed;
        for (std::size_t k = 0; k < pids.size(); ++k) {
            const std::string n = std::to_string(k + 1);
            const std::string load = (dir / ("saver" + n + ".txt")).string();
            EXPECT_EQ(ends[k].exit_status, 0)
                << what << ", saver " << n << ": " << file_bytes(dir / ("err" + n));
            EXPECT_EQ(file_bytes(dir / ("out" + n)), tool_printed(load, records, name.string(), 0))
                << what << ", saver " << n;
        }
        const std::size_t last = renamed_last(pids);
        EXPECT_TRUE(file_bytes(name) == lists[last])
            << what << ": the name does not hold the list of saver " << last
            << ", which renamed last (0: none did)";
        EXPECT_EQ(names_in(folder), std::set<std::string>{"list.txt"}) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, NodeAddrListConcurrentSave, ::testing::ValuesIn(places),
                         [](const ::testing::TestParamInfo<Place>& info) {
                             return std::string(info.param.test_name);
                         });

} // namespace
