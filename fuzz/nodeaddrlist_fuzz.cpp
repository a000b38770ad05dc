// Fuzzes the node address list reader on arbitrary file bytes: the list it
// builds must be sound and match a plain model of the line rules, and what
// it saves must load back to the same list, whose text is the saved text.
// Both the plain code and the SSE2 code (where the build has it) read every
// input and every saved file and write every list loaded back, and must
// give the same bytes in every record and every text. The first input byte
// picks whether the rest comes after lines that put it across the reader's
// first chunk end, and where. Each save replaces a regular file, which the
// file's new inode shows.
//
// Speed: a save allocates a megabyte, which the sanitizers map and mark
// afresh each time, at more cost than all the rest of a run; so each input's
// records are saved once, by one code, and the list loaded back is written
// again by each code's writer alone, the part of the save that makes the
// text.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BEFE_nodeaddrlist.h"
#include "list_reader.h"
#include "list_writer.h"
#include "vector_code.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A record as the model reads it; host points into the input.
struct ModelRec {
    std::string_view host;
    std::uint16_t port;
    std::uint32_t info;
};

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

// Appends the records of text to records, up to the line that stops a load.
void model_load(std::string_view text, std::vector<ModelRec>& records)
{
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.size() > BEFE_NODEADDR_LINE_MAX)
            return;
        std::array<std::string_view, 3> tokens;
        std::size_t found = 0;
        while (found < tokens.size()) {
            const std::size_t start = line.find_first_not_of(blanks);
            if (start == std::string_view::npos)
                break;
            line.remove_prefix(start);
            const std::size_t stop = std::min(line.find_first_of(blanks), line.size());
            tokens[found++] = line.substr(0, stop);
            line.remove_prefix(stop);
        }
        if (found == 0)
            continue;
        ModelRec rec{tokens[0], 0, 0};
        std::uint32_t port = 0;
        if (found < 3 || tokens[0].size() > 255 || tokens[0].find('\0') != std::string_view::npos ||
            !model_number(tokens[1], port) || !model_number(tokens[2], rec.info))
            return;
        rec.port = static_cast<std::uint16_t>(port);
        records.push_back(rec);
    }
}

// Lines that end up to 1,016 bytes short of the reader's first chunk end,
// picked by choice; none when its low bit is clear. The rest of the input
// then starts before or after the point past which a line is moved to the
// front of the buffer before it is parsed. The lines are records padded to
// nearly the longest line, which the reader gets through faster than as
// many bytes of blank lines.
struct Filler {
    std::string text;    // whole lines
    std::size_t records; // how many "f 1 2" records they hold
};

Filler chunk_filler(std::uint8_t choice)
{
    Filler filler{{}, 0};
    if ((choice & 1) == 0)
        return filler;
    const std::size_t length = list_reader::read_chunk - static_cast<std::size_t>(choice >> 1U) * 8;
    std::string& text = filler.text;
    text.reserve(length);
    for (; text.size() + 1024 <= length; ++filler.records)
        text.append("f 1 2").append(BEFE_NODEADDR_LINE_MAX - 6, ' ').push_back('\n');
    while (text.size() + 64 <= length)
        text.append(63, ' ').push_back('\n');
    if (text.size() < length)
        text.append(length - text.size() - 1, '\t').push_back('\n');
    return filler;
}

// The fillers, made once each: a run that makes one spends as long on it as
// on the reader's work.
const Filler& filler_for(std::uint8_t choice)
{
    static std::array<Filler, 256> made{};
    static std::array<bool, 256> ready{};
    if (!ready.at(choice)) {
        made.at(choice) = chunk_filler(choice);
        ready.at(choice) = true;
    }
    return made.at(choice);
}

// Checks a record's bytes before its links (host, info, port, padding): they
// must be those of a zeroed record given the same fields.
void check_record_bytes(const BEFE_nodeaddr& r)
{
    BEFE_nodeaddr zeroed{};
    std::memcpy(zeroed.host, r.host, strnlen(r.host, sizeof r.host));
    zeroed.info = r.info;
    zeroed.port = r.port;
    check(std::memcmp(&zeroed, &r, offsetof(BEFE_nodeaddr, prev)) == 0);
}

// Checks the list's links, count and record bytes, and that it holds the
// model's records.
void check_list(const BEFE_nodeaddr* head, const BEFE_nodeaddr* tail, std::uint32_t count,
                const std::vector<ModelRec>& model)
{
    const BEFE_nodeaddr* prev = nullptr;
    std::size_t n = 0;
    for (const BEFE_nodeaddr* r = head; r != nullptr; prev = r, r = r->next, ++n) {
        check(r->prev == prev);
        check(n < model.size());
        const std::size_t len = strnlen(r->host, sizeof r->host);
        check(len < sizeof r->host);
        check(std::string_view(r->host, len) == model[n].host);
        check(r->port == model[n].port);
        check(static_cast<std::uint32_t>(r->info) == model[n].info);
        check_record_bytes(*r);
    }
    check(tail == prev);
    check(n == count);
    check(n == model.size());
}

// Checks that two lists hold records of the same bytes, links aside, in
// the same order; the second must also link soundly.
void check_same_records(const BEFE_nodeaddr* a, const BEFE_nodeaddr* b, const BEFE_nodeaddr* b_tail,
                        std::uint32_t b_count)
{
    const BEFE_nodeaddr* prev = nullptr;
    std::uint32_t n = 0;
    for (; a != nullptr && b != nullptr; a = a->next, prev = b, b = b->next, ++n) {
        check(b->prev == prev);
        check(std::memcmp(a, b, offsetof(BEFE_nodeaddr, prev)) == 0);
    }
    check(a == nullptr && b == nullptr);
    check(b_tail == prev);
    check(n == b_count);
}

