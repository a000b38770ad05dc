// What the node address list's tests share: lists built by hand, the
// fixture of a temporary folder to save them in, and ways to make the
// process another user, or root with fewer powers, for one save.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "BEFE_nodeaddrlist.h"
#include "support/end_child.h"

struct Rec {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t info = 0;
    bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rec& r);

inline const Rec alpha{"alpha", 48894, 7};
inline const Rec beta{"beta", 48895, 9};

// A list the test owns; its records are freed with it.
struct OwnedList {
    BEFE_nodeaddr* head = nullptr;
    BEFE_nodeaddr* tail = nullptr;
    OwnedList() = default;
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;
    OwnedList(OwnedList&&) = delete;
    OwnedList& operator=(OwnedList&&) = delete;
    ~OwnedList();
};

// The records of a list, after checking that its links agree both ways, that
// tail is its last record and that every host is terminated text without
// white space.
std::vector<Rec> records_of(const OwnedList& list);

// Appends a record made by hand, as a caller may build a list to save.
void append(OwnedList& list, const Rec& rec);

// Appends count records to list; returns the text a save of them writes.
std::string append_many(OwnedList& list, std::uint32_t count);

std::string repeat(char c, std::size_t n);

// The inode number of the file at name (links followed), or 0 when there is
// none: the same number after a save means the file was written in place.
ino_t inode_of(const std::string& name);

// The second name a save gives the old list of the list called name, whose
// inode is inode, where names can't be exchanged: name (its first 234 bytes
// at most), a dot, the inode number in 16 lowercase hexadecimal digits and
// ".old".
std::string second_name_of(const std::string& name, ino_t inode);

// Root passes checks that hold for anyone else through capabilities:
// permission bits through CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, giving a
// file away through CAP_CHOWN, another user's file in a sticky folder
// through CAP_FOWNER. Lowering some of them from the effective set makes
// root face those checks like any user; raising them again restores what
// the process had. Without root this changes nothing, as the checks already
// hold.
constexpr std::uint32_t capability_bit(int capability)
{
    return 1U << static_cast<unsigned>(capability);
}
extern const std::uint32_t permission_capabilities;
void lower_capabilities(std::uint32_t bits);
void raise_capabilities();

// Makes the process the given user, in that user's group only. Leaving root
// this way drops all of root's capabilities.
bool become_user(uid_t user);

// Mounts a tmpfs with the given options (its size, its number of files) on
// where, as a folder only its owner may use, in a mount namespace of this process's own, so that no
// other process sees it and it goes with the process. Returns why it can't, or an empty string.
std::string mount_small_tmpfs(const std::filesystem::path& where, const char* options);

// Makes unnamed files (O_TMPFILE) fail in this process with EOPNOTSUPP, as
// on a file system that has none. Returns false when it can't.
bool refuse_unnamed_files();

// Limits files to limit bytes, with writes past it failing (EFBIG) rather
// than ending the process. Returns false when it can't.
bool limit_file_size(rlim_t limit);

// How a child made by save_in_child ends.
constexpr int child_saved = 0;
constexpr int child_save_failed = 1;
constexpr int child_not_set_up = 2;

// Saves list to target in a child process, once set_up has made it the
// process the save needs (another user, a mount namespace of its own);
// set_up returns false when it can't. Returns the child's exit status, one
// of the three above, or -1 when it did not exit.
template <typename SetUp>
int save_in_child(const std::string& target, const OwnedList& list, SetUp set_up)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!set_up())
            _exit(child_not_set_up);
        const std::int32_t result = BEFE_nodeaddrlist_save(target.c_str(), list.head);
        end_child(result == 0 ? child_saved : child_save_failed);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A temporary folder of the test's own, removed after it.
class NodeListFolder : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] std::string path(const std::string& name) const { return (dir / name).string(); }
    void write_file(const std::string& name, const std::string& text) const;
    [[nodiscard]] std::string read_file(const std::string& name) const;
    // The names in the test's folder, or in its subfolder sub.
    [[nodiscard]] std::set<std::string> folder_entries(const std::string& sub = "") const;

    // Saves list to target; returns the result and, in printed, what it
    // printed.
    static std::int32_t save(const std::string& target, const OwnedList& list,
                             std::string& printed);
    // save with files limited to 4096 bytes, so that a longer list fails
    // part-way through.
    static std::int32_t save_with_small_file_limit(const std::string& target, const OwnedList& list,
                                                   std::string& printed);

    std::filesystem::path dir;
};
