// Fuzzes the node address list reader on arbitrary file bytes: the list it
// builds must be sound and match a plain model of the line rules, and what
// it saves must load back to the same list and save to the same bytes.
// Both the plain code and the SSE2 code (where the build has it) run on
// every input, and must give the same bytes in every record and every file.
// The first input byte picks whether the rest comes after blank lines that
// put it across the reader's first chunk end, and where. Each save replaces
// a regular file, which the file's new inode shows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "BEFE_nodeaddrlist.h"
#include "list_reader.h"
#include "vector_code.h"

namespace {

struct Rec {
    std::string host;
    std::uint16_t port;
    std::uint32_t info;
    bool operator==(const Rec&) const = default;
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The line rules written out plainly, one whole line at a time.
constexpr std::string_view blanks = " \t\r\v\f";

bool model_number(std::string_view token, std::uint32_t& value)
{
    const bool negative = !token.empty() && token[0] == '-';
    if (!token.empty() && (token[0] == '-' || token[0] == '+'))
        token.remove_prefix(1);
    if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    std::uint64_t low = 0;
    for (const char c : token)
        low = (low * 10 + static_cast<std::uint64_t>(c - '0')) & 0xFFFFFFFFU;
    value = static_cast<std::uint32_t>(negative ? (0x100000000U - low) & 0xFFFFFFFFU : low);
    return true;
}

std::vector<Rec> model_load(std::string_view text)
{
    std::vector<Rec> records;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.size() > BEFE_NODEADDR_LINE_MAX)
            break;
        std::vector<std::string_view> tokens;
        while (tokens.size() < 3) {
            const std::size_t start = line.find_first_not_of(blanks);
            if (start == std::string_view::npos)
                break;
            line.remove_prefix(start);
            const std::size_t stop = std::min(line.find_first_of(blanks), line.size());
            tokens.push_back(line.substr(0, stop));
            line.remove_prefix(stop);
        }
        if (tokens.empty())
            continue;
        Rec rec{};
        std::uint32_t port = 0;
        if (tokens.size() < 3 || tokens[0].size() > 255 ||
            tokens[0].find('\0') != std::string_view::npos || !model_number(tokens[1], port) ||
            !model_number(tokens[2], rec.info))
            break;
        rec.host = tokens[0];
        rec.port = static_cast<std::uint16_t>(port);
        records.push_back(rec);
    }
    return records;
}

// Checks the list's links, count and hosts, and returns its records.
std::vector<Rec> checked_records(const BEFE_nodeaddr* head, const BEFE_nodeaddr* tail,
                                 std::uint32_t count)
{
    std::vector<Rec> records;
    const BEFE_nodeaddr* prev = nullptr;
    for (const BEFE_nodeaddr* r = head; r != nullptr; r = r->next) {
        check(r->prev == prev);
        const std::size_t len = strnlen(r->host, sizeof r->host);
        check(len > 0 && len < sizeof r->host);
        check(std::strpbrk(r->host, " \t\r\n\v\f") == nullptr);
        records.push_back({r->host, r->port, static_cast<std::uint32_t>(r->info)});
        prev = r;
    }
    check(tail == prev);
    check(records.size() == count);
    return records;
}

void free_list(BEFE_nodeaddr* head)
{
    while (head != nullptr) {
        BEFE_nodeaddr* next = head->next;
        delete head;
        head = next;
    }
}

