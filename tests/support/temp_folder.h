// Temporary folders for tests that work on real files, and reading a file
// back whole.
#pragma once

#include <filesystem>
#include <string>

// Creates a new, empty folder under the system's temporary folder, its name
// starting with prefix. Returns its path, or an empty path on failure. The
// caller removes it.
std::filesystem::path make_temp_folder(const std::string& prefix);

// Returns every byte of the file at path; empty when it can't be read.
std::string file_bytes(const std::filesystem::path& path);
