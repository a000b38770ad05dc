// Small real file systems on loop devices, for tests.
#include "small_disk.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/run_program.h"

namespace fs = std::filesystem;

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints a Place.
void PrintTo(const Place& place, std::ostream* out)
{
    *out << place.test_name;
}

std::string system_program(const std::string& name)
{
    // The first folder with an executable of that name wins. PATH is not consulted, so a PATH
    // without the sbin folders does not hide mkfs.
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = folder + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

std::string prepare_disks(const fs::path& folder)
{
    // These checks come before the first change to the process, so a skip for these reasons leaves
    // its mounts as they were.
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0)
        return "mounting a disk image needs root and loop devices";
    for (const char* program : {"mkfs.ext2", "mkfs.ext4", "mount"}) {
        if (system_program(program).empty())
            return std::string("no ") + program + " here";
    }
    // The order matters: the new namespace starts as a copy of the old mounts, which may still
    // share events with it. Making them all private keeps later mounts from spreading back.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no mount namespace of our own here: ") + std::strerror(errno);
    fs::create_directories(folder);
    // Images in memory: a sync on their disks costs no real disk's flush.
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=512m,mode=0755") != 0)
        return std::string("can't mount a tmpfs here: ") + std::strerror(errno);
    return "";
}

fs::path mount_new_disk(const fs::path& folder, const std::string& name, const DiskKind& kind,
                        unsigned size_mib)
{
    const fs::path image = folder / (name + ".img");
    fs::path where = folder / name;
    std::ofstream(image, std::ios::binary).close();
    // Extending the empty file leaves it sparse. The size is widened before the shift, so 4096 MiB
    // gives 4294967296 bytes instead of wrapping to 0 in 32 bits.
    fs::resize_file(image, std::uintmax_t{size_mib} << 20);
    std::vector<std::string> args = kind.options;
    // -F lets mkfs work on a regular file, which is not a block device.
    args.insert(args.end(), {"-q", "-F", image.string()});
    const ProgramRun made = run_program(system_program(kind.mkfs), args);
    if (made.exit_status != 0) {
        ADD_FAILURE() << kind.mkfs << " failed: " << made.err;
        return {};
    }
    fs::create_directories(where);
    const ProgramRun mounted =
        run_program(system_program("mount"), {"-o", "loop", image.string(), where.string()});
    if (mounted.exit_status != 0) {
        ADD_FAILURE() << "could not mount " << kind.name << ": " << mounted.err;
        return {};
    }
    return where;
}

void unmount_disks(const fs::path& folder)
{
    // A lazy unmount takes the mounts under folder with it.
    umount2(folder.c_str(), MNT_DETACH);
}
