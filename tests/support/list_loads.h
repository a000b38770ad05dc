// Loads of a node list made over and over, on a thread of their own, while
// saves of it go on: how many were made, and whether each held a whole list.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "support/node_list.h"

// The text a save of list writes: what the file held, when a load of it
// read a whole list.
std::string text_of(const OwnedList& list);

struct LoadsAlong {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> loads{0};
    unsigned mixed = 0;      // loads that held none of the whole lists
    std::string first_mixed; // what the first of them held, in short
};

// Loads the list at name until told to stop, each time checking that it
// held one of the texts in whole.
void load_all_along(const std::filesystem::path& name, const std::vector<std::string>& whole,
                    LoadsAlong& loads);