std::string file_bytes(const std::string& path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0);
    char chunk[4096];
    for (ssize_t got = 0; (got = read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return bytes;
}

void put_file(const std::string& path, std::string_view text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    close(fd);
}

ino_t inode_of(const std::string& path)
{
    struct stat st {};
    check(stat(path.c_str(), &st) == 0);
    return st.st_ino;
}

// Saves the list at head to path, an existing regular file, and checks that
// it was replaced by a new file rather than written in place.
void save_replacing(const std::string& path, const BEFE_nodeaddr* head)
{
    const ino_t before = inode_of(path);
    check(BEFE_nodeaddrlist_save(path.c_str(), head) == 0);
    check(inode_of(path) != before);
}

// Lines that end up to 1,016 bytes short of the reader's first chunk end,
// picked by choice; none when its low bit is clear. The rest of the input
// then starts before or after the point past which a line is moved to the
// front of the buffer before it is parsed. The lines are records padded to
// nearly the longest line, which the reader gets through faster than as
// many bytes of blank lines.
std::string chunk_filler(std::uint8_t choice)
{
    if ((choice & 1) == 0)
        return {};
    const std::size_t length = list_reader::read_chunk - static_cast<std::size_t>(choice >> 1U) * 8;
    std::string filler;
    filler.reserve(length);
    while (filler.size() + 1024 <= length)
        filler.append("f 1 2").append(BEFE_NODEADDR_LINE_MAX - 6, ' ').push_back('\n');
    while (filler.size() + 64 <= length)
        filler.append(63, ' ').push_back('\n');
    if (filler.size() < length)
        filler.append(length - filler.size() - 1, '\t').push_back('\n');
    return filler;
}

// The bytes of a record before its links (host, info, port, padding), which
// must be those of a zeroed record given the same fields.
std::string record_bytes(const BEFE_nodeaddr& r)
{
    BEFE_nodeaddr zeroed{};
    std::memcpy(zeroed.host, r.host, strnlen(r.host, sizeof r.host));
    zeroed.info = r.info;
    zeroed.port = r.port;
    const std::size_t size = offsetof(BEFE_nodeaddr, prev);
    check(std::memcmp(&zeroed, &r, size) == 0);
    return {reinterpret_cast<const char*>(&r), size};
}

std::vector<std::string> list_bytes(const BEFE_nodeaddr* head)
{
    std::vector<std::string> bytes;
    for (const BEFE_nodeaddr* r = head; r != nullptr; r = r->next)
        bytes.push_back(record_bytes(*r));
    return bytes;
}

// Files live in a folder of their own, in memory where there is one, as
// every run saves twice and a save syncs; lists there are replaced as
// anywhere else.
std::string folder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/nodeaddrlist_fuzz-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    for (const char* name : {"/first", "/second"})
        put_file(folder + name, "");
    std::atexit([] {
        for (const char* name : {"/in", "/first", "/second"})
            unlink((folder + name).c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string in = folder + "/in";
    const std::string first = folder + "/first";
    const std::string second = folder + "/second";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string text =
        input.empty() ? std::string() : chunk_filler(data[0]).append(input.substr(1));
    put_file(in, text);

    // What the first code run gave, for the others to match.
    std::vector<std::string> first_list;
    std::string first_saved;
    std::vector<vector_code::Kind> kinds{vector_code::Kind::plain};
    if (vector_code::have_sse2)
        kinds.push_back(vector_code::Kind::sse2);
    for (const vector_code::Kind kind : kinds) {
        vector_code::in_use = kind;
        BEFE_nodeaddr* head = nullptr;
        BEFE_nodeaddr* tail = nullptr;
        const std::uint32_t count = BEFE_nodeaddrlist_load(in.c_str(), head, tail);
        const std::vector<Rec> records = checked_records(head, tail, count);
        check(records == model_load(text));

        save_replacing(first, head);
        BEFE_nodeaddr* again_head = nullptr;
        BEFE_nodeaddr* again_tail = nullptr;
        const std::uint32_t again_count =
            BEFE_nodeaddrlist_load(first.c_str(), again_head, again_tail);
        check(checked_records(again_head, again_tail, again_count) == records);
        save_replacing(second, again_head);
        const std::string saved = file_bytes(first);
        check(saved == file_bytes(second));

        const std::vector<std::string> list = list_bytes(head);
        check(list_bytes(again_head) == list);
        if (kind == kinds.front()) {
            first_list = list;
            first_saved = saved;
        } else {
            check(list == first_list);
            check(saved == first_saved);
        }
        free_list(head);
        free_list(again_head);
    }
    return 0;
}
