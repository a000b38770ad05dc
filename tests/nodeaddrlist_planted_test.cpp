// Saving a node list in a folder that other users can write: what they
// planted there under the list's name is neither followed nor written,
// whatever the machine's fs.protected_* settings, while the saver's own
// links and files are saved as anywhere else. The saves run as real users
// in children that root makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/end_child.h"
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

// Saves list to target in a child that runs as saver (root stays root),
// with the given capabilities lowered and, when real is given, that real
// user id; returns what the save gave and printed.
ChildSave save_as(uid_t saver, const std::string& target, const OwnedList& list,
                  std::uint32_t lowered = 0, uid_t real = 0)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        if (saver != 0 && real == 0 && !become_user(saver))
            _exit(child_not_set_up);
        if (real != 0 && (setgroups(0, nullptr) != 0 || setresgid(real, saver, saver) != 0 ||
                          setresuid(real, saver, saver) != 0))
            _exit(child_not_set_up);
        lower_capabilities(lowered);
        const std::int32_t result = BEFE_nodeaddrlist_save(target.c_str(), list.head);
        std::fflush(stdout);
        end_child(result == 0 ? child_saved : child_save_failed);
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
// and one that every user may write but that is not sticky, and so does the
// save. The saver is whom the process acts as (its effective user id), not
// whoever started it (its real one).
TEST_F(NodeAddrListPlanted, LinksAndFilesOthersPlantedInASharedFolder)
{
    const struct {
        const char* name = nullptr;
        uid_t owner = 0; // of the link or file at the list's name
        uid_t saver = 0;
        mode_t folder_mode = 0;
        bool link = false; // a symbolic link to the saver's own file; else a file
        bool refused = false;
        uid_t real = 0; // the saving process's real user id, when not the saver's
    } cases[] = {
        {"another user's link", other_user, nobody, 01777, true, true},
        {"another user's link, root saving", other_user, 0, 01777, true, true},
        {"the saver's own link", nobody, nobody, 01777, true, false},
        {"the folder owner's link", folder_owner, nobody, 01777, true, false},
        {"another user's link in a folder only a group may write", other_user, nobody, 01770, true,
         false},
        {"another user's link in a folder that is not sticky", other_user, nobody, 0777, true,
         false},
        {"the saver's own link, started by another user", nobody, nobody, 01777, true, false,
         other_user},
        {"the link of the user who started the saver", other_user, nobody, 01777, true, true,
         other_user},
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

        const ChildSave seen = save_as(c.saver, target, list, 0, c.real);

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

// Sets /proc/sys/fs/protected_hardlinks to value; returns the old value, or
// an empty string when it can't be set.
std::string set_protected_hardlinks(const std::string& value)
{
    const char* const setting = "/proc/sys/fs/protected_hardlinks";
    std::string old;
    std::ifstream(setting) >> old;
    std::ofstream out(setting);
    out << value << '\n';
    out.flush();
    return old.empty() || !out ? "" : old;
}

// A file with a second name in a sticky folder that every user may write is
// refused like a planted file, for root too and whoever made the name: the
// other name may lead anywhere, even to the saver's own file in a folder
// that others can't enter, which a save in place would write. Here another
// user makes the second name as Linux lets anyone do with
// fs.protected_hardlinks off, which the test sets for the moment it takes.
TEST_F(NodeAddrListPlanted, HardLinksInASharedFolder)
{
    const struct {
        const char* name;
        uid_t saver; // also the owner of the file the link leads to
    } cases[] = {
        {"another user's link to the saver's own file", nobody},
        {"another user's link to root's file, root saving", 0},
    };
    OwnedList list;
    append(list, alpha);
    for (const auto& c : cases) {
        const std::string own_folder = make_folder("own", c.saver, c.saver, 0711);
        const std::string own_file = own_folder + "/list.txt";
        write_file("own/list.txt", own_text);
        ASSERT_EQ(chown(own_file.c_str(), c.saver, c.saver), 0) << c.name;
        ASSERT_EQ(chmod(own_file.c_str(), 0600), 0) << c.name;
        const std::string shared = make_folder("shared", folder_owner, folder_owner, 01777);
        const std::string target = shared + "/list.txt";
        const std::string old_setting = set_protected_hardlinks("0");
        const pid_t child = fork();
        if (child == 0)
            _exit(become_user(other_user) && link(own_file.c_str(), target.c_str()) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child) << c.name;
        if (!old_setting.empty())
            set_protected_hardlinks(old_setting);
        // Where the setting can't be turned off, root makes the name, which
        // the save sees just the same.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ASSERT_EQ(link(own_file.c_str(), target.c_str()), 0) << c.name;
        }

        const ChildSave seen = save_as(c.saver, target, list);

        EXPECT_EQ(seen.result, -1) << c.name;
        EXPECT_EQ(seen.printed, "error opening node list for save\n") << c.name;
        EXPECT_EQ(file_bytes(own_file), own_text) << c.name;
        EXPECT_EQ(folder_entries("shared"), std::set<std::string>{"list.txt"}) << c.name;
        EXPECT_EQ(folder_entries("own"), std::set<std::string>{"list.txt"}) << c.name;
        fs::remove_all(shared);
        fs::remove_all(own_folder);
    }
}

} // namespace
