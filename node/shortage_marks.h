// What BEFE_accept remembers of each channel's shortage of descriptors. Not
// part of the node's interface: only the accept and the tests, which put a
// node back to its state at program start, read or write it.
#pragma once

// True while the channel's current shortage of descriptors has already cost
// a connection (see BEFE_accept); false at program start.
extern bool shortage_comm_evicted;
extern bool shortage_data_evicted;
