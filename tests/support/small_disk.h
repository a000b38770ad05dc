// Small real file systems for tests: images made with mkfs on a tmpfs and
// mounted through loop devices, in a mount namespace of the process's own so
// that the mounts, and their loop devices, go when the process ends.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

// A kind of file system and how mkfs makes it.
struct DiskKind {
    const char* name; // as the tests print it
    const char* mkfs; // the program, as "mkfs.ext4"
    std::vector<std::string> options;
};

// Where a test case saves its lists: a disk of kind's file system, or, for
// a kind without mkfs, the test's own folder.
struct Place {
    const char* test_name = nullptr; // how ctest and a failure name the case
    DiskKind kind;
};

void PrintTo(const Place& place, std::ostream* out);

// Gives the process a mount namespace of its own and mounts a tmpfs on
// folder, where images are kept and disks mounted; folder stays open to
// every user's search (0755), as the folders on the disks are. Returns why
// it can't (no root, no loop devices, no mkfs or mount), or an empty
// string.
std::string prepare_disks(const std::filesystem::path& folder);

// Makes an image of size_mib MiB named name.img in the folder given to
// prepare_disks, makes kind's file system on it and mounts it on
// folder/name. Returns the mount's path, or an empty path after failing the
// running test.
std::filesystem::path mount_new_disk(const std::filesystem::path& folder, const std::string& name,
                                     const DiskKind& kind, unsigned size_mib);

// Unmounts, lazily, the tmpfs on folder and every disk mounted in it.
void unmount_disks(const std::filesystem::path& folder);

// The path of a system program, or an empty string when the machine lacks
// it.
std::string system_program(const std::string& name);
