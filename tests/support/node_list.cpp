// What the node address list's tests share.
#include "node_list.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): sighandler_t is not in <csignal>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/temp_folder.h"

namespace fs = std::filesystem;

// Builds address lists by hand, reads them back as plain values, and sets up the conditions a save
// is tested under. append and append_many keep the links and tail in step, records_of checks them,
// and this operator prints a Rec. The save helpers hand only list.head to BEFE_nodeaddrlist_save.
// Capabilities and the file size limit can be put back, but nothing here undoes the system call
// filter, the change of user or the mount namespace, so a child process keeps those away from
// other tests.
std::ostream& operator<<(std::ostream& out, const Rec& r)
{
    return out << '{' << r.host << ' ' << r.port << ' ' << r.info << '}';
}

OwnedList::~OwnedList()
{
    while (head != nullptr) {
        // The link is read first, because it is gone once the record is deleted.
        BEFE_nodeaddr* next = head->next;
        delete head;
        head = next;
    }
}

std::vector<Rec> records_of(const OwnedList& list)
{
    std::vector<Rec> records;
    const BEFE_nodeaddr* prev = nullptr;
    for (const BEFE_nodeaddr* r = list.head; r != nullptr; r = r->next) {
        EXPECT_EQ(r->prev, prev) << "record " << records.size();
        // The search stops at the end of the array, so an unterminated host is reported here and
        // never reaches the std::string below, which would read past it.
        const void* terminator = std::memchr(r->host, '\0', sizeof r->host);
        EXPECT_NE(terminator, nullptr) << "record " << records.size();
        if (terminator == nullptr)
            break;
        const std::string host = r->host;
        EXPECT_EQ(host.find_first_of(" \t\r\n\v\f"), std::string::npos) << host;
        records.push_back({host, r->port, static_cast<std::uint32_t>(r->info)});
        prev = r;
    }
    // For an empty list prev is still null, so tail must be null too.
    EXPECT_EQ(list.tail, prev);
    return records;
}

void append(OwnedList& list, const Rec& rec)
{
    // The braces zero the record: next is null, and the last byte of host, which strncpy never
    // reaches, ends a host that had to be cut.
    auto* r = new BEFE_nodeaddr{};
    std::strncpy(r->host, rec.host.c_str(), sizeof r->host - 1);
    r->port = rec.port;
    r->info = static_cast<std::int32_t>(rec.info);
    // tail is still the old last record here and must stay so until the new one is linked behind
    // it; in an empty list it is null and head takes the record instead.
    r->prev = list.tail;
    (list.head == nullptr ? list.head : list.tail->next) = r;
    list.tail = r;
}

std::string append_many(OwnedList& list, std::uint32_t count)
{
    std::string text;
    for (std::uint32_t k = 0; k < count; ++k) {
        // With k as info each record differs; k = 1 gives the line "node-1.example.org 48894 1".
        const Rec rec{"node-" + std::to_string(k) + ".example.org", 48894, k};
        append(list, rec);
        text += rec.host + " 48894 " + std::to_string(k) + '\n';
    }
    return text;
}

std::string repeat(char c, std::size_t n)
{
    // Braces would pick the initializer-list constructor: the two characters
    // n and c instead of n copies of c.
    // NOLINTNEXTLINE(modernize-return-braced-init-list)
    return std::string(n, c);
}

