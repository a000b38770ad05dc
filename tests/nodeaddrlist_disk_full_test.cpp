// peerlist_tool saving, in place, a list that does not fit on a nearly full
// ext4 loop disk: the save fails before it writes, and gives back every
// block it took, so the disk's free blocks are what they were; the list
// keeps its bytes, size, modification time and set-id bits. With 4 KiB and
// 1 KiB blocks, and with the free space in single blocks between files,
// where the failed reservation makes the file's map of its blocks grow
// (ext4's extent tree) and ext4 keeps the blocks that map took.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <tuple>
#include <vector>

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

// A disk for the cases: its block size, and whether its free space is left
// in single blocks between files, which a reservation takes as that many
// pieces.
struct FullDisk {
    const char* test_name;
    std::vector<std::string> mkfs_options;
    bool fragmented;
};

void PrintTo(const FullDisk& disk, std::ostream* out)
{
    *out << disk.test_name;
}

// No blocks kept for root: root and another user meet the same full disk.
const FullDisk full_disks[] = {
    {"ext4", {"-m", "0"}, false},
    {"ext4_1k_blocks", {"-m", "0", "-b", "1024"}, false},
    {"ext4_1k_blocks_fragmented", {"-m", "0", "-b", "1024"}, true},
};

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

// Where the data of the file at path lies: logical start, physical start,
// length and flags of each extent, from the file system's own map.
using Extents = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>>;
Extents data_extents(const fs::path& path)
{
    constexpr std::uint32_t most = 64;
    // The map ends in as many extents as it is given room for.
    std::vector<std::byte> room(sizeof(fiemap) + most * sizeof(fiemap_extent));
    // Set field by field: a brace initialiser of its zero-length array of
    // extents is an extension that clang warns of.
    auto* map = new (room.data()) fiemap;
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_mapped_extents = 0;
    map->fm_extent_count = most;
    map->fm_reserved = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, map), 0);
    close(fd);
    Extents extents;
    for (std::uint32_t k = 0; k < map->fm_mapped_extents && k < most; ++k) {
        const fiemap_extent& e = map->fm_extents[k];
        extents.emplace_back(e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags);
    }
    return extents;
}

class NodeAddrListDiskFull : public ::testing::TestWithParam<FullDisk> {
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

    // Fills the disk until left_free bytes are left to take: with one file,
    // or, on a fragmented disk, with one file and then files of one block
    // each, every other one removed again.
    void fill_disk() const
    {
        const bool fragmented = GetParam().fragmented;
        const fs::path filler = where / "filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        free_blocks(where);
        struct statvfs st {};
        ASSERT_EQ(statvfs(where.c_str(), &st), 0);
        const std::uintmax_t available = std::uintmax_t{st.f_bavail} * st.f_frsize;
        const std::uintmax_t to_leave = fragmented ? 2 * left_free : left_free;
        ASSERT_GT(available, to_leave);
        EXPECT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(available - to_leave)), 0);
        close(fd);
        if (!fragmented)
            return;
        const fs::path crumbs = where / "crumbs";
        fs::create_directory(crumbs);
        std::vector<fs::path> made;
        for (;;) {
            const fs::path crumb = crumbs / std::to_string(made.size());
            const int crumb_fd = open(crumb.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(crumb_fd, 0);
            const bool taken = fallocate(crumb_fd, 0, 0, static_cast<off_t>(st.f_frsize)) == 0;
            close(crumb_fd);
            if (!taken) {
                fs::remove(crumb);
                break;
            }
            made.push_back(crumb);
        }
        for (std::size_t k = 0; k < made.size(); k += 2)
            fs::remove(made[k]);
    }

    // Removes what fill_disk made.
    void empty_disk() const
    {
        fs::remove(where / "filler");
        fs::remove_all(where / "crumbs");
    }

    fs::path dir;
    fs::path where;
    fs::path tool;
};

TEST_P(NodeAddrListDiskFull, AFailedSaveInPlaceGivesBackTheBlocksItTook)
{
    for (const FullCase& c : full_cases) {
        const fs::path folder = where / "lists";
        const fs::path name = folder / "list.txt";
        fs::remove_all(folder);
        empty_disk();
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
        const Extents extents_before = data_extents(name);

        const StartOptions options{{}, (dir / "out").string(), (dir / "err").string(), c.saver};
        const pid_t pid =
            start_program(tool.string(), {(dir / "big.txt").string(), name.string()}, options);
        ASSERT_GE(pid, 0);
        const ProgramEnd end = wait_program(pid);

        EXPECT_EQ(end.exit_status, 0) << c.name << ": " << file_bytes(dir / "err");
        EXPECT_EQ(file_bytes(dir / "out"),
                  tool_printed((dir / "big.txt").string(), big_records, name.string(), -1))
            << c.name;
        struct stat after {};
        ASSERT_EQ(stat(name.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": not written in place";
        EXPECT_EQ(after.st_size, before.st_size) << c.name << ": size";
        // The list's data lies where it lay, and holds nothing past its end.
        EXPECT_EQ(data_extents(name), extents_before) << c.name << ": data blocks";
        // Every block the disk lost is the list's: one its map of its
        // blocks took while the reservation made it grow, which ext4 does
        // not give back when the file is cut again. That happens only where
        // the reservation took the free space in more pieces than the inode
        // maps by itself (4, on ext4).
        struct statvfs disk {};
        ASSERT_EQ(statvfs(where.c_str(), &disk), 0);
        const auto kept = static_cast<fsblkcnt_t>((after.st_blocks - before.st_blocks) * 512 /
                                                  static_cast<blkcnt_t>(disk.f_frsize));
        EXPECT_EQ(free_blocks(where), free_before - kept) << c.name << ": free blocks";
        if (!GetParam().fragmented) {
            EXPECT_EQ(kept, 0U) << c.name << ": blocks of its map kept";
        }
        if (kept != 0)
            std::printf("%s: %llu blocks of the list's map kept\n", c.name,
                        static_cast<unsigned long long>(kept));
        EXPECT_EQ(after.st_mtim.tv_sec, old_mtime.tv_sec) << c.name << ": modification time";
        EXPECT_EQ(after.st_mtim.tv_nsec, old_mtime.tv_nsec) << c.name << ": modification time";
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name << ": mode";
        EXPECT_TRUE(file_bytes(name) == old_text) << c.name << ": the list changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, NodeAddrListDiskFull, ::testing::ValuesIn(full_disks),
                         [](const ::testing::TestParamInfo<FullDisk>& info) {
                             return std::string(info.param.test_name);
                         });

} // namespace
