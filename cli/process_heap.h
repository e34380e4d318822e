// set_up_heap: how this process's heap keeps and backs the pictures' memory.
#pragma once

namespace qln::cli {

// Called first in main: a block freed stays in the heap for the next one
// instead of going back to the system, and the heap's next 64 MiB, from a
// huge page's boundary on, are advised for huge pages, so that the pictures'
// planes are faulted in 2 MiB at a time rather than 4 KiB. Does nothing where
// the C library or the system has no such settings.
void set_up_heap();

}  // namespace qln::cli
