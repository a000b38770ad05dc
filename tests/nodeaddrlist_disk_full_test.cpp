// peerlist_tool saving, in place, a list that does not fit on a nearly full
// ext4 loop disk: the save fails before it writes, and gives back every
// block it took, so the disk's free blocks are what they were; the list
// keeps its bytes, size, modification time and set-id bits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/list_text.h"
#include "support/small_disk.h"
#include "support/started_program.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A user with no file of its own anywhere.
constexpr uid_t nobody = 65534;

// Why each list must be written in place, and by whom.
struct FullCase {
    const char* name;
    uid_t saver;        // runs the save and owns the list (root: 0)
    uid_t folder_owner; // the folder's owner; mode 0755
    bool second_name;   // the list has a second hard link beside it
    fs::perms list_mode;
};

const FullCase full_cases[] = {
    {"a list with a second name, saved by root", 0, 0, true, fs::perms(0644)},
    {"a set-id list with a second name, saved by its owner", nobody, nobody, true,
     fs::perms(06755)},
    {"a set-id list in a folder that takes no new file from its owner", nobody, 0, false,
     fs::perms(06755)},
};

// Room the filler leaves free: less than the list needs, more than nothing,
// so that a reservation can take part of it before it fails.
constexpr std::uintmax_t left_free = std::uintmax_t{256} * 1024;

// A list of about 2 MiB.
constexpr std::uint32_t big_records = 60000;

// A time the list's file is stamped with before the save.
constexpr timespec old_mtime{1600000000, 123456789};

// Free blocks of the file system at path, once what is cached is written.
fsblkcnt_t free_blocks(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(syncfs(fd), 0);
    struct statvfs st {};
    EXPECT_EQ(fstatvfs(fd, &st), 0);
    close(fd);
    return st.f_bfree;
}

class NodeAddrListDiskFull : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = make_temp_folder("nodeaddrlist_disk_full");
        ASSERT_FALSE(dir.empty());
        // Another user reads the list to save from here.
        fs::permissions(dir, fs::perms(0755));
        const std::string why_not = prepare_disks(dir / "disks");
        if (!why_not.empty())
            GTEST_SKIP() << why_not;
        // No blocks kept for root: root and another user meet the same
        // full disk.
        where = mount_new_disk(dir / "disks", "disk", {"ext4", "mkfs.ext4", {"-m", "0"}}, 16);
        ASSERT_FALSE(where.empty());
        std::ofstream(dir / "big.txt", std::ios::binary) << list_text("big", big_records);
        // Another user runs the tool from here: the build folder may be closed
        // to them (a checkout under a 0700 folder).
        tool = dir / "peerlist_tool";
        fs::copy_file(PEERLIST_TOOL_PATH, tool);
        fs::permissions(tool, fs::perms(0755));
    }

    void TearDown() override
    {
        unmount_disks(dir / "disks");
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Fills the disk with one file until left_free bytes are left to take.
    void fill_disk() const
    {
        const fs::path filler = where / "filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        free_blocks(where);
        struct statvfs st {};
        ASSERT_EQ(statvfs(where.c_str(), &st), 0);
        const std::uintmax_t available = std::uintmax_t{st.f_bavail} * st.f_frsize;
        ASSERT_GT(available, left_free);
        EXPECT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(available - left_free)), 0);
        close(fd);
    }

    fs::path dir;
    fs::path where;
    fs::path tool;
};

TEST_F(NodeAddrListDiskFull, AFailedSaveInPlaceGivesBackTheBlocksItTook)
{
    for (const FullCase& c : full_cases) {
        const fs::path folder = where / "lists";
        const fs::path name = folder / "list.txt";
        fs::remove_all(folder);
        fs::remove(where / "filler");
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755));
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        const std::string old_text = list_text("old", 100);
        std::ofstream(name, std::ios::binary) << old_text;
        ASSERT_EQ(chown(name.c_str(), c.saver, c.saver), 0);
        fs::permissions(name, c.list_mode);
        if (c.second_name)
            fs::create_hard_link(name, folder / "second-name.txt");
        const timespec times[2] = {old_mtime, old_mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
        fill_disk();
        struct stat before {};
        ASSERT_EQ(stat(name.c_str(), &before), 0);
        const fsblkcnt_t free_before = free_blocks(where);

        const StartOptions options{{}, (dir / "out").string(), (dir / "err").string(), c.saver};
        const pid_t pid =
            start_program(tool.string(), {(dir / "big.txt").string(), name.string()}, options);
        ASSERT_GE(pid, 0);
        const ProgramEnd end = wait_program(pid);

        EXPECT_EQ(end.exit_status, 0) << c.name << ": " << file_bytes(dir / "err");
        EXPECT_EQ(file_bytes(dir / "out"),
                  tool_printed((dir / "big.txt").string(), big_records, name.string(), -1))
            << c.name;
        EXPECT_EQ(free_blocks(where), free_before) << c.name << ": free blocks";
        struct stat after {};
        ASSERT_EQ(stat(name.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": not written in place";
        EXPECT_EQ(after.st_size, before.st_size) << c.name << ": size";
        EXPECT_EQ(after.st_blocks, before.st_blocks) << c.name << ": blocks";
        EXPECT_EQ(after.st_mtim.tv_sec, old_mtime.tv_sec) << c.name << ": modification time";
        EXPECT_EQ(after.st_mtim.tv_nsec, old_mtime.tv_nsec) << c.name << ": modification time";
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name << ": mode";
        EXPECT_TRUE(file_bytes(name) == old_text) << c.name << ": the list changed";
    }
}

} // namespace