void free_list(BEFE_nodeaddr* head)
{
    while (head != nullptr) {
        BEFE_nodeaddr* next = head->next;
        delete head;
        head = next;
    }
}

struct List {
    BEFE_nodeaddr* head = nullptr;
    BEFE_nodeaddr* tail = nullptr;
    std::uint32_t count = 0;
};

List load(const std::string& path, vector_code::Kind kind)
{
    vector_code::in_use = kind;
    List list;
    list.count = BEFE_nodeaddrlist_load(path.c_str(), list.head, list.tail);
    return list;
}

// Files live in a folder of their own, in memory where there is one (a save
// syncs the file and its folder, which costs a disk far more than the run).
std::string folder;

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

void put_file(const std::string& path, std::string_view first, std::string_view rest)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    for (const std::string_view part : {first, rest})
        check(write(fd, part.data(), part.size()) == static_cast<ssize_t>(part.size()));
    close(fd);
}

ino_t inode_of(const std::string& path)
{
    struct stat st {};
    check(stat(path.c_str(), &st) == 0);
    return st.st_ino;
}

// Saves the list at head to path, an existing regular file, with the given
// code, checks that it was replaced by a new file rather than written in
// place, and returns what it holds.
std::string save_replacing(const std::string& path, const BEFE_nodeaddr* head,
                           vector_code::Kind kind)
{
    vector_code::in_use = kind;
    const ino_t before = inode_of(path);
    check(BEFE_nodeaddrlist_save(path.c_str(), head) == 0);
    check(inode_of(path) != before);
    return file_bytes(path);
}

// The text the writer makes of the list at head with the given code: what a
// save writes, without the rest of the save. Its size must be the one the
// writer gives ahead, by which a save in place makes room.
std::string written_text(const BEFE_nodeaddr* head, vector_code::Kind kind)
{
    static char buf[list_writer::write_chunk];
    vector_code::in_use = kind;
    const std::string path = folder + "/written";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(list_writer::write_records(fd, head, buf));
    close(fd);
    std::string text = file_bytes(path);
    check(list_writer::list_text_size(head) == text.size());
    return text;
}

// The codes that read and write lists: the plain code, then the SSE2 code
// where the build has it.
constexpr std::array<vector_code::Kind, 2> all_kinds{vector_code::Kind::plain,
                                                     vector_code::Kind::sse2};
constexpr std::span<const vector_code::Kind> kinds(all_kinds.data(),
                                                   vector_code::have_sse2 ? 2 : 1);

std::string temporary_base()
{
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// Removes the folder and all a save may have left in it.
void remove_folder()
{
    DIR* dir = opendir(folder.c_str());
    if (dir != nullptr) {
        while (const dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                unlinkat(dirfd(dir), entry->d_name, 0);
        }
        closedir(dir);
    }
    rmdir(folder.c_str());
}

// The list past the filler's records: the input's own.
const BEFE_nodeaddr* past(const BEFE_nodeaddr* head, std::size_t records)
{
    for (; records > 0; --records)
        head = head->next;
    return head;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    std::string pattern = temporary_base() + "/nodeaddrlist_fuzz-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    std::atexit(remove_folder);
    struct statfs fs {};
    if (statfs(folder.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        std::fprintf(stderr, "nodeaddrlist_fuzz: %s is not in memory; its syncs slow each run\n",
                     folder.c_str());
    put_file(folder + "/saved", {}, {});

    // An empty list, once: every code saves an empty file, which loads as
    // no records.
    for (const vector_code::Kind kind : kinds) {
        check(save_replacing(folder + "/saved", nullptr, kind).empty());
        const List back = load(folder + "/saved", kind);
        check(back.head == nullptr && back.tail == nullptr && back.count == 0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string in = folder + "/in";
    const std::string saved = folder + "/saved";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Filler& filler = input.empty() ? filler_for(0) : filler_for(data[0]);
    const std::string_view rest = input.empty() ? input : input.substr(1);
    put_file(in, filler.text, rest);

    // The filler is whole lines, its records and blanks, so the model reads
    // only the rest.
    std::vector<ModelRec> model(filler.records, ModelRec{"f", 1, 2});
    model_load(rest, model);

    const List list = load(in, kinds.front());
    check_list(list.head, list.tail, list.count, model);
    for (const vector_code::Kind kind : kinds.subspan(1)) {
        const List other = load(in, kind);
        check_same_records(list.head, other.head, other.tail, other.count);
        free_list(other.head);
    }

    // Only the input's own records go through the save: the filler's are the
    // same every time, and an empty list was saved at the start.
    const BEFE_nodeaddr* const own = past(list.head, filler.records);
    if (own != nullptr) {
        const vector_code::Kind saver = kinds[size % kinds.size()];
        const std::string saved_text = save_replacing(saved, own, saver);
        for (const vector_code::Kind kind : kinds) {
            const List back = load(saved, kind);
            check_same_records(own, back.head, back.tail, back.count);
            check(written_text(back.head, kind) == saved_text);
            free_list(back.head);
        }
    }
    free_list(list.head);
    return 0;
}
