// Node lists as files for the tests that run peerlist_tool: the text of a
// list, what the tool prints for a save, and the names in a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

// The text of count records whose hosts start with tag: lists of other tags
// differ from their first byte, so that a list of one over another shows.
inline std::string list_text(const std::string& tag, std::uint32_t count)
{
    std::string text;
    for (std::uint32_t k = 0; k < count; ++k)
        text += tag + '-' + std::to_string(k) + ".example.org " + std::to_string(48894 + k % 7) +
                ' ' + std::to_string(k * 7919U) + '\n';
    return text;
}

// What peerlist_tool prints when it loads count records from load and saves
// them to save with result.
inline std::string tool_printed(const std::string& load, std::uint32_t count,
                                const std::string& save, int result)
{
    return load + "\nN=" + std::to_string(count) + "\nsave=" + std::to_string(result) + " to " +
           save + " \n";
}

inline std::set<std::string> names_in(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}
