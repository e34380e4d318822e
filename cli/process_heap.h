// set_up_heap: how this process's heap keeps and backs the pictures' memory.
#pragma once

namespace qln::cli {

// Called first in main: a block freed stays in the heap for the next one
// instead of going back to the system, and the heap's first 64 MiB past what
// is in use are advised for huge pages, so that a large picture's planes are
// faulted in 2 MiB at a time rather than 4 KiB. Does nothing where the C
// library or the system has no such settings.
void set_up_heap();

}  // namespace qln::cli
