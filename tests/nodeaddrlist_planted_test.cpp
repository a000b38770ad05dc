// Saving a node list in a folder that other users can write: what they
// planted there under the list's name is neither followed nor written,
// whatever the machine's fs.protected_* settings, while the saver's own
// links and files are saved as anywhere else. The saves run as real users
// in children that root makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "support/node_list.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
constexpr uid_t folder_owner = 60001;
constexpr uid_t other_user = 60002;

struct ChildSave {
    int result = -2; // the save's result, or -2 when the child did not get to it
    std::string printed;
};

// Saves list to target in a child that runs as saver (root stays root) and
// with the given capabilities lowered; returns what the save gave and
// printed.
ChildSave save_as(uid_t saver, const std::string& target, const OwnedList& list,
                  std::uint32_t lowered = 0)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        if (saver != 0 && !become_user(saver))
            _exit(child_not_set_up);
        lower_capabilities(lowered);
        const std::int32_t result = BEFE_nodeaddrlist_save(target.c_str(), list.head);
        std::fflush(stdout);
        _exit(result == 0 ? child_saved : child_save_failed);
    }
    close(out[1]);
    ChildSave seen;
    char chunk[256];
    ssize_t got = 0;
    while ((got = read(out[0], chunk, sizeof chunk)) > 0)
        seen.printed.append(chunk, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
        WEXITSTATUS(status) != child_not_set_up)
        seen.result = WEXITSTATUS(status) == child_saved ? 0 : -1;
    return seen;
}

class NodeAddrListPlanted : public NodeListFolder {
  protected:
    void SetUp() override
    {
        NodeListFolder::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "files of other users can only be made by root";
        // Every user must reach the folders below.
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    }

    // A folder below the test's own, with the given owner, group and mode.
    [[nodiscard]] std::string make_folder(const std::string& name, uid_t owner, gid_t group,
                                          mode_t mode) const
    {
        std::string folder = path(name);
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        EXPECT_EQ(chown(folder.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(folder.c_str(), mode), 0);
        return folder;
    }
};

const std::string old_text = "beta 48895 9\n";
const std::string own_text = "own 1 2\n";
const std::string new_text = "alpha 48894 7\n";

// A link or a file at the list's name in a sticky folder: one that belongs
// to neither the saver nor the folder's owner is refused where every user
// may write the folder, for root too, and left as it was, as is the file the
// link leads to; the saver's own and the folder owner's are followed or
// written. Linux's guard spares a sticky folder that only a group may write,
// and so does the save.
TEST_F(NodeAddrListPlanted, LinksAndFilesOthersPlantedInASharedFolder)
{
    const struct {
        const char* name;
        uid_t owner; // of the link or file at the list's name
        uid_t saver;
        mode_t folder_mode;
        bool link; // a symbolic link to the saver's own file; else a file
        bool refused;
    } cases[] = {
        {"another user's link", other_user, nobody, 01777, true, true},
        {"another user's link, root saving", other_user, 0, 01777, true, true},
        {"the saver's own link", nobody, nobody, 01777, true, false},
        {"the folder owner's link", folder_owner, nobody, 01777, true, false},
        {"another user's link in a folder only a group may write", other_user, nobody, 01770, true,
         false},
        {"another user's file", other_user, nobody, 01777, false, true},
        {"another user's file, root saving", other_user, 0, 01777, false, true},
        {"the folder owner's file", folder_owner, nobody, 01777, false, false},
    };
    OwnedList list;
    append(list, alpha);
    // The saver's own file, which a planted link leads to.
    const std::string own_folder = make_folder("own", nobody, nobody, 0700);
    const std::string own_file = own_folder + "/list.txt";
    for (const auto& c : cases) {
        // The group may write the folder: nobody's group.
        const std::string shared = make_folder("shared", folder_owner, nobody, c.folder_mode);
        const std::string target = shared + "/list.txt";
        write_file("own/list.txt", own_text);
        ASSERT_EQ(chown(own_file.c_str(), c.saver, c.saver), 0) << c.name;
        ASSERT_EQ(chmod(own_file.c_str(), 0600), 0) << c.name;
        if (c.link) {
            fs::create_symlink(own_file, target);
            ASSERT_EQ(lchown(target.c_str(), c.owner, c.owner), 0) << c.name;
        } else {
            write_file("shared/list.txt", old_text);
            ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0) << c.name;
            ASSERT_EQ(chmod(target.c_str(), 0666), 0) << c.name;
        }
        const ino_t own_inode = inode_of(own_file);

        const ChildSave seen = save_as(c.saver, target, list);

        EXPECT_EQ(seen.result, c.refused ? -1 : 0) << c.name;
        EXPECT_EQ(seen.printed, c.refused ? "error opening node list for save\n" : "") << c.name;
        struct stat st {};
        ASSERT_EQ(lstat(target.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_uid, c.owner) << c.name;
        if (c.link) {
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
            EXPECT_EQ(fs::read_symlink(target), own_file) << c.name;
            EXPECT_EQ(file_bytes(own_file), c.refused ? own_text : new_text) << c.name;
            EXPECT_EQ(inode_of(own_file) == own_inode, c.refused) << c.name;
        } else {
            EXPECT_EQ(file_bytes(target), c.refused ? old_text : new_text) << c.name;
            EXPECT_EQ(file_bytes(own_file), own_text) << c.name;
        }
        EXPECT_EQ(folder_entries("shared"), std::set<std::string>{"list.txt"}) << c.name;
        EXPECT_EQ(folder_entries("own"), std::set<std::string>{"list.txt"}) << c.name;
        fs::remove_all(shared);
    }
}

// Another user's list in a sticky folder that only a group may write: root
// replaces it whole and gives the new file the list's owner; root without
// CAP_FOWNER, whom the folder then refuses the rename, writes the list in
// place and leaves no new file beside it, though the new file was already
// the other user's.
TEST_F(NodeAddrListPlanted, AnotherUsersListInAStickyFolderOthersCantWrite)
{
    OwnedList list;
    append(list, alpha);
    for (const bool without_fowner : {false, true}) {
        const char* const name = without_fowner ? "root without CAP_FOWNER" : "root";
        const std::string folder = make_folder("sticky", folder_owner, folder_owner, 01770);
        const std::string target = folder + "/list.txt";
        write_file("sticky/list.txt", old_text);
        ASSERT_EQ(chown(target.c_str(), other_user, other_user), 0) << name;
        ASSERT_EQ(chmod(target.c_str(), 0600), 0) << name;
        const ino_t inode = inode_of(target);

        const ChildSave seen =
            save_as(0, target, list, without_fowner ? capability_bit(CAP_FOWNER) : 0);

        EXPECT_EQ(seen.result, 0) << name;
        EXPECT_EQ(seen.printed, "") << name;
        EXPECT_EQ(file_bytes(target), new_text) << name;
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, other_user) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600U) << name;
        EXPECT_EQ(st.st_ino == inode, without_fowner) << name;
        EXPECT_EQ(folder_entries("sticky"), std::set<std::string>{"list.txt"}) << name;
        fs::remove_all(folder);
    }
}

} // namespace
