// A node list save cut off by a power failure the moment it returns, on real
// file systems without a journal (ext2, and ext4 made without one): the
// disk's image is copied while the file system is still mounted, which is
// what the disk holds when the power goes, then checked with e2fsck and
// mounted read-only. The new list must be there under its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/node_list.h"
#include "support/run_program.h"
#include "support/small_disk.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class NodeAddrListPowerCut : public NodeListFolder {
  protected:
    void SetUp() override
    {
        NodeListFolder::SetUp();
        for (const char* program : {"mkfs.ext2", "mkfs.ext4", "e2fsck", "mount", "umount"}) {
            if (system_program(program).empty())
                GTEST_SKIP() << "no " << program << " here";
        }
        if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << "mounting a disk image needs root and loop devices";
        // The mounts live in a namespace of this process's own, so that they
        // go, and their loop devices with them, whenever the process ends.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace of our own here";
    }

    // Runs a system program; returns its exit status.
    static int run(const std::string& program, const std::vector<std::string>& args)
    {
        return run_program(system_program(program), args).exit_status;
    }

    // Copies the image of a mounted file system, as a power cut leaves it,
    // repairs the copy as a boot would and mounts it read-only on where.
    // Returns false when it can't.
    [[nodiscard]] bool mount_after_power_cut(const fs::path& image, const fs::path& where) const
    {
        const fs::path copy = dir / "after-power-cut.img";
        fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
        // 0: nothing to repair; 1: repaired; 2: repaired, reboot.
        const int checked = run("e2fsck", {"-f", "-y", copy.string()});
        EXPECT_LE(checked, 2) << "e2fsck could not repair the copy";
        fs::create_directories(where);
        return checked <= 2 && run("mount", {"-o", "loop,ro", copy.string(), where.string()}) == 0;
    }
};

// For a list that replaces an old one and for a new list, on ext2 and on ext4
// without a journal: the new list, whole, under its name.
TEST_F(NodeAddrListPowerCut, ASavedListSurvivesAPowerCut)
{
    const struct {
        const char* name;
        const char* mkfs;
        std::vector<std::string> options;
    } file_systems[] = {
        {"ext2", "mkfs.ext2", {}},
        {"ext4 without a journal", "mkfs.ext4", {"-O", "^has_journal"}},
    };
    OwnedList old_list;
    const std::string old_text = append_many(old_list, 1000);
    OwnedList list;
    std::string new_text;
    for (std::uint32_t k = 0; k < 1000; ++k) {
        append(list, {"new-" + std::to_string(k) + ".example.org", 48894, k});
        new_text += "new-" + std::to_string(k) + ".example.org 48894 " + std::to_string(k) + '\n';
    }
    for (const auto& file_system : file_systems) {
        const fs::path image = dir / "disk.img";
        const fs::path mounted = dir / "mounted";
        write_file("disk.img", "");
        fs::resize_file(image, std::uintmax_t{16} << 20);
        std::vector<std::string> mkfs_args = file_system.options;
        mkfs_args.insert(mkfs_args.end(), {"-q", "-F", image.string()});
        ASSERT_EQ(run(file_system.mkfs, mkfs_args), 0) << file_system.name;
        fs::create_directories(mounted);
        ASSERT_EQ(run("mount", {"-o", "loop", image.string(), mounted.string()}), 0)
            << file_system.name;
        std::string printed;
        ASSERT_EQ(save((mounted / "list.txt").string(), old_list, printed), 0);
        const int mounted_fd = open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(mounted_fd, 0);
        ASSERT_EQ(syncfs(mounted_fd), 0);
        close(mounted_fd);

        for (const char* name : {"list.txt", "new.txt"}) {
            const std::string what = std::string(file_system.name) + ", " +
                                     (name == std::string("list.txt") ? "replaced" : "new") +
                                     " list";
            ASSERT_EQ(save((mounted / name).string(), list, printed), 0) << what;
            const fs::path after = dir / "after";
            ASSERT_TRUE(mount_after_power_cut(image, after)) << what;
            const std::string text = file_bytes(after / name);
            EXPECT_TRUE(text == new_text) << what << ": " << text.size() << " bytes, not the "
                                          << new_text.size() << " of the new list";
            umount2(after.c_str(), 0);
        }
        ASSERT_EQ(umount2(mounted.c_str(), 0), 0) << file_system.name;
    }
}

} // namespace