ino_t inode_of(const std::string& name)
{
    struct stat st {};
    return stat(name.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string second_name_of(const std::string& name, ino_t inode)
{
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(inode));
    // For a bare file name the longest result is 234 + 1 + 16 + 4 = 255 bytes, the most Linux
    // allows in a name. Inode 255 gives the digits 00000000000000ff.
    return name.substr(0, 234) + '.' + digits + ".old";
}

namespace {

void set_capabilities(std::uint32_t bits, bool lowered)
{
    if (geteuid() != 0)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the sets into two 32-bit halves. Only data[0], capabilities 0 to 31, is
    // changed; data[1] goes back as it was read. Raising is masked with the permitted set, as
    // capset refuses an effective bit outside it.
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    if (lowered)
        data[0].effective &= ~bits;
    else
        data[0].effective |= bits & data[0].permitted;
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

} // namespace

const std::uint32_t permission_capabilities =
    capability_bit(CAP_DAC_OVERRIDE) | capability_bit(CAP_DAC_READ_SEARCH);

void lower_capabilities(std::uint32_t bits)
{
    set_capabilities(bits, true);
}

void raise_capabilities()
{
    set_capabilities(~0U, false);
}

bool become_user(uid_t user)
{
    // The groups must change while the process is still root, since setresuid takes away the right
    // to do so. Setting the real, effective and saved ids together leaves none to switch back to.
    return setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
           setresuid(user, user, user) == 0;
}

std::string mount_small_tmpfs(const fs::path& where, const char* options)
{
    static bool own_namespace = false;
    if (!own_namespace) {
        // A new namespace may still share mount events with the old one; making the whole tree
        // private stops the tmpfs from showing up there.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace of our own here: ") + std::strerror(errno);
        own_namespace = true;
    }
    fs::create_directory(where);
    // A tmpfs is sticky and open to every user unless told otherwise; the
    // tests' folders are their own.
    const std::string private_options = std::string(options) + ",mode=0700";
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, private_options.c_str()) != 0)
        return std::string("can't mount a tmpfs here: ") + std::strerror(errno);
    return "";
}

bool refuse_unnamed_files()
{
    // O_TMPFILE includes O_DIRECTORY, which ordinary opens of a folder also set, so only the
    // remaining bit tells an unnamed file.
    constexpr std::uint32_t tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;
    constexpr std::uint32_t flags_arg = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
    // Not const: the kernel's sock_fprog takes a pointer to mutable filters.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_arg),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, tmpfile_bit),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, tmpfile_bit, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
    };
    // An openat with the bit set jumps over the ALLOW to the ERRNO return; one without it, and any
    // other system call, lands on ALLOW.
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

bool limit_file_size(rlim_t limit)
{
    rlimit small{};
    if (getrlimit(RLIMIT_FSIZE, &small) != 0)
        return false;
    // Only the soft limit moves; the hard limit stays as it was.
    small.rlim_cur = limit;
    return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &small) == 0;
}

void NodeListFolder::SetUp()
{
    dir = make_temp_folder("nodeaddrlist");
    ASSERT_FALSE(dir.empty());
}

void NodeListFolder::TearDown()
{
    // This comes first, as a test may have lowered the capabilities that removal needs, or taken
    // its own permissions off the folder.
    raise_capabilities();
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
}

void NodeListFolder::write_file(const std::string& name, const std::string& text) const
{
    std::ofstream(path(name), std::ios::binary) << text;
}

std::string NodeListFolder::read_file(const std::string& name) const
{
    return file_bytes(path(name));
}

std::set<std::string> NodeListFolder::folder_entries(const std::string& sub) const
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / sub))
        names.insert(entry.path().filename().string());
    return names;
}

std::int32_t NodeListFolder::save(const std::string& target, const OwnedList& list,
                                  std::string& printed)
{
    // No return may come between the two capture calls, or standard output would stay redirected.
    testing::internal::CaptureStdout();
    const std::int32_t result = BEFE_nodeaddrlist_save(target.c_str(), list.head);
    printed = testing::internal::GetCapturedStdout();
    return result;
}

std::int32_t NodeListFolder::save_with_small_file_limit(const std::string& target,
                                                        const OwnedList& list, std::string& printed)
{
    rlimit old_limit{};
    if (getrlimit(RLIMIT_FSIZE, &old_limit) != 0) {
        ADD_FAILURE() << "getrlimit";
        return 1; // no save was made
    }
    rlimit small_limit = old_limit;
    small_limit.rlim_cur = 4096;
    // Without this, a write past the limit ends the process.
    const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
    const std::int32_t result = save(target, list, printed);
    // The limit goes back before the handler, so that no write can meet the small limit with the
    // signal's default action in force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    return result;
}
