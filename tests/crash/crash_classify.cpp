// crash_classify: tells what a mounted crash state holds under the list's
// name, and which names it holds that the case did not put there.
//
// Usage: crash_classify ROOT LIST OLD NEW NAMES OLD_INODE
//   ROOT       the mounted file system
//   LIST       the list's path under ROOT
//   OLD        a file with the old list's bytes, NEW one with the new list's
//   NAMES      the paths under ROOT that the case made, one a line
//   OLD_INODE  the old list's inode number (0 for none)
//
// Prints one line of fields:
//   class=old|new|missing|mixed  length=old|new|<bytes>  links=<names of the file>
//   block=<bytes>
//   old_end_block=<first block wholly past the old list's end>
//   shape=<one letter per block: N new bytes, O old bytes, Z zeros, X other>
//   leftovers=<PATH:CONTENT, comma-separated, or ->; PATH with its random
//             parts masked (LIST.RANDOM.tmp, and LIST.INODE.old where the
//             16 digits are OLD_INODE's), CONTENT what the file holds:
//     old, new      the old list or the new one, whole
//     empty         nothing
//     prefix        the start of the new list
//     zeros         zero bytes only
//     partial       blocks of the new list, each at its place, and blocks of
//                   zeros, no longer than the new list's last block
//     other         anything else; folder and link for what is no file
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// True when bytes [from, to) of `file` are `list`'s bytes, taken as zeros
// past its end: a block that a file system allocated past the list's end
// reads as zeros there.
bool matches(const std::string& file, const std::string& list, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (file[i] != (i < list.size() ? list[i] : '\0'))
            return false;
    return true;
}

std::string shape_of(const std::string& file, const std::string& old_list,
                     const std::string& new_list, std::size_t block)
{
    std::string shape;
    for (std::size_t from = 0; from < file.size(); from += block) {
        const std::size_t to = std::min(file.size(), from + block);
        if (std::all_of(file.begin() + static_cast<long>(from),
                        file.begin() + static_cast<long>(to), [](char c) { return c == '\0'; }))
            shape += 'Z';
        else if (matches(file, new_list, from, to))
            shape += 'N';
        else if (matches(file, old_list, from, to))
            shape += 'O';
        else
            shape += 'X';
    }
    return shape;
}

// What a leftover holds, judged against both lists (see the usage above).
std::string content_of(const fs::path& path, const std::string& old_list,
                       const std::string& new_list, std::size_t block)
{
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(path, error)))
        return "link";
    if (fs::is_directory(path, error))
        return "folder";
    std::string file;
    if (!fs::is_regular_file(path, error) || !read_file(path, file))
        return "other";
    if (file == old_list)
        return "old";
    if (file == new_list)
        return "new";
    if (file.empty())
        return "empty";
    if (std::all_of(file.begin(), file.end(), [](char c) { return c == '\0'; }))
        return "zeros";
    if (file.size() < new_list.size() && new_list.compare(0, file.size(), file) == 0)
        return "prefix";
    const std::size_t last_block_end = (new_list.size() + block - 1) / block * block;
    const std::string shape = shape_of(file, old_list, new_list, block);
    if (file.size() <= last_block_end && shape.find_first_not_of("NZ") == std::string::npos)
        return "partial";
    return "other";
}

// The save's names beside the list carry 16 hexadecimal digits: random ones,
// or the old list's inode number, which is told apart. fsck's lost+found
// names carry inode numbers and a FUSE file system's hidden names a counter;
// masked, the same kind of leftover reads the same in every state.
std::string masked(const std::string& path, const std::string& list_name,
                   unsigned long long old_inode)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = path.substr(folder.size());
    const std::string stem = list_name + ".";
    constexpr std::size_t digits = 16;
    if (name.starts_with(stem) && name.size() > stem.size() + digits &&
        name[stem.size() + digits] == '.') {
        const std::string number = name.substr(stem.size(), digits);
        char inode_digits[digits + 1];
        std::snprintf(inode_digits, sizeof inode_digits, "%016llx", old_inode);
        if (old_inode != 0 && number == inode_digits)
            return folder + stem + "INODE" + name.substr(stem.size() + digits);
        if (number.find_first_not_of("0123456789abcdef") == std::string::npos)
            return folder + stem + "RANDOM" + name.substr(stem.size() + digits);
    }
    // A FUSE file system's name for an open file that lost its own: a
    // hexadecimal number follows.
    const std::string hidden = ".fuse_hidden";
    if (name.starts_with(hidden))
        return folder + hidden + "HEX";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(name[i])) == 0)
            out += name[i];
        else if (i == 0 || std::isdigit(static_cast<unsigned char>(name[i - 1])) == 0)
            out += 'N';
    }
    return folder + out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fputs("usage: crash_classify ROOT LIST OLD NEW NAMES OLD_INODE\n", stderr);
        return 2;
    }
    const unsigned long long old_inode = std::strtoull(argv[6], nullptr, 10);
    const fs::path root = argv[1];
    const std::string list = argv[2];
    std::string old_list;
    std::string new_list;
    std::string names_text;
    struct statvfs vfs {};
    if (!read_file(argv[3], old_list) || !read_file(argv[4], new_list) ||
        !read_file(argv[5], names_text) || statvfs(argv[1], &vfs) != 0) {
        std::perror("crash_classify");
        return 2;
    }
    const std::size_t block = vfs.f_bsize;

    std::string file;
    std::error_code error;
    const bool present = fs::is_regular_file(root / list, error) && read_file(root / list, file);
    const std::uintmax_t links = present ? fs::hard_link_count(root / list, error) : 0;
    const char* kind = !present           ? "missing"
                       : file == old_list ? "old"
                       : file == new_list ? "new"
                                          : "mixed";
    const std::string length = file.size() == old_list.size()   ? "old"
                               : file.size() == new_list.size() ? "new"
                                                                : std::to_string(file.size());

    std::set<std::string> made;
    for (std::size_t at = 0; at < names_text.size();) {
        const std::size_t end = std::min(names_text.find('\n', at), names_text.size());
        made.insert(names_text.substr(at, end - at));
        at = end + 1;
    }
    const std::string list_name = fs::path(list).filename().string();
    std::set<std::string> leftovers;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = fs::relative(it->path(), root, error).string();
        if (path != list && !made.contains(path))
            leftovers.insert(masked(path, list_name, old_inode) + ":" +
                             content_of(it->path(), old_list, new_list, block));
    }
    std::string leftover_text;
    for (const std::string& name : leftovers)
        leftover_text += (leftover_text.empty() ? "" : ",") + name;
    if (error) {
        std::fprintf(stderr, "crash_classify: %s: %s\n", argv[1], error.message().c_str());
        return 2;
    }

    std::printf("class=%s length=%s links=%ju block=%zu old_end_block=%zu shape=%s leftovers=%s\n",
                kind, length.c_str(), links, block, (old_list.size() + block - 1) / block,
                present ? shape_of(file, old_list, new_list, block).c_str() : "-",
                leftover_text.empty() ? "-" : leftover_text.c_str());
    return 0;
}
